// The new-size operand of regauge: a number with an optional unit letter,
// read while the command line is parsed and turned into filesystem blocks
// once the block size is known.
#pragma once

#include <cstdint>

struct size_operand {
  uint64_t number = 0;  // as strtoul reads it: decimal, 0x hex or 0 octal
  int unit = 0;         // bytes per unit of the suffix; 0: the number counts blocks
};

// Reads `text`; false when it is no valid size (no digits, an unknown or
// longer suffix, a number out of range).
bool parse_size_operand(const char* text, size_operand* size);

// Most blocks a filesystem can count: 32 bits without the 64bit feature;
// with it, 2^48 (what the 48-bit block addresses of extents reach).
constexpr uint64_t max_blocks_32bit = UINT32_MAX;
constexpr uint64_t max_blocks_64bit = (uint64_t{1} << 48) - 1;

// The operand in blocks of `block_size` bytes; false when the count is
// beyond `max_blocks`.
bool size_in_blocks(const size_operand& size, uint32_t block_size, uint64_t max_blocks,
                    uint64_t* blocks);
