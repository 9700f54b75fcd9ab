// The retry rule every scan follows after a transfer that did not move its
// whole run.
#include "scanner.h"

run_retry retry_start(int blocks_at_once) { return {blocks_at_once, blocks_at_once, 0}; }

bool retry_after_transfer(run_retry* retry, uint32_t first_block, int asked, int moved) {
  uint32_t stop = first_block + static_cast<uint32_t>(moved);
  if (moved == asked) {
    retry->run_length = stop < retry->singles_end ? 1 : retry->blocks_at_once;
    return false;
  }
  retry->run_length = 1;
  if (moved == 0 && asked > 1) {
    // A multi-block transfer fails as a whole when one sector of it is bad,
    // so it says nothing about any single block: every block of the run is
    // tried again alone.
    retry->singles_end = first_block + static_cast<uint32_t>(asked);
    return false;
  }
  // A single block that moved nothing is bad.  After a short transfer the
  // block where it stopped is tried alone next.
  return moved == 0;
}

uint32_t advance_past_transfer(run_retry* retry, uint32_t first_block, int asked, int moved,
                               uint32_t* found) {
  uint32_t next = first_block + static_cast<uint32_t>(moved);
  if (!retry_after_transfer(retry, first_block, asked, moved)) return next;
  *found += report_bad_block(next);
  return next + 1;
}
