// The system services the image writer needs, and nothing more: version and
// drive-type queries, files and drive devices opened by name, block reads and
// writes, the medium's geometry, a SHA-256 digest, and console text input and
// output.  Each platform (Win32, POSIX, the tests' scripted system) provides
// one implementation of these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// An open file, drive device or digest; NO_FILE when an open failed.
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

// The system's error codes the writer tells apart.
constexpr std::uint32_t PLATFORM_ERROR_HANDLE_EOF = 38;
constexpr std::uint32_t PLATFORM_ERROR_FILE_EXISTS = 80;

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

// Creates a new file for sequential writing, exclusively.  It fails (with
// PLATFORM_ERROR_FILE_EXISTS) when anything already has the name, a link
// included, so that nothing is ever overwritten through it.
platform_handle platform_create_image(const std::string& name);

// Removes a file this program created.
bool platform_delete_file(const std::string& name);

// How a drive device ("\\.\A:") is opened: for reading only, or for reading
// and writing.  Either way the open is exclusive.
enum class device_access { read, read_write };
platform_handle platform_open_device(const std::string& device_path,
                                     device_access access);

// Reads up to `count` bytes from the current position; at the end of the
// file it succeeds with fewer.  False on failure, with the reason in
// platform_last_error().
bool platform_read(platform_handle file, void* buffer, std::uint32_t count,
                   std::uint32_t* bytes_read);

// Writes `count` bytes at the current position.  False on failure, with the
// reason in platform_last_error().
bool platform_write(platform_handle file, const void* buffer, std::uint32_t count,
                    std::uint32_t* bytes_written);

// The same at a byte offset of a drive device, leaving no position behind:
// every transfer to or from a medium says where it goes.
bool platform_read_at(platform_handle device, std::uint64_t offset, void* buffer,
                      std::uint32_t count, std::uint32_t* bytes_read);
bool platform_write_at(platform_handle device, std::uint64_t offset,
                       const void* buffer, std::uint32_t count,
                       std::uint32_t* bytes_written);

// Moves to the start of the file.
bool platform_rewind(platform_handle file);

// Pushes what was written out to the file or medium.
bool platform_flush(platform_handle file);

// Makes the next reads of a device come from its medium rather than from
// what the system still holds of it.
void platform_drop_cache(platform_handle device);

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

// A SHA-256 digest over bytes given in pieces.  platform_sha256_begin gives
// NO_FILE when the system cannot compute one; platform_sha256_end releases
// the digest whatever the outcome.
constexpr std::size_t SHA256_SIZE = 32;
platform_handle platform_sha256_begin();
bool platform_sha256_add(platform_handle digest, const void* data,
                         std::uint32_t count);
bool platform_sha256_end(platform_handle digest,
                         unsigned char (&value)[SHA256_SIZE]);

// Console text: written as given (line ends included), flushed on request.
// Output failures are not reported: the copy goes on whether or not anyone
// reads the console.
void console_write(const std::string& text);
void console_flush();

// Reads one line without its line end (LF or CR LF).  At the end of the input
// the line is empty and the result false.
bool console_read_line(std::string& line);
