// The system services on Windows: kernel32 and the C run-time library's
// console streams.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
#include <winioctl.h>

#include "platform.h"

namespace {

HANDLE as_win32(platform_handle file) { return reinterpret_cast<HANDLE>(file); }

platform_handle from_win32(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? NO_FILE
                                        : reinterpret_cast<platform_handle>(handle);
}

}  // namespace

bool platform_startup() {
  // Binary streams: the writer puts CR LF at line ends itself, and strips
  // them from input lines, so the run-time library must translate nothing.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  return true;
}

bool platform_is_nt_family() {
  OSVERSIONINFOA version;
  ZeroMemory(&version, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  return GetVersionExA(&version) &&
         version.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

std::string platform_program_path() {
  // The run-time library keeps the full path the system started us from.
  const char* path = _pgmptr;
  return path != nullptr && *path ? path : "diskstamp";
}

std::uint32_t platform_drive_type(const std::string& root_path) {
  return GetDriveTypeA(root_path.c_str());
}

platform_handle platform_open_image(const std::string& name) {
  return from_win32(CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr,
                                OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL |
                                    FILE_FLAG_SEQUENTIAL_SCAN,
                                nullptr));
}

platform_handle platform_open_device(const std::string& device_path) {
  return from_win32(CreateFileA(device_path.c_str(), GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
}

bool platform_read(platform_handle file, void* buffer, std::uint32_t count,
                   std::uint32_t* bytes_read) {
  DWORD done = 0;
  BOOL ok = ReadFile(as_win32(file), buffer, count, &done, nullptr);
  *bytes_read = done;
  return ok;
}

bool platform_write(platform_handle file, const void* buffer, std::uint32_t count,
                    std::uint32_t* bytes_written) {
  DWORD done = 0;
  BOOL ok = WriteFile(as_win32(file), buffer, count, &done, nullptr);
  *bytes_written = done;
  return ok;
}

void platform_rewind(platform_handle file) {
  SetFilePointer(as_win32(file), 0, nullptr, FILE_BEGIN);
}

std::uint32_t platform_file_size(platform_handle file) {
  return GetFileSize(as_win32(file), nullptr);
}

bool platform_drive_geometry(platform_handle device, disk_geometry* geometry) {
  DISK_GEOMETRY answer;
  ZeroMemory(&answer, sizeof answer);
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(as_win32(device), IOCTL_DISK_GET_DRIVE_GEOMETRY,
                            nullptr, 0, &answer, sizeof answer, &returned,
                            nullptr);
  geometry->cylinders = answer.Cylinders.QuadPart;
  geometry->media_type = answer.MediaType;
  geometry->tracks_per_cylinder = answer.TracksPerCylinder;
  geometry->sectors_per_track = answer.SectorsPerTrack;
  geometry->bytes_per_sector = answer.BytesPerSector;
  return ok;
}

std::uint32_t platform_last_error() { return GetLastError(); }

void platform_close(platform_handle file) { CloseHandle(as_win32(file)); }

bool platform_disk_free_space(const std::string& root_path) {
  DWORD sectors_per_cluster, bytes_per_sector, free_clusters, total_clusters;
  return GetDiskFreeSpaceA(root_path.c_str(), &sectors_per_cluster,
                           &bytes_per_sector, &free_clusters, &total_clusters);
}
