// Parsing and conversion of regauge's size operand.
#include "size_operand.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes per unit of a size suffix, 0 when the suffix is not one.
int parse_size_unit(const char* suffix) {
  if (strcmp(suffix, "s") == 0) return 512;
  if (strcmp(suffix, "K") == 0) return 1024;
  if (strcmp(suffix, "M") == 0) return 1048576;
  if (strcmp(suffix, "G") == 0) return 1073741824;
  return 0;
}

}  // namespace

bool parse_size_operand(const char* text, size_operand* size) {
  char* rest = nullptr;
  errno = 0;
  unsigned long parsed = strtoul(text, &rest, 0);
  // A unit letter alone, or nothing at all, is a typo, not the size 0
  // (which would mean the whole device).
  if (rest == text) return false;
  // An out-of-range number is refused here; a negative one wraps and is
  // refused with the other counts that do not fit, once the block size is known.
  if (errno == ERANGE) return false;
  size->number = parsed;
  size->unit = 0;
  if (*rest) {
    size->unit = parse_size_unit(rest);
    if (!size->unit) return false;
  }
  return true;
}

bool size_in_blocks(const size_operand& size, uint32_t block_size, uint64_t max_blocks,
                    uint64_t* blocks) {
  const uint64_t unit = static_cast<uint64_t>(size.unit);
  if (unit && size.number > UINT64_MAX / unit) return false;
  uint64_t count = size.number;
  if (unit && unit < block_size)
    count = size.number * unit / block_size;
  else if (unit > block_size)
    count = size.number * (unit / block_size);
  if (count > max_blocks) return false;
  *blocks = count;
  return true;
}
