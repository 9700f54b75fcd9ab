// The image writer's run: arguments and prompts, the drive checks, the size
// comparison, the track-by-track copy and its verification, and the copy of
// a medium back into an image, written against platform.h alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Exit statuses of a run.
constexpr int STATUS_OK = 0;               // copied (or nothing left to do)
constexpr int STATUS_NO_IMAGE = 1;         // the image file cannot be opened
                                           // (or, reading a disk, created)
constexpr int STATUS_NO_DRIVE = 2;         // the drive device cannot be opened
constexpr int STATUS_TOO_BIG = 3;          // the medium cannot take the image,
                                           // or its size cannot be handled
constexpr int STATUS_TRANSFER_FAILED = 4;  // a read or write stopped the copy
constexpr int STATUS_VERIFY_FAILED = 5;    // the medium does not read back as
                                           // the image
constexpr int STATUS_REFUSED = 255;        // wrong system, no image name,
                                           // or not a removable drive

// Every transfer block (one track) passes through one buffer of this size.
constexpr unsigned TRANSFER_BUFFER_SIZE = 65536;

// Runs the program with its command-line words (args[0] names the program)
// and returns the exit status.
int diskstamp_run(const std::vector<std::string>& args);

// Writes the image onto the drive's medium and, unless `verify` is false,
// reads it back and compares.  `bare_start`: the program was started
// without any argument and waits for a key before it ends.
int write_image(const std::string& source_name, char drive_letter, bool verify,
                bool bare_start);

// Copies the whole medium in the drive into a new image file.
int read_medium(char drive_letter, const std::string& image_name);

// The text after the last backslash of `path`; the whole path when it has no
// backslash or its only backslash is the first character.
std::string file_name_part(const std::string& path);

// "A:\" and "\\.\A:" for drive A.
std::string root_path(char drive_letter);
std::string device_path(char drive_letter);

// True only when the system says it is of the NT family.
bool is_nt_family();

// Makes the system re-read the drive's free space after the medium changed.
void refresh_drive(char drive_letter);
