// Prints a canonical listing of every file in an ext2 image, one line per
// path: type, mode, owners, link count, size, times, space taken, inode
// flags and project, a hash of the contents (or the symlink target), the
// verity digest and the extended attributes.  Two listings of the same image
// before and after a resize must be equal line by line; block placement is
// deliberately left out, and so are inode numbers unless -i asks for them.
//
// The image is mounted read-only through a loop device inside a private mount
// namespace, so the mount disappears with this process even if it crashes.
// Encrypted directories are read with the test images' master key.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/fsverity.h>
#include <linux/loop.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "encryption_key.h"

namespace {

// FNV-1a over 64 bits: enough to tell a moved block's contents from another's.
struct content_hash {
  uint64_t value = 1469598103934665603ull;
  void add(const unsigned char* data, size_t length) {
    for (size_t i = 0; i < length; i++) {
      value ^= data[i];
      value *= 1099511628211ull;
    }
  }
};

std::string hex(uint64_t v) {
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

// Names and values may hold any byte; escape what would break the line.
std::string escaped(const std::string& raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x21 || c > 0x7e || c == '\\' || c == '=' || c == ',') {
      char code[5];
      snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Hashes the file in 64 KiB chunks, each that is not all zeros with its
// offset; holes are skipped without reading them, so that a sparse file of
// gigabytes costs what it holds.  Whether the kernel reports a zero range
// (a hole, an unwritten extent) as data or not leaves the hash unchanged.
bool hash_file(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return false;
  content_hash hash;
  const off_t chunk = 1 << 16;
  std::vector<unsigned char> buffer(chunk);
  bool ok = true;
  for (off_t at = 0;;) {
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      ok = errno == ENXIO;  // no data past `at`
      break;
    }
    at = data / chunk * chunk;
    ssize_t got = pread(fd, buffer.data(), buffer.size(), at);
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    if (std::any_of(buffer.begin(), buffer.begin() + got, [](unsigned char c) { return c != 0; })) {
      uint64_t offset = static_cast<uint64_t>(at);
      hash.add(reinterpret_cast<const unsigned char*>(&offset), sizeof offset);
      hash.add(buffer.data(), static_cast<size_t>(got));
    }
    at += chunk;
  }
  close(fd);
  out = hex(hash.value);
  return ok;
}

bool list_xattrs(const std::string& path, std::string& out) {
  ssize_t length = llistxattr(path.c_str(), nullptr, 0);
  if (length < 0) return errno == ENOTSUP;
  std::string names(static_cast<size_t>(length), '\0');
  length = llistxattr(path.c_str(), names.data(), names.size());
  if (length < 0) return false;
  std::vector<std::string> sorted;
  for (size_t at = 0; at < static_cast<size_t>(length);) {
    std::string name(names.c_str() + at);
    at += name.size() + 1;
    sorted.push_back(name);
  }
  std::sort(sorted.begin(), sorted.end());
  for (const auto& name : sorted) {
    ssize_t size = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return false;
    std::string value(static_cast<size_t>(size), '\0');
    size = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (size < 0) return false;
    value.resize(static_cast<size_t>(size));
    if (!out.empty()) out += ",";
    out += escaped(name) + "=" + escaped(value);
  }
  return true;
}

char type_letter(mode_t mode) {
  if (S_ISREG(mode)) return 'f';
  if (S_ISDIR(mode)) return 'd';
  if (S_ISLNK(mode)) return 'l';
  if (S_ISCHR(mode)) return 'c';
  if (S_ISBLK(mode)) return 'b';
  if (S_ISFIFO(mode)) return 'p';
  if (S_ISSOCK(mode)) return 's';
  return '?';
}

// The space a file takes.  For an extent-mapped file or directory, the
// bytes its extents map and how many of them are unwritten: its index
// blocks are placement, which a resize may change by splitting or merging
// extents (e2fsck checks that the inode counts them); for any other file
// the allocated sectors, which include its indirect blocks.
std::string allocation(const std::string& path, const struct stat& st) {
  std::string sectors = "blocks=" + std::to_string(st.st_blocks);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return sectors;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return sectors;
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || !(flags & FS_EXTENT_FL)) {
    close(fd);
    return sectors;
  }
  constexpr unsigned batch = 256;
  std::vector<char> buffer(sizeof(struct fiemap) + batch * sizeof(struct fiemap_extent));
  auto* map = reinterpret_cast<struct fiemap*>(buffer.data());
  uint64_t mapped = 0, unwritten = 0;
  for (uint64_t next = 0;;) {
    memset(buffer.data(), 0, buffer.size());
    map->fm_start = next;
    map->fm_length = ~0ull - next;
    map->fm_extent_count = batch;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      close(fd);
      return sectors;
    }
    if (map->fm_mapped_extents == 0) break;
    bool last = false;
    for (unsigned i = 0; i < map->fm_mapped_extents; i++) {
      const struct fiemap_extent& extent = map->fm_extents[i];
      mapped += extent.fe_length;
      if (extent.fe_flags & FIEMAP_EXTENT_UNWRITTEN) unwritten += extent.fe_length;
      next = extent.fe_logical + extent.fe_length;
      last = last || (extent.fe_flags & FIEMAP_EXTENT_LAST);
    }
    if (last) break;
  }
  close(fd);
  return "data=" + std::to_string(mapped) + " unwritten=" + std::to_string(unwritten);
}

// Inode flags and project id of a file or directory, and a verity file's
// digest: what ext4's features keep for it beside its contents.
std::string inode_attributes(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return "";
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return " unreadable";
  int flags = 0;
  struct fsxattr project = {};
  std::string out;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    char text[40];
    snprintf(text, sizeof text, " flags=%x", static_cast<unsigned>(flags));
    out += text;
  }
  if (ioctl(fd, FS_IOC_FSGETXATTR, &project) == 0) out += " project=" + std::to_string(project.fsx_projid);
  if (flags & FS_VERITY_FL) {
    std::vector<unsigned char> buffer(sizeof(fsverity_digest) + 64);
    auto* digest = reinterpret_cast<fsverity_digest*>(buffer.data());
    digest->digest_size = 64;
    if (ioctl(fd, FS_IOC_MEASURE_VERITY, digest) == 0) {
      out += " verity=";
      for (unsigned i = 0; i < digest->digest_size; i++) {
        char byte[3];
        snprintf(byte, sizeof byte, "%02x", digest->digest[i]);
        out += byte;
      }
    } else {
      out += " verity-unmeasured";
    }
  }
  close(fd);
  return out;
}

// Everything the listing says of the inode behind `path`.
bool describe_inode(const std::string& path, const struct stat& st, std::string& description) {
  std::string content = "-";
  if (S_ISREG(st.st_mode)) {
    if (!hash_file(path, content)) return false;
  } else if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
    ssize_t got = readlink(path.c_str(), target.data(), target.size());
    if (got < 0) return false;
    content = "->" + escaped(std::string(target.data(), static_cast<size_t>(got)));
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    content = "dev=" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  }
  std::string xattrs;
  if (!list_xattrs(path, xattrs)) return false;
  // Times to the nanosecond: a resize rewrites inodes and directory blocks
  // but must leave every time as it was (the mount is read-only, so
  // reading leaves the access times alone too).
  char fields[320];
  snprintf(fields, sizeof fields,
           "%c %04o %u:%u nlink=%lu size=%lld atime=%lld.%09ld mtime=%lld.%09ld ctime=%lld.%09ld",
           type_letter(st.st_mode), static_cast<unsigned>(st.st_mode & 07777),
           static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
           static_cast<unsigned long>(st.st_nlink), static_cast<long long>(st.st_size),
           static_cast<long long>(st.st_atim.tv_sec), st.st_atim.tv_nsec,
           static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
           static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  description = std::string(fields) + " " + allocation(path, st) + inode_attributes(path, st) + " " + content +
                " xattr{" + xattrs + "}";
  return true;
}

// One line per path; the names of a file with several share its
// description, worked out once.
bool describe(const std::string& root, const std::string& relative, bool inode_numbers,
              std::map<ino_t, std::string>& described, std::string& line) {
  std::string path = relative.empty() ? root : root + "/" + relative;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  auto known = described.find(st.st_ino);
  if (known == described.end()) {
    std::string description;
    if (!describe_inode(path, st, description)) return false;
    known = described.emplace(st.st_ino, description).first;
  }
  line = "/" + escaped(relative) + " " + known->second;
  if (inode_numbers) line += " ino=" + std::to_string(st.st_ino);
  return true;
}

// Attaches `image` read-only to a free loop device that lets go of it when
// its last user is gone: the filesystem mounted on it, or the descriptor
// returned here (with the device path), which must stay open until then.
int attach_read_only(const std::string& image, std::string* device) {
  int control = open("/dev/loop-control", O_RDWR);
  int backing = open(image.c_str(), O_RDONLY);
  int attached = -1;
  for (int attempt = 0; control >= 0 && backing >= 0 && attempt < 20 && attached < 0; attempt++) {
    int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) break;
    *device = "/dev/loop" + std::to_string(number);
    int fd = open(device->c_str(), O_RDONLY);
    if (fd < 0) continue;
    struct loop_config config = {};
    config.fd = static_cast<__u32>(backing);
    config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
    if (ioctl(fd, LOOP_CONFIGURE, &config) == 0)
      attached = fd;
    else
      close(fd);
  }
  if (control >= 0) close(control);
  if (backing >= 0) close(backing);
  return attached;
}

}  // namespace

int main(int argc, char** argv) {
  const bool inode_numbers = argc == 3 && strcmp(argv[1], "-i") == 0;
  if (argc != 2 && !inode_numbers) {
    fprintf(stderr, "usage: %s [-i] image\n", argv[0]);
    return 2;
  }
  std::string image = argv[argc - 1];
  if (unshare(CLONE_NEWNS) != 0) {
    perror("unshare");
    return 1;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    perror("mount --make-rprivate /");
    return 1;
  }
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fs-snapshot-XXXXXX";
  std::vector<char> mount_point(pattern.begin(), pattern.end());
  mount_point.push_back('\0');
  if (!mkdtemp(mount_point.data())) {
    perror("mkdtemp");
    return 1;
  }
  std::string root = mount_point.data();
  // The loop device clears itself once the filesystem is unmounted.
  std::string device;
  int device_fd = attach_read_only(image, &device);
  bool mounted = device_fd >= 0 && mount(device.c_str(), root.c_str(), "ext4", MS_RDONLY, nullptr) == 0;
  int mount_error = errno;
  if (device_fd >= 0) close(device_fd);
  if (!mounted) {
    fprintf(stderr, "cannot mount %s read-only: %s\n", image.c_str(), strerror(mount_error));
    rmdir(root.c_str());
    return 1;
  }
  // Without encryption support, or on a filesystem without the feature,
  // the kernel refuses the key and nothing is encrypted to read.
  {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    unsigned char identifier[FSCRYPT_KEY_IDENTIFIER_SIZE];
    if (fd >= 0) {
      add_test_master_key(fd, identifier);
      close(fd);
    }
  }

  std::vector<std::string> paths = {""};
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    paths.push_back(it->path().lexically_relative(root).string());
  std::sort(paths.begin(), paths.end());

  int status = 0;
  if (error) {
    fprintf(stderr, "walking %s: %s\n", image.c_str(), error.message().c_str());
    status = 1;
  }
  std::map<ino_t, std::string> described;
  for (const auto& relative : paths) {
    std::string line;
    if (!describe(root, relative, inode_numbers, described, line)) {
      fprintf(stderr, "cannot read /%s: %s\n", relative.c_str(), strerror(errno));
      status = 1;
      continue;
    }
    printf("%s\n", line.c_str());
  }
  if (umount(root.c_str()) != 0) {
    perror("umount");
    status = 1;
  }
  rmdir(root.c_str());
  return status;
}
