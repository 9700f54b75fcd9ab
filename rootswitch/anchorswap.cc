// anchorswap: makes a directory the root filesystem and moves the old root
// beneath it.  The two paths go to the kernel exactly as given.
#include <errno.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "program_options.h"

namespace {

// Issues the root-switching system call directly and returns the kernel's
// raw result: 0, or a negated error code.
long raw_pivot_root(const char* new_root, const char* put_old) {
  long result;
#if defined(__x86_64__)
  asm volatile("syscall"
               : "=a"(result)
               : "0"(static_cast<long>(SYS_pivot_root)), "D"(new_root), "S"(put_old)
               : "rcx", "r11", "memory");
#elif defined(__i386__)
  asm volatile("int $0x80"
               : "=a"(result)
               : "0"(static_cast<long>(SYS_pivot_root)), "b"(new_root), "c"(put_old)
               : "memory");
#else
  result = syscall(SYS_pivot_root, new_root, put_old);
  if (result == -1) result = -errno;
#endif
  return result;
}

// Only --help or --version standing alone is an answer: with two operands
// they are paths like any other.
int answer(int request, const char* program) {
  if (request == VERSION_OPTION) {
    fputs(version_text("anchorswap").c_str(), stdout);
    return 0;
  }
  const std::vector<help_entry> entries = {
      {"new_root", "the directory that becomes the root filesystem"},
      {"put_old", "where the old root goes, at or beneath new_root"},
      {"--help", HELP_DESCRIPTION},
      {"--version", VERSION_DESCRIPTION},
  };
  fputs(help_text(format_text("usage: %s new_root put_old\n", program), entries).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (int request = sole_help_or_version(argc, argv)) return answer(request, argv[0]);
  if (argc != 3) {
    fprintf(stderr, "usage: %s new_root put_old\n", argv[0]);
    return 1;
  }
  long result = raw_pivot_root(argv[1], argv[2]);
  if (result >= -125 && result <= -1) {
    errno = static_cast<int>(-result);
    perror("anchorswap");
    return 1;
  }
  return 0;
}
