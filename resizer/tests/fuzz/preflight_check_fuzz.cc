// Fuzz target: opening a mutated image and running the pre-flight check on
// it, as regauge does before a resize.  Every input must end in a verdict
// (fit to resize, or a named problem) without a crash, a sanitizer report
// or a hang, and the image must be left exactly as it was.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <et/com_err.h>
}
#include <ext2fs/ext2fs.h>

#include "preflight_check.h"

namespace {

// The features regauge accepts; it refuses any other before the check.
constexpr uint32_t ACCEPTED_COMPAT = EXT2_FEATURE_COMPAT_DIR_PREALLOC |
                                     EXT2_FEATURE_COMPAT_IMAGIC_INODES |
                                     EXT3_FEATURE_COMPAT_HAS_JOURNAL |
                                     EXT2_FEATURE_COMPAT_EXT_ATTR | EXT2_FEATURE_COMPAT_DIR_INDEX;
constexpr uint32_t ACCEPTED_INCOMPAT = EXT2_FEATURE_INCOMPAT_FILETYPE | EXT2_FEATURE_INCOMPAT_META_BG;
constexpr uint32_t ACCEPTED_RO_COMPAT =
    EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER | EXT2_FEATURE_RO_COMPAT_LARGE_FILE;

bool accepted_features(const ext2_super_block* sb) {
  return !(sb->s_feature_compat & ~ACCEPTED_COMPAT) &&
         !(sb->s_feature_incompat & ~ACCEPTED_INCOMPAT) &&
         !(sb->s_feature_ro_compat & ~ACCEPTED_RO_COMPAT);
}

// The library reports some damage on the error stream as it meets it.
void quiet(const char*, errcode_t, const char*, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  initialize_ext2_error_table();
  set_com_err_hook(quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The image lives in memory; the library opens it by path.
  int fd = memfd_create("image", 0);
  if (fd < 0) abort();
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  ext2_filsys fs = nullptr;
  errcode_t err = ext2fs_open(path.c_str(), EXT2_FLAG_RW | EXT2_FLAG_64BITS | EXT2_FLAG_SKIP_MMP, 0,
                              0, unix_io_manager, &fs);
  if (!err && accepted_features(fs->super)) {
    blk64_t device_blocks = 0;
    if (ext2fs_get_device_size2(path.c_str(), fs->blocksize, &device_blocks)) abort();
    std::string problem;
    preflight_check(fs, device_blocks, &problem);
  }
  if (!err) ext2fs_free(fs);

  // Nothing may have been written.
  std::vector<uint8_t> after(size);
  if (pread(fd, after.data(), size, 0) != static_cast<ssize_t>(size)) abort();
  if (size && memcmp(after.data(), data, size) != 0) abort();
  close(fd);
  return 0;
}
