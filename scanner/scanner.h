// The scanner's process-wide state and the operations the three tests share:
// block transfers, test patterns, the bad-block list, the status field and
// the routing of terminating signals to a recovery point.
#pragma once

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <ext2fs/ext2fs.h>

// A pattern value that asks for random bytes instead of a fixed byte pattern.
constexpr uint32_t RANDOM_PATTERN = 0xFFFFFFFF;

// One test pass over [start_block, last_block): returns the number of blocks
// this pass added to bad_block_list.
using test_function = uint32_t (*)(int device_fd, uint32_t last_block, int block_size,
                                   uint32_t start_block, int blocks_at_once);

uint32_t test_read_only(int device_fd, uint32_t last_block, int block_size,
                        uint32_t start_block, int blocks_at_once);
uint32_t test_destructive(int device_fd, uint32_t last_block, int block_size,
                          uint32_t start_block, int blocks_at_once);
uint32_t test_nondestructive(int device_fd, uint32_t last_block, int block_size,
                             uint32_t start_block, int blocks_at_once);

// ---- Scanner state -------------------------------------------------------

extern const char* program_name;       // reporter name in every error report
extern int verbose;                    // number of -v options
extern int show_progress;              // 1 with -s
extern std::vector<uint32_t> patterns; // -t values, in command-line order
extern int page_size;                  // buffer alignment; direct I/O rule for files
extern int sector_size;                // logical sector size of the device, 0 if unknown
extern int direct_io_state;            // 0 or O_DIRECT, as last applied
extern FILE* output_list;              // receives each newly found bad block
extern int flush_fd;                   // descriptor flush_device writes out

// Read by the timer's handler while the scan writes them.
extern std::atomic<uint32_t> current_block;
extern std::atomic<uint32_t> status_end;

extern ext2_badblocks_list bad_block_list;
// The cursor exists only during the read-only and non-destructive tests;
// next_known_bad is the known bad block ahead of the scan, valid while
// known_bad_pending (block 0 is a block like any other).
extern ext2_badblocks_iterate known_bad_cursor;
extern blk_t next_known_bad;
extern bool known_bad_pending;

// The recovery point of the non-destructive test, or null.
extern std::atomic<sigjmp_buf*> terminate_target;

// ---- Buffers and transfers ------------------------------------------------

// A buffer aligned to page_size when possible (plain allocation otherwise);
// release with free().  Null when neither allocation succeeds.
void* alloc_io_buffer(size_t size);

// Bytes of `blocks` blocks of `block_size` each, when that fits one transfer
// (at most 0x7FFFF000 bytes, the most one read or write moves on Linux); 0
// when it does not.
size_t area_bytes(uint64_t blocks, int block_size);

// Switches O_DIRECT on the descriptor when the transfer qualifies for it:
// buffer address and byte count multiples of the device's logical sector
// size, or of page_size when that size is unknown.
void select_direct_io(int fd, const void* buffer, size_t byte_count);

// Whole blocks transferred at block position `first_block`; never retries.
// A seek that fails or lands elsewhere is reported and transfers nothing.
int do_read(int fd, void* buffer, int block_count, int block_size, uint32_t first_block);
int do_write(int fd, const void* buffer, int block_count, int block_size,
             uint32_t first_block);

// Writes `block_count` blocks and, when a transfer of several stops short,
// the rest one block at a time: the kernel fails a multi-block write as a
// whole when one block of it cannot be written, and that must keep none of
// its neighbours from being written.  `on_failed_block`, when given, is told
// each block that could not be written alone.
void write_each_block(int fd, const unsigned char* buffer, int block_count, int block_size,
                      uint32_t first_block, void (*on_failed_block)(uint32_t block));

// Writes out flush_fd's pending data and drops its cached blocks, so that the
// next read comes from the medium.
void flush_device();

// ---- Retry rule -------------------------------------------------------------

// Where a scan stands with failures: the length its next transfer asks for
// (before the cuts at known bad blocks, the end of the range or a batch) and
// the end of a run whose blocks are being tried one at a time.
struct run_retry {
  int blocks_at_once;
  int run_length;
  uint32_t singles_end;
};

run_retry retry_start(int blocks_at_once);

// Takes in a transfer of `asked` blocks at `first_block` that moved `moved`
// whole blocks and sets the next run length.  A full transfer lets runs of
// blocks_at_once resume (outside a run being retried block by block); a
// multi-block transfer that moved nothing condemns nothing and has its blocks
// tried one at a time; after a short transfer or a failed single block, the
// scan goes on one block at a time until a single block succeeds.  Returns
// true when the block at first_block + moved is bad: a transfer of that block
// alone moved nothing.
bool retry_after_transfer(run_retry* retry, uint32_t first_block, int asked, int moved);

// retry_after_transfer, then the block at which the scan goes on: past the
// blocks moved and past a bad block, which is recorded (report_bad_block's
// result added to *found).
uint32_t advance_past_transfer(run_retry* retry, uint32_t first_block, int asked, int moved,
                               uint32_t* found);

// ---- Patterns -----------------------------------------------------------

// Fills `byte_count` bytes with the pattern and, with -v or -s, announces it.
void fill_pattern(unsigned char* buffer, uint32_t pattern, size_t byte_count);

// ---- Bad-block list -------------------------------------------------------

// Records a block found bad: 1 when it was new (listed and added), 0 when it
// was already known.
uint32_t report_bad_block(blk_t block);

// Adds every block number of a list file to `list`: unsigned decimal
// numbers below 2^32 separated by white space.  0 when the whole file was
// read; LIST_BAD_FORMAT when something else stands where a number is
// expected; otherwise the library's code from adding a block.
constexpr errcode_t LIST_BAD_FORMAT = -1;
errcode_t read_bad_block_list(FILE* input, ext2_badblocks_list list);

// read_bad_block_list into bad_block_list, reporting and exiting 1 on any
// failure.  Closes the stream unless it is standard input.
void load_bad_block_list(FILE* input);

// Fetches the next known bad block into next_known_bad (0 when exhausted).
void advance_known_bad();

// ---- Status field ---------------------------------------------------------

// The field "current/end" (each at least 9 wide) followed by 19 backspaces;
// returns its length.  Async-signal-safe.
size_t format_status(char* out, size_t room, uint32_t current, uint32_t end);

void show_status();
void status_tick(int signal_number);

// Ends a phase's display: silences the field and cancels the timer.
void stop_status();

// "done" and enough spaces to cover the field, then a newline.
extern const char DONE_TEXT[];

// ---- Terminating signals ----------------------------------------------------

void catch_terminate_signals(sigjmp_buf* target);
void release_terminate_signals();
[[noreturn]] void on_terminate_signal(int signal_number);

// Blocks the terminating signals and the timer while a bad block is listed
// and added, so an interruption never finds half an entry.
struct signal_guard {
  sigset_t saved;
  signal_guard();
  ~signal_guard();
  signal_guard(const signal_guard&) = delete;
  signal_guard& operator=(const signal_guard&) = delete;
};

// Reports through com_err with program_name; the timer is held off meanwhile
// so that the status field cannot land inside the message.
void report_error(long code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Plain message to the error stream, kept whole the same way.
void print_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Known bad blocks during a scan -------------------------------------------

// The cursor over the known bad blocks, positioned at the first one at or
// after start_block; exits 1 when it cannot be created.
void begin_known_bad(uint32_t start_block);
void end_known_bad();
