// Reading a medium back into an image: the whole medium, track by track, into
// a file made for it, which never replaces anything that had the name.
#include <vector>

#include "diskstamp.h"
#include "digest.h"
#include "file_guard.h"
#include "medium.h"
#include "messages.h"

namespace {

// Media whose size does not fit 32 bits are outside the program's range, as
// images are.
constexpr std::uint64_t LARGEST_MEDIUM = 0xffffffff;

// Copies every track of the medium into the image.  False, with the error
// printed, when a sector cannot be read or the image cannot be written.
bool copy_tracks(platform_handle device, platform_handle image,
                 const disk_geometry& geometry, std::uint64_t track_count,
                 image_digest& digest) {
  std::uint32_t track_bytes = track_size(geometry);
  std::vector<unsigned char> buffer(track_bytes);
  for (std::uint64_t index = 1; index <= track_count; index++) {
    std::uint64_t offset = (index - 1) * track_bytes;
    std::uint64_t failed_offset = 0;
    std::uint32_t error = 0;
    if (!read_sectors(device, geometry, offset, track_bytes, buffer.data(), &failed_offset,
                      &error)) {
      print(format(translate("Error %s on Drive Read: %s cannot be read."), decimal(error),
                   sector_place(geometry, failed_offset)));
      return false;
    }
    std::uint32_t bytes_written = 0;
    if (!platform_write(image, buffer.data(), track_bytes, &bytes_written)) {
      print_write_error();
      return false;
    }
    digest_add(digest, buffer.data(), track_bytes);
    show_progress(format(translate("%s%% completed."), decimal(index * 100 / track_count)));
  }
  if (platform_flush(image)) return true;
  print_write_error();
  return false;
}

}  // namespace

int read_medium(char drive_letter, const std::string& image_name) {
  std::string source_name = device_path(drive_letter);
  file_guard device(platform_open_device(source_name, device_access::read));
  if (device.handle == NO_FILE) {
    print(format(translate("Fatal Error: Cannot open %s for read."), source_name));
    return STATUS_NO_DRIVE;
  }

  disk_geometry geometry{};
  find_geometry(device.handle, device_access::read, &geometry);
  std::uint32_t track_bytes = track_size(geometry);
  if (!track_size_usable(track_bytes)) return STATUS_TOO_BIG;
  std::uint64_t track_count = static_cast<std::uint32_t>(geometry.cylinders) *
                              std::uint64_t{geometry.tracks_per_cylinder};
  if (track_count == 0 || track_count > LARGEST_MEDIUM / track_bytes) {
    print(format(translate("Oops - This medium's capacity cannot be handled; "
                           "media of 1 to %s Bytes can."),
                 decimal(LARGEST_MEDIUM)));
    return STATUS_TOO_BIG;
  }
  std::uint64_t capacity = track_count * track_bytes;

  // Created only now, so that a drive that cannot be read leaves no file
  // behind.
  file_guard image(platform_create_image(image_name));
  if (image.handle == NO_FILE) {
    std::uint32_t error = platform_last_error();
    if (error == PLATFORM_ERROR_FILE_EXISTS)
      print(format(translate("Fatal Error: %s exists already; it is not overwritten."),
                   image_name));
    else
      print(format(translate("Fatal Error: Cannot create %s (error %s)."), image_name,
                   decimal(error)));
    return STATUS_NO_IMAGE;
  }

  std::string shown_name = file_name_part(image_name);
  print(format(translate("Reading %s Bytes (%s Sectors) from Drive %s: into Image %s"),
               decimal(capacity), decimal(capacity / geometry.bytes_per_sector),
               std::string(1, drive_letter), shown_name));
  image_digest digest = digest_begin();
  bool copied = copy_tracks(device.handle, image.handle, geometry, track_count, digest);
  print("");
  image.close();
  device.close();

  // An image that stops short is no copy of the medium; left behind it
  // would be taken for one.
  if (!copied) {
    digest_discard(digest);
    if (platform_delete_file(image_name))
      print(format(translate("The incomplete image %s has been removed."), shown_name));
    else
      print(format(translate("The incomplete image %s cannot be removed (error %s)."),
                   shown_name, decimal(platform_last_error())));
    return STATUS_TRANSFER_FAILED;
  }
  digest_print(digest, shown_name);
  return STATUS_OK;
}
