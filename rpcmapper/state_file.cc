// Saving the table to the state file and restoring it at a warm start.
#include "state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#include "request_arguments.h"
#include "slotkeeper.h"
#include "universal_address.h"

namespace {

// The first line of the file must equal this text exactly; any other first line, including another
// version number, makes state_parse reject the whole file as not a slotkeeper state file.
constexpr char STATE_HEADER[] = "slotkeeper-state 1";
// A table far beyond any real one is not read at all.
constexpr off_t MAX_STATE_SIZE = 16 << 20;

// Stays empty until state_file_enable is called, and state_file_save does nothing while it is
// empty, so changes made before that point are never written.
std::string state_directory;

// Writes every byte from '!' to '~' as it is, except '%'; every other byte becomes '%' and two
// upper-case hex digits. For example, a space becomes "%20" and '%' becomes "%25". Because of
// this, an escaped field never holds a space, and split_fields can cut a record at single spaces.
std::string escape(const std::string& field) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char byte : field) {
    // The byte is unsigned, so bytes above '~' (0x7F and up) fail the test and are escaped like
    // control bytes and the space.
    if (byte > ' ' && byte <= '~' && byte != '%') {
      out += static_cast<char>(byte);
    } else {
      out += '%';
      // The high four bits give the first digit and the low four the second; 0x0A, for example,
      // becomes "%0A".
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out;
}

// Reverses escape. It returns false when a '%' is not followed by two hex digits or when the
// escape stands for a zero byte, so a NUL can never enter a restored field. Bytes other than '%'
// are copied unchanged.
bool unescape(const std::string& field, std::string* out) {
  out->clear();
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out->push_back(field[i]);
      continue;
    }
    // This catches fewer than two characters after the '%'. For "%4" (size 2, i 0), 2 >= 2 gives
    // false; for "%41", 2 >= 3 is false and decoding goes on.
    if (i + 2 >= field.size()) return false;
    unsigned value = 0;
    auto [end, error] =
        std::from_chars(field.data() + i + 1, field.data() + i + 3, value, 16);
    // from_chars may stop early, as in "%4G", where end lands short of i + 3. It also accepts
    // lower-case digits, although escape only writes upper case.
    if (error != std::errc() || end != field.data() + i + 3 || value == 0)
      return false;
    out->push_back(static_cast<char>(value));
    // Together with the loop's ++i, this steps past both digits.
    i += 2;
  }
  return true;
}

// Accepts only 1 to 10 decimal digits whose value fits in 32 bits. "4294967295" passes;
// "4294967296" has ten digits but fails the range check. from_chars rejects a sign, so "-1" and
// "+1" fail as well.
bool parse_number(const std::string& text, unsigned long* value) {
  if (text.empty() || text.size() > 10) return false;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), *value, 10);
  return error == std::errc() && end == text.data() + text.size() &&
         *value <= 0xffffffffUL;
}

// Every single space starts a new field, so two spaces in a row give an empty field and an empty
// line gives one empty field; "a  b" becomes {"a", "", "b"}. When no space is left, substr with
// npos - start takes the rest of the line.
std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t space = line.find(' ', start);
    fields.push_back(line.substr(start, space - start));
    if (space == std::string::npos) return fields;
    start = space + 1;
  }
}

// Loops over partial writes until the whole text is out. A write interrupted by a signal is
// retried; any other error, or a write of zero bytes, returns false.
bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// The table as the file holds it.
std::string state_text(const std::vector<registration>& table) {
  // The header comes first, followed by one line for each entry in table order.
  std::string text = std::string(STATE_HEADER) + "\n";
  for (const registration& entry : table)
    text += std::to_string(entry.program) + " " +
            std::to_string(entry.version) + " " + escape(entry.netid) + " " +
            escape(entry.address) + " " + escape(entry.owner) + "\n";
  // The record count on the last line lets state_parse tell a complete file from one cut short.
  text += "end " + std::to_string(table.size()) + "\n";
  return text;
}

// Reads a whole table; false with a description of the first flaw.
bool state_parse(const std::string& text, std::vector<registration>* table,
                 std::string* problem) {
  // On failure the table holds the records read before the flaw, so a caller must not use it
  // unless the result is true.
  table->clear();
  std::istringstream lines(text);
  std::string line;
  // The header must be the whole first line; trailing text after it fails this comparison.
  if (!std::getline(lines, line) || line != STATE_HEADER) {
    *problem = "not a slotkeeper state file";
    return false;
  }
  int line_number = 1;
  while (std::getline(lines, line)) {
    ++line_number;
    std::vector<std::string> fields = split_fields(line);
    unsigned long count = 0;
    // A record always has five fields, so a two-field line starting with "end" cannot be mistaken
    // for one.
    if (fields.size() == 2 && fields[0] == "end") {
      // The count must equal the number of records read, and nothing may follow the end line. The
      // end line's own newline has already been consumed by getline, so peek sees EOF for a
      // properly ended file.
      if (!parse_number(fields[1], &count) || count != table->size() ||
          lines.peek() != std::char_traits<char>::eof() || lines.bad()) {
        *problem = "line " + std::to_string(line_number) +
                   ": the end does not match the records";
        return false;
      }
      return true;
    }
    registration entry;
    // A record needs exactly five fields, two numbers that fit in 32 bits, and three text fields
    // that decode, are not empty and are within their length limits.
    bool good = fields.size() == 5 && parse_number(fields[0], &entry.program) &&
                parse_number(fields[1], &entry.version) &&
                unescape(fields[2], &entry.netid) &&
                unescape(fields[3], &entry.address) &&
                unescape(fields[4], &entry.owner) && !entry.netid.empty() &&
                !entry.address.empty() && !entry.owner.empty() &&
                entry.netid.size() <= MAX_NETID_LENGTH &&
                entry.address.size() <= MAX_UADDR_LENGTH &&
                entry.owner.size() <= MAX_OWNER_LENGTH;
    // The address is checked against the family only when netid_family gives a nonzero family; for
    // family 0 only the length checks above apply.
    int family = good ? netid_family(entry.netid) : 0;
    if (good && family != 0 && !uaddr_parse(family, entry.address))
      good = false;
    // A second record with the same program, version and netid rejects the whole file, not just
    // the duplicate line.
    if (good)
      for (const registration& earlier : *table)
        if (earlier.program == entry.program &&
            earlier.version == entry.version && earlier.netid == entry.netid)
          good = false;
    if (!good) {
      *problem = "line " + std::to_string(line_number) + ": not a record";
      return false;
    }
    table->push_back(std::move(entry));
  }
  *problem = "the file ends early";
  return false;
}

}  // namespace

// mkdir's mode is reduced by the umask, and an existing directory keeps whatever mode it had, so
// fchmod sets 0755 afterwards in both cases.
bool state_directory_prepare(const std::string& directory, uid_t user,
                             gid_t group) {
  if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    syslog(LOG_ERR, "cannot create %s: %m", directory.c_str());
    return false;
  }
  // Not a symbolic link planted by someone else: the directory itself.
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  struct stat info;
  // O_NOFOLLOW makes the open fail on a symbolic link. fstat, fchown and fchmod then all act on
  // the opened descriptor, not on the path again, so they affect the same object that was checked.
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) ||
      fchown(fd, user, group) != 0 || fchmod(fd, 0755) != 0) {
    syslog(LOG_ERR, "cannot prepare %s: %m", directory.c_str());
    // The descriptor is closed only if the open succeeded; the message reports errno from
    // whichever step failed.
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

void state_file_enable(const std::string& directory) {
  // Only records the directory; nothing is written until the next state_file_save.
  state_directory = directory;
}

void state_file_save() {
  if (state_directory.empty()) return;
  // The table is written to "state.new" and renamed over "state". The rename replaces the old file
  // in one step, so "state" always holds a complete table.
  std::string path = state_directory + "/" + STATE_FILE_NAME;
  std::string aside = path + ".new";
  // O_TRUNC clears anything left over from an earlier failed save, and O_NOFOLLOW refuses a
  // symbolic link planted at the temporary path. The 0644 mode is reduced by the umask, which
  // still satisfies restore's rule that no group or other write bits be set.
  int fd = open(aside.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  // When the open fails, nothing is written and saved stays false.
  bool saved = fd >= 0 && write_all(fd, state_text(registrations));
  // A failed close also counts as a failed save, because buffered data may not have reached the
  // file.
  if (fd >= 0 && close(fd) != 0) saved = false;
  if (saved && rename(aside.c_str(), path.c_str()) != 0) saved = false;
  // On any failure, the old state file is left as it was and the temporary file is removed.
  if (!saved) {
    syslog(LOG_ERR, "cannot save the registrations to %s: %m", path.c_str());
    unlink(aside.c_str());
  }
}

void state_file_restore(const std::string& directory) {
  std::string path = directory + "/" + STATE_FILE_NAME;
  // O_NONBLOCK keeps the open from hanging if a FIFO sits at the path; the S_ISREG check below
  // then rejects it.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is the normal case when no state has been saved yet, so it is not logged.
    if (errno != ENOENT)
      syslog(LOG_WARNING, "ignoring the state file %s: %m", path.c_str());
    return;
  }
  struct stat info;
  std::string problem;
  // The checks run in order and only the first failure is recorded; an empty problem means every
  // check passed.
  if (fstat(fd, &info) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    problem = "not a regular file";
  } else if (info.st_uid != geteuid() || (info.st_mode & 022) != 0) {
    problem = "not written by this daemon's user alone";
  } else if (info.st_size > MAX_STATE_SIZE) {
    problem = "too large";
  }
  std::string text;
  if (problem.empty()) {
    // The whole file is read with one read of st_size bytes, and anything short of that is a
    // failure. An empty file reads zero bytes, passes this step, and is then rejected by
    // state_parse because it has no header.
    text.resize(static_cast<size_t>(info.st_size));
    ssize_t got = read(fd, text.data(), text.size());
    if (got != static_cast<ssize_t>(text.size())) problem = "cannot read it";
  }
  // The descriptor is closed on every path once the open has succeeded.
  close(fd);
  std::vector<registration> saved;
  // Records are parsed into a separate vector, so the live table gains nothing unless the whole
  // file parses.
  if (!problem.empty() || !state_parse(text, &saved, &problem)) {
    syslog(LOG_WARNING, "ignoring the state file %s: %s", path.c_str(),
           problem.c_str());
    return;
  }
  int restored = 0;
  // Saved entries go after those already in the table. An entry whose program, version and netid
  // are already present is skipped, not replaced.
  for (registration& entry : saved) {
    // The daemon's own entries are made afresh at every start.
    if (entry.program == PORT_MAPPER_PROGRAM) continue;
    if (find_registration(entry.program, entry.version, entry.netid) != nullptr)
      continue;
    registrations.push_back(std::move(entry));
    ++restored;
  }
  // The count covers only the entries actually appended, not the skipped ones.
  syslog(LOG_INFO, "restored %d registrations from %s", restored,
         path.c_str());
}
