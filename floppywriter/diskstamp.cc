// The image writer: asks for what is missing, refuses drives that are not
// removable and media that are too small, then copies the image one track at
// a time with a progress line.
#include "diskstamp.h"

#include <algorithm>
#include <cstdint>

#include "platform.h"
#include "program_options.h"
#include "version.h"

namespace {

constexpr std::uint32_t FIRST_SECTOR_SIZE = 512;

// Console lines end in CR LF on every platform, as a Windows console expects.
void print(const std::string& line) {
  console_write(line + "\r\n");
  console_flush();
}

void prompt(const std::string& text) {
  console_write(text);
  console_flush();
}

std::string read_answer() {
  std::string line;
  console_read_line(line);
  return line;
}

std::string decimal(std::uint32_t number) { return std::to_string(number); }

std::string root_path(char drive_letter) {
  return std::string(1, drive_letter) + ":\\";
}

char upper_letter(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// What --help shows, one line per argument or switch.
void print_help() {
  const std::vector<help_entry> entries = {
      {"image", "the image file to write (asked for when missing)"},
      {"drive", "the target drive, a: for drive A (asked for when missing)"},
      {"--help, /?", HELP_DESCRIPTION},
      {"--version", VERSION_DESCRIPTION},
  };
  std::string text = help_text("Usage: diskstamp [image [drive]]", entries);
  for (std::string::size_type start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1)
    print(text.substr(start, end - start));
}

bool is_refused_drive_type(std::uint32_t type) {
  return type == DRIVE_TYPE_FIXED || type == DRIVE_TYPE_REMOTE ||
         type == DRIVE_TYPE_CDROM;
}

}  // namespace

bool is_nt_family() { return platform_is_nt_family(); }

std::string file_name_part(const std::string& path) {
  std::string::size_type last = path.rfind('\\');
  if (last == std::string::npos || last == 0) return path;
  return path.substr(last + 1);
}

void refresh_drive(char drive_letter) {
  platform_disk_free_space(root_path(drive_letter));
}

int diskstamp_run(const std::vector<std::string>& args) {
  // --help (or /?, as Windows users ask) and --version answer alone,
  // wherever they stand.
  for (std::size_t index = 1; index < args.size(); index++) {
    if (args[index] == "--help" || args[index] == "/?") {
      print_help();
      return STATUS_OK;
    }
    if (args[index] == "--version") {
      std::string line = version_text("diskstamp");
      print(line.substr(0, line.size() - 1));
      return STATUS_OK;
    }
  }

  std::vector<unsigned char> transfer_buffer(TRANSFER_BUFFER_SIZE, 0);

  print("");
  print("diskstamp " FERRULE_VERSION " (" FERRULE_RELEASE_DATE
        ") - writes a disk image onto a removable drive");

  if (!is_nt_family()) {
    print(platform_program_path() +
          " has been tested under Windows NT only. Sorry...");
    return STATUS_REFUSED;
  }

  std::string source_name, target_name;
  if (args.size() >= 2) source_name = args[1];
  if (args.size() >= 3) target_name = args[2];

  if (source_name.empty()) {
    prompt("Source Image File name: ");
    source_name = read_answer();
    if (source_name.empty()) return STATUS_REFUSED;
  }
  if (target_name.empty()) {
    prompt("Target Drive [A]: ");
    target_name = read_answer();
  }
  char drive_letter = target_name.empty() ? 'A' : upper_letter(target_name[0]);

  if (is_refused_drive_type(platform_drive_type(root_path(drive_letter)))) {
    print(std::string("Drive ") + drive_letter +
          ": does not appear to be a removable (and writable) drive.");
    print("Hard Disks, Network Drives and CD-ROM Drives cannot be Targets. "
          "Sorry.");
    return STATUS_REFUSED;
  }
  target_name = std::string("\\\\.\\") + drive_letter + ":";

  platform_handle source = platform_open_image(source_name);
  if (source == NO_FILE) {
    print("Fatal Error: Cannot open " + source_name + " for read.");
    return STATUS_NO_IMAGE;
  }
  platform_handle target = platform_open_device(target_name);
  if (target == NO_FILE) {
    print("Fatal Error: Cannot open " + target_name + " for write.");
    platform_close(source);
    return STATUS_NO_DRIVE;
  }

  // The first sector is cleared before anything is known of the medium.  Its
  // result is not checked: a drive without a usable medium shows in the
  // geometry query and in the transfer that follow.
  std::fill_n(transfer_buffer.begin(), FIRST_SECTOR_SIZE, 0);
  std::uint32_t bytes_done = 0;
  platform_write(target, transfer_buffer.data(), FIRST_SECTOR_SIZE,
                 &bytes_done);

  // A failed query leaves the geometry at zero: the capacity is then 0 and
  // every non-empty image is refused below.
  disk_geometry geometry{};
  platform_drive_geometry(target, &geometry);
  std::uint32_t capacity = geometry.bytes_per_sector *
                           geometry.sectors_per_track *
                           geometry.tracks_per_cylinder *
                           static_cast<std::uint32_t>(geometry.cylinders);
  std::uint32_t image_size = platform_file_size(source);

  if (capacity < image_size) {
    print("Oops - That file is too big for this medium (" +
          decimal(image_size) + " vs. " + decimal(capacity) + " Bytes).");
    return STATUS_TOO_BIG;
  }

  // Every block goes through the one transfer buffer, so a track that does
  // not fit it (or a medium without tracks) cannot be copied at all.
  std::uint32_t track_bytes =
      geometry.sectors_per_track * geometry.bytes_per_sector;
  if (track_bytes == 0 || track_bytes > TRANSFER_BUFFER_SIZE) {
    print("Oops - This medium's track size (" + decimal(track_bytes) +
          " Bytes) cannot be handled; tracks of 1 to " +
          decimal(TRANSFER_BUFFER_SIZE) + " Bytes can.");
    platform_close(source);
    platform_close(target);
    return STATUS_TOO_BIG;
  }
  std::uint32_t track_count = (image_size + track_bytes - 1) / track_bytes;
  std::uint32_t sector_count =
      (image_size + geometry.bytes_per_sector - 1) / geometry.bytes_per_sector;

  print("Transferring " + decimal(image_size) + " Bytes (" +
        decimal(sector_count) + " Sectors) from Image " +
        file_name_part(source_name) + " to Drive " + drive_letter + ":");

  platform_rewind(source);
  platform_rewind(target);

  bool transfer_failed = false;
  for (std::uint64_t block = 1; block <= track_count; block++) {
    std::uint32_t track_index = static_cast<std::uint32_t>(block);
    std::uint32_t bytes_read = 0;
    if (!platform_read(source, transfer_buffer.data(), track_bytes,
                       &bytes_read)) {
      print("Error " + decimal(platform_last_error()) + " on File Read");
      transfer_failed = true;
      break;
    }
    // Where the image ends inside the track, the rest of the track is
    // written as zeros rather than as what the previous track left behind.
    std::fill(transfer_buffer.begin() + std::min(bytes_read, track_bytes),
              transfer_buffer.begin() + track_bytes, 0);
    if (!platform_write(target, transfer_buffer.data(), track_bytes,
                        &bytes_done)) {
      print("Error " + decimal(platform_last_error()) + " on File Write");
      transfer_failed = true;
      break;
    }
    console_write(decimal(track_index * 100 / track_count) + "% completed.\r");
    console_flush();
  }
  print("");

  platform_close(source);
  platform_close(target);
  refresh_drive(drive_letter);

  // Started without arguments, the program most likely has a console
  // window of its own, which would close before its last lines are read.
  if (args.size() <= 1) {
    print("");
    print("(Press any Key) ");
    read_answer();
  }
  // A copy stopped halfway leaves a medium that is no image of anything:
  // the status must not say it worked.
  return transfer_failed ? STATUS_TRANSFER_FAILED : STATUS_OK;
}
