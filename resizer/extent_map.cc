// Renumbering runs: append-mostly array, sorted lazily, searched by
// interpolation.
#include "extent_map.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "startup.h"

namespace {
// When a caller passes zero or a negative size, the map starts with this many entries.
constexpr int DEFAULT_ENTRIES = 50;
constexpr int GROWTH_STEP = 100;
}  // namespace

errcode_t extent_map_create(extent_map** map, int initial_size) {
  if (initial_size <= 0) initial_size = DEFAULT_ENTRIES;
  // calloc zeroes num and cursor, so the new map starts empty with its cursor at the first entry.
  auto* created = static_cast<extent_map*>(calloc(1, sizeof(extent_map)));
  if (!created) return EXT2_ET_NO_MEMORY;
  created->entries = static_cast<extent_entry*>(calloc(initial_size, sizeof(extent_entry)));
  if (!created->entries) {
    free(created);
    return EXT2_ET_NO_MEMORY;
  }
  created->size = initial_size;
  // An empty map counts as sorted, so the first lookup skips the sort.
  created->sorted = 1;
  *map = created;
  return 0;
}

void extent_map_free(extent_map* map) {
  if (!map) return;
  free(map->entries);
  free(map);
}

errcode_t extent_map_add(extent_map* map, uint64_t old_number, uint64_t new_number) {
  if (map->num >= map->size) {
    int32_t new_size = map->size + GROWTH_STEP;
    // If realloc fails, the old array is still valid and nothing in the map has changed.
    auto* grown = static_cast<extent_entry*>(
        realloc(map->entries, static_cast<size_t>(new_size) * sizeof(extent_entry)));
    if (!grown) return EXT2_ET_NO_MEMORY;
    // Only the grown tail is cleared; the entries already in use keep their values.
    memset(grown + map->size, 0, GROWTH_STEP * sizeof(extent_entry));
    map->entries = grown;
    map->size = new_size;
  }
  if (map->num > 0) {
    extent_entry& last = map->entries[map->num - 1];
    uint64_t end = last.old_start + static_cast<uint64_t>(last.length);
    // For example, if the last run is old 10, new 100, length 3, then adding 13 -> 103 makes it
    // length 4 instead of starting a new run.
    if (old_number == end && new_number == last.new_start + static_cast<uint64_t>(last.length)) {
      last.length++;
      return 0;
    }
    // A start at or past the end of the last run keeps the order. Anything lower means the next
    // lookup must sort first.
    if (old_number < end) map->sorted = 0;
  }
  map->entries[map->num++] = extent_entry{old_number, new_number, 1};
  return 0;
}

namespace {

void sort_runs(extent_map* map) {
  // Sorting happens lazily on lookup. A later out-of-order add clears the flag again.
  if (map->sorted) return;
  std::sort(map->entries, map->entries + map->num,
            [](const extent_entry& a, const extent_entry& b) { return a.old_start < b.old_start; });
  map->sorted = 1;
}

// Index of the run holding old_number, or of the first run after it
// (map->num when there is none); the runs must be sorted.
int32_t find_run(const extent_map* map, uint64_t old_number) {
  int32_t low = 0;
  int32_t high = map->num - 1;
  while (low <= high) {
    int32_t mid;
    if (low == high) {
      mid = low;
    } else {
      // Probe where the value would sit if the runs were evenly spread.
      uint64_t low_value = map->entries[low].old_start;
      uint64_t high_value = map->entries[high].old_start;
      double fraction;
      // Clamping the fraction to [0, 1] keeps mid inside [low, high] even when old_number lies
      // outside the probed range.
      if (old_number < low_value)
        fraction = 0.0;
      else if (old_number > high_value)
        fraction = 1.0;
      else
        fraction = static_cast<double>(old_number - low_value) /
                   static_cast<double>(high_value - low_value);
      // For example, with low 0, high 10, starts 100 and 300, and old_number 200, the fraction is
      // 0.5 and mid is 5.
      mid = low + static_cast<int32_t>(fraction * (high - low));
    }
    const extent_entry& entry = map->entries[mid];
    // The subtraction runs only after old_start <= old_number holds, so it cannot wrap.
    if (entry.old_start <= old_number &&
        old_number - entry.old_start < static_cast<uint64_t>(entry.length))
      return mid;
    if (old_number < entry.old_start)
      high = mid - 1;
    else
      low = mid + 1;
  }
  // When the loop ends, low is the first run that starts past old_number.
  return low;
}

}  // namespace

uint64_t extent_map_lookup(extent_map* map, uint64_t old_number) {
  uint64_t run = 0;
  // A one-number lookup only needs the new number, so the run length is thrown away.
  return extent_map_lookup_run(map, old_number, 1, &run);
}

uint64_t extent_map_lookup_run(extent_map* map, uint64_t old_number, uint64_t max_run,
                               uint64_t* run) {
  sort_runs(map);
  // Treating zero as 1 keeps *run at least 1.
  if (max_run == 0) max_run = 1;
  const int32_t at = find_run(map, old_number);
  // If at equals num, no run starts at or after old_number, so up to max_run numbers are unmoved.
  if (at < map->num) {
    const extent_entry& entry = map->entries[at];
    if (entry.old_start <= old_number) {
      // For example, in a run starting at 10 with length 4, looking up 12 leaves 2 numbers.
      const uint64_t left = static_cast<uint64_t>(entry.length) - (old_number - entry.old_start);
      *run = left < max_run ? left : max_run;
      return entry.new_start + (old_number - entry.old_start);
    }
    // Unmoved up to the next run.
    const uint64_t gap = entry.old_start - old_number;
    *run = gap < max_run ? gap : max_run;
    // For example, if the next run starts at 20 and old_number is 15, then *run is min(5, max_run)
    // and 0 marks the numbers as unmoved.
    return 0;
  }
  *run = max_run;
  return 0;
}

errcode_t extent_map_next(extent_map* map, uint64_t* old_start, uint64_t* new_start,
                          int64_t* length) {
  if (!old_start && !new_start && !length) {
    map->cursor = 0;
    return 0;
  }
  extent_entry entry{0, 0, 0};
  // Once the cursor passes the end, the zeroed entry is returned, and its length 0 tells the
  // caller the walk is finished.
  if (map->cursor < map->num) entry = map->entries[map->cursor++];
  if (old_start) *old_start = entry.old_start;
  if (new_start) *new_start = entry.new_start;
  if (length) *length = entry.length;
  return 0;
}

void extent_map_dump(const extent_map* map, FILE* out) {
  // Every format string goes through translate before printing.
  fputs(translate("# Extent dump:\n"), out);
  fprintf(out, translate("#\tNum=%d, Size=%d, Cursor=%d, Sorted=%d\n"), map->num, map->size,
          map->cursor, map->sorted);
  for (int32_t i = 0; i < map->num; i++)
    fprintf(out, translate("#\t\t %llu -> %llu (%lld)\n"),
            static_cast<unsigned long long>(map->entries[i].old_start),
            static_cast<unsigned long long>(map->entries[i].new_start),
            static_cast<long long>(map->entries[i].length));
}
