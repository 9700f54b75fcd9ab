// Block transfers on real files: positions, partial blocks, the seek check,
// the direct-I/O switch and the flush.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "scanner.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace {

// Each test starts with sector_size and direct_io_state at 0, the globals that select_direct_io
// reads and records. No test therefore inherits an O_DIRECT choice.
class BlockIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // page_size is the alignment select_direct_io requires when sector_size is 0.
    page_size = static_cast<int>(sysconf(_SC_PAGESIZE));
    sector_size = 0;
    direct_io_state = 0;
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
    sector_size = 0;
    direct_io_state = 0;
  }

  // A file whose byte i holds i / 512 + 1, so each sector is recognisable.
  void make_file(size_t size, int flags = O_RDWR) {
    path = dir / "device";
    std::string bytes(size, '\0');
    // Byte i holds i / 512 + 1. Sector 0 holds 1 and sector 6 holds 7, and the largest file here,
    // 128 sectors, stays below the wrap at 256.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i / 512 + 1);
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(write(out, bytes.data(), size), static_cast<ssize_t>(size));
    close(out);
    fd = open(path.c_str(), flags);
    ASSERT_GE(fd, 0);
  }

  temp_dir dir;
  std::string path;
  int fd = -1;
};

// A partial block at the end does not count. A file of 1000 bytes is not whole sectors, so reading
// it counts nothing and prints a warning. Reading from block 8 of a 4096-byte file with 1024-byte
// blocks is past the end and transfers nothing.
TEST_F(BlockIo, ReadCountsWholeBlocksOnly) {
  struct {
    size_t file_size;
    int count, block_size;
    uint32_t first;
    int blocks;
    std::string warning;
  } cases[] = {
      {1536, 2, 1024, 0, 1, ""},                                  // a partial block does not count
      {1000, 2, 1024, 0, 0, "Weird value (1000) in do_read\n"},  // nor does a partial sector
      {4096, 2, 1024, 1, 2, ""},                                  // from block 1
      {4096, 4, 1024, 8, 0, ""},                                  // past the end: nothing
  };
  for (auto& c : cases) {
    make_file(c.file_size, O_RDONLY);
    // alloc_io_buffer gives an aligned buffer, as direct I/O may need.
    void* buffer = alloc_io_buffer(static_cast<size_t>(c.count) * c.block_size);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(do_read(fd, buffer, c.count, c.block_size, c.first), c.blocks) << c.file_size;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning) << c.file_size;
    free(buffer);
    // The descriptor is closed per case because make_file opens a new one.
    close(fd);
    fd = -1;
  }
}

TEST_F(BlockIo, TransfersAtTheBlockPosition) {
  make_file(8192);
  auto* buffer = static_cast<unsigned char*>(alloc_io_buffer(1024));
  ASSERT_EQ(do_read(fd, buffer, 1, 1024, 3), 1);
  // Block 3 of 1024 bytes starts at byte 3072, which is sector 6, holding 7. Its last byte, 4095,
  // is in sector 7, holding 8.
  EXPECT_EQ(buffer[0], 7) << "block 3 of 1024 bytes starts at sector 6";
  EXPECT_EQ(buffer[1023], 8);

  memset(buffer, 0xAB, 1024);
  // Block 5 of 512 bytes covers bytes 2560 to 3071. The buffer holds 1024 bytes of 0xAB, but only
  // 512 may land.
  ASSERT_EQ(do_write(fd, buffer, 1, 512, 5), 1);
  unsigned char byte = 0;
  ASSERT_EQ(pread(fd, &byte, 1, 5 * 512 - 1), 1);
  EXPECT_EQ(byte, 5) << "the block before is untouched";
  ASSERT_EQ(pread(fd, &byte, 1, 5 * 512), 1);
  EXPECT_EQ(byte, 0xAB);
  ASSERT_EQ(pread(fd, &byte, 1, 6 * 512), 1);
  EXPECT_EQ(byte, 7) << "only one block of 512 bytes was written";
  free(buffer);
}

TEST_F(BlockIo, BlockNumbersBeyondTwoToTheThirtyOneReachTheirOffset) {
  // Block 0x80000001 of 2 bytes lies past 4 GiB: the offset must be computed
  // in 64 bits from an unsigned block number.
  path = dir / "sparse";
  fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const uint32_t block = 0x80000001u;
  const off_t offset = static_cast<off_t>(block) * 2;
  // ftruncate makes a sparse file just long enough, so no 4 GiB of data is written.
  ASSERT_EQ(ftruncate(fd, offset + 4096), 0);
  ASSERT_EQ(pwrite(fd, "XY", 2, offset), 2);
  char buffer[2] = {};
  ASSERT_EQ(do_read(fd, buffer, 1, 2, block), 1);
  EXPECT_EQ(std::string(buffer, 2), "XY");
}

TEST_F(BlockIo, FailedSeekTransfersNothing) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  ASSERT_EQ(write(pipe_ends[1], "data", 4), 4);
  // A pipe cannot seek, so do_read and do_write must report the seek failure and transfer nothing.
  fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);  // a wrong read must not hang the test
  char buffer[512];
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(do_read(pipe_ends[0], buffer, 1, 512, 0), 0);
  EXPECT_EQ(do_write(pipe_ends[1], buffer, 1, 512, 0), 0);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("Illegal seek during seek\n"), std::string::npos) << said;
  // Neither transfer may have happened at some other position.
  char left[8] = {};
  // All four bytes are still in the pipe, which shows the read never happened.
  EXPECT_EQ(read(pipe_ends[0], left, sizeof left), 4) << "the read consumed pipe data";
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

// The table shows direct I/O is chosen only when both the buffer address and the byte count are
// multiples of sector_size. When sector_size is 0, page_size is used instead.
TEST_F(BlockIo, DirectIoFollowsBufferAndByteCountAlignment) {
  make_file(65536);
  auto* buffer = static_cast<char*>(alloc_io_buffer(65536));
  ASSERT_EQ(reinterpret_cast<uintptr_t>(buffer) % page_size, 0u) << "buffers are page-aligned";
  struct {
    int sector;           // 0: plain file, page rule
    size_t offset, bytes;
    bool direct;
    const char* fault;
  } cases[] = {
      {0, 0, 16384, true, "aligned run of a file"},
      {0, 0, 1024, false, "a 1 KiB block of a file is below a page"},
      {512, 0, 1024, true, "a 1 KiB block of a 512-byte-sector device"},
      {512, 1024, 1024, true, "sector-aligned address within a page"},
      {512, 100, 1024, false, "address not on a sector boundary"},
      {512, 0, 1000, false, "byte count not whole sectors"},
      {4096, 0, 1024, false, "below the device's 4 KiB sectors"},
  };
  for (auto& c : cases) {
    sector_size = c.sector;
    select_direct_io(fd, buffer + c.offset, c.bytes);
    EXPECT_EQ(direct_io_state, c.direct ? O_DIRECT : 0) << c.fault;
    // The flag on the descriptor is checked as well as the recorded state, so the two cannot drift
    // apart.
    EXPECT_EQ((fcntl(fd, F_GETFL) & O_DIRECT) != 0, c.direct) << c.fault;
  }
  free(buffer);
}

TEST_F(BlockIo, FlushOfAPlainFileIsNoError) {
  make_file(4096);
  // flush_fd is the descriptor flush_device acts on. It is reset to -1 at the end so it does not
  // outlive this file.
  flush_fd = fd;
  ::testing::internal::CaptureStderr();
  flush_device();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  flush_fd = -1;
}

// area_bytes returns count times size, or 0 when the product exceeds 0x7FFFF000, the most one read
// moves. INT_MAX / 4096 * 4096 is exactly that limit, and one block more gives 0x80000000.
TEST(AreaBytes, RefusesSizesOneTransferCannotCarry) {
  EXPECT_EQ(area_bytes(16, 1024), 16384u);
  EXPECT_EQ(area_bytes(INT_MAX / 4096, 4096), static_cast<size_t>(INT_MAX / 4096) * 4096);
  EXPECT_EQ(area_bytes(INT_MAX / 4096 + 1, 4096), 0u);
  // 3 * 0x7FFFFFFF fits 64 bits but exceeds the limit.
  EXPECT_EQ(area_bytes(3ull * 0x7FFFFFFF, 1), 0u) << "overflow of 32-bit arithmetic";
  EXPECT_EQ(area_bytes(1ull << 40, 4096), 0u) << "overflow of the block count";
  EXPECT_EQ(area_bytes(2047, 1048576), 2047u << 20) << "1 MiB blocks";
  EXPECT_EQ(area_bytes(2048, 1048576), 0u) << "2 GiB is more than one read moves";
  EXPECT_EQ(area_bytes(0x7FFFF000, 1), 0x7FFFF000u) << "the most one read moves";
  EXPECT_EQ(area_bytes(0x7FFFF001, 1), 0u) << "a read of this many bytes comes back short";
}

}  // namespace
