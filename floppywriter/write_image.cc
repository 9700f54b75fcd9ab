// Writing an image onto a medium: the checks, which leave the medium as it
// was when they refuse it, the image's digest, the copy track by track, and
// the read-back that shows the medium holds the image.
#include <algorithm>
#include <vector>

#include "diskstamp.h"
#include "digest.h"
#include "file_guard.h"
#include "medium.h"
#include "messages.h"

namespace {

// Reads the whole image once for its digest, prints that and moves back to
// the start.  False, with the error printed, when the image cannot be read.
bool print_image_digest(platform_handle source, const std::string& image_name,
                        std::vector<unsigned char>& buffer) {
  image_digest digest = digest_begin();
  for (;;) {
    std::uint32_t bytes_read = 0;
    if (!platform_read(source, buffer.data(), TRANSFER_BUFFER_SIZE, &bytes_read)) {
      print_read_error();
      digest_discard(digest);
      return false;
    }
    if (bytes_read == 0) break;
    digest_add(digest, buffer.data(), bytes_read);
  }
  digest_print(digest, image_name);
  if (platform_rewind(source)) return true;
  print_read_error();
  return false;
}

// Reads the image's next track.  Where the image ends inside the track, the
// rest of it is zeros rather than what the previous track left behind.
bool read_image_track(platform_handle source, unsigned char* buffer,
                      std::uint32_t track_bytes) {
  std::uint32_t bytes_read = 0;
  if (!platform_read(source, buffer, track_bytes, &bytes_read)) {
    print_read_error();
    return false;
  }
  std::fill(buffer + std::min(bytes_read, track_bytes), buffer + track_bytes, 0);
  return true;
}

std::string percent(std::uint64_t index, std::uint64_t count) {
  return decimal(index * 100 / count);
}

// The copy: every track written whole at its place on the medium, then
// pushed out to it.  A copy stopped halfway leaves a medium that is no image
// of anything, so the caller must not call it a success.
bool transfer(platform_handle source, platform_handle target,
              const disk_geometry& geometry, std::uint64_t track_count,
              std::vector<unsigned char>& buffer) {
  std::uint32_t track_bytes = track_size(geometry);
  for (std::uint64_t index = 1; index <= track_count; index++) {
    if (!read_image_track(source, buffer.data(), track_bytes)) return false;
    std::uint32_t bytes_written = 0;
    if (!platform_write_at(target, (index - 1) * track_bytes, buffer.data(), track_bytes,
                           &bytes_written)) {
      print_write_error();
      return false;
    }
    show_progress(format(translate("%s%% completed."), percent(index, track_count)));
  }
  if (platform_flush(target)) return true;
  print_write_error();
  return false;
}

// Reads every written track back from the medium and compares it with the
// image (the zeros after its end included).  The first sector that differs
// or cannot be read is named, and only the first.
int verify(platform_handle source, platform_handle target, const disk_geometry& geometry,
           std::uint64_t track_count, std::vector<unsigned char>& buffer) {
  std::uint32_t track_bytes = track_size(geometry);
  std::vector<unsigned char> read_back(track_bytes);
  platform_drop_cache(target);
  if (!platform_rewind(source)) {
    print_read_error();
    return STATUS_TRANSFER_FAILED;
  }
  for (std::uint64_t index = 1; index <= track_count; index++) {
    if (!read_image_track(source, buffer.data(), track_bytes)) return STATUS_TRANSFER_FAILED;
    std::uint64_t offset = (index - 1) * track_bytes;
    std::uint64_t failed_offset = offset + track_bytes;
    std::uint32_t error = 0;
    bool readable = read_sectors(target, geometry, offset, track_bytes, read_back.data(),
                                 &failed_offset, &error);
    // The sectors before an unreadable one were read and must match too.
    std::size_t compared = failed_offset - offset;
    auto differing = std::mismatch(read_back.begin(), read_back.begin() + compared,
                                   buffer.begin());
    if (differing.first != read_back.begin() + compared) {
      print(format(translate("Verification failed: %s differs from the image."),
                   sector_place(geometry, offset + (differing.first - read_back.begin()))));
      return STATUS_VERIFY_FAILED;
    }
    if (!readable) {
      print(format(translate("Error %s on Verify Read: %s cannot be read."), decimal(error),
                   sector_place(geometry, failed_offset)));
      return STATUS_VERIFY_FAILED;
    }
    show_progress(format(translate("Verifying: %s%% completed."), percent(index, track_count)));
  }
  return STATUS_OK;
}

}  // namespace

int write_image(const std::string& source_name, char drive_letter, bool verify_medium,
                bool bare_start) {
  std::vector<unsigned char> transfer_buffer(TRANSFER_BUFFER_SIZE, 0);

  file_guard source(platform_open_image(source_name));
  if (source.handle == NO_FILE) {
    print(format(translate("Fatal Error: Cannot open %s for read."), source_name));
    return STATUS_NO_IMAGE;
  }
  std::string target_name = device_path(drive_letter);
  file_guard target(platform_open_device(target_name, device_access::read_write));
  if (target.handle == NO_FILE) {
    print(format(translate("Fatal Error: Cannot open %s for write."), target_name));
    return STATUS_NO_DRIVE;
  }

  // Nothing is written before the image is known to fit: a failed query
  // leaves the geometry at zero, the capacity is then 0 and every non-empty
  // image is refused.
  disk_geometry geometry{};
  find_geometry(target.handle, device_access::read_write, &geometry);
  std::uint32_t capacity = geometry.bytes_per_sector * geometry.sectors_per_track *
                           geometry.tracks_per_cylinder *
                           static_cast<std::uint32_t>(geometry.cylinders);
  std::uint32_t image_size = platform_file_size(source.handle);
  if (capacity < image_size) {
    print(format(translate("Oops - That file is too big for this medium (%s vs. %s Bytes)."),
                 decimal(image_size), decimal(capacity)));
    return STATUS_TOO_BIG;
  }
  std::uint32_t track_bytes = track_size(geometry);
  if (!track_size_usable(track_bytes)) return STATUS_TOO_BIG;
  // Rounded up in 64 bits: near 4 GiB a 32-bit sum would wrap and drop the
  // image's last tracks.
  std::uint64_t track_count = (std::uint64_t{image_size} + track_bytes - 1) / track_bytes;
  std::uint64_t sector_count = (std::uint64_t{image_size} + geometry.bytes_per_sector - 1) /
                               geometry.bytes_per_sector;

  std::string image_name = file_name_part(source_name);
  if (!print_image_digest(source.handle, image_name, transfer_buffer))
    return STATUS_TRANSFER_FAILED;

  print(format(translate("Transferring %s Bytes (%s Sectors) from Image %s to Drive %s:"),
               decimal(image_size), decimal(sector_count), image_name,
               std::string(1, drive_letter)));
  int status = STATUS_OK;
  if (!transfer(source.handle, target.handle, geometry, track_count, transfer_buffer))
    status = STATUS_TRANSFER_FAILED;
  print("");
  if (status == STATUS_OK && verify_medium) {
    status = verify(source.handle, target.handle, geometry, track_count, transfer_buffer);
    print("");
  }

  source.close();
  target.close();
  refresh_drive(drive_letter);

  // Started without arguments, the program most likely has a console
  // window of its own, which would close before its last lines are read.
  if (bare_start) {
    print("");
    print(translate("(Press any Key) "));
    read_answer();
  }
  return status;
}
