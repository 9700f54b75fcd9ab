// The scanner's process-wide state, in one place.
#include "scanner.h"

// main replaces this with argv[0] when argv[0] is present.
const char* program_name = "sectorsweep";
int verbose = 0;
int show_progress = 0;
std::vector<uint32_t> patterns;
// main overwrites this with sysconf's page size when that is positive.
int page_size = 4096;
int sector_size = 0;
int direct_io_state = 0;
FILE* output_list = nullptr;
// Set by main to the device or host_device descriptor before any scan.
int flush_fd = -1;

std::atomic<uint32_t> current_block{0};
std::atomic<uint32_t> status_end{0};

ext2_badblocks_list bad_block_list = nullptr;
ext2_badblocks_iterate known_bad_cursor = nullptr;
blk_t next_known_bad = 0;
bool known_bad_pending = false;

std::atomic<sigjmp_buf*> terminate_target{nullptr};

// status_tick and on_terminate_signal read these atomics from signal handlers, so they must be
// lock-free.
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<sigjmp_buf*>::is_always_lock_free);
