// Builds and reads the ext4 images of the extent tree tests.
#include "extent_fixture.h"

#include <sstream>

#include <et/com_err.h>

#include <gtest/gtest.h>

namespace {

// Wraps the word in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so "it's" becomes 'it'\''s'.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `script` in the root of the image mounted with `options` on a
// private mount point; unmounts and detaches the loop device on every path.
program_result with_mounted(const std::string& image, const std::string& options,
                            const std::string& script) {
  // set -e stops the script at its first failing command. The trap first does cd / so the mount
  // point is not busy when it is unmounted. options is inserted unquoted. The script follows a
  // newline, so it runs inside the mount point.
  std::string command =
      "set -e; mnt=$(mktemp -d); dev=$(losetup -f --show " + quoted(image) + ");"
      " trap 'cd /; umount \"$mnt\" 2>/dev/null; losetup -d \"$dev\"; rmdir \"$mnt\"' EXIT;"
      " mount -o " + options + " \"$dev\" \"$mnt\"; cd \"$mnt\";\n" + script;
  return run_program({"/bin/sh", "-c", command});
}

// Writing every other block leaves one extent per written block (one
// process: a punch per block costs the kernel a writeback each); the middle
// of "partial" turns from unwritten to written, splitting its preallocation
// in three.
const char* populate_script = R"sh(
perl -e 'open(my $r, "<", "/dev/urandom") or die; open(my $f, ">", "frag") or die;
  for (my $i = 0; $i < 1200; $i += 2) { read($r, my $b, $ARGV[0]); seek($f, $i * $ARGV[0], 0); print $f $b }
  close($f) or die' $B
dd if=/dev/urandom of=long bs=$B count=1500 status=none
dd if=/dev/urandom of=four bs=$B count=16 status=none
for i in 2 5 8; do fallocate -p -o $((i*B)) -l $B four; done
fallocate -l $((600*B)) prealloc
fallocate -l $((300*B)) partial
dd if=/dev/urandom of=partial bs=$B seek=100 count=50 conv=notrunc status=none
i=0; while [ $i -lt 40 ]; do
  dd if=/dev/urandom of=sparse bs=$B seek=$((i*10)) count=3 conv=notrunc status=none; i=$((i+1))
done
truncate -s $((500*B)) sparse
fallocate -l $((BIG*B)) big
ln -s frag link
sync
)sh";

}  // namespace

std::string build_ext4_image(const temp_dir& dir, const std::string& name,
                             const ext4_recipe& recipe) {
  const std::string image = dir / name;
  // 1k-block images get 256 MiB and all others 512 MiB. The "big" file is preallocated with 65536
  // blocks at 1k (64 MiB) and 16384 blocks at any other block size.
  const int bytes_mib = recipe.block_size == 1024 ? 256 : 512;
  const int big_blocks = recipe.block_size == 1024 ? 65536 : 16384;
  // recipe.mkfs goes in unquoted, so a recipe can add several mke2fs options.
  EXPECT_TRUE(shell("truncate -s " + std::to_string(bytes_mib) + "M " + quoted(image) +
                    " && mke2fs -q -F -t ext4 -b " + std::to_string(recipe.block_size) + " " +
                    recipe.mkfs + " " + quoted(image)));
  program_result populated =
      with_mounted(image, "rw", "B=" + std::to_string(recipe.block_size) +
                                    "; BIG=" + std::to_string(big_blocks) + "\n" + populate_script);
  EXPECT_EQ(populated.status, 0) << populated.err;
  // The freshly built image must pass e2fsck before any test uses it.
  program_result checked = fsck(image);
  EXPECT_EQ(checked.status, 0) << "fixture " << image << " not clean:\n" << checked.out;
  return image;
}

const std::vector<std::string>& extent_files() {
  // Lists the regular files the script creates. The symlink "link" is left out.
  static const std::vector<std::string> files = {"frag",    "long",   "four", "prealloc",
                                                 "partial", "sparse", "big"};
  return files;
}

std::string kernel_listing(const std::string& image) {
  // noload skips journal replay, so a read-only mount leaves the image unchanged. Each line holds
  // a path sorted in C order, then the file's size and SHA-1, or the link's target.
  program_result listed = with_mounted(image, "ro,noload", R"sh(
find . \( -type f -o -type l \) -print | LC_ALL=C sort | while read -r f; do
  if [ -L "$f" ]; then echo "$f -> $(readlink "$f")"
  else echo "$f $(stat -c %s "$f") $(sha1sum < "$f" | cut -c1-40)"; fi
done
)sh");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_FALSE(listed.out.empty());
  return listed.out;
}

program_result fsck(const std::string& image) {
  // -f forces a full check and -n opens the image read-only and answers no. stderr is merged into
  // out so a failure report shows everything.
  return run_program({"/bin/sh", "-c", "e2fsck -fn " + quoted(image) + " 2>&1"});
}

void filesystem_closer::operator()(ext2_filsys fs) const { ext2fs_close_free(&fs); }

// Opens the image for writing with 64-bit block numbers and loads the bitmaps. On either failure
// the test fails and a null owner is returned. If the bitmaps fail to load, the owner closes the
// open filesystem on destruction.
filesystem open_filesystem(const std::string& image) {
  ext2_filsys fs = nullptr;
  errcode_t err = ext2fs_open(image.c_str(), EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0,
                              unix_io_manager, &fs);
  EXPECT_EQ(err, 0) << error_message(err);
  if (err) return nullptr;
  filesystem opened(fs);
  err = ext2fs_read_bitmaps(fs);
  EXPECT_EQ(err, 0) << error_message(err);
  return err ? nullptr : std::move(opened);
}

void close_filesystem(filesystem fs) {
  // Releases the pointer first so the close runs exactly once and its error can be checked; the
  // deleter ignores it.
  ext2_filsys raw = fs.release();
  errcode_t err = ext2fs_close_free(&raw);
  EXPECT_EQ(err, 0) << error_message(err);
}

ext2_ino_t inode_of(ext2_filsys fs, const std::string& name) {
  ext2_ino_t ino = 0;
  // The name is looked up from the root directory. On failure ino stays 0.
  errcode_t err = ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, name.c_str(), &ino);
  EXPECT_EQ(err, 0) << name << ": " << error_message(err);
  return ino;
}

// Walks the tree in preorder with EXTENT_NEXT until it errs. Leaves keep only the uninit flag so
// comparisons ignore other flag bits. Index entries are visited on the way down and again on the
// way back, so only the first visit records the block they point to. depth stays at its default if
// the info call fails.
tree_shape read_tree(ext2_filsys fs, ext2_ino_t ino) {
  tree_shape shape;
  ext2_extent_handle_t handle = nullptr;
  errcode_t err = ext2fs_extent_open(fs, ino, &handle);
  EXPECT_EQ(err, 0) << error_message(err);
  if (err) return shape;
  ext2_extent_info info;
  if (ext2fs_extent_get_info(handle, &info) == 0) shape.depth = info.max_depth;
  ext2fs_extent extent;
  err = ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &extent);
  while (!err) {
    if (extent.e_flags & EXT2_EXTENT_FLAGS_LEAF) {
      extent.e_flags &= EXT2_EXTENT_FLAGS_UNINIT;
      shape.leaves.push_back(extent);
    } else if (!(extent.e_flags & EXT2_EXTENT_FLAGS_SECOND_VISIT)) {
      shape.tree_blocks.push_back(extent.e_pblk);
    }
    err = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT, &extent);
  }
  // Any error other than NO_NEXT means the walk stopped before the end of the tree.
  EXPECT_EQ(err, EXT2_ET_EXTENT_NO_NEXT) << error_message(err);
  ext2fs_extent_free(handle);
  return shape;
}

// Merges neighbouring leaves that are contiguous both logically and physically and have equal
// flags. For example, 0+10@500 followed by 10+5@510 becomes 0+15@500. Expects leaves in logical
// order.
std::vector<ext2fs_extent> joined(const std::vector<ext2fs_extent>& leaves) {
  std::vector<ext2fs_extent> out;
  for (const ext2fs_extent& leaf : leaves) {
    if (!out.empty()) {
      ext2fs_extent& last = out.back();
      if (last.e_lblk + last.e_len == leaf.e_lblk && last.e_pblk + last.e_len == leaf.e_pblk &&
          last.e_flags == leaf.e_flags) {
        last.e_len += leaf.e_len;
        continue;
      }
    }
    out.push_back(leaf);
  }
  return out;
}

std::string describe(const std::vector<ext2fs_extent>& leaves) {
  std::ostringstream out;
  for (const ext2fs_extent& leaf : leaves) {
    // Writes each leaf as lblk+len@pblk, with "u" when it is unwritten, followed by a space, e.g.
    // "0+15@500u ".
    out << leaf.e_lblk << "+" << leaf.e_len << "@" << leaf.e_pblk
        << (leaf.e_flags & EXT2_EXTENT_FLAGS_UNINIT ? "u" : "") << " ";
  }
  return out.str();
}
