// The system services on Windows: kernel32, the CryptoAPI of advapi32 for
// digests, and the C run-time library's console streams.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
#include <wincrypt.h>
#include <winioctl.h>

#include "platform.h"

namespace {

HANDLE as_win32(platform_handle file) { return reinterpret_cast<HANDLE>(file); }

platform_handle from_win32(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? NO_FILE
                                        : reinterpret_cast<platform_handle>(handle);
}

// A transfer at an offset of a handle opened for synchronous use: Windows
// takes the offset from the OVERLAPPED record and returns when it is done.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED position;
  ZeroMemory(&position, sizeof position);
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

// A digest needs a cryptographic provider and a hash object in it.
struct sha256_digest {
  HCRYPTPROV provider;
  HCRYPTHASH hash;
};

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

// CREATE_NEW fails on a name that exists, whatever it is (a link or a
// reparse point included), so nothing is ever overwritten through it.
platform_handle platform_create_image(const std::string& name) {
  return from_win32(CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                                nullptr));
}

bool platform_delete_file(const std::string& name) {
  return DeleteFileA(name.c_str());
}

platform_handle platform_open_device(const std::string& device_path,
                                     device_access access) {
  DWORD rights = access == device_access::read ? GENERIC_READ
                                               : GENERIC_READ | GENERIC_WRITE;
  return from_win32(CreateFileA(device_path.c_str(), rights, 0, nullptr,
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

bool platform_read_at(platform_handle device, std::uint64_t offset, void* buffer,
                      std::uint32_t count, std::uint32_t* bytes_read) {
  OVERLAPPED position = at_offset(offset);
  DWORD done = 0;
  BOOL ok = ReadFile(as_win32(device), buffer, count, &done, &position);
  *bytes_read = done;
  // Past the end of what the device holds, an offset read fails where a
  // read at the file position would return nothing.
  return ok || GetLastError() == ERROR_HANDLE_EOF;
}

bool platform_write_at(platform_handle device, std::uint64_t offset,
                       const void* buffer, std::uint32_t count,
                       std::uint32_t* bytes_written) {
  OVERLAPPED position = at_offset(offset);
  DWORD done = 0;
  BOOL ok = WriteFile(as_win32(device), buffer, count, &done, &position);
  *bytes_written = done;
  return ok;
}

bool platform_rewind(platform_handle file) {
  return SetFilePointer(as_win32(file), 0, nullptr, FILE_BEGIN) !=
         INVALID_SET_FILE_POINTER;
}

bool platform_flush(platform_handle file) {
  return FlushFileBuffers(as_win32(file));
}

// Windows does not cache what passes through a drive's device: every read
// reaches the medium already.
void platform_drop_cache(platform_handle) {}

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

platform_handle platform_sha256_begin() {
  auto* digest = new sha256_digest{};
  if (!CryptAcquireContextA(&digest->provider, nullptr, nullptr, PROV_RSA_AES,
                            CRYPT_VERIFYCONTEXT)) {
    delete digest;
    return NO_FILE;
  }
  if (!CryptCreateHash(digest->provider, CALG_SHA_256, 0, 0, &digest->hash)) {
    DWORD error = GetLastError();
    CryptReleaseContext(digest->provider, 0);
    delete digest;
    SetLastError(error);
    return NO_FILE;
  }
  return reinterpret_cast<platform_handle>(digest);
}

bool platform_sha256_add(platform_handle digest, const void* data,
                         std::uint32_t count) {
  return CryptHashData(reinterpret_cast<sha256_digest*>(digest)->hash,
                       static_cast<const BYTE*>(data), count, 0);
}

bool platform_sha256_end(platform_handle digest,
                         unsigned char (&value)[SHA256_SIZE]) {
  auto* state = reinterpret_cast<sha256_digest*>(digest);
  DWORD size = SHA256_SIZE;
  BOOL ok = CryptGetHashParam(state->hash, HP_HASHVAL, value, &size, 0) &&
            size == SHA256_SIZE;
  DWORD error = GetLastError();
  CryptDestroyHash(state->hash);
  CryptReleaseContext(state->provider, 0);
  delete state;
  SetLastError(error);
  return ok;
}
