// Geometry, sector places and sector-exact reads of the medium in a drive.
#include "medium.h"

#include <algorithm>

#include "diskstamp.h"
#include "messages.h"

namespace {

// The part of the medium touched to make a drive notice it.
constexpr std::uint32_t FIRST_SECTOR_SIZE = 512;

// A read of a medium that ends early has not read what was asked for.
bool read_whole(platform_handle device, std::uint64_t offset, unsigned char* buffer,
                std::uint32_t length, std::uint32_t* error) {
  std::uint32_t bytes_read = 0;
  if (!platform_read_at(device, offset, buffer, length, &bytes_read)) {
    *error = platform_last_error();
    return false;
  }
  if (bytes_read < length) {
    *error = PLATFORM_ERROR_HANDLE_EOF;
    return false;
  }
  return true;
}

}  // namespace

bool find_geometry(platform_handle device, device_access access,
                   disk_geometry* geometry) {
  if (platform_drive_geometry(device, geometry)) return true;
  // The touch gives the medium back exactly the bytes it gave, so that a
  // medium refused afterwards is as it was.
  unsigned char first_sector[FIRST_SECTOR_SIZE];
  std::uint32_t error = 0;
  if (read_whole(device, 0, first_sector, FIRST_SECTOR_SIZE, &error) &&
      access == device_access::read_write) {
    std::uint32_t bytes_written = 0;
    platform_write_at(device, 0, first_sector, FIRST_SECTOR_SIZE, &bytes_written);
  }
  return platform_drive_geometry(device, geometry);
}

std::uint32_t track_size(const disk_geometry& geometry) {
  return geometry.sectors_per_track * geometry.bytes_per_sector;
}

bool track_size_usable(std::uint32_t track_bytes) {
  if (track_bytes != 0 && track_bytes <= TRANSFER_BUFFER_SIZE) return true;
  print(format(translate("Oops - This medium's track size (%s Bytes) cannot be handled; "
                         "tracks of 1 to %s Bytes can."),
               decimal(track_bytes), decimal(TRANSFER_BUFFER_SIZE)));
  return false;
}

std::string sector_place(const disk_geometry& geometry, std::uint64_t offset) {
  std::uint64_t sectors_per_track = std::max<std::uint32_t>(geometry.sectors_per_track, 1);
  std::uint64_t heads = std::max<std::uint32_t>(geometry.tracks_per_cylinder, 1);
  std::uint64_t sector_index = offset / std::max<std::uint32_t>(geometry.bytes_per_sector, 1);
  std::uint64_t track_index = sector_index / sectors_per_track;
  return format(translate("cylinder %s, head %s, sector %s (byte offset %s)"),
                decimal(track_index / heads), decimal(track_index % heads),
                decimal(sector_index % sectors_per_track + 1),
                decimal(sector_index * geometry.bytes_per_sector));
}

bool read_sectors(platform_handle device, const disk_geometry& geometry,
                  std::uint64_t offset, std::uint32_t length, unsigned char* buffer,
                  std::uint64_t* failed_offset, std::uint32_t* error) {
  if (read_whole(device, offset, buffer, length, error)) return true;
  // Sector by sector, the first one that fails is known; the track may also
  // read whole this time, after a failure that did not last.
  std::uint32_t sector_bytes = geometry.bytes_per_sector;
  for (std::uint32_t done = 0; done < length; done += sector_bytes) {
    std::uint32_t piece = std::min(sector_bytes, length - done);
    if (!read_whole(device, offset + done, buffer + done, piece, error)) {
      *failed_offset = offset + done;
      return false;
    }
  }
  return true;
}
