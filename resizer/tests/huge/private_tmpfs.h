// A tmpfs of the test's own for sparse images far larger than the disk
// holds: mounted in a mount namespace this process enters first, so that
// neither the mount nor the images inside it can outlive the test.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

struct private_tmpfs {
  std::string path;
  bool mounted = false;
  explicit private_tmpfs(const std::string& where) : path(where) {
    if (unshare(CLONE_NEWNS) != 0) {
      ADD_FAILURE() << "unshare: " << strerror(errno);
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ADD_FAILURE() << "making mounts private: " << strerror(errno);
      return;
    }
    if (mkdir(path.c_str(), 0700) != 0 ||
        mount("regauge-huge", path.c_str(), "tmpfs", 0, "size=6g,mode=0700") != 0) {
      ADD_FAILURE() << "tmpfs at " << path << ": " << strerror(errno);
      return;
    }
    mounted = true;
  }
  ~private_tmpfs() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
  private_tmpfs(const private_tmpfs&) = delete;
  private_tmpfs& operator=(const private_tmpfs&) = delete;
};
