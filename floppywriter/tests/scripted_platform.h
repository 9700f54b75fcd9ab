// A scripted system for the writer's logic: drives, media and image files
// held in memory, faults injected on chosen calls, console input given and
// console output recorded, and every call logged in order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform.h"

constexpr int NO_SECTOR = -1;

struct scripted_drive {
  std::uint32_t type = DRIVE_TYPE_REMOVABLE;
  bool can_open = true;             // false: opening the device fails
  std::uint32_t open_error = 21;    // the error of a failed open
  bool has_geometry = true;         // false: the geometry query fails
  bool geometry_needs_touch = false;  // the query fails until the medium is read
  disk_geometry geometry{};
  std::string medium;               // the bytes on the medium
  int failing_write = 0;            // the n-th write to the device fails (1-based; 0: none)
  std::uint32_t write_error = 0;
  bool flush_fails = false;
  int unreadable_sector = NO_SECTOR;  // reads that touch this 512-byte sector fail
  int altered_sector = NO_SECTOR;     // reads return this sector's bytes inverted
  std::uint32_t read_error = 23;
};

struct scripted_image {
  std::string content;
  int failing_read = 0;             // the n-th read fails (1-based; 0: none)
  std::uint32_t read_error = 0;
  int failing_write = 0;            // the n-th write fails (1-based; 0: none)
  std::uint32_t write_error = 0;
};

struct scripted_system {
  bool nt_family = true;
  std::string program_path = "C:\\TOOLS\\DISKSTAMP.EXE";
  std::map<char, scripted_drive> drives;           // missing: type 1, no device
  std::map<std::string, scripted_image> images;    // missing: cannot be opened
  std::uint32_t create_error = 0;                  // non-zero: creating a file fails
  scripted_image new_image;                        // what a created file starts as
  bool delete_fails = false;
  bool digest_unavailable = false;                 // the digest service fails
  std::string hashed;                              // every byte given to a digest
  std::string input;                               // console input, consumed
  std::string output;                              // console output as written
  std::vector<std::size_t> flushed_at;             // output sizes at each flush
  std::vector<std::string> calls;                  // "drive_type A:\", ...
  int open_handles = 0;
};

// The system every platform call of the logic acts on.
extern scripted_system scripted;

// Starts afresh: no drives, no images, no input, nothing logged.
void scripted_reset();

// A medium of the given geometry filled with `fill`.
scripted_drive scripted_floppy(std::int64_t cylinders, std::uint32_t heads,
                               std::uint32_t sectors, std::uint32_t bytes,
                               char fill);

// The value every scripted digest ends with: the bytes 0, 1, ... 31, whose
// hexadecimal text is "000102...1f".
std::string scripted_digest_text();
