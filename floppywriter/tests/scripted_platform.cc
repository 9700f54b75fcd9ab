// The scripted system behind platform.h for the logic's tests.
#include "scripted_platform.h"

#include <algorithm>
#include <cstring>

scripted_system scripted;

namespace {

constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;

struct open_file {
  bool is_device;
  std::string name;   // image name, or the drive letter
  std::size_t position = 0;
  int calls = 0;      // reads or writes so far
};

std::map<platform_handle, open_file> open_files;
platform_handle next_handle = 100;
std::uint32_t last_error = 0;

void log_call(const std::string& call) { scripted.calls.push_back(call); }

platform_handle add_open_file(bool is_device, const std::string& name) {
  platform_handle handle = next_handle++;
  open_files[handle] = open_file{is_device, name};
  scripted.open_handles++;
  return handle;
}

std::string handle_name(platform_handle file) {
  auto found = open_files.find(file);
  if (found == open_files.end()) return "?";
  return found->second.is_device ? "device" : "image";
}

}  // namespace

void scripted_reset() {
  scripted = scripted_system{};
  open_files.clear();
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
  drive.medium.assign(static_cast<std::size_t>(cylinders) * heads * sectors * bytes, fill);
  return drive;
}

bool platform_startup() { return true; }

bool platform_is_nt_family() {
  log_call("is_nt_family");
  return scripted.nt_family;
}

std::string platform_program_path() { return scripted.program_path; }

std::uint32_t platform_drive_type(const std::string& root_path) {
  log_call("drive_type " + root_path);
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
  return add_open_file(false, name);
}

platform_handle platform_open_device(const std::string& device_path) {
  log_call("open_device " + device_path);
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
  return add_open_file(true, std::string(1, device_path[4]));
}

bool platform_read(platform_handle file, void* buffer, std::uint32_t count,
                   std::uint32_t* bytes_read) {
  log_call("read " + handle_name(file) + " " + std::to_string(count));
  *bytes_read = 0;
  auto found = open_files.find(file);
  if (found == open_files.end() || found->second.is_device) {
    last_error = ERROR_INVALID_HANDLE;
    return false;
  }
  open_file& source = found->second;
  scripted_image& image = scripted.images.at(source.name);
  if (++source.calls == image.failing_read) {
    last_error = image.read_error;
    return false;
  }
  std::size_t available = image.content.size() - std::min(source.position, image.content.size());
  std::size_t length = std::min<std::size_t>(count, available);
  std::memcpy(buffer, image.content.data() + source.position, length);
  source.position += length;
  *bytes_read = static_cast<std::uint32_t>(length);
  return true;
}

bool platform_write(platform_handle file, const void* buffer, std::uint32_t count,
                    std::uint32_t* bytes_written) {
  log_call("write " + handle_name(file) + " " + std::to_string(count));
  *bytes_written = 0;
  auto found = open_files.find(file);
  if (found == open_files.end() || !found->second.is_device) {
    last_error = ERROR_INVALID_HANDLE;
    return false;
  }
  open_file& target = found->second;
  scripted_drive& drive = scripted.drives.at(target.name[0]);
  if (++target.calls == drive.failing_write) {
    last_error = drive.write_error;
    return false;
  }
  // Writes land on the medium as on a file: past its end it grows, so a
  // test sees every byte that was sent.
  if (drive.medium.size() < target.position + count)
    drive.medium.resize(target.position + count, '\0');
  std::memcpy(drive.medium.data() + target.position, buffer, count);
  target.position += count;
  *bytes_written = count;
  return true;
}

void platform_rewind(platform_handle file) {
  log_call("rewind " + handle_name(file));
  auto found = open_files.find(file);
  if (found != open_files.end()) found->second.position = 0;
}

std::uint32_t platform_file_size(platform_handle file) {
  log_call("file_size " + handle_name(file));
  auto found = open_files.find(file);
  if (found == open_files.end() || found->second.is_device) return UINT32_MAX;
  return static_cast<std::uint32_t>(scripted.images.at(found->second.name).content.size());
}

bool platform_drive_geometry(platform_handle device, disk_geometry* geometry) {
  log_call("drive_geometry " + handle_name(device));
  auto found = open_files.find(device);
  if (found == open_files.end() || !found->second.is_device) {
    last_error = ERROR_INVALID_HANDLE;
    return false;
  }
  const scripted_drive& drive = scripted.drives.at(found->second.name[0]);
  if (!drive.has_geometry) {
    last_error = ERROR_NOT_SUPPORTED;
    return false;
  }
  *geometry = drive.geometry;
  return true;
}

std::uint32_t platform_last_error() { return last_error; }

void platform_close(platform_handle file) {
  log_call("close " + handle_name(file));
  if (open_files.erase(file)) scripted.open_handles--;
}

bool platform_disk_free_space(const std::string& root_path) {
  log_call("disk_free_space " + root_path);
  return true;
}

void console_write(const std::string& text) { scripted.output += text; }

void console_flush() { scripted.flushed_at.push_back(scripted.output.size()); }

bool console_read_line(std::string& line) {
  log_call("read_line");
  line.clear();
  if (scripted.input.empty()) return false;
  std::size_t end = scripted.input.find('\n');
  line = scripted.input.substr(0, end);
  scripted.input.erase(0, end == std::string::npos ? end : end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}
