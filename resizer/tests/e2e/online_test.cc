// regauge on a mounted filesystem, on this machine's kernel: the filesystem
// is loop-mounted read-only in a private mount namespace and regauge runs
// without CAP_SYS_RESOURCE, so every grow request is one the kernel refuses
// (EPERM) and the image must come out byte for byte as it went in.  What
// the kernel does with a request it accepts is shown in the VM tests.
#include <errno.h>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

struct online_row {
  std::string name;
  std::string operand;   // "device" (the loop device) or "image" (the file)
  std::string size;      // the size operand
  int no_resize_request;  // preload a kernel answering the resize request with this
                          // error number; 0: the real kernel
  int status;
  std::string out;       // "@" stands for the operand, "%" for the mount point
  std::string err;       // after the banner
  std::string requests;  // grow requests the preloaded layer saw
};

// Test names are enough in gtest's reports.
void PrintTo(const online_row& row, std::ostream* out) { *out << row.name; }

std::string substituted(std::string text, const std::string& operand, const std::string& mount_point) {
  std::string result;
  for (char c : text) {
    if (c == '@') result += operand;
    else if (c == '%') result += mount_point;
    else result += c;
  }
  return result;
}

// 3600 blocks of 1024 end inside the group that ends at block 4097; the
// image file is 8 MiB, so the device allows 8192 blocks.
const std::string growing = "The filesystem on @ is mounted on %; growing it online to ";

const std::vector<online_row> rows = {
    {"shrink_refused", "device", "3000", 0, 1, "",
     "@ is mounted; can't resize a mounted filesystem!\n\n", ""},
    {"grow_refused_by_the_kernel", "device", "", 0, 1, growing + "8192 (1k) blocks.\n",
     "regauge: Operation not permitted while trying to resize @\n", ""},
    {"image_file_operand_grow_refused_by_the_kernel", "image", "6000", 0, 1,
     growing + "6000 (1k) blocks.\n",
     "regauge: Operation not permitted while trying to resize @\n", ""},
    {"no_resize_request_beyond_the_last_group", "device", "6000", ENOTTY, 1,
     growing + "6000 (1k) blocks.\n",
     "This kernel can grow the mounted filesystem on @ only within its last group, to at most "
     "4097 blocks.\n\n",
     "resize 6000\n"},
    // Not supported for this filesystem, rather than unknown: beyond the
    // last group the kernel's answer is what regauge reports.
    {"resize_not_supported_beyond_the_last_group", "device", "6000", EOPNOTSUPP, 1,
     growing + "6000 (1k) blocks.\n",
     "regauge: Operation not supported while trying to resize @\n", "resize 6000\n"},
    {"no_resize_request_within_the_last_group", "device", "4000", ENOTTY, 1,
     growing + "4000 (1k) blocks.\n",
     "regauge: Operation not permitted while trying to resize @\n", "resize 4000\nextend 4000\n"},
};

class online : public testing::TestWithParam<online_row> {};

TEST_P(online, mounted_filesystem) {
  const online_row& row = GetParam();
  temp_dir dir;
  image_recipe recipe;
  recipe.mkfs = "-t ext2 -O ^resize_inode -I 128 -b 1024 -g 1024";
  recipe.blocks = 3600;
  recipe.file_bytes = 8 << 20;
  recipe.double_indirect = false;
  std::string image = build_image(dir, "fs.img", recipe);
  ASSERT_FALSE(HasFailure());
  std::string mount_point = dir / "mnt";
  // regauge is found through PATH, so that it runs under its own name.
  ASSERT_TRUE(shell("mkdir " + sh_quote(mount_point) + " " + sh_quote(dir / "bin") + " && ln -s " +
                    sh_quote(regauge_path()) + " " + sh_quote(dir / "bin/regauge")));
  std::string bytes = image_bytes(image);

  std::string preload = row.no_resize_request
                            ? "LD_PRELOAD=" + sh_quote(NO_RESIZE_REQUEST_PATH) +
                                  " NO_RESIZE_REQUEST_ERRNO=" + std::to_string(row.no_resize_request) +
                                  " NO_RESIZE_REQUEST_LOG=" + sh_quote(dir / "requests") +
                                  " ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 "
                            : "";
  std::string script =
      "set -e; device=$(losetup -f --show \"$1\"); "
      "trap 'umount \"$2\" 2>/dev/null; losetup -d \"$device\"' EXIT; "
      "echo \"$device\" >\"$3/device\"; mount -o ro \"$device\" \"$2\"; "
      "operand=$device; [ \"$4\" = image ] && operand=$1; "
      "PATH=\"$3/bin:$PATH\" " + preload +
      "setpriv --bounding-set=-sys_resource regauge \"$operand\" $5 && status=0 || status=$?; "
      "exit $status";
  program_result run = run_program({"/usr/bin/unshare", "-m", "--propagation", "private",
                                    "/bin/sh", "-c", script, "sh", image, mount_point, dir.path,
                                    row.operand, row.size});
  std::string device = read_file(dir / "device");
  ASSERT_FALSE(device.empty()) << run.err;
  device.pop_back();
  std::string operand = row.operand == "image" ? image : device;

  EXPECT_EQ(run.status, row.status) << run.err;
  EXPECT_EQ(run.out, substituted(row.out, operand, mount_point));
  EXPECT_EQ(run.err, banner() + substituted(row.err, operand, mount_point));
  EXPECT_EQ(read_file(dir / "requests"), row.requests);
  EXPECT_TRUE(image_bytes(image) == bytes) << "the image changed";
}

INSTANTIATE_TEST_SUITE_P(, online, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<online_row>& info) { return info.param.name; });

}  // namespace
