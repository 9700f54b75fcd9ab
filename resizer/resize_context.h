// The per-run record of a resize, the flags every phase reads, and the
// phases themselves in the order resize_filesystem runs them.
#pragma once

#include <cstdint>

#include <ext2fs/ext2fs.h>

#include "extent_map.h"

struct progress_meter;
struct resize_context;

// Bits of resize_flags.
enum : uint32_t {
  debug_io = 0x1,              // open the device through the test I/O manager
  debug_block_moves = 0x2,     // trace block planning and moving
  debug_inode_moves = 0x4,     // trace inode renumbering and directory rewrites
  debug_itable_moves = 0x8,    // trace inode table moves
  progress_requested = 0x100,  // draw the progress display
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
  int32_t needed_blocks;              // blocks to be found elsewhere; reported only
  resize_flags flags;
  char* table_buffer;                 // one inode table's worth of scratch space
  blk_t alloc_cursor;                 // next block next_free_block examines
  int alloc_mode;                     // avoid_orig or desperation
  progress_callback progress_cb;      // report_progress or none
  struct progress_meter* progress_meter;  // meter of the running pass
  // Bad-block list entries dropped because their blocks left the
  // filesystem; the bad-block inode is rebuilt from the rest at the end.
  int bad_blocks_dropped;
  ext2_badblocks_list kept_bad_blocks;
};

// Runs the whole resize on `fs` (opened read-write).  On entry *new_size is
// the requested block count; on success it holds the count now recorded and
// `fs` has been released.  On failure `fs` is still open.
errcode_t resize_filesystem(ext2_filsys fs, blk_t* new_size, resize_flags flags,
                            progress_callback progress_cb);

// The phases, in the order resize_filesystem runs them.
errcode_t plan_geometry(resize_context* context, blk_t requested_size);
// Zeroes the inode tables of the groups plan_geometry added: the first
// write of a resize, made once every block move has been planned.
errcode_t write_added_inode_tables(resize_context* context);
errcode_t select_blocks_to_move(resize_context* context);
errcode_t relocate_blocks(resize_context* context);
errcode_t relocate_inodes(resize_context* context);
errcode_t update_directory_references(resize_context* context);
errcode_t recount_free_space(ext2_filsys fs);
errcode_t move_inode_tables(resize_context* context);
errcode_t rebuild_bad_block_inode(resize_context* context);
void fix_superblock_summaries(resize_context* context);

// Helpers shared between phases.
errcode_t mark_metadata_blocks(ext2_filsys fs, ext2fs_block_bitmap* metadata);
void start_block_allocation(resize_context* context);
blk_t next_free_block(resize_context* context);

// Allocates table_buffer when no earlier phase has.
errcode_t ensure_table_buffer(resize_context* context);

// Number of descriptor blocks that follow each superblock copy.
blk_t descriptor_copy_count(ext2_filsys fs);
