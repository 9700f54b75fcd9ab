// The image writer's command line: the switches, the names it asks for when
// they are missing and the drive-type check, before the copy in either
// direction.
#include "diskstamp.h"

#include "messages.h"
#include "platform.h"
#include "program_options.h"
#include "version.h"

namespace {

struct command_line {
  bool read_mode = false;  // -r: the medium is copied into an image
  bool verify = true;      // -n turns the read-back after writing off
  std::vector<std::string> operands;
};

// "-n" and "/n" (either case, as Windows users type switches) are the same
// switch; every other word is an operand, as it has always been.
bool is_switch(const std::string& word, char letter) {
  return word.size() == 2 && (word[0] == '-' || word[0] == '/') &&
         (word[1] == letter || word[1] == letter - 'a' + 'A');
}

command_line parse_command_line(const std::vector<std::string>& args) {
  command_line parsed;
  for (std::size_t index = 1; index < args.size(); index++) {
    if (is_switch(args[index], 'n'))
      parsed.verify = false;
    else if (is_switch(args[index], 'r'))
      parsed.read_mode = true;
    else
      parsed.operands.push_back(args[index]);
  }
  return parsed;
}

std::string operand(const command_line& parsed, std::size_t index) {
  return index < parsed.operands.size() ? parsed.operands[index] : "";
}

char upper_letter(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

char drive_letter_of(const std::string& answer) {
  return answer.empty() ? 'A' : upper_letter(answer[0]);
}

// What --help shows, one line per argument or switch.
void print_help() {
  const std::vector<help_entry> entries = {
      {"image", translate("the image file to write, or with -r to make (asked for when missing)")},
      {"drive", translate("the drive, a: for drive A (asked for when missing)")},
      {"-n, /n", translate("write without reading the medium back to check it")},
      {"-r, /r", translate("copy the medium in the drive into a new image file")},
      {"--help, /?", translate(HELP_DESCRIPTION)},
      {"--version", translate(VERSION_DESCRIPTION)},
  };
  std::string text = help_text(translate("Usage: diskstamp [-n] [image [drive]]\n"
                                         "       diskstamp -r [drive [image]]"),
                               entries);
  for (std::string::size_type start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1)
    print(text.substr(start, end - start));
}

bool is_refused_drive_type(std::uint32_t type) {
  return type == DRIVE_TYPE_FIXED || type == DRIVE_TYPE_REMOTE ||
         type == DRIVE_TYPE_CDROM;
}

// Fixed disks, network drives and CD-ROM drives are refused, with the two
// lines given; every other type code, unknown ones included, is accepted.
bool drive_type_refused(char drive_letter, const char* first_line,
                        const char* second_line) {
  if (!is_refused_drive_type(platform_drive_type(root_path(drive_letter))))
    return false;
  print(format(first_line, std::string(1, drive_letter)));
  print(second_line);
  return true;
}

int run_write(const command_line& parsed, bool bare_start) {
  std::string source_name = operand(parsed, 0);
  std::string target_name = operand(parsed, 1);
  if (source_name.empty()) {
    prompt(translate("Source Image File name: "));
    source_name = read_answer();
    if (source_name.empty()) return STATUS_REFUSED;
  }
  if (target_name.empty()) {
    prompt(translate("Target Drive [A]: "));
    target_name = read_answer();
  }
  char drive_letter = drive_letter_of(target_name);

  if (drive_type_refused(
          drive_letter,
          translate("Drive %s: does not appear to be a removable (and writable) drive."),
          translate("Hard Disks, Network Drives and CD-ROM Drives cannot be Targets. Sorry.")))
    return STATUS_REFUSED;
  return write_image(source_name, drive_letter, parsed.verify, bare_start);
}

int run_read(const command_line& parsed) {
  std::string source_name = operand(parsed, 0);
  std::string image_name = operand(parsed, 1);
  if (source_name.empty()) {
    prompt(translate("Source Drive [A]: "));
    source_name = read_answer();
  }
  if (image_name.empty()) {
    prompt(translate("Target Image File name: "));
    image_name = read_answer();
    if (image_name.empty()) return STATUS_REFUSED;
  }
  char drive_letter = drive_letter_of(source_name);

  if (drive_type_refused(
          drive_letter, translate("Drive %s: does not appear to be a removable drive."),
          translate("Hard Disks, Network Drives and CD-ROM Drives cannot be Sources. Sorry.")))
    return STATUS_REFUSED;
  return read_medium(drive_letter, image_name);
}

}  // namespace

bool is_nt_family() { return platform_is_nt_family(); }

std::string file_name_part(const std::string& path) {
  std::string::size_type last = path.rfind('\\');
  if (last == std::string::npos || last == 0) return path;
  return path.substr(last + 1);
}

std::string root_path(char drive_letter) {
  return std::string(1, drive_letter) + ":\\";
}

std::string device_path(char drive_letter) {
  return std::string("\\\\.\\") + drive_letter + ":";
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

  print("");
  print(format(translate("diskstamp %s (%s) - writes a disk image onto a removable drive"),
               FERRULE_VERSION, FERRULE_RELEASE_DATE));

  if (!is_nt_family()) {
    print(format(translate("%s has been tested under Windows NT only. Sorry..."),
                 platform_program_path()));
    return STATUS_REFUSED;
  }

  command_line parsed = parse_command_line(args);
  if (parsed.read_mode) return run_read(parsed);
  return run_write(parsed, args.size() <= 1);
}
