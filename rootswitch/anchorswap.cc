// anchorswap: makes a directory the root filesystem and moves the old root
// beneath it.  The two paths go to the kernel exactly as given.
#include <errno.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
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
