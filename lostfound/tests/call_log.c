/* Test-only preload library: logs every creat and unlink the program makes,
 * with the size "lost+found" had just before each creat, to the file named
 * by ORPHANAGE_CALL_LOG.  The calls themselves go through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static void log_call(const char* call, const char* path, long long dir_size) {
  const char* log_path = getenv("ORPHANAGE_CALL_LOG");
  if (!log_path) return;
  FILE* log = fopen(log_path, "a");
  if (!log) return;
  fprintf(log, "%s %s %lld\n", call, path, dir_size);
  fclose(log);
}

int creat(const char* path, mode_t mode) {
  static int (*real_creat)(const char*, mode_t);
  if (!real_creat) real_creat = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "creat");
  struct stat st;
  log_call("creat", path, stat("lost+found", &st) == 0 ? (long long)st.st_size : -1);
  return real_creat(path, mode);
}

int creat64(const char* path, mode_t mode) { return creat(path, mode); }

int unlink(const char* path) {
  static int (*real_unlink)(const char*);
  if (!real_unlink) real_unlink = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
  log_call("unlink", path, -1);
  return real_unlink(path);
}
