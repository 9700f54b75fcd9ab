// After the inode walk: the references to inodes and blocks that ext4
// features keep outside block maps and directory blocks follow the moves
// and the renumbering.  The superblock names special inodes, an inline
// directory keeps its entries in the inode, an attribute value kept in an
// inode of its own is named by number in the attribute entry, orphan file
// blocks are signed for their place, and the quota files record the space
// the walk added to files.
#include <cstring>
#include <set>
#include <vector>

#include "feature_structures.h"
#include "resize_context.h"

namespace {

feature_updates& updates_of(resize_context* context) {
  if (!context->feature_updates) context->feature_updates = new feature_updates();
  return *context->feature_updates;
}

// The new number of inode `ino`, or `ino` when it kept its number.
ext2_ino_t renumbered(resize_context* context, ext2_ino_t ino) {
  if (!context->inode_remap || !ino) return ino;
  const auto now = static_cast<ext2_ino_t>(extent_map_lookup(context->inode_remap, ino));
  return now ? now : ino;
}

// Inodes whose space the quota files count: the root directory and every
// inode past the reserved ones, except the project quota file, the orphan
// file and attribute value inodes (their space is charged to the inodes
// that hold the attributes, by value size).
bool counts_for_quota(const ext2_super_block* sb, ext2_ino_t ino, const ext2_inode* inode) {
  if (ino != EXT2_ROOT_INO && ino < EXT2_FIRST_INO(sb)) return false;
  if (ino == sb->s_prj_quota_inum || ino == sb->s_orphan_file_inum) return false;
  return !(inode->i_flags & EXT4_EA_INODE_FL);
}

uint32_t project_of(const ext2_inode* inode, int inode_size) {
  if (inode_size <= EXT2_GOOD_OLD_INODE_SIZE) return 0;
  const auto* large = reinterpret_cast<const ext2_inode_large*>(inode);
  if (!inode_includes(EXT2_GOOD_OLD_INODE_SIZE + large->i_extra_isize, i_projid)) return 0;
  return large->i_projid;
}

// Where the attributes kept in the inode's own spare space begin and end,
// or false when it keeps none there.
bool in_inode_attributes(const ext2_inode* inode, int inode_size, const char** first, const char** end) {
  if (inode_size <= EXT2_GOOD_OLD_INODE_SIZE) return false;
  const auto* large = reinterpret_cast<const ext2_inode_large*>(inode);
  const size_t start = EXT2_GOOD_OLD_INODE_SIZE + large->i_extra_isize;
  if (start + sizeof(uint32_t) > static_cast<size_t>(inode_size)) return false;
  const char* base = reinterpret_cast<const char*>(inode);
  uint32_t magic;
  memcpy(&magic, base + start, sizeof magic);
  if (magic != EXT2_EXT_ATTR_MAGIC) return false;
  *first = base + start + sizeof(uint32_t);
  *end = base + inode_size;
  return true;
}

// Points every attribute entry in [first, end) whose value lives in a
// renumbered inode at the new number.  The entry's hash covers the value,
// not the inode's number, and stays.  True when an entry changed.
bool renumber_value_inodes(resize_context* context, char* first, const char* end) {
  bool changed = false;
  char* at = first;
  while (at + sizeof(ext2_ext_attr_entry) <= end) {
    auto* entry = reinterpret_cast<ext2_ext_attr_entry*>(at);
    if (EXT2_EXT_IS_LAST_ENTRY(entry)) break;
    if (entry->e_value_inum) {
      const ext2_ino_t now = renumbered(context, entry->e_value_inum);
      if (now != entry->e_value_inum) {
        entry->e_value_inum = now;
        changed = true;
      }
    }
    at += EXT2_EXT_ATTR_LEN(entry->e_name_len);
  }
  return changed;
}

// The attribute entries of one inode, in its spare space and in its
// attribute block (which other inodes may share: each block is done once).
errcode_t follow_value_inodes(resize_context* context, ext2_ino_t ino, std::set<blk64_t>* blocks_done) {
  ext2_filsys fs = context->orig_fs;
  const int inode_size = EXT2_INODE_SIZE(fs->super);
  std::vector<char> record(inode_size);
  auto* inode = reinterpret_cast<ext2_inode*>(record.data());
  errcode_t err = ext2fs_read_inode_full(fs, ino, inode, inode_size);
  if (err) return err;
  const char* first = nullptr;
  const char* end = nullptr;
  if (in_inode_attributes(inode, inode_size, &first, &end) &&
      renumber_value_inodes(context, const_cast<char*>(first), end)) {
    err = ext2fs_write_inode_full(fs, ino, inode, inode_size);
    if (err) return err;
  }
  const blk64_t block = ext2fs_file_acl_block(fs, inode);
  if (!block || !blocks_done->insert(block).second) return 0;
  std::vector<char> buffer(fs->blocksize);
  err = io_channel_read_blk64(fs->io, block, 1, buffer.data());
  if (err) return err;
  auto* header = reinterpret_cast<ext2_ext_attr_header*>(buffer.data());
  if (header->h_magic != EXT2_EXT_ATTR_MAGIC) return 0;
  if (!renumber_value_inodes(context, buffer.data() + sizeof(ext2_ext_attr_header),
                             buffer.data() + fs->blocksize))
    return 0;
  // The block's checksum covers its entries.
  if (ext2fs_has_feature_metadata_csum(fs->super)) {
    err = ext2fs_ext_attr_block_csum_set(fs, ino, block, header);
    if (err) return err;
  }
  return io_channel_write_blk64(fs->io, block, 1, buffer.data());
}

int follow_inline_entry(ext2_ino_t, int, ext2_dir_entry* dirent, int, int, char*, void* private_data) {
  const ext2_ino_t now = renumbered(static_cast<resize_context*>(private_data), dirent->inode);
  if (now == dirent->inode) return 0;
  dirent->inode = now;
  return DIRENT_CHANGED;
}

// The superblock's references to special inodes.
void renumber_superblock_inodes(resize_context* context) {
  ext2_super_block* sb = context->resized_fs->super;
  for (__u32* field : {&sb->s_journal_inum, &sb->s_usr_quota_inum, &sb->s_grp_quota_inum,
                       &sb->s_prj_quota_inum, &sb->s_orphan_file_inum, &sb->s_lpf_ino})
    *field = renumbered(context, *field);
  ext2fs_mark_super_dirty(context->resized_fs);
}

}  // namespace

void note_feature_inode(resize_context* context, ext2_ino_t old_number, ext2_ino_t new_number,
                        const ext2_inode* inode, int inode_size, blk64_t blocks_before) {
  ext2_filsys orig = context->orig_fs;
  ext2_super_block* sb = orig->super;
  if (ext2fs_has_feature_quota(sb) && counts_for_quota(sb, old_number, inode)) {
    const blk64_t blocks_now = ext2fs_get_stat_i_blocks(orig, const_cast<ext2_inode*>(inode));
    if (blocks_now != blocks_before) {
      const int64_t bytes = (static_cast<int64_t>(blocks_now) - static_cast<int64_t>(blocks_before)) * 512;
      feature_updates& updates = updates_of(context);
      updates.quota_space[user_quota][inode_uid(*inode)] += bytes;
      updates.quota_space[group_quota][inode_gid(*inode)] += bytes;
      updates.quota_space[project_quota][project_of(inode, inode_size)] += bytes;
    }
  }
  if (ext2fs_has_feature_inline_data(sb) && LINUX_S_ISDIR(inode->i_mode) &&
      (inode->i_flags & EXT4_INLINE_DATA_FL))
    updates_of(context).inline_directories.push_back(new_number);
  if (ext2fs_has_feature_ea_inode(sb)) {
    const char* first = nullptr;
    const char* end = nullptr;
    if (ext2fs_file_acl_block(orig, const_cast<ext2_inode*>(inode)) ||
        in_inode_attributes(inode, inode_size, &first, &end))
      updates_of(context).attribute_holders.push_back(new_number);
  }
}

errcode_t update_feature_structures(resize_context* context) {
  ext2_filsys orig = context->orig_fs;
  const bool renumbering = context->inode_remap != nullptr;
  if (renumbering) renumber_superblock_inodes(context);

  // Moved blocks may lie past the old end; the old handle must accept them.
  const blk64_t old_blocks = ext2fs_blocks_count(orig->super);
  if (ext2fs_blocks_count(context->resized_fs->super) > old_blocks)
    ext2fs_blocks_count_set(orig->super, ext2fs_blocks_count(context->resized_fs->super));

  errcode_t err = 0;
  feature_updates* updates = context->feature_updates;
  if (renumbering && updates) {
    // The library presents the parent's number, kept in the inode's first
    // word, as a ".." entry and writes a change back there.
    for (ext2_ino_t directory : updates->inline_directories) {
      err = ext2fs_dir_iterate2(orig, directory, DIRENT_FLAG_INCLUDE_INLINE_DATA, nullptr,
                                follow_inline_entry, context);
      if (err) break;
    }
    std::set<blk64_t> blocks_done;
    for (size_t i = 0; !err && i < updates->attribute_holders.size(); i++)
      err = follow_value_inodes(context, updates->attribute_holders[i], &blocks_done);
  }
  ext2_super_block* sb = context->resized_fs->super;
  if (!err && ext2fs_has_feature_orphan_file(sb) && sb->s_orphan_file_inum &&
      (renumbering || context->blocks_to_copy))
    err = rechecksum_orphan_file(orig, sb->s_orphan_file_inum);
  if (!err && updates)
    err = update_quota_usage(orig, *updates,
                             {sb->s_usr_quota_inum, sb->s_grp_quota_inum, sb->s_prj_quota_inum});
  ext2fs_blocks_count_set(orig->super, old_blocks);
  if (!err) err = io_channel_flush(orig->io);
  return err;
}
