// A FUSE file standing for a medium with a failing sector (faulty_disk.c),
// mounted for the length of a test.  The test is built with FAULTY_DISK
// naming the server program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/run_program.h"

struct faulty_disk {
  std::string mount_point;
  pid_t pid = -1;

  // Reads touching sector `unreadable` fail; reads of sector `altered`
  // return its bytes inverted; -1 names no sector.
  faulty_disk(const std::string& backing, long unreadable, long altered, const std::string& dir)
      : mount_point(dir) {
    mkdir(dir.c_str(), 0755);
    pid = fork();
    if (pid == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      execl(FAULTY_DISK, "faulty_disk", backing.c_str(), std::to_string(unreadable).c_str(),
            std::to_string(altered).c_str(), dir.c_str(), "-f", "-s",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    struct stat st;
    for (int i = 0; i < 1000 && stat(file().c_str(), &st) != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // A loop device just detached may still hold the file for a moment, so
  // the unmount is retried; failing that, the mount is detached lazily and
  // the server stopped, so that a test never waits for it forever.
  ~faulty_disk() {
    bool unmounted = false;
    for (int attempt = 0; attempt < 100 && !unmounted; attempt++) {
      unmounted = system(("fusermount3 -u '" + mount_point + "' 2>/dev/null").c_str()) == 0;
      if (!unmounted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!unmounted) {
      ADD_FAILURE() << "FUSE file system stayed busy: " << mount_point;
      shell("fusermount3 -uz '" + mount_point + "'");
    }
    if (pid <= 0) return;
    int status;
    for (int i = 0; i < 100; i++) {
      if (waitpid(pid, &status, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }

  std::string file() const { return mount_point + "/disk"; }
};
