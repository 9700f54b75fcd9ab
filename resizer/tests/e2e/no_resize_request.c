// Test-only LD_PRELOAD layer: a kernel that lacks the request to resize a
// mounted filesystem.  ioctl answers that request with ENOTTY (or with the
// error number NO_RESIZE_REQUEST_ERRNO gives) and passes every other one on.
// When NO_RESIZE_REQUEST_LOG names a file, each grow request (refused or
// passed on) is appended to it with its block count.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#include <ext2fs/ext2_fs.h>

static void log_request(const char* name, unsigned long long block_count) {
  const char* path = getenv("NO_RESIZE_REQUEST_LOG");
  if (!path) return;
  FILE* log = fopen(path, "a");
  if (!log) return;
  fprintf(log, "%s %llu\n", name, block_count);
  fclose(log);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);

  if (request == EXT4_IOC_RESIZE_FS) {
    log_request("resize", *(uint64_t*)argument);
    const char* answer = getenv("NO_RESIZE_REQUEST_ERRNO");
    errno = answer ? atoi(answer) : ENOTTY;
    return -1;
  }
  if (request == EXT2_IOC_GROUP_EXTEND) log_request("extend", *(unsigned long*)argument);
  static int (*real_ioctl)(int, unsigned long, ...);
  if (!real_ioctl) real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  return real_ioctl(fd, request, argument);
}
