/* A FUSE file system holding one file, "disk", that stands for a medium
 * with a failing sector: its bytes are those of a backing file, except that
 * reads touching one chosen 512-byte sector fail with EIO and reads of
 * another return that sector's bytes inverted.  Writes reach the backing
 * file unchanged.  The file is opened for direct I/O, so every read the
 * kernel issues reaches this program with its own offset and length: a loop
 * device over it, or a program reading it, meets exactly those sectors.
 *
 *   ferrule_faulty_disk BACKING UNREADABLE ALTERED MOUNT-POINT [fuse options]
 *
 * UNREADABLE and ALTERED are sector numbers, or -1 for none. */
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define SECTOR_SIZE 512

static int backing_fd = -1;
static long long altered_sector = -1;
static long long unreadable_sector = -1;

static int touches(long long sector, off_t offset, size_t size) {
  if (sector < 0) return 0;
  off_t start = (off_t)sector * SECTOR_SIZE;
  return offset < start + SECTOR_SIZE && offset + (off_t)size > start;
}

static int disk_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (strcmp(path, "/disk") != 0) return -ENOENT;
  struct stat backing;
  if (fstat(backing_fd, &backing) != 0) return -errno;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = backing.st_size;
  return 0;
}

static int disk_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                        struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
  (void)offset, (void)fi, (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  fill(buf, "disk", NULL, 0, 0);
  return 0;
}

static int disk_open(const char *path, struct fuse_file_info *fi) {
  if (strcmp(path, "/disk") != 0) return -ENOENT;
  fi->direct_io = 1;
  return 0;
}

static int disk_read(const char *path, char *buf, size_t size, off_t offset,
                     struct fuse_file_info *fi) {
  (void)path, (void)fi;
  if (touches(unreadable_sector, offset, size)) return -EIO;
  ssize_t got = pread(backing_fd, buf, size, offset);
  if (got < 0) return -errno;
  for (ssize_t i = 0; i < got; i++)
    if (touches(altered_sector, offset + i, 1)) buf[i] = (char)~buf[i];
  return (int)got;
}

static int disk_write(const char *path, const char *buf, size_t size, off_t offset,
                      struct fuse_file_info *fi) {
  (void)path, (void)fi;
  ssize_t done = pwrite(backing_fd, buf, size, offset);
  return done < 0 ? -errno : (int)done;
}

static int disk_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
  (void)path, (void)datasync, (void)fi;
  return fsync(backing_fd) ? -errno : 0;
}

static const struct fuse_operations operations = {
    .getattr = disk_getattr,
    .open = disk_open,
    .read = disk_read,
    .write = disk_write,
    .fsync = disk_fsync,
    .readdir = disk_readdir,
};

int main(int argc, char **argv) {
  if (argc < 5) return 2;
  backing_fd = open(argv[1], O_RDWR);
  if (backing_fd < 0) return 2;
  unreadable_sector = strtoll(argv[2], NULL, 0);
  altered_sector = strtoll(argv[3], NULL, 0);
  /* fuse_main sees: program, mount point, then any further options. */
  argv[3] = argv[0];
  return fuse_main(argc - 3, argv + 3, &operations, NULL);
}
