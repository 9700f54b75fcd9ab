// Behaviour that guards against faults of a plain reading of the design:
// direct I/O for sub-page blocks on a real failing sector, seek failures,
// the status field written whole, and devices too large for 32-bit blocks.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sweep_fixture.h"
#ifdef FAULTY_DISK
#include "testing/faulty_disk.h"
#endif

namespace {

#ifdef FAULTY_DISK
TEST(direct_io, one_bad_sector_lists_exactly_the_block_holding_it) {
  // Sector 33 is the second half of 1 KiB block 16, in the middle of the
  // 4 KiB page 16-19.  Through the page cache the whole page (and more)
  // would fail; read directly, only block 16 does.  In larger blocks the
  // kernel fails every run holding the sector as a whole, and only the block
  // around it may be listed.
  struct size_case {
    const char* block_size;
    const char* expected_list;
  };
  for (const char* mode : {"read-only", "-n"}) {
    for (const auto& c : std::vector<size_case>{{"1024", "16\n"}, {"4096", "4\n"},
                                               {"65536", "0\n"}}) {
      SCOPED_TRACE(std::string(mode) + " -b " + c.block_size);
      temp_dir dir;
      const std::string original = make_content(1024 * 1024, 41);
      write_file(dir / "backing", original);
      faulty_disk disk(dir / "backing", 33, -1, dir / "mnt");
      struct stat st;
      ASSERT_EQ(stat(disk.file().c_str(), &st), 0) << "FUSE file did not appear";
      loop_device loop(disk.file());
      ASSERT_FALSE(loop.path.empty());
      std::vector<std::string> args = {"-b", c.block_size};
      if (std::string(mode) == "-n") args.push_back("-n");
      args.push_back(loop.path);
      auto result = sweep(args);
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.out, c.expected_list);
      EXPECT_EQ(read_file(dir / "backing"), original);
    }
  }
}
#endif

TEST(seek, a_failed_seek_is_reported_and_nothing_is_read) {
  temp_dir dir;
  write_file(dir / "img", make_content(64 * 1024, 43));
  fault_options faults;
  faults.watched = dir / "img";
  faults.rules = "seek-fail:16";
  faults.log = dir / "log";
  auto result = sweep({dir / "img"}, faults);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "16\n");
  // The run at 16 and then block 16 alone find the seek failing.
  EXPECT_EQ(result.err,
            "sectorsweep: Input/output error during seek\n"
            "sectorsweep: Input/output error during seek\n");
  EXPECT_EQ(describe(read_transfers(dir / "log", 1024)),
            "R0+16=16 " + one_at_a_time("R", 17, 32) + " R32+16=16 R48+16=16");
}

TEST(seek, a_seek_that_lands_elsewhere_writes_nothing_there) {
  // Every seek to block 16 after the first (the fill read) finds the
  // descriptor one block further on.  Writing there would overwrite block 17
  // or 32 with data never saved; instead nothing is written at a misplaced
  // position, block 16 alone is reported, and the read-back lists it.
  temp_dir dir;
  const std::string original = make_content(64 * 1024, 43);
  write_file(dir / "img", original);
  fault_options faults;
  faults.watched = dir / "img";
  faults.rules = "seek-skew:16:1";
  faults.log = dir / "log";
  auto result = sweep({"-n", dir / "img"}, faults);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "16\n");
  EXPECT_NE(result.err.find("during seek\n"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("during test data write, block 16\n"), std::string::npos)
      << result.err;
  EXPECT_EQ(describe(read_transfers(dir / "log", 1024)),
            "R0+16=16 W0+16=16 R0+16=16 W0+16=16 R16+16=16 " + one_at_a_time("W", 17, 32) + " " +
                one_at_a_time("RW", 17, 32) +
                " R32+16=16 W32+16=16 R32+16=16 W32+16=16 R48+16=16 W48+16=16 R48+16=16 "
                "W48+16=16");
  EXPECT_EQ(read_file(dir / "img"), original);
}

// Runs the scanner with its error stream on a sequenced-packet socket, so
// that every write system call arrives as one message.
std::vector<std::string> error_stream_writes(const std::vector<std::string>& args,
                                             const fault_options& faults) {
  std::vector<std::string> messages;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
    ADD_FAILURE() << "socketpair";
    return messages;
  }
  std::vector<std::string> env = fault_environment(faults);
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(pair[1], 2);
    close(pair[0]);
    for (auto& entry : env) putenv(entry.data());
    std::vector<char*> argv = {const_cast<char*>("sectorsweep")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(SECTORSWEEP, argv.data());
    _exit(127);
  }
  close(pair[1]);
  char buffer[65536];
  for (;;) {
    ssize_t got = recv(pair[0], buffer, sizeof buffer, 0);
    if (got <= 0) break;
    messages.emplace_back(buffer, size_t(got));
  }
  close(pair[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return messages;
}

TEST(status_field, every_field_is_written_whole_in_one_call) {
  struct field_case {
    const char* what;
    std::vector<std::string> flags;
    long delay_us;
  };
  // -v -v writes a field before every transfer; -s lets the timer write one
  // every second while transfers are slowed down.
  for (const auto& c : std::vector<field_case>{
           {"written before each transfer", {"-v", "-v", "-c", "1"}, 0},
           {"written by the timer", {"-s", "-c", "1"}, 4000},
           {"written by the timer, non-destructive", {"-s", "-n", "-c", "4"}, 4000}}) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    write_file(dir / "img", make_content(600 * 1024, 47));
    fault_options faults;
    faults.watched = dir / "img";
    faults.delay_us = c.delay_us;
    std::vector<std::string> args = c.flags;
    args.push_back(dir / "img");
    auto messages = error_stream_writes(args, faults);
    bool any_field = false;
    for (const auto& message : messages) {
      std::string rest = without_status_fields(message);
      any_field = any_field || rest != message;
      // What remains of a write holds no piece of a field.
      EXPECT_EQ(rest.find_first_of("\b/"), std::string::npos)
          << "field split across writes: [" << message << "]";
    }
    EXPECT_TRUE(any_field);
  }
}

TEST(device_size, more_blocks_than_32_bits_hold_is_refused) {
  temp_dir dir;
  ASSERT_TRUE(shell("truncate -s 4294968320 '" + dir / "big" + "'"));
  fault_options faults;
  faults.watched = dir / "big";
  faults.log = dir / "log";
  // A scan that went ahead would take hours; the time limit only ends it.
  std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "60", SECTORSWEEP,
                                   "-b", "1", dir / "big"};
  run_options options;
  options.env = fault_environment(faults);
  auto result = run_program(argv, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("-b"), std::string::npos) << result.err;
  EXPECT_TRUE(read_transfers(dir / "log", 1).empty()) << "device was read";

  // The same device in larger blocks fits and is scanned.
  auto fits = sweep({"-b", "4096", dir / "big", "64"}, faults);
  EXPECT_EQ(fits.status, 0) << fits.err;
}

// A sparse file on tmpfs (which, unlike the usual disk file systems, holds
// files beyond 16 TiB), removed when the test ends.
struct sparse_file {
  std::string path;
  explicit sparse_file(unsigned long long size) {
    char name[] = "/dev/shm/sectorsweep-big.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return;
    path = name;
    if (ftruncate(fd, off_t(size)) != 0) path.clear();
    close(fd);
    if (path.empty()) unlink(name);
  }
  ~sparse_file() {
    if (!path.empty()) unlink(path.c_str());
  }
};

TEST(device_size, beyond_16_tib_a_larger_block_size_scans_the_whole_device) {
  // 2^32 + 1 blocks of 4096 bytes.
  sparse_file big((1ull << 44) + 4096);
  if (big.path.empty()) GTEST_SKIP() << "no tmpfs file of 16 TiB at /dev/shm";
  temp_dir dir;
  fault_options faults;
  faults.watched = big.path;
  faults.log = dir / "log";
  auto refused = sweep({"-b", "4096", big.path}, faults);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "sectorsweep: " + big.path +
                             " has 4294967297 blocks of 4096 bytes, more than 32-bit block "
                             "numbers can count;\nuse a larger block size (-b) or give "
                             "last_block\n");
  EXPECT_TRUE(read_transfers(dir / "log", 1).empty()) << "device was read";

  // In 8 KiB blocks the whole device fits, and the scan starts; the fault
  // layer interrupts it after its first read (SIGINT, default action).
  faults.rules = "read-signal:0:0:1";
  auto scanned = sweep({"-b", "8192", big.path}, faults);
  EXPECT_EQ(scanned.status, 128 + SIGINT) << scanned.err;
  EXPECT_EQ(describe(read_transfers(dir / "log", 8192)), "R0+16=16");
}

}  // namespace
