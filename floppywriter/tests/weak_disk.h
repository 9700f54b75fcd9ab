// A FUSE file standing for a floppy with a weak sector (see weak_disk.c),
// mounted for the length of a test.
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

struct weak_disk {
  std::string mount_point;
  pid_t pid = -1;

  // `altered` and `unreadable` are sector numbers, or -1 for none.
  weak_disk(const std::string& backing, long altered, long unreadable, const std::string& dir)
      : mount_point(dir) {
    mkdir(dir.c_str(), 0755);
    pid = fork();
    if (pid == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      execl(WEAK_DISK_PATH, "weak_disk", backing.c_str(), std::to_string(altered).c_str(),
            std::to_string(unreadable).c_str(), dir.c_str(), "-f", "-s",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    struct stat status;
    for (int i = 0; i < 1000 && stat(file().c_str(), &status) != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The program under test has ended, so nothing holds the file: the
  // unmount ends the server, which is then waited for.
  ~weak_disk() {
    if (!shell("fusermount3 -u '" + mount_point + "'")) shell("fusermount3 -uz '" + mount_point + "'");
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
