// Closes a file or device when the scope that opened it ends, unless the
// code closed it earlier (where the order of closing matters).
#pragma once

#include "platform.h"

struct file_guard {
  platform_handle handle;

  explicit file_guard(platform_handle opened) : handle(opened) {}
  ~file_guard() { close(); }
  file_guard(const file_guard&) = delete;
  file_guard& operator=(const file_guard&) = delete;

  void close() {
    if (handle != NO_FILE) platform_close(handle);
    handle = NO_FILE;
  }
};
