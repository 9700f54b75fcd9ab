// The scripted system behind platform.h for the logic's tests.
#include "scripted_platform.h"

#include <algorithm>
#include <cstring>

// Every platform call below reads and changes this one system.
scripted_system scripted;

namespace {

constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
// Unreadable and altered sectors are counted in 512-byte units of the medium, whatever the drive's
// geometry says.
constexpr std::uint32_t SCRIPTED_SECTOR_SIZE = 512;

// Each handle records its kind, so an image call on a device handle, or the reverse, fails as an
// invalid handle.
enum class file_kind { image, device, digest };

// The position is used only by platform_read and platform_write and is reset by platform_rewind.
// Device calls take explicit offsets instead.
struct open_file {
  file_kind kind;
  std::string name;   // image name, or the drive letter
  std::size_t position = 0;
  // These counters belong to one handle and survive a rewind. A failing_read or failing_write of n
  // therefore counts every call made on that handle since it was opened.
  int reads = 0;      // reads so far
  int writes = 0;     // writes so far
};

std::map<platform_handle, open_file> open_files;
std::map<char, bool> touched;  // drives whose medium has been read
// Handles start at 100, and the counter is not reset by scripted_reset. No handle value is reused
// within a process.
platform_handle next_handle = 100;
// Only failing calls set this, so a successful call leaves the previous code in place.
std::uint32_t last_error = 0;

void log_call(const std::string& call) { scripted.calls.push_back(call); }

// The handle count goes up here and down in platform_close and platform_sha256_end. This lets
// tests check that every handle was closed.
platform_handle add_open_file(file_kind kind, const std::string& name) {
  platform_handle handle = next_handle++;
  open_files[handle] = open_file{kind, name};
  scripted.open_handles++;
  return handle;
}

// Digest handles are also logged as "image". Unknown handles are logged as "?".
std::string handle_name(platform_handle file) {
  auto found = open_files.find(file);
  if (found == open_files.end()) return "?";
  return found->second.kind == file_kind::device ? "device" : "image";
}

open_file* find_open(platform_handle file, file_kind kind) {
  auto found = open_files.find(file);
  if (found == open_files.end() || found->second.kind != kind) {
    last_error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return &found->second;
}

// Checks whether the half-open ranges [offset, offset + count) and [start, start + 512) overlap.
// For example, sector 5 starts at 2560, and a read at 2048 of 1024 bytes touches it, because 2048
// < 3072 and 3072 > 2560.
bool touches_sector(std::uint64_t offset, std::uint32_t count, int sector) {
  if (sector == NO_SECTOR) return false;
  std::uint64_t start = std::uint64_t(sector) * SCRIPTED_SECTOR_SIZE;
  return offset < start + SCRIPTED_SECTOR_SIZE && offset + count > start;
}

// Writes land on the medium or file as on a file: past its end it grows, so
// a test sees every byte that was sent.
void store(std::string& bytes, std::size_t position, const void* buffer, std::uint32_t count) {
  // Writing 4 bytes at position 10 of a 6-byte string first pads it with zero bytes to 14.
  if (bytes.size() < position + count) bytes.resize(position + count, '\0');
  std::memcpy(bytes.data() + position, buffer, count);
}

}  // namespace

void scripted_reset() {
  // Assigning a fresh system restores every default. The file-local state is cleared beside it.
  scripted = scripted_system{};
  open_files.clear();
  touched.clear();
  last_error = 0;
}

scripted_drive scripted_floppy(std::int64_t cylinders, std::uint32_t heads,
                               std::uint32_t sectors, std::uint32_t bytes,
                               char fill) {
  scripted_drive drive;
  drive.geometry.cylinders = cylinders;
  drive.geometry.tracks_per_cylinder = heads;
  drive.geometry.sectors_per_track = sectors;
  drive.geometry.bytes_per_sector = bytes;
  // The other drive fields keep their defaults: removable, openable and fault-free.
  drive.medium.assign(static_cast<std::size_t>(cylinders) * heads * sectors * bytes, fill);
  return drive;
}

std::string scripted_digest_text() {
  std::string text;
  static const char digits[] = "0123456789abcdef";
  for (unsigned value = 0; value < SHA256_SIZE; value++) {
    // Each byte value is written as two lowercase hex digits, high nibble first, matching the
    // bytes that platform_sha256_end returns.
    text += digits[value >> 4];
    text += digits[value & 15];
  }
  return text;
}

bool platform_startup() { return true; }

bool platform_is_nt_family() {
  log_call("is_nt_family");
  return scripted.nt_family;
}

std::string platform_program_path() { return scripted.program_path; }

std::uint32_t platform_drive_type(const std::string& root_path) {
  log_call("drive_type " + root_path);
  // Only a three-character root such as "B:\" is looked up. The letter is matched as given, so a
  // lowercase letter finds no drive.
  if (root_path.size() != 3) return DRIVE_TYPE_NO_ROOT_DIR;
  auto found = scripted.drives.find(root_path[0]);
  return found == scripted.drives.end() ? DRIVE_TYPE_NO_ROOT_DIR
                                        : found->second.type;
}

platform_handle platform_open_image(const std::string& name) {
  log_call("open_image " + name);
  if (!scripted.images.count(name)) {
    last_error = ERROR_FILE_NOT_FOUND;
    return NO_FILE;
  }
  return add_open_file(file_kind::image, name);
}

// A scripted create_error is reported instead of the file-exists error when both apply. A new file
// starts as a copy of new_image.
platform_handle platform_create_image(const std::string& name) {
  log_call("create_image " + name);
  if (scripted.images.count(name) || scripted.create_error) {
    last_error = scripted.create_error ? scripted.create_error : PLATFORM_ERROR_FILE_EXISTS;
    return NO_FILE;
  }
  scripted.images[name] = scripted.new_image;
  return add_open_file(file_kind::image, name);
}

bool platform_delete_file(const std::string& name) {
  log_call("delete_file " + name);
  // When deletion fails, the file stays in the map and the error is always 5. Otherwise deleting a
  // name that is not there still succeeds.
  if (scripted.delete_fails) {
    last_error = 5;
    return false;
  }
  scripted.images.erase(name);
  return true;
}

platform_handle platform_open_device(const std::string& device_path,
                                     device_access access) {
  log_call("open_device " + device_path +
           (access == device_access::read ? " read" : " read_write"));
  // Only a six-character path such as "\\.\B:", with its letter at index 4, can name a drive. The
  // access is only logged; it does not limit later writes.
  auto found = device_path.size() == 6 ? scripted.drives.find(device_path[4])
                                       : scripted.drives.end();
  if (found == scripted.drives.end()) {
    last_error = ERROR_FILE_NOT_FOUND;
    return NO_FILE;
  }
  if (!found->second.can_open) {
    last_error = found->second.open_error;
    return NO_FILE;
  }
  return add_open_file(file_kind::device, std::string(1, device_path[4]));
}

bool platform_read(platform_handle file, void* buffer, std::uint32_t count,
                   std::uint32_t* bytes_read) {
  log_call("read " + handle_name(file) + " " + std::to_string(count));
  *bytes_read = 0;
  open_file* source = find_open(file, file_kind::image);
  if (!source) return false;
  scripted_image& image = scripted.images.at(source->name);
  // The counter goes up before the comparison, so a failing_read of 1 fails the first read. A
  // failed read leaves the position unchanged.
  if (++source->reads == image.failing_read) {
    last_error = image.read_error;
    return false;
  }
  // A read at or past the end succeeds with 0 bytes.
  std::size_t available = image.content.size() - std::min(source->position, image.content.size());
  std::size_t length = std::min<std::size_t>(count, available);
  std::memcpy(buffer, image.content.data() + source->position, length);
  source->position += length;
  *bytes_read = static_cast<std::uint32_t>(length);
  return true;
}

bool platform_write(platform_handle file, const void* buffer, std::uint32_t count,
                    std::uint32_t* bytes_written) {
  log_call("write " + handle_name(file) + " " + std::to_string(count));
  *bytes_written = 0;
  open_file* target = find_open(file, file_kind::image);
  if (!target) return false;
  scripted_image& image = scripted.images.at(target->name);
  // A failing write stores nothing and leaves the position where it was.
  if (++target->writes == image.failing_write) {
    last_error = image.write_error;
    return false;
  }
  store(image.content, target->position, buffer, count);
  target->position += count;
  *bytes_written = count;
  return true;
}

bool platform_read_at(platform_handle device, std::uint64_t offset, void* buffer,
                      std::uint32_t count, std::uint32_t* bytes_read) {
  log_call("read_at device " + std::to_string(offset) + " " + std::to_string(count));
  *bytes_read = 0;
  open_file* source = find_open(device, file_kind::device);
  if (!source) return false;
  scripted_drive& drive = scripted.drives.at(source->name[0]);
  // The drive counts as touched even when this read then fails. This is what a geometry query with
  // geometry_needs_touch waits for.
  touched[source->name[0]] = true;
  if (touches_sector(offset, count, drive.unreadable_sector)) {
    last_error = drive.read_error;
    return false;
  }
  std::size_t available = drive.medium.size() - std::min<std::size_t>(offset, drive.medium.size());
  std::size_t length = std::min<std::size_t>(count, available);
  std::memcpy(buffer, drive.medium.data() + offset, length);
  // A weak sector gives back other bytes than were written to it.
  for (std::size_t index = 0; index < length; index++) {
    if (touches_sector(offset + index, 1, drive.altered_sector))
      static_cast<char*>(buffer)[index] = static_cast<char>(~static_cast<char*>(buffer)[index]);
  }
  *bytes_read = static_cast<std::uint32_t>(length);
  return true;
}

bool platform_write_at(platform_handle device, std::uint64_t offset,
                       const void* buffer, std::uint32_t count,
                       std::uint32_t* bytes_written) {
  log_call("write_at device " + std::to_string(offset) + " " + std::to_string(count));
  *bytes_written = 0;
  open_file* target = find_open(device, file_kind::device);
  if (!target) return false;
  scripted_drive& drive = scripted.drives.at(target->name[0]);
  // Writes are counted per device handle, as image writes are per image handle.
  if (++target->writes == drive.failing_write) {
    last_error = drive.write_error;
    return false;
  }
  store(drive.medium, offset, buffer, count);
  *bytes_written = count;
  return true;
}

bool platform_rewind(platform_handle file) {
  log_call("rewind " + handle_name(file));
  auto found = open_files.find(file);
  if (found == open_files.end()) return false;
  found->second.position = 0;
  return true;
}

bool platform_flush(platform_handle file) {
  log_call("flush " + handle_name(file));
  auto found = open_files.find(file);
  if (found == open_files.end()) return false;
  // Image flushes always succeed. Only a device set with flush_fails fails, with error 21.
  if (found->second.kind == file_kind::device &&
      scripted.drives.at(found->second.name[0]).flush_fails) {
    last_error = 21;
    return false;
  }
  return true;
}

void platform_drop_cache(platform_handle device) {
  log_call("drop_cache " + handle_name(device));
}

std::uint32_t platform_file_size(platform_handle file) {
  log_call("file_size " + handle_name(file));
  auto found = open_files.find(file);
  // UINT32_MAX stands for an unknown handle or one that is not an image.
  if (found == open_files.end() || found->second.kind != file_kind::image) return UINT32_MAX;
  return static_cast<std::uint32_t>(scripted.images.at(found->second.name).content.size());
}

bool platform_drive_geometry(platform_handle device, disk_geometry* geometry) {
  log_call("drive_geometry " + handle_name(device));
  open_file* found = find_open(device, file_kind::device);
  if (!found) return false;
  const scripted_drive& drive = scripted.drives.at(found->name[0]);
  // The geometry query fails until some read_at has touched this drive, when the drive needs that.
  if (!drive.has_geometry || (drive.geometry_needs_touch && !touched[found->name[0]])) {
    last_error = ERROR_NOT_SUPPORTED;
    return false;
  }
  *geometry = drive.geometry;
  return true;
}

std::uint32_t platform_last_error() { return last_error; }

void platform_close(platform_handle file) {
  log_call("close " + handle_name(file));
  // The count goes down only when a handle is actually removed, so closing twice, or closing an
  // unknown handle, changes nothing.
  if (open_files.erase(file)) scripted.open_handles--;
}

bool platform_disk_free_space(const std::string& root_path) {
  log_call("disk_free_space " + root_path);
  return true;
}

platform_handle platform_sha256_begin() {
  log_call("sha256_begin");
  if (scripted.digest_unavailable) {
    last_error = 2148073480u;  // NTE_BAD_ALGID
    return NO_FILE;
  }
  // Clearing here means hashed holds only the bytes given since the latest digest began.
  scripted.hashed.clear();
  return add_open_file(file_kind::digest, "");
}

bool platform_sha256_add(platform_handle digest, const void* data, std::uint32_t count) {
  // Adding is not logged, so count_calls cannot see these calls.
  if (!find_open(digest, file_kind::digest)) return false;
  scripted.hashed.append(static_cast<const char*>(data), count);
  return true;
}

bool platform_sha256_end(platform_handle digest, unsigned char (&value)[SHA256_SIZE]) {
  log_call("sha256_end");
  if (!open_files.erase(digest)) return false;
  scripted.open_handles--;
  // The value is the bytes 0 to 31, whatever was hashed.
  for (unsigned index = 0; index < SHA256_SIZE; index++) value[index] = static_cast<unsigned char>(index);
  return true;
}

void console_write(const std::string& text) { scripted.output += text; }

// Each flush records how much output existed at that moment. flushed_after looks for its position
// here.
void console_flush() { scripted.flushed_at.push_back(scripted.output.size()); }

bool console_read_line(std::string& line) {
  log_call("read_line");
  line.clear();
  // Running out of input reads as a failure with an empty line.
  if (scripted.input.empty()) return false;
  std::size_t end = scripted.input.find('\n');
  line = scripted.input.substr(0, end);
  // For a last line without '\n', npos erases the rest of the input. For example, "b\nsaved.img\n"
  // gives "b", then "saved.img", then a failure. A single trailing '\r' is dropped from each line.
  scripted.input.erase(0, end == std::string::npos ? end : end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}
