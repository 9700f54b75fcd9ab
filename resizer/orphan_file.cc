// The orphan file: a file of blocks listing inodes to be released, each
// block signed for its own block number and its file's inode number.  A
// resize refuses a filesystem whose orphan list is not empty, and re-signs
// the blocks after they or their inode moved.
#include <vector>

#include "feature_structures.h"

namespace {

struct orphan_walk {
  std::vector<char> block;
  ext2_ino_t ino = 0;
  bool listed = false;   // an entry names an inode
  bool resign = false;   // write each block back with a fresh checksum
  errcode_t error = 0;
};

int visit_orphan_block(ext2_filsys fs, blk64_t* block_number, e2_blkcnt_t, blk64_t, int,
                       void* private_data) {
  auto* walk = static_cast<orphan_walk*>(private_data);
  char* block = walk->block.data();
  walk->error = io_channel_read_blk64(fs->io, *block_number, 1, block);
  if (walk->error) return BLOCK_ABORT;
  if (!walk->resign) {
    const auto* entries = reinterpret_cast<const uint32_t*>(block);
    for (int i = 0; i < ext2fs_inodes_per_orphan_block(fs); i++)
      if (entries[i]) {
        walk->listed = true;
        return BLOCK_ABORT;
      }
    return 0;
  }
  // A block without the orphan file's signature is not one the file uses
  // yet; the checker judges it, as it did before.
  if (ext2fs_orphan_block_tail(fs, block)->ob_magic != ext2fs_cpu_to_le32(EXT4_ORPHAN_BLOCK_MAGIC))
    return 0;
  walk->error = ext2fs_orphan_file_block_csum_set(fs, walk->ino, *block_number, block);
  if (!walk->error) walk->error = io_channel_write_blk64(fs->io, *block_number, 1, block);
  return walk->error ? BLOCK_ABORT : 0;
}

errcode_t walk_orphan_file(ext2_filsys fs, orphan_walk* walk) {
  walk->block.resize(fs->blocksize);
  errcode_t err = ext2fs_block_iterate3(fs, walk->ino, BLOCK_FLAG_READ_ONLY | BLOCK_FLAG_DATA_ONLY,
                                        nullptr, visit_orphan_block, walk);
  return err ? err : walk->error;
}

}  // namespace

errcode_t orphans_pending(ext2_filsys fs, bool* pending) {
  *pending = fs->super->s_last_orphan != 0;
  if (*pending || !ext2fs_has_feature_orphan_file(fs->super) || !fs->super->s_orphan_file_inum)
    return 0;
  orphan_walk walk;
  walk.ino = fs->super->s_orphan_file_inum;
  errcode_t err = walk_orphan_file(fs, &walk);
  *pending = walk.listed;
  return err;
}

errcode_t rechecksum_orphan_file(ext2_filsys fs, ext2_ino_t ino) {
  if (!ext2fs_has_feature_metadata_csum(fs->super)) return 0;
  orphan_walk walk;
  walk.ino = ino;
  walk.resign = true;
  return walk_orphan_file(fs, &walk);
}
