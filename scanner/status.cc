// The self-refreshing status field on the error stream, the scan's own
// messages, and the routing of terminating signals to a recovery point.
#include <cerrno>
#include <cstdarg>
#include <unistd.h>

#include "scanner.h"

const char DONE_TEXT[] = "done                        \n";

// Right-aligns `value` in at least `width` characters at `out`; returns the
// number of characters written.  Plain arithmetic, safe in a signal handler.
static size_t put_number(char* out, uint32_t value, size_t width) {
  char digits[10];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  size_t length = 0;
  for (size_t pad = count; pad < width; ++pad) out[length++] = ' ';
  while (count > 0) out[length++] = digits[--count];
  return length;
}

size_t format_status(char* out, size_t room, uint32_t current, uint32_t end) {
  constexpr size_t FIELD_BACKSPACES = 19;
  constexpr size_t LONGEST = 10 + 1 + 10 + FIELD_BACKSPACES;
  if (room < LONGEST) return 0;
  size_t length = put_number(out, current, 9);
  out[length++] = '/';
  length += put_number(out + length, end, 9);
  for (size_t i = 0; i < FIELD_BACKSPACES; ++i) out[length++] = '\b';
  return length;
}

// The whole field goes out in one write, so nothing else printed on the
// error stream can split it.
static void write_status(uint32_t current, uint32_t end) {
  char field[64];
  size_t length = format_status(field, sizeof field, current, end);
  ssize_t ignored = write(STDERR_FILENO, field, length);
  (void)ignored;
}

void show_status() { write_status(current_block.load(), status_end.load()); }

void status_tick(int) {
  int saved_errno = errno;
  signal(SIGALRM, status_tick);
  alarm(1);
  uint32_t end = status_end.load();
  if (end != 0) write_status(current_block.load(), end);
  errno = saved_errno;
}

void stop_status() {
  status_end = 0;
  alarm(0);
}

static const int TERMINATE_SIGNALS[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGUSR1, SIGUSR2};

static sigset_t terminate_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : TERMINATE_SIGNALS) sigaddset(&set, signal_number);
  return set;
}

void catch_terminate_signals(sigjmp_buf* target) {
  terminate_target = target;
  // While one of them is handled the others are held as well; since the
  // handler leaves by a jump that keeps the mask, none of them can cut the
  // restoration short afterwards.
  struct sigaction action = {};
  action.sa_handler = on_terminate_signal;
  action.sa_mask = terminate_set();
  action.sa_flags = SA_RESTART;
  for (int signal_number : TERMINATE_SIGNALS) sigaction(signal_number, &action, nullptr);
}

void release_terminate_signals() {
  terminate_target = nullptr;
  for (int signal_number : TERMINATE_SIGNALS) signal(signal_number, SIG_DFL);
}

void on_terminate_signal(int) {
  sigjmp_buf* target = terminate_target.load();
  if (target != nullptr) siglongjmp(*target, 1);
  _exit(1);
}

signal_guard::signal_guard() {
  sigset_t set = terminate_set();
  sigaddset(&set, SIGALRM);
  sigprocmask(SIG_BLOCK, &set, &saved);
}

signal_guard::~signal_guard() { sigprocmask(SIG_SETMASK, &saved, nullptr); }

// Holds the timer off while a message is written.
namespace {
struct timer_hold {
  sigset_t saved;
  timer_hold() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigprocmask(SIG_BLOCK, &set, &saved);
  }
  ~timer_hold() { sigprocmask(SIG_SETMASK, &saved, nullptr); }
};
}  // namespace

void report_error(long code, const char* format, ...) {
  timer_hold hold;
  va_list args;
  va_start(args, format);
  com_err_va(program_name, code, format, args);
  va_end(args);
}

void print_message(const char* format, ...) {
  timer_hold hold;
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}
