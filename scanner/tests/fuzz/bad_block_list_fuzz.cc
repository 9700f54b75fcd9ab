// Fuzz target: the bad-block list reader over arbitrary file contents.  The
// result must agree with a plain reading of the same bytes: white-space
// separated tokens, each an unsigned decimal number below 2^32; one token
// that is anything else makes the whole file a format error.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <set>

#include "scanner.h"

namespace {

// The blocks the file names, or false when a token is not such a number.
bool expected_blocks(const uint8_t* data, size_t size, std::set<uint32_t>* blocks) {
  size_t at = 0;
  while (at < size) {
    if (isspace(data[at])) {
      ++at;
      continue;
    }
    uint64_t number = 0;
    for (; at < size && !isspace(data[at]); ++at) {
      if (!isdigit(data[at])) return false;
      number = number * 10 + (data[at] - '0');
      if (number > UINT32_MAX) return false;
    }
    blocks->insert(static_cast<uint32_t>(number));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // fmemopen refuses an empty buffer; an empty file is read from /dev/null.
  FILE* file = size ? fmemopen(const_cast<uint8_t*>(data), size, "r") : fopen("/dev/null", "r");
  if (!file) return 0;
  ext2_badblocks_list list = nullptr;
  if (ext2fs_badblocks_list_create(&list, 0) != 0) abort();
  errcode_t result = read_bad_block_list(file, list);
  fclose(file);

  std::set<uint32_t> expected;
  if (!expected_blocks(data, size, &expected)) {
    if (result != LIST_BAD_FORMAT) abort();
  } else {
    if (result != 0) abort();
    // The list holds exactly those blocks, in ascending order.
    ext2_badblocks_iterate cursor = nullptr;
    if (ext2fs_badblocks_list_iterate_begin(list, &cursor) != 0) abort();
    blk_t block = 0;
    for (uint32_t wanted : expected) {
      if (!ext2fs_badblocks_list_iterate(cursor, &block) || block != wanted) abort();
      if (!ext2fs_badblocks_list_test(list, wanted)) abort();
    }
    if (ext2fs_badblocks_list_iterate(cursor, &block)) abort();
    ext2fs_badblocks_list_iterate_end(cursor);
  }
  ext2fs_badblocks_list_free(list);
  return 0;
}
