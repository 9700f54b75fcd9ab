// Fuzz target: regauge's size operand.  An accepted operand has digits and
// a known unit, and its block count for every block size is the exact
// quotient, or the operand is refused as too large for a 32-bit count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "size_operand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A command-line word ends at its first NUL.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* word = text.c_str();
  size_operand operand;
  if (!parse_size_operand(word, &operand)) return 0;
  if (std::string(word).find_first_of("0123456789") == std::string::npos) abort();
  if (operand.unit != 0 && operand.unit != 512 && operand.unit != 1024 &&
      operand.unit != 1048576 && operand.unit != 1073741824)
    abort();
  for (uint32_t block_size : {1024u, 2048u, 4096u, 65536u}) {
    unsigned __int128 exact = operand.number;
    if (operand.unit) exact = exact * static_cast<unsigned>(operand.unit) / block_size;
    for (uint64_t limit : {max_blocks_32bit, max_blocks_64bit}) {
      uint64_t blocks = 0;
      bool fits = size_in_blocks(operand, block_size, limit, &blocks);
      if (fits != (exact <= limit)) abort();
      if (fits && blocks != exact) abort();
    }
  }
  return 0;
}
