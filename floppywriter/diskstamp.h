// The image writer's run: arguments and prompts, the drive checks, the size
// comparison and the track-by-track copy, written against platform.h alone.
#pragma once

#include <string>
#include <vector>

// Exit statuses of a run.
constexpr int STATUS_OK = 0;               // copied (or nothing left to do)
constexpr int STATUS_NO_IMAGE = 1;         // the image file cannot be opened
constexpr int STATUS_NO_DRIVE = 2;         // the drive device cannot be opened
constexpr int STATUS_TOO_BIG = 3;          // the medium cannot take the image
constexpr int STATUS_TRANSFER_FAILED = 4;  // a read or write stopped the copy
constexpr int STATUS_REFUSED = 255;        // wrong system, no image name,
                                           // or not a removable drive

// Every transfer block (one track) passes through one buffer of this size.
constexpr unsigned TRANSFER_BUFFER_SIZE = 65536;

// Runs the program with its command-line words (args[0] names the program)
// and returns the exit status.
int diskstamp_run(const std::vector<std::string>& args);

// The text after the last backslash of `path`; the whole path when it has no
// backslash or its only backslash is the first character.
std::string file_name_part(const std::string& path);

// True only when the system says it is of the NT family.
bool is_nt_family();

// Makes the system re-read the drive's free space after the medium changed.
void refresh_drive(char drive_letter);
