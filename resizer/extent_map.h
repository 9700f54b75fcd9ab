// A table of renumbering runs: `length` consecutive old numbers starting at
// `old_start` now live at the same count of numbers from `new_start`.  Used
// for both block and inode numbers; 0 is never a valid old or new number.
#pragma once

#include <cstdint>
#include <cstdio>

#include <ext2fs/ext2fs.h>

struct extent_entry {
  uint64_t old_start;
  uint64_t new_start;
  int64_t length;
};

struct extent_map {
  extent_entry* entries;
  int32_t cursor;  // index of the next entry extent_map_next returns
  int32_t size;    // entries allocated
  int32_t num;     // entries in use
  int sorted;      // 1 when entries[0..num) ascend by old_start
};

// Creates a map with room for `initial_size` entries (50 when 0).
// Returns EXT2_ET_NO_MEMORY, leaving *map untouched, when allocation fails.
errcode_t extent_map_create(extent_map** map, int initial_size);

void extent_map_free(extent_map* map);

// Records old -> new.  A pair that continues the most recently added run
// lengthens it; anything else starts a new run.  Callers add each old
// number at most once.  On EXT2_ET_NO_MEMORY the map is unchanged.
errcode_t extent_map_add(extent_map* map, uint64_t old_number, uint64_t new_number);

// Returns the new number for `old_number`, or 0 when no run holds it.
// Sorts the runs first if an out-of-order add left them unsorted.
uint64_t extent_map_lookup(extent_map* map, uint64_t old_number);

// Like extent_map_lookup, and also how far the answer holds: *run is the
// count of numbers from old_number on (at most max_run, at least 1) that
// share its fate, all renumbered consecutively or all left alone.
uint64_t extent_map_lookup_run(extent_map* map, uint64_t old_number, uint64_t max_run,
                               uint64_t* run);

// With all three outputs null: rewinds.  Otherwise stores the run at the
// cursor and advances; past the last run stores 0, 0, 0 (length 0 = end).
errcode_t extent_map_next(extent_map* map, uint64_t* old_start, uint64_t* new_start,
                          int64_t* length);

// Diagnostic listing of the whole table.
void extent_map_dump(const extent_map* map, FILE* out);
