// The system services on Linux: files and devices through POSIX calls, the
// drives through a table.  The table is a text file named by the environment
// variable DISKSTAMP_DRIVES, one drive a line:
//
//   letter  type  path  [cylinders tracks-per-cylinder sectors-per-track
//                        bytes-per-sector]
//
// `type` is a drive type code 0-6 or one of unknown, none, removable, fixed,
// remote, cdrom, ramdisk; `path` is the device or image file that stands for
// the raw drive, or "-" for a drive without one; a drive without the four
// geometry numbers fails the geometry query.  "#" starts a comment.  Without
// the variable there are no drives.  Error codes are the Win32 ones, so that
// the writer reports the same numbers on every platform.  Digests come from
// the Nettle library.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <nettle/sha2.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "platform.h"
#include "startup.h"

namespace {

// Win32 error codes that the errno values below turn into.
constexpr std::uint32_t ERROR_INVALID_FUNCTION = 1;
constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr std::uint32_t ERROR_WRITE_PROTECT = 19;
constexpr std::uint32_t ERROR_NOT_READY = 21;
constexpr std::uint32_t ERROR_CRC = 23;
constexpr std::uint32_t ERROR_GEN_FAILURE = 31;
constexpr std::uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr std::uint32_t ERROR_FILE_EXISTS = PLATFORM_ERROR_FILE_EXISTS;
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t ERROR_BROKEN_PIPE = 109;
constexpr std::uint32_t ERROR_DISK_FULL = 112;
constexpr std::uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
constexpr std::uint32_t ERROR_FILE_TOO_LARGE = 223;

struct errno_code {
  int error_number;
  std::uint32_t code;
};

constexpr errno_code ERRNO_CODES[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},     {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},      {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},      {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},  {EROFS, ERROR_WRITE_PROTECT},
    {ENXIO, ERROR_NOT_READY},           {ENODEV, ERROR_NOT_READY},
    {ENOMEDIUM, ERROR_NOT_READY},       {EIO, ERROR_CRC},
    {EBUSY, ERROR_SHARING_VIOLATION},   {EWOULDBLOCK, ERROR_SHARING_VIOLATION},
    {EINVAL, ERROR_INVALID_PARAMETER},  {EPIPE, ERROR_BROKEN_PIPE},
    {ENOSPC, ERROR_DISK_FULL},          {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {EFBIG, ERROR_FILE_TOO_LARGE},      {EEXIST, ERROR_FILE_EXISTS},
};

struct drive {
  std::uint32_t type = DRIVE_TYPE_NO_ROOT_DIR;
  std::string path;  // empty: no device stands for this drive
  std::optional<disk_geometry> geometry;
};

std::map<char, drive> drives;
std::map<int, char> open_devices;  // descriptor -> drive letter
std::uint32_t last_error = 0;

void fail_with(std::uint32_t code) { last_error = code; }

void fail_with_errno(int error_number) {
  for (const errno_code& entry : ERRNO_CODES) {
    if (entry.error_number == error_number) {
      last_error = entry.code;
      return;
    }
  }
  last_error = ERROR_GEN_FAILURE;
}

// "A:\" and "\\.\A:" name drive A; anything else names no drive.
std::optional<char> letter_of_root_path(const std::string& path) {
  if (path.size() != 3 || path[1] != ':' || path[2] != '\\') return {};
  return path[0];
}

std::optional<char> letter_of_device_path(const std::string& path) {
  if (path.size() != 6 || path.compare(0, 4, "\\\\.\\") != 0 || path[5] != ':')
    return {};
  return path[4];
}

const drive* find_drive(std::optional<char> letter) {
  if (!letter) return nullptr;
  auto found = drives.find(*letter);
  return found == drives.end() ? nullptr : &found->second;
}

std::optional<std::uint32_t> parse_drive_type(const std::string& word) {
  static const char* const names[] = {"unknown", "none",  "removable", "fixed",
                                      "remote",  "cdrom", "ramdisk"};
  for (std::uint32_t code = 0; code <= DRIVE_TYPE_RAMDISK; code++) {
    if (word == names[code] || word == std::to_string(code)) return code;
  }
  return {};
}

std::optional<std::uint64_t> parse_number(const std::string& word,
                                          std::uint64_t limit) {
  if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
    return {};
  errno = 0;
  unsigned long long value = strtoull(word.c_str(), nullptr, 10);
  if (errno != 0 || value > limit) return {};
  return value;
}

// Reads the drive table; on a fault, says where on the error stream.
bool load_drive_table(const char* table_path) {
  std::ifstream table(table_path);
  if (!table) {
    fprintf(stderr, "diskstamp: cannot read the drive table %s: %s\n",
            table_path, strerror(errno));
    return false;
  }
  std::string line;
  for (int line_number = 1; std::getline(table, line); line_number++) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.empty()) continue;

    const char* fault = nullptr;
    drive entry;
    char letter = words[0].size() == 1 ? words[0][0] : 0;
    if (letter >= 'a' && letter <= 'z') letter = letter - 'a' + 'A';
    std::optional<std::uint32_t> type =
        words.size() > 1 ? parse_drive_type(words[1]) : std::nullopt;
    if (words.size() != 3 && words.size() != 7)
      fault = "expected a letter, a type, a path and optionally four "
              "geometry numbers";
    else if (letter < 'A' || letter > 'Z')
      fault = "the drive letter must be one of A to Z";
    else if (drives.count(letter))
      fault = "the drive letter is already in the table";
    else if (!type)
      fault = "unknown drive type";
    if (!fault) {
      entry.type = *type;
      if (words[2] != "-") entry.path = words[2];
      if (words.size() == 7) {
        auto cylinders = parse_number(words[3], INT64_MAX);
        auto tracks = parse_number(words[4], UINT32_MAX);
        auto sectors = parse_number(words[5], UINT32_MAX);
        auto bytes = parse_number(words[6], UINT32_MAX);
        if (!cylinders || !tracks || !sectors || !bytes) {
          fault = "the geometry must be four unsigned numbers";
        } else {
          disk_geometry geometry{};
          geometry.cylinders = static_cast<std::int64_t>(*cylinders);
          geometry.tracks_per_cylinder = static_cast<std::uint32_t>(*tracks);
          geometry.sectors_per_track = static_cast<std::uint32_t>(*sectors);
          geometry.bytes_per_sector = static_cast<std::uint32_t>(*bytes);
          entry.geometry = geometry;
        }
      }
    }
    if (fault) {
      fprintf(stderr, "diskstamp: drive table %s, line %d: %s\n", table_path,
              line_number, fault);
      return false;
    }
    drives[letter] = entry;
  }
  return true;
}

// Opens a file for exclusive use, as a share mode of none does: a second
// open of the same file, even by this process, fails.
platform_handle open_exclusive(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    fail_with_errno(errno);
    return NO_FILE;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
    close(fd);
    fail_with(ERROR_ACCESS_DENIED);
    return NO_FILE;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error_number = errno;
    close(fd);
    fail_with(error_number == EWOULDBLOCK ? ERROR_SHARING_VIOLATION
                                          : ERROR_GEN_FAILURE);
    return NO_FILE;
  }
  return fd;
}

// Repeats a transfer until all `count` bytes have moved, the end of a file
// is read, or it fails; `step` moves what is left after the first `done`
// bytes and returns what a read or write call returns.
template <typename Step>
bool repeat_transfer(std::uint32_t count, std::uint32_t* moved, bool writing, Step step) {
  std::uint32_t done = 0;
  while (done < count) {
    ssize_t result = step(done);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0 || (result == 0 && writing)) {
      // A device that takes nothing more has reached its end.
      fail_with_errno(result < 0 ? errno : ENOSPC);
      *moved = done;
      return false;
    }
    if (result == 0) break;  // the end of the file
    done += static_cast<std::uint32_t>(result);
  }
  *moved = done;
  return true;
}

}  // namespace

bool platform_startup() {
  fs_tool_startup();
  // A reader that goes away must not end the program in the middle of a
  // transfer; console output failures are ignored instead.
  signal(SIGPIPE, SIG_IGN);
  const char* table_path = getenv("DISKSTAMP_DRIVES");
  return table_path == nullptr || load_drive_table(table_path);
}

// The drives of this layer stand for those of an NT-family system.
bool platform_is_nt_family() { return true; }

std::string platform_program_path() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "diskstamp";
  return std::string(path, static_cast<std::size_t>(length));
}

std::uint32_t platform_drive_type(const std::string& root_path) {
  const drive* found = find_drive(letter_of_root_path(root_path));
  return found ? found->type : DRIVE_TYPE_NO_ROOT_DIR;
}

platform_handle platform_open_image(const std::string& name) {
  platform_handle file = open_exclusive(name, O_RDONLY);
  if (file != NO_FILE)
    posix_fadvise(static_cast<int>(file), 0, 0, POSIX_FADV_SEQUENTIAL);
  return file;
}

// A new file is made with O_EXCL, which fails on any name that exists, a
// link to elsewhere (even one that leads nowhere) included.
platform_handle platform_create_image(const std::string& name) {
  return open_exclusive(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
}

bool platform_delete_file(const std::string& name) {
  if (unlink(name.c_str()) == 0) return true;
  fail_with_errno(errno);
  return false;
}

platform_handle platform_open_device(const std::string& device_path,
                                     device_access access) {
  int flags = access == device_access::read ? O_RDONLY : O_RDWR;
  std::optional<char> letter = letter_of_device_path(device_path);
  if (!letter) return open_exclusive(device_path, flags);
  const drive* found = find_drive(letter);
  if (!found) {
    fail_with(ERROR_FILE_NOT_FOUND);
    return NO_FILE;
  }
  if (found->path.empty()) {
    fail_with(ERROR_NOT_READY);
    return NO_FILE;
  }
  platform_handle device = open_exclusive(found->path, flags);
  if (device != NO_FILE) open_devices[static_cast<int>(device)] = *letter;
  return device;
}

bool platform_read(platform_handle file, void* buffer, std::uint32_t count,
                   std::uint32_t* bytes_read) {
  return repeat_transfer(count, bytes_read, false, [&](std::uint32_t done) {
    return read(static_cast<int>(file), static_cast<char*>(buffer) + done, count - done);
  });
}

bool platform_write(platform_handle file, const void* buffer, std::uint32_t count,
                    std::uint32_t* bytes_written) {
  return repeat_transfer(count, bytes_written, true, [&](std::uint32_t done) {
    return write(static_cast<int>(file), static_cast<const char*>(buffer) + done,
                 count - done);
  });
}

bool platform_read_at(platform_handle device, std::uint64_t offset, void* buffer,
                      std::uint32_t count, std::uint32_t* bytes_read) {
  return repeat_transfer(count, bytes_read, false, [&](std::uint32_t done) {
    return pread(static_cast<int>(device), static_cast<char*>(buffer) + done, count - done,
                 static_cast<off_t>(offset + done));
  });
}

bool platform_write_at(platform_handle device, std::uint64_t offset,
                       const void* buffer, std::uint32_t count,
                       std::uint32_t* bytes_written) {
  return repeat_transfer(count, bytes_written, true, [&](std::uint32_t done) {
    return pwrite(static_cast<int>(device), static_cast<const char*>(buffer) + done,
                  count - done, static_cast<off_t>(offset + done));
  });
}

bool platform_rewind(platform_handle file) {
  if (lseek(static_cast<int>(file), 0, SEEK_SET) == 0) return true;
  fail_with_errno(errno);
  return false;
}

bool platform_flush(platform_handle file) {
  if (fsync(static_cast<int>(file)) == 0) return true;
  fail_with_errno(errno);
  return false;
}

// Pages written out are clean, and dropping them makes the next reads go to
// the device.
void platform_drop_cache(platform_handle device) {
  posix_fadvise(static_cast<int>(device), 0, 0, POSIX_FADV_DONTNEED);
}

std::uint32_t platform_file_size(platform_handle file) {
  struct stat status;
  if (fstat(static_cast<int>(file), &status) != 0) {
    fail_with_errno(errno);
    return UINT32_MAX;
  }
  std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
  if (S_ISBLK(status.st_mode) &&
      ioctl(static_cast<int>(file), BLKGETSIZE64, &size) != 0) {
    fail_with_errno(errno);
    return UINT32_MAX;
  }
  return static_cast<std::uint32_t>(size);
}

bool platform_drive_geometry(platform_handle device, disk_geometry* geometry) {
  auto open_device = open_devices.find(static_cast<int>(device));
  if (open_device == open_devices.end()) {
    fail_with(ERROR_INVALID_FUNCTION);
    return false;
  }
  const drive& found = drives.at(open_device->second);
  if (!found.geometry) {
    fail_with(ERROR_NOT_SUPPORTED);
    return false;
  }
  *geometry = *found.geometry;
  return true;
}

std::uint32_t platform_last_error() { return last_error; }

void platform_close(platform_handle file) {
  open_devices.erase(static_cast<int>(file));
  if (close(static_cast<int>(file)) != 0) fail_with_errno(errno);
}

// The POSIX counterpart of making the system take note of a changed medium
// is to push what was written out to it.
bool platform_disk_free_space(const std::string& root_path) {
  const drive* found = find_drive(letter_of_root_path(root_path));
  if (!found || found->path.empty()) {
    fail_with(ERROR_PATH_NOT_FOUND);
    return false;
  }
  int fd = open(found->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail_with_errno(errno);
    return false;
  }
  bool synced = fsync(fd) == 0;
  if (!synced) fail_with_errno(errno);
  close(fd);
  return synced;
}

platform_handle platform_sha256_begin() {
  auto* context = new sha256_ctx;
  sha256_init(context);
  return reinterpret_cast<platform_handle>(context);
}

bool platform_sha256_add(platform_handle digest, const void* data,
                         std::uint32_t count) {
  sha256_update(reinterpret_cast<sha256_ctx*>(digest), count,
                static_cast<const std::uint8_t*>(data));
  return true;
}

bool platform_sha256_end(platform_handle digest,
                         unsigned char (&value)[SHA256_SIZE]) {
  auto* context = reinterpret_cast<sha256_ctx*>(digest);
  sha256_digest(context, SHA256_SIZE, value);
  delete context;
  return true;
}
