// What each feature is for, written into a mounted fixture: encrypted and
// casefolded directories, verity files, a directory of three index levels,
// inline data, attribute value inodes, and owners and projects with quota.
#include <sys/stat.h>
#include <unistd.h>

#include <linux/fs.h>

#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "feature_fixture.h"

void stage_encrypted(const std::string& root, uint64_t bs, int policy_flags) {
  const std::string secret = root + "/secret";
  ASSERT_EQ(mkdir(secret.c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(encrypt_directory(root, secret, policy_flags));
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{100}, bs + 1, 20 * bs + 5}) {
    const std::string path = secret + "/file-of-" + std::to_string(size) + "-bytes";
    ASSERT_NO_FATAL_FAILURE(write_file(path, pattern_bytes(path, size)));
  }
  ASSERT_EQ(symlink("file-of-100-bytes", (secret + "/a-link-with-an-encrypted-target").c_str()), 0);
  ASSERT_EQ(link((secret + "/file-of-1-bytes").c_str(), (secret + "/second-name").c_str()), 0);
  // Enough long names for a hashed directory; names are hashed encrypted.
  const std::string many = secret + "/many-names";
  ASSERT_EQ(mkdir(many.c_str(), 0700), 0);
  for (int i = 0; i < 120; i++) {
    const std::string path = many + "/an-encrypted-name-of-some-length-" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(write_file(path, pattern_bytes(path, static_cast<uint64_t>(i) * 37)));
  }
}

void stage_casefolded(const std::string& root, uint64_t bs) {
  const std::string folded = root + "/Folded";
  ASSERT_EQ(mkdir(folded.c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(set_inode_flags(folded, FS_CASEFOLD_FL));
  for (const char* name : {"ReadMe.TXT", "Stra\xc3\x9f" "e", "\xc3\x89" "COLE-\xc3\xa9t\xc3\xa9", "MiXeD"}) {
    const std::string path = folded + "/" + name;
    ASSERT_NO_FATAL_FAILURE(write_file(path, pattern_bytes(path, bs + 17)));
  }
  // Subdirectories inherit the flag; many names make a hashed directory
  // whose hashes are of the folded names.
  const std::string games = folded + "/Game-Library";
  ASSERT_EQ(mkdir(games.c_str(), 0755), 0);
  for (int i = 0; i < 200; i++) {
    const std::string path = games + "/Level-" + std::to_string(i) + (i % 2 ? "-SAVE.dat" : "-save.DAT");
    ASSERT_NO_FATAL_FAILURE(write_file(path, pattern_bytes(path, static_cast<uint64_t>(i % 7) * 100)));
  }
}

void stage_verity(const std::string& root, uint64_t bs) {
  const std::string dir = root + "/verity";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, 25 * bs + 3, 600 * bs}) {
    const std::string path = dir + "/sealed-" + std::to_string(size);
    ASSERT_NO_FATAL_FAILURE(write_file(path, pattern_bytes(path, size)));
    ASSERT_NO_FATAL_FAILURE(enable_verity(path, bs));
  }
}

// Names of 255 bytes fill a 1 KiB block with three entries: 21000 of them
// need a third level of index blocks, which only large_dir allows.
void stage_large_directory(const std::string& root, uint64_t) {
  const std::string big = root + "/big";
  ASSERT_EQ(mkdir(big.c_str(), 0755), 0);
  std::vector<std::string> targets;
  for (int i = 0; i < 3; i++) {
    targets.push_back(root + "/linked-" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(write_file(targets.back(), pattern_bytes(targets.back(), 300)));
  }
  for (int i = 0; i < 21000; i++) {
    char prefix[16];
    snprintf(prefix, sizeof prefix, "%06d", i);
    const std::string path = big + "/" + prefix + std::string(249, 'n');
    ASSERT_EQ(link(targets[static_cast<size_t>(i) % targets.size()].c_str(), path.c_str()), 0) << strerror(errno);
  }
}

// Small files and directories kept in the inode (in its block map space,
// and beyond it in the system.data attribute), one directory grown out of
// the inode, links and attributes beside inline data.
void stage_inline(const std::string& root, uint64_t) {
  const std::string dir = root + "/inline";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  for (uint64_t size : {0, 10, 59, 60, 100, 150, 1500}) {
    const std::string path = dir + "/file-" + std::to_string(size);
    ASSERT_NO_FATAL_FAILURE(write_file(path, pattern_bytes(path, size)));
  }
  ASSERT_NO_FATAL_FAILURE(set_xattr(dir + "/file-59", "user.note", "beside inline data"));
  ASSERT_EQ(symlink("file-10", (dir + "/link").c_str()), 0);
  const std::string tiny = dir + "/tiny";
  ASSERT_EQ(mkdir(tiny.c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(write_file(tiny + "/a", "a"));
  const std::string spilled = dir + "/spilled-into-the-attribute";
  ASSERT_EQ(mkdir(spilled.c_str(), 0755), 0);
  for (int i = 0; i < 6; i++) ASSERT_NO_FATAL_FAILURE(write_file(spilled + "/entry-" + std::to_string(i), "x"));
  ASSERT_EQ(mkdir((spilled + "/nested").c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(write_file(spilled + "/nested/deep", "deep"));
  const std::string grown = dir + "/grown";
  ASSERT_EQ(mkdir(grown.c_str(), 0755), 0);
  for (int i = 0; i < 60; i++) ASSERT_NO_FATAL_FAILURE(write_file(grown + "/entry-" + std::to_string(i), "y"));
  ASSERT_EQ(link((dir + "/file-100").c_str(), (tiny + "/hard-link").c_str()), 0);
}

// Values too large for the inode and an attribute block go to inodes of
// their own; equal values share one, counted by its references.
void stage_attribute_inodes(const std::string& root, uint64_t bs) {
  const std::string dir = root + "/attrs";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string shared = pattern_bytes("shared value", 3 * bs + 11);
  for (int i = 0; i < 6; i++) {
    const std::string path = dir + "/file-" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(write_file(path, pattern_bytes(path, 100 + static_cast<uint64_t>(i) * bs)));
    ASSERT_NO_FATAL_FAILURE(set_xattr(path, "user.own", pattern_bytes(path + "own", 2 * bs + static_cast<uint64_t>(i))));
    ASSERT_NO_FATAL_FAILURE(set_xattr(path, "user.shared", shared));
    ASSERT_NO_FATAL_FAILURE(set_xattr(path, "user.small", "small"));
  }
  ASSERT_NO_FATAL_FAILURE(set_xattr(dir, "user.directory-value", pattern_bytes("directory", 5 * bs)));
}

// Owners and projects with usage of their own; the fragmented files break
// into pieces in the comb, so their owners' usage changes.
void stage_quota(const std::string& root, uint64_t bs) {
  for (uint32_t user : {1000u, 1001u, 1002u}) {
    const std::string home = root + "/home-" + std::to_string(user);
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    for (int i = 0; i < 5; i++) {
      const std::string path = home + "/file-" + std::to_string(i);
      ASSERT_NO_FATAL_FAILURE(write_file(path, pattern_bytes(path, static_cast<uint64_t>(i) * 3 * bs + user)));
      ASSERT_EQ(chown(path.c_str(), user, 100 + user % 3), 0);
    }
    ASSERT_EQ(chown(home.c_str(), user, 100), 0);
  }
  for (uint32_t project : {10u, 20u}) {
    const std::string dir = root + "/project-" + std::to_string(project);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(set_project(dir, project, true));
    for (int i = 0; i < 4; i++) {
      const std::string path = dir + "/file-" + std::to_string(i);
      ASSERT_NO_FATAL_FAILURE(write_file(path, pattern_bytes(path, static_cast<uint64_t>(i + 1) * 5 * bs)));
    }
  }
  // The fragmented file of every image belongs to a user and a project.
  ASSERT_EQ(chown((root + "/data/fragmented").c_str(), 1001, 200), 0);
  ASSERT_NO_FATAL_FAILURE(set_project(root + "/data/fragmented", 30, false));
}
