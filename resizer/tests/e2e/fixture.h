// Fixture images for the end-to-end tests of regauge: building populated
// ext2 images without mounting them and ext4 images through a loop mount,
// reading their layout back, predicting what a resize must produce and
// checking that it did.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/run_program.h"
#include "testing/temp_dir.h"

// Paths of the program under test and of the listing helper.
const std::string& regauge_path();
const std::string& snapshot_path();
// The mke2fs to run: "mke2fs", or the path $MKE2FS names (the test VM's
// shell would take busybox's own mke2fs for the bare name).
const std::string& mke2fs_command();

// Runs a shell command line and captures its streams and exit status.
program_result capture(const std::string& command);

// Runs the program under the name "regauge", whatever its path.
run_options as_regauge();

// Quotes a word for /bin/sh.
std::string sh_quote(const std::string& word);

// Expected output with every "@" replaced by the image path.
std::string with_image(std::string text, const std::string& image);

// A loop device over an image file for the life of the object; path is
// empty when none could be set up.
struct loop_device {
  std::string path;
  explicit loop_device(const std::string& image);
  ~loop_device();
  loop_device(const loop_device&) = delete;
  loop_device& operator=(const loop_device&) = delete;
};

// Mounts are made in a mount namespace of this process's own: one left
// behind by a failed or crashed test vanishes with the process.
void enter_private_mount_namespace();

// The ext4 filesystem on `device` mounted at `point` (created here) for the
// life of the object, with `options` besides noinit_itable.
struct mounted {
  std::string point;
  bool ok = false;
  mounted(const std::string& device, std::string where, const std::string& options = "");
  bool unmount();
  ~mounted();
  mounted(const mounted&) = delete;
  mounted& operator=(const mounted&) = delete;
};

// An open file for the life of the object; fd is negative when it failed.
struct descriptor {
  int fd;
  explicit descriptor(const std::string& path, int flags = O_RDWR | O_CREAT | O_TRUNC)
      : fd(open(path.c_str(), flags, 0644)) {}
  ~descriptor() {
    if (fd >= 0) close(fd);
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
};

// Writes `length` bytes of pattern_bytes(seed + offset) at `offset`.
void write_at(int fd, const std::string& seed, uint64_t offset, uint64_t length);
// fallocate with `mode`; `what` names the file in a failure.
void allocate(int fd, int mode, uint64_t offset, uint64_t length, const std::string& what);

// What goes into an image.
struct image_recipe {
  std::string mkfs;            // mke2fs options, e.g. "-t ext2 -O ^resize_inode -b 1024"
  uint64_t blocks = 0;         // filesystem size in blocks
  uint64_t file_bytes = 0;     // image file length; 0 = blocks × block size
  int block_size = 1024;       // must match -b in mkfs
  bool rich_content = true;    // the mix of file kinds (sizes, sparse, links, xattrs...)
  bool double_indirect = true; // include files reaching double-indirect blocks
  int small_files = 0;         // extra small files, to spread inodes over many groups
  int large_dir_entries = 0;   // entries of one large directory
  uint64_t filler_bytes = 0;   // written first and deleted last: frees the front
  int filler_files = 1;        // number of files the filler is split into
  std::vector<uint64_t> bad_blocks;  // handed to mke2fs -l
  bool index_directories = false;    // run e2fsck -D to build hashed indexes
  bool stale_tail = false;           // fill the file beyond the filesystem with 0xa5 bytes
};

// Deterministic bytes, different for every seed: a block copied to the
// wrong place or a pointer left stale changes the file's hash.
std::string pattern_bytes(const std::string& seed_text, uint64_t length);
void write_file(const std::string& path, const std::string& bytes);
// A file of `length` bytes with data only in the listed (offset, size) pieces.
void write_sparse(const std::string& path, uint64_t length, const std::vector<std::pair<uint64_t, uint64_t>>& pieces);
void set_xattr(const std::string& path, const std::string& name, const std::string& value);

// Sets the access and modification times of everything under `root` (root
// included) to one moment long past, to the nanosecond: a time a resize
// wrote in passing can never match it.
void set_past_times(const std::string& root);

// Writes `root`/data: files of many sizes, sparse files, fast and slow
// symbolic links, hard links, attributes, owners, modes and special files.
void stage_rich_content(const std::string& root, const image_recipe& recipe);

// Builds the image `dir/name` and checks that it is sane before any test
// uses it; returns its path.  Fatal gtest failures abort the calling test.
std::string build_image(const temp_dir& dir, const std::string& name, const image_recipe& recipe);

// An ext4 image populated through a loop mount, so that the kernel lays out
// the files as on a system in use: fragmented extent trees of depth 1,
// preallocated and partly written (unwritten) extents, hashed directories,
// attributes in the inode and in blocks (one block shared by two files),
// sparse files up to 5 GiB, hard and symbolic links.  A filler takes the
// groups before `content_group` while the content is written and a bulk
// file takes what stays free behind it; the filler is deleted at the end,
// so the content and the bulk file lie where a shrink removes groups and
// the front is free to take them.
struct ext4_recipe {
  std::string mkfs;            // mke2fs options, e.g. "-t ext4 -b 1024 -g 2048 -N 2048"
  uint64_t blocks = 0;         // filesystem size in blocks
  uint32_t content_group = 0;  // first group of the content
  std::string extended;        // further mke2fs -E options, e.g. "resize=40000"
};

// Builds the image `dir/name` and checks, besides e2fsck -fn, that the
// groups from content_group on hold inodes and data blocks of the content
// and that the fragmented file has an extent tree of depth 1 or more.
std::string build_ext4_image(const temp_dir& dir, const std::string& name, const ext4_recipe& recipe);

// Mounts the filesystem in `image` (through a loop device, in this process's
// private mount namespace, without the kernel's background inode table
// zeroing) at a directory in `dir`, runs `work` with that directory and
// unmounts it again; false, with a test failure, when it cannot be mounted
// or unmounted.
bool with_mounted_image(const temp_dir& dir, const std::string& image,
                        const std::function<void(const std::string& root)>& work);

// Paths in an ext4 fixture whose inode must lie in the content groups.
const std::vector<std::string>& ext4_content_paths();

// Superblock fields and the per-group layout as dumpe2fs reports them.
struct group_layout {
  uint64_t first = 0, last = 0;   // block range of the group
  uint64_t free_blocks = 0;
  // Superblock, descriptors, bitmaps and inode tables lying in this group,
  // whichever group they serve (with flex_bg a group holds its flex group's).
  uint64_t metadata_blocks = 0;
  // Where this group's own bitmaps and inode table start.
  uint64_t block_bitmap = 0, inode_bitmap = 0, inode_table = 0;
  std::vector<std::pair<uint64_t, uint64_t>> free_inodes;  // inclusive ranges
  std::vector<std::pair<uint64_t, uint64_t>> free_ranges;  // free blocks, inclusive ranges
};

struct geometry {
  uint32_t block_size = 0;
  uint32_t blocks_count = 0;
  uint32_t first_data_block = 0;
  uint32_t blocks_per_group = 0;
  uint32_t inodes_per_group = 0;
  uint32_t inode_blocks_per_group = 0;
  uint32_t inodes_count = 0;
  uint32_t free_inodes = 0;
  uint32_t free_blocks = 0;
  uint32_t r_blocks_count = 0;
  uint32_t first_inode = 11;
  uint32_t reserved_gdt = 0;      // "Reserved GDT blocks"; 0 without the resize inode
  uint32_t descriptor_size = 32;  // "Group descriptor size"; 64 with the 64bit feature
  uint32_t first_meta_bg = 0;     // "First meta block group"; 0 without meta_bg
  int64_t overhead = -1;          // "Overhead clusters"; -1 when not shown
  std::string features;
  std::vector<group_layout> groups;  // only from read_layout
  uint32_t group_count() const;
};

geometry read_superblock(const std::string& image);  // dumpe2fs -h
geometry read_layout(const std::string& image);      // dumpe2fs, with groups

// Metadata blocks of the layout plus the blocks before the first group:
// the value a true "Overhead clusters" field holds.
uint64_t metadata_overhead(const geometry& layout);

// Data blocks in groups [first_group, end): used blocks that are not metadata.
uint64_t data_blocks_in(const geometry& layout, size_t first_group, size_t end_group);
uint64_t free_blocks_in(const geometry& layout, size_t first_group, size_t end_group);
uint64_t free_inodes_in(const geometry& layout, size_t first_group, size_t end_group);

// Inode number of `path` in the image, 0 when debugfs does not find it.
uint64_t inode_number(const std::string& image, const std::string& path);

// Group descriptors in one descriptor block.
uint32_t descriptors_per_block(const geometry& geo);

// The descriptor layout of `geo` resized to `groups` groups.  The area
// after each superblock copy (descriptors and reserve) keeps its length,
// the reserve within what the resize inode can describe (a block's worth
// of pointers); when the area would no longer fit inside one group (with
// the group's own bitmaps and inode table, without flex_bg), the
// filesystem switches to meta_bg: its first meta group follows the area it
// had, and the resize inode goes.
struct descriptor_plan {
  uint64_t desc_blocks = 0;
  uint32_t reserved_gdt = 0;
  bool meta_bg = false;
  uint64_t first_meta_bg = 0;
  bool switched = false;  // meta_bg turned on by the resize
};
descriptor_plan planned_descriptors(const geometry& geo, uint64_t groups);

// Whether group `group` carries a superblock copy (sparse_super or not).
bool has_super_copy(const geometry& geo, uint64_t group);

// The block count a request for `requested` blocks ends with, after a
// partial last group too short to hold its own metadata (superblock and
// descriptor copies if it carries any, bitmaps, inode table) plus 50
// blocks is dropped; 0 when no group can stand.
uint32_t planned_size(const geometry& geo, uint64_t requested);

// Reserved descriptor blocks after a resize to `groups` groups.
uint32_t planned_reserved_gdt(const geometry& geo, uint64_t groups);

// The feature list after a resize to `groups` groups: meta_bg in place of
// resize_inode when the resize switches to meta_bg.
std::string planned_features(const geometry& geo, uint64_t groups);

// Reserved blocks after a resize to `new_size`: the old whole percentage.
uint32_t planned_reserved(const geometry& geo, uint32_t new_size);

// Runs regauge with `options`, then the image and the operand when there is one.
program_result run_regauge(const std::string& image, const std::string& operand,
                           const std::vector<std::string>& options);

// The superblock after a resize of `before` to `expected` blocks: the block
// and inode counts, the reserved blocks, the features, the reserved
// descriptor blocks, and an overhead field (if kept) that matches the new
// layout plus `unmoved_overhead` (the journal's blocks).
void expect_resized_geometry(const geometry& before, const geometry& after, uint32_t expected,
                             uint64_t unmoved_overhead);

// Bad-block list of the image (dumpe2fs -b).
std::vector<uint64_t> bad_block_list(const std::string& image);

// Canonical listing of every file (see fs_snapshot.cc), one entry per path;
// with `inode_numbers` each entry names its inode number too.
std::map<std::string, std::string> snapshot(const std::string& image, bool inode_numbers = false);

// Expects the two listings to be equal, reporting each path that differs.
void expect_same_files(const std::map<std::string, std::string>& before,
                       const std::map<std::string, std::string>& after);

// Expects e2fsck -fn to find nothing to fix.
void expect_fsck_clean(const std::string& image);

// Every backup superblock and descriptor table of the image, read from its
// bytes, compared with the primary copies: the superblocks on the geometry
// fields and their own group number, the descriptors on the locations of
// bitmaps and inode tables.  One line per difference; empty when they agree.
std::vector<std::string> backup_copy_differences(const std::string& image);

// Expects backup_copy_differences to find nothing.  e2fsck -fn reads only the
// primary copies, so call this as well after every write to an image.
void expect_backups_consistent(const std::string& image);

// Reads a whole file as bytes (for byte-identity checks of images).
std::string image_bytes(const std::string& path);

// The banner regauge prints first on its error stream.
std::string banner();

// A com_err report as the program prints it: "regauge: <code text> <text>\n".
std::string report(long code, const std::string& text);

