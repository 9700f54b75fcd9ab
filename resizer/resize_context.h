// The per-run record of a resize, the flags every phase reads, and the
// phases themselves in the order resize_filesystem runs them.
#pragma once

#include <cstdint>
#include <vector>

#include <ext2fs/ext2fs.h>

#include "extent_map.h"

struct feature_updates;
struct progress_meter;
struct resize_context;

// Bits of resize_flags.
enum : uint32_t {
  debug_io = 0x1,              // open the device through the test I/O manager
  debug_block_moves = 0x2,     // trace block planning and moving
  debug_inode_moves = 0x4,     // trace inode renumbering and directory rewrites
  debug_itable_moves = 0x8,    // trace inode table moves
  progress_requested = 0x100,  // draw the progress display
  // Zero the inode tables of added groups now, even where group checksums
  // let them wait for the kernel.
  zero_inode_tables = 0x200,
};
using resize_flags = uint32_t;

// Progress callback: a nonzero result aborts the calling phase with that code.
using progress_callback = errcode_t (*)(resize_context* context, int pass, uint32_t current,
                                        uint32_t maximum);

// Allocation modes of next_free_block.
enum : int { avoid_orig = 1, desperation = 2 };

struct resize_context {
  ext2_filsys orig_fs;                // the filesystem as it was
  ext2_filsys resized_fs;             // the same with the new geometry
  ext2fs_block_bitmap reserved_map;   // blocks new allocations must not use
  ext2fs_block_bitmap move_map;       // blocks whose contents must move
  extent_map* block_remap;            // old block -> new block
  extent_map* inode_remap;            // old inode -> new inode
  int64_t needed_blocks;              // blocks to be found elsewhere; reported only
  resize_flags flags;
  char* table_buffer;                 // one inode table's worth of scratch space
  blk64_t alloc_cursor;               // next block next_free_block examines
  int alloc_mode;                     // avoid_orig or desperation
  blk64_t saved_blocks_count;         // the old block count while relocate_inodes raises it
  // Blocks set aside, before the first write, for the extent blocks that
  // rewriting extent trees may need; what is left is freed afterwards.
  std::vector<blk64_t>* extent_block_pool;
  uint64_t extent_blocks_set_aside;   // the pool's size when it was filled
  uint64_t extent_blocks_taken;       // extent blocks the rewritten trees took
  blk64_t blocks_to_copy;             // blocks plan_relocation gave new places
  progress_callback progress_cb;      // report_progress or none
  struct progress_meter* progress_meter;  // meter of the running pass
  // Bad-block list entries dropped because their blocks left the
  // filesystem; the bad-block inode is rebuilt from the rest at the end.
  int bad_blocks_dropped;
  ext2_badblocks_list kept_bad_blocks;
  // What the inode walk found for update_feature_structures; none when
  // the filesystem's features need nothing.
  struct feature_updates* feature_updates;
};

// Runs the whole resize on `fs` (opened read-write).  On entry *new_size is
// the requested block count; on success it holds the count now recorded and
// `fs` has been released.  On failure `fs` is still open.
errcode_t resize_filesystem(ext2_filsys fs, blk64_t* new_size, resize_flags flags,
                            progress_callback progress_cb);

// Plans a resize of `fs` (its bitmaps loaded) to *size blocks in memory,
// without writing: 0 when every block and inode would find a place, with
// *size set to the block count the resize would record (a partial last
// group too short to keep is dropped).
errcode_t plan_resize(ext2_filsys fs, blk64_t* size);

// The phases, in the order resize_filesystem runs them.
errcode_t plan_geometry(resize_context* context, blk64_t requested_size);
// Zeroes the inode tables of the groups plan_geometry added, where the
// format needs them zeroed (no group checksums) or zero_inode_tables asks
// for it: the first write of a grow, made once everything is planned.
errcode_t write_added_inode_tables(resize_context* context);
errcode_t select_blocks_to_move(resize_context* context);
// Chooses a new place for every block marked to move (and the blocks
// extent trees may need); in memory only.
errcode_t plan_relocation(resize_context* context);
// ENOSPC when the groups that remain have fewer free inode slots than the
// removed groups have inodes in use; in memory only.
errcode_t plan_inode_renumbering(resize_context* context);
// The first writes of a shrink: inodes of removed groups into their new
// slots, recorded in inode_remap.
errcode_t renumber_inodes(resize_context* context);
// The added groups' inode tables (a grow), then the copies of moved blocks.
errcode_t relocate_blocks(resize_context* context);
// Sets aside the blocks extent trees may need when they follow the moved
// blocks (planned, not yet copied); ENOSPC when there are not enough.
errcode_t reserve_extent_blocks(resize_context* context);
errcode_t relocate_inodes(resize_context* context);
// Superblock inode fields, inline directories, attribute value inodes,
// orphan file checksums and quota usage after the inode walk.
errcode_t update_feature_structures(resize_context* context);
errcode_t update_directory_references(resize_context* context);
errcode_t recount_free_space(ext2_filsys fs);
errcode_t move_inode_tables(resize_context* context);
errcode_t rebuild_bad_block_inode(resize_context* context);
void fix_superblock_summaries(resize_context* context);
// Uninitialised-group flags, unused-inode counts and descriptor checksums
// made true for the final layout.
errcode_t settle_group_flags(resize_context* context);

// Checks every group descriptor of `fs` against the layout it describes:
// superblock and descriptor copies inside their own group; bitmaps and
// inode tables inside the filesystem (inside their group without flex_bg);
// nothing on another's blocks; all of it marked in use.  With `counts`,
// also the free and used counts and the checksums.  Returns the first
// fault found (EXT2_ET_GDESC_WRITE for copies or counts, else the
// EXT2_ET_GDESC_BAD_* of the location), 0 when every descriptor holds.
errcode_t check_descriptors(ext2_filsys fs, bool counts);

// Helpers shared between phases.
// Marks the blocks of the layout: superblock and descriptor copies with
// their reserved blocks, bitmaps and inode tables (locations of 0, of
// metadata still to be placed, are skipped).
errcode_t mark_metadata_blocks(ext2_filsys fs, ext2fs_block_bitmap* metadata);
// Marks the superblock and descriptor copies (with the reserved descriptor
// blocks) of every group of `fs` in `map`.
void mark_descriptor_areas(ext2_filsys fs, ext2fs_block_bitmap map);
// Set bits of `map` in [first, last].
uint64_t count_marked_blocks(ext2fs_block_bitmap map, blk64_t first, blk64_t last);
uint64_t count_marked_inodes(ext2fs_inode_bitmap map, ext2_ino_t first, ext2_ino_t last);
// Descriptors per descriptor block (32- or 64-byte descriptors).
blk64_t descriptors_per_block(ext2_filsys fs);
void start_block_allocation(resize_context* context);
blk64_t next_free_block(resize_context* context);
// The first block in [from, end) that a moved block or a new extent block
// may take: free in the new layout, outside reserved_map and, with
// `avoid_old`, unused by the old one; 0 when there is none.
blk64_t first_takeable_block(resize_context* context, blk64_t from, blk64_t end, bool avoid_old);

// Whether slot `ino` of a remaining group holds an inode renumbered into
// it: free in the old filesystem, in use in the resized one.
bool took_renumbered_inode(resize_context* context, ext2_ino_t ino);
// The progress of one scan of inode tables (pass 3) over `groups` groups:
// begun at 0, advanced group by group (the channel flushed each time),
// ended at `groups`.  Nothing is reported without a progress callback.
struct scan_progress {
  resize_context* context;
  uint32_t groups;
  uint32_t done;
};
errcode_t scan_progress_begin(scan_progress* scan);
errcode_t scan_progress_advance(scan_progress* scan);
errcode_t scan_progress_end(scan_progress* scan);

// Allocates table_buffer when no earlier phase has.
errcode_t ensure_table_buffer(resize_context* context);

// Number of descriptor blocks that follow each superblock copy, the
// reserved descriptor blocks of the resize inode included.
blk64_t descriptor_copy_count(ext2_filsys fs);

// Whether reserved descriptor blocks follow the descriptors (the resize
// inode, without meta_bg); their number may be 0 once a grow used them up.
bool has_reserved_descriptor_area(ext2_filsys fs);
// Reserved descriptor blocks after each superblock copy (0 without them).
blk64_t reserved_descriptor_blocks(ext2_filsys fs);

// The reserved descriptor blocks a filesystem keeps when its descriptor
// table becomes `new_desc_blocks` long: the area behind each superblock
// copy keeps its length as far as the resize inode can describe it.
blk64_t planned_reserved_descriptor_blocks(ext2_filsys orig, blk64_t new_desc_blocks);

// The most a partial last group can have to hold besides its data: a
// superblock copy, the descriptor area, two bitmaps and the inode table.
blk64_t partial_group_overhead(ext2_filsys orig, blk64_t new_desc_blocks);

// Rebuilds the resize inode for the resized layout; nothing without it.
errcode_t rebuild_resize_inode(resize_context* context);

// The smallest block count a shrink can reach, from the filesystem's own
// counts (its bitmaps must be loaded).
errcode_t estimate_minimum_size(ext2_filsys fs, blk64_t* blocks);
