// The system services the image writer needs, and nothing more: version and
// drive-type queries, files and drive devices opened by name, block reads and
// writes, the medium's geometry, and console text input and output.  Each
// platform (Win32, POSIX, the tests' scripted system) provides one
// implementation of these functions.
#pragma once

#include <cstdint>
#include <string>

// An open file or drive device; NO_FILE when an open failed.
using platform_handle = std::intptr_t;
constexpr platform_handle NO_FILE = -1;

// The medium's layout as the drive reports it.  Only the low 32 bits of
// `cylinders` matter to the writer; `media_type` is carried but not used.
struct disk_geometry {
  std::int64_t cylinders;
  std::uint32_t media_type;
  std::uint32_t tracks_per_cylinder;
  std::uint32_t sectors_per_track;
  std::uint32_t bytes_per_sector;
};

// Drive type codes as the system reports them for a root path.
constexpr std::uint32_t DRIVE_TYPE_UNKNOWN = 0;
constexpr std::uint32_t DRIVE_TYPE_NO_ROOT_DIR = 1;
constexpr std::uint32_t DRIVE_TYPE_REMOVABLE = 2;
constexpr std::uint32_t DRIVE_TYPE_FIXED = 3;
constexpr std::uint32_t DRIVE_TYPE_REMOTE = 4;
constexpr std::uint32_t DRIVE_TYPE_CDROM = 5;
constexpr std::uint32_t DRIVE_TYPE_RAMDISK = 6;

// Prepares the console streams (and, where the drives are simulated, the
// drive table).  On failure it has explained why on the error stream and the
// program must end.
bool platform_startup();

// True when the system identifies itself as a member of the NT family; a
// failed query counts as false.
bool platform_is_nt_family();

// The path of the running program as the system reports it.
std::string platform_program_path();

// The type code of the drive whose root path ("A:\") is given.
std::uint32_t platform_drive_type(const std::string& root_path);

// Opens an existing file for sequential reading, exclusively.
platform_handle platform_open_image(const std::string& name);

// Opens an existing drive device ("\\.\A:") for writing, exclusively.
platform_handle platform_open_device(const std::string& device_path);

// Reads up to `count` bytes; at the end of the file it succeeds with fewer.
// False on failure, with the reason in platform_last_error().
bool platform_read(platform_handle file, void* buffer, std::uint32_t count,
                   std::uint32_t* bytes_read);

// Writes `count` bytes.  False on failure, with the reason in
// platform_last_error().
bool platform_write(platform_handle file, const void* buffer, std::uint32_t count,
                    std::uint32_t* bytes_written);

// Moves to the start of the file; the outcome is not reported.
void platform_rewind(platform_handle file);

// The low 32 bits of the file's size.
std::uint32_t platform_file_size(platform_handle file);

// Asks the drive behind `device` for the geometry of its medium.  On failure
// `geometry` is left as it was.
bool platform_drive_geometry(platform_handle device, disk_geometry* geometry);

// The system's error code of the last failed call.
std::uint32_t platform_last_error();

void platform_close(platform_handle file);

// Asks for the free space of the drive with the given root path, which makes
// the system take note of the medium's new contents; the answer itself is
// of no use to the writer.
bool platform_disk_free_space(const std::string& root_path);

// Console text: written as given (line ends included), flushed on request.
// Output failures are not reported: the copy goes on whether or not anyone
// reads the console.
void console_write(const std::string& text);
void console_flush();

// Reads one line without its line end (LF or CR LF).  At the end of the input
// the line is empty and the result false.
bool console_read_line(std::string& line);
