// The quota files record, for each owner, the space its files take.  A
// resize can add blocks to a file (an extent tree that follows moved
// blocks into several places may need another leaf), so the owner's
// recorded usage grows by as much, in the file's own tree of records.
//
// A quota file is a tree of 1 KiB blocks: block 0 holds the header, block
// 1 the root; four levels of index blocks, one byte of the id each, lead
// to a data block of fixed-size records.
#include <cstring>
#include <vector>

#include "feature_structures.h"

namespace {

constexpr uint32_t QUOTA_BLOCK_SIZE = 1024;
constexpr uint32_t TREE_ROOT = 1;
constexpr int TREE_DEPTH = 4;
constexpr uint32_t FORMAT_VERSION = 1;  // 64-bit usage and limits
// The header's magic number for user, group and project quota files.
constexpr uint32_t QUOTA_MAGIC[3] = {0xd9c01f11, 0xd9c01927, 0xd9c03f14};
// A data block: a 16-byte header, then records of 72 bytes.
constexpr uint32_t DATA_HEADER_SIZE = 16;
constexpr uint32_t RECORD_SIZE = 72;
constexpr uint32_t RECORD_ID = 0;
constexpr uint32_t RECORD_SPACE = 48;  // bytes in use

uint32_t read_le32(const char* at) {
  uint32_t value;
  memcpy(&value, at, sizeof value);
  return ext2fs_le32_to_cpu(value);
}

uint64_t read_le64(const char* at) {
  uint64_t value;
  memcpy(&value, at, sizeof value);
  return ext2fs_le64_to_cpu(value);
}

void write_le64(char* at, uint64_t value) {
  value = ext2fs_cpu_to_le64(value);
  memcpy(at, &value, sizeof value);
}

// One quota file, read and written a quota block at a time in place; its
// blocks are never allocated or freed here.
struct quota_file {
  ext2_filsys fs;
  ext2_ino_t ino;
  ext2_inode inode;
  std::vector<char> block;  // one filesystem block
  blk64_t physical = 0;     // where `block` was read from

  // Reads the filesystem block holding quota block `number`; returns the
  // quota block inside it, or null (with *err 0) where the file has none.
  char* read(uint32_t number, errcode_t* err) {
    const uint64_t offset = uint64_t{number} * QUOTA_BLOCK_SIZE;
    *err = 0;
    if (offset + QUOTA_BLOCK_SIZE > EXT2_I_SIZE(&inode)) return nullptr;
    int flags = 0;
    blk64_t found = 0;
    *err = ext2fs_bmap2(fs, ino, &inode, nullptr, 0, offset / fs->blocksize, &flags, &found);
    if (*err || found == 0 || (flags & BMAP_RET_UNINIT)) return nullptr;
    block.resize(fs->blocksize);
    *err = io_channel_read_blk64(fs->io, found, 1, block.data());
    if (*err) return nullptr;
    physical = found;
    return block.data() + offset % fs->blocksize;
  }
  errcode_t write_back() { return io_channel_write_blk64(fs->io, physical, 1, block.data()); }
};

// The record of `id` in the data block it leads to, or null when the tree
// has none.
char* find_record(quota_file* file, uint32_t id, errcode_t* err) {
  uint32_t number = TREE_ROOT;
  for (int depth = 0; depth < TREE_DEPTH; depth++) {
    const char* index = file->read(number, err);
    if (!index) return nullptr;
    const uint32_t slot = (id >> ((TREE_DEPTH - 1 - depth) * 8)) & 0xff;
    number = read_le32(index + slot * 4);
    if (number == 0) return nullptr;
  }
  char* data = file->read(number, err);
  if (!data) return nullptr;
  static const char unused[RECORD_SIZE] = {};
  for (uint32_t at = DATA_HEADER_SIZE; at + RECORD_SIZE <= QUOTA_BLOCK_SIZE; at += RECORD_SIZE) {
    char* record = data + at;
    // An all-zero slot is free; the record of id 0 is never all zero.
    if (read_le32(record + RECORD_ID) == id && memcmp(record, unused, RECORD_SIZE) != 0)
      return record;
  }
  return nullptr;
}

}  // namespace

errcode_t update_quota_usage(ext2_filsys fs, const feature_updates& updates,
                             const std::array<ext2_ino_t, 3>& quota_inodes) {
  for (size_t type = 0; type < quota_inodes.size(); type++) {
    if (!quota_inodes[type] || updates.quota_space[type].empty()) continue;
    quota_file file{fs, quota_inodes[type], {}, {}};
    errcode_t err = ext2fs_read_inode(fs, file.ino, &file.inode);
    if (err) return err;
    const char* header = file.read(0, &err);
    if (err) return err;
    // A file in another format is left to the checker, which rebuilds it.
    if (!header || read_le32(header) != QUOTA_MAGIC[type] || read_le32(header + 4) != FORMAT_VERSION)
      continue;
    for (const auto& [id, bytes] : updates.quota_space[type]) {
      char* record = find_record(&file, id, &err);
      if (err) return err;
      // An owner without a record was missing from the file already; the
      // resize leaves that to the checker as well.
      if (!record) continue;
      write_le64(record + RECORD_SPACE, read_le64(record + RECORD_SPACE) + bytes);
      err = file.write_back();
      if (err) return err;
    }
  }
  return 0;
}
