/* Test-only I/O fault layer, loaded with LD_PRELOAD in front of the scanner.
 *
 * It watches one file or block device and makes transfers that touch chosen
 * ranges of it fail, stop short or return altered bytes, so the scanner's
 * handling of a failing medium can be driven from a test.  Configuration,
 * all through the environment:
 *
 *   SWEEP_FAULT_PATH    the file or device to watch (matched by device and
 *                       inode, or by device number for block devices)
 *   SWEEP_FAULT_UNIT    bytes per unit in the ranges below; default 512
 *   SWEEP_FAULT_RULES   comma-separated rules  kind:first[-last][:skip[:count]]
 *                       first..last are units (inclusive).  A rule lets its
 *                       first `skip` matching transfers through, then acts on
 *                       the next `count` (all of them when count is absent).
 *     read-eio     a read touching the range fails with EIO, nothing read
 *     read-short   a read touching the range returns only the bytes before
 *                  it; one that starts inside it fails with EIO
 *     read-flip    a read returns the range's bytes inverted
 *     write-eio    a write touching the range fails with EIO, nothing written
 *     write-short  a write stores only the bytes before the range; one that
 *                  starts inside it fails with EIO
 *     seek-fail    an absolute seek into the range fails with EIO
 *     seek-skew    an absolute seek into the range lands one unit further
 *     read-signal  after a read touching the range, the process sends itself
 *                  SWEEP_FAULT_SIGNAL (default SIGINT)
 *     write-signal the same after a write, once the data is written
 *   SWEEP_FAULT_LOG     file that receives one line per transfer on the
 *                       watched descriptor:  R|W <offset> <bytes> <result>
 *                       and  S <offset> <result>  for absolute seeks
 *   SWEEP_FAULT_DELAY_US  pause before every transfer on the watched file
 *
 * The layer is built without sanitizers and calls the next definition of
 * each function, so it works in front of an ASan runtime as well.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

enum fault_kind {
  READ_EIO, READ_SHORT, READ_FLIP, WRITE_EIO, WRITE_SHORT, SEEK_FAIL, SEEK_SKEW,
  READ_SIGNAL, WRITE_SIGNAL
};

static const struct {
  const char *name;
  enum fault_kind kind;
} kind_names[] = {
    {"read-eio", READ_EIO},     {"read-short", READ_SHORT},
    {"read-flip", READ_FLIP},   {"write-eio", WRITE_EIO},
    {"write-short", WRITE_SHORT}, {"seek-fail", SEEK_FAIL},
    {"seek-skew", SEEK_SKEW},   {"read-signal", READ_SIGNAL},
    {"write-signal", WRITE_SIGNAL},
};

struct fault_rule {
  enum fault_kind kind;
  int64_t first_byte, end_byte; /* [first_byte, end_byte) */
  long skip;                    /* matching transfers still let through */
  long count;                   /* transfers still to act on; -1 = all */
};

#define MAX_RULES 64
#define MAX_FDS 4096

static struct fault_rule rules[MAX_RULES];
static int rule_count;
static int64_t unit = 512;
static int configured;
static int watch_is_blockdev;
static dev_t watch_dev, watch_rdev;
static ino_t watch_ino;
static unsigned char watched[MAX_FDS];
static int log_fd = -1;
static long delay_us;
static int fault_signal = SIGINT;

static int (*next_open)(const char *, int, ...);
static int (*next_open64)(const char *, int, ...);
static int (*next_openat)(int, const char *, int, ...);
static int (*next_openat64)(int, const char *, int, ...);
static int (*next___open_2)(const char *, int);
static int (*next___open64_2)(const char *, int);
static int (*next_close)(int);
static ssize_t (*next_read)(int, void *, size_t);
static ssize_t (*next_write)(int, const void *, size_t);
static ssize_t (*next_pread)(int, void *, size_t, off_t);
static ssize_t (*next_pread64)(int, void *, size_t, off64_t);
static ssize_t (*next_pwrite)(int, const void *, size_t, off_t);
static ssize_t (*next_pwrite64)(int, const void *, size_t, off64_t);
static off_t (*next_lseek)(int, off_t, int);
static off64_t (*next_lseek64)(int, off64_t, int);

static void *lookup(const char *name) { return dlsym(RTLD_NEXT, name); }

static void resolve(void) {
  if (next_read) return;
  next_open = lookup("open");
  next_open64 = lookup("open64");
  next_openat = lookup("openat");
  next_openat64 = lookup("openat64");
  next___open_2 = lookup("__open_2");
  next___open64_2 = lookup("__open64_2");
  next_close = lookup("close");
  next_write = lookup("write");
  next_pread = lookup("pread");
  next_pread64 = lookup("pread64");
  next_pwrite = lookup("pwrite");
  next_pwrite64 = lookup("pwrite64");
  next_lseek = lookup("lseek");
  next_lseek64 = lookup("lseek64");
  next_read = lookup("read");
}

static void die(const char *what) {
  static const char prefix[] = "fault layer: bad configuration: ";
  if (next_write) {
    next_write(2, prefix, sizeof prefix - 1);
    next_write(2, what, strlen(what));
    next_write(2, "\n", 1);
  }
  _exit(99);
}

static void parse_rule(char *text) {
  if (rule_count == MAX_RULES) die("too many rules");
  char *fields[4] = {0};
  int n = 0;
  for (char *save = 0, *f = strtok_r(text, ":", &save); f && n < 4;
       f = strtok_r(0, ":", &save))
    fields[n++] = f;
  if (n < 2) die(text);
  struct fault_rule *rule = &rules[rule_count];
  size_t k;
  for (k = 0; k < sizeof kind_names / sizeof kind_names[0]; k++)
    if (strcmp(fields[0], kind_names[k].name) == 0) break;
  if (k == sizeof kind_names / sizeof kind_names[0]) die(fields[0]);
  rule->kind = kind_names[k].kind;
  char *end;
  long long first = strtoll(fields[1], &end, 0), last = first;
  if (*end == '-') last = strtoll(end + 1, &end, 0);
  if (*end || last < first) die(fields[1]);
  rule->first_byte = first * unit;
  rule->end_byte = (last + 1) * unit;
  rule->skip = n > 2 ? strtol(fields[2], 0, 0) : 0;
  rule->count = n > 3 ? strtol(fields[3], 0, 0) : -1;
  rule_count++;
}

__attribute__((constructor)) static void configure(void) {
  resolve();
  const char *path = getenv("SWEEP_FAULT_PATH");
  const char *text = getenv("SWEEP_FAULT_UNIT");
  if (text) unit = strtoll(text, 0, 0);
  if (unit <= 0) die("SWEEP_FAULT_UNIT");
  text = getenv("SWEEP_FAULT_DELAY_US");
  if (text) delay_us = strtol(text, 0, 0);
  text = getenv("SWEEP_FAULT_SIGNAL");
  if (text) fault_signal = (int)strtol(text, 0, 0);
  text = getenv("SWEEP_FAULT_RULES");
  if (text && *text) {
    char *copy = strdup(text);
    char *save = 0;
    for (char *r = strtok_r(copy, ",", &save); r; r = strtok_r(0, ",", &save)) {
      char *one = strdup(r);
      parse_rule(one);
      free(one);
    }
    free(copy);
  }
  text = getenv("SWEEP_FAULT_LOG");
  if (text) log_fd = next_open(text, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (path) {
    struct stat st;
    if (stat(path, &st) != 0) die(path);
    watch_is_blockdev = S_ISBLK(st.st_mode);
    watch_dev = st.st_dev;
    watch_ino = st.st_ino;
    watch_rdev = st.st_rdev;
    configured = 1;
  }
}

static int is_watched(int fd) { return fd >= 0 && fd < MAX_FDS && watched[fd]; }

static void note_open(int fd) {
  if (fd < 0 || fd >= MAX_FDS || !configured) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  if (watch_is_blockdev)
    watched[fd] = S_ISBLK(st.st_mode) && st.st_rdev == watch_rdev;
  else
    watched[fd] = st.st_dev == watch_dev && st.st_ino == watch_ino;
}

static void log_line(const char *fmt, ...) {
  if (log_fd < 0) return;
  char line[128];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  if (n > 0) next_write(log_fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

static void pause_transfer(void) {
  if (delay_us <= 0) return;
  struct timespec ts = {delay_us / 1000000, (delay_us % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* Finds, among the rules of the given kinds that touch
 * [offset, offset+length), the one that acts on this transfer.  Every
 * touching rule counts the transfer against its skip and count, whichever
 * acts; when several are due, the one starting lowest decides, as the first
 * failing sector would on a real device. */
static struct fault_rule *matching_rule(int64_t offset, int64_t length,
                                        enum fault_kind a, enum fault_kind b) {
  struct fault_rule *chosen = 0;
  for (int i = 0; i < rule_count; i++) {
    struct fault_rule *rule = &rules[i];
    if (rule->kind != a && rule->kind != b) continue;
    if (offset >= rule->end_byte || offset + length <= rule->first_byte) continue;
    if (rule->skip > 0) {
      rule->skip--;
      continue;
    }
    if (rule->count == 0) continue;
    if (rule->count > 0) rule->count--;
    if (!chosen || rule->first_byte < chosen->first_byte) chosen = rule;
  }
  return chosen;
}

/* Direct I/O refuses a length that is not a multiple of the sector size,
 * which a cut-short transfer can be; such a transfer goes through the page
 * cache, as a device returning a partial transfer would have delivered it. */
static int leave_direct_io(int fd, size_t length) {
  if (length % 512 == 0) return -1;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || !(flags & O_DIRECT)) return -1;
  fcntl(fd, F_SETFL, flags & ~O_DIRECT);
  return flags;
}

static void restore_flags(int fd, int flags) {
  if (flags < 0) return;
  int saved_errno = errno;
  fcntl(fd, F_SETFL, flags);
  errno = saved_errno;
}

/* The core of every read: `at` is the offset, or -1 for the descriptor's own
 * position (which a partial read then advances as the kernel would). */
static ssize_t faulty_read(int fd, void *buf, size_t length, int64_t at) {
  int saved_errno = errno;
  int64_t offset = at >= 0 ? at : next_lseek64(fd, 0, SEEK_CUR);
  errno = saved_errno;
  pause_transfer();
  size_t wanted = length;
  ssize_t result;
  struct fault_rule *rule = matching_rule(offset, length, READ_EIO, READ_SHORT);
  if (rule && (rule->kind == READ_EIO || rule->first_byte <= offset)) {
    errno = EIO;
    result = -1;
  } else {
    if (rule) wanted = (size_t)(rule->first_byte - offset);
    int flags = leave_direct_io(fd, wanted);
    result = at >= 0 ? next_pread64(fd, buf, wanted, at) : next_read(fd, buf, wanted);
    restore_flags(fd, flags);
    for (int i = 0; result > 0 && i < rule_count; i++) {
      struct fault_rule *flip = &rules[i];
      if (flip->kind != READ_FLIP) continue;
      int64_t from = offset > flip->first_byte ? offset : flip->first_byte;
      int64_t to = offset + result < flip->end_byte ? offset + result : flip->end_byte;
      if (from >= to) continue;
      if (flip->skip > 0) {
        flip->skip--;
        continue;
      }
      if (flip->count == 0) continue;
      if (flip->count > 0) flip->count--;
      for (int64_t p = from; p < to; p++) ((unsigned char *)buf)[p - offset] ^= 0xff;
    }
  }
  saved_errno = errno;
  log_line("R %lld %zu %zd\n", (long long)offset, length, result);
  if (matching_rule(offset, length, READ_SIGNAL, READ_SIGNAL)) kill(getpid(), fault_signal);
  errno = saved_errno;
  return result;
}

static ssize_t faulty_write(int fd, const void *buf, size_t length, int64_t at) {
  int saved_errno = errno;
  int64_t offset = at >= 0 ? at : next_lseek64(fd, 0, SEEK_CUR);
  errno = saved_errno;
  pause_transfer();
  size_t wanted = length;
  ssize_t result;
  struct fault_rule *rule = matching_rule(offset, length, WRITE_EIO, WRITE_SHORT);
  if (rule && (rule->kind == WRITE_EIO || rule->first_byte <= offset)) {
    errno = EIO;
    result = -1;
  } else {
    if (rule) wanted = (size_t)(rule->first_byte - offset);
    int flags = leave_direct_io(fd, wanted);
    result = at >= 0 ? next_pwrite64(fd, buf, wanted, at) : next_write(fd, buf, wanted);
    restore_flags(fd, flags);
  }
  saved_errno = errno;
  log_line("W %lld %zu %zd\n", (long long)offset, length, result);
  if (matching_rule(offset, length, WRITE_SIGNAL, WRITE_SIGNAL)) kill(getpid(), fault_signal);
  errno = saved_errno;
  return result;
}

static int64_t faulty_seek(int fd, int64_t offset, int whence) {
  if (whence != SEEK_SET) return next_lseek64(fd, offset, whence);
  int64_t result;
  struct fault_rule *rule = matching_rule(offset, 1, SEEK_FAIL, SEEK_SKEW);
  if (rule && rule->kind == SEEK_FAIL) {
    errno = EIO;
    result = -1;
  } else {
    result = next_lseek64(fd, rule ? offset + unit : offset, SEEK_SET);
  }
  int saved_errno = errno;
  log_line("S %lld %lld\n", (long long)offset, (long long)result);
  errno = saved_errno;
  return result;
}

static mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? va_arg(args, mode_t) : 0;
}

int open(const char *path, int flags, ...) {
  resolve();
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  int fd = next_open(path, flags, mode);
  note_open(fd);
  return fd;
}

int open64(const char *path, int flags, ...) {
  resolve();
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  int fd = next_open64(path, flags, mode);
  note_open(fd);
  return fd;
}

int openat(int dirfd, const char *path, int flags, ...) {
  resolve();
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  int fd = next_openat(dirfd, path, flags, mode);
  note_open(fd);
  return fd;
}

int openat64(int dirfd, const char *path, int flags, ...) {
  resolve();
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  int fd = next_openat64(dirfd, path, flags, mode);
  note_open(fd);
  return fd;
}

int __open_2(const char *path, int flags) {
  resolve();
  int fd = next___open_2(path, flags);
  note_open(fd);
  return fd;
}

int __open64_2(const char *path, int flags) {
  resolve();
  int fd = next___open64_2(path, flags);
  note_open(fd);
  return fd;
}

int close(int fd) {
  resolve();
  if (fd >= 0 && fd < MAX_FDS) watched[fd] = 0;
  return next_close(fd);
}

ssize_t read(int fd, void *buf, size_t length) {
  resolve();
  if (!is_watched(fd)) return next_read(fd, buf, length);
  return faulty_read(fd, buf, length, -1);
}

ssize_t write(int fd, const void *buf, size_t length) {
  resolve();
  if (!is_watched(fd)) return next_write(fd, buf, length);
  return faulty_write(fd, buf, length, -1);
}

ssize_t pread(int fd, void *buf, size_t length, off_t offset) {
  resolve();
  if (!is_watched(fd)) return next_pread(fd, buf, length, offset);
  return faulty_read(fd, buf, length, offset);
}

ssize_t pread64(int fd, void *buf, size_t length, off64_t offset) {
  resolve();
  if (!is_watched(fd)) return next_pread64(fd, buf, length, offset);
  return faulty_read(fd, buf, length, offset);
}

ssize_t pwrite(int fd, const void *buf, size_t length, off_t offset) {
  resolve();
  if (!is_watched(fd)) return next_pwrite(fd, buf, length, offset);
  return faulty_write(fd, buf, length, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t length, off64_t offset) {
  resolve();
  if (!is_watched(fd)) return next_pwrite64(fd, buf, length, offset);
  return faulty_write(fd, buf, length, offset);
}

off_t lseek(int fd, off_t offset, int whence) {
  resolve();
  if (!is_watched(fd)) return next_lseek(fd, offset, whence);
  return faulty_seek(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  resolve();
  if (!is_watched(fd)) return next_lseek64(fd, offset, whence);
  return faulty_seek(fd, offset, whence);
}
