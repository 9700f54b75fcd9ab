// The set of known bad blocks: the list file reader, and the recording of
// each newly found block in memory and in the output list.
#include <cctype>
#include <cstdlib>
#include <unistd.h>

#include "scanner.h"
#include "startup.h"

uint32_t report_bad_block(blk_t block) {
  if (ext2fs_badblocks_list_test(bad_block_list, block)) return 0;

  // The entry reaches the list file before the block joins the in-memory
  // list, and no terminating signal can fall between the two.
  signal_guard guard;
  fprintf(output_list, "%lu\n", static_cast<unsigned long>(block));
  fflush(output_list);
  errcode_t result = ext2fs_badblocks_list_add(bad_block_list, block);
  if (result != 0) {
    report_error(result, "adding to in-memory bad block list");
    exit(1);
  }
  // The cursor is a position in the ascending list: an insertion below the
  // block it last yielded moves that block up by one, so one step yields it
  // again and puts the cursor back in step.
  if (known_bad_cursor != nullptr && known_bad_pending && block < next_known_bad)
    ext2fs_badblocks_list_iterate(known_bad_cursor, &next_known_bad);
  return 1;
}

void advance_known_bad() {
  blk_t block = 0;
  known_bad_pending = ext2fs_badblocks_list_iterate(known_bad_cursor, &block) != 0;
  next_known_bad = known_bad_pending ? block : 0;
}

// Reads one unsigned decimal number after any white space.  Returns 1 for a
// number, 0 at the end of the input, -1 for anything else.
static int read_list_entry(FILE* input, uint32_t* value) {
  int c;
  do c = getc(input); while (c != EOF && isspace(c));
  if (c == EOF) return 0;
  if (!isdigit(c)) return -1;
  uint64_t number = 0;
  for (; c != EOF && isdigit(c); c = getc(input)) {
    number = number * 10 + (c - '0');
    if (number > UINT32_MAX) return -1;
  }
  if (c != EOF && !isspace(c)) return -1;
  *value = static_cast<uint32_t>(number);
  return 1;
}

errcode_t read_bad_block_list(FILE* input, ext2_badblocks_list list) {
  uint32_t block;
  int status;
  while ((status = read_list_entry(input, &block)) > 0) {
    errcode_t result = ext2fs_badblocks_list_add(list, block);
    if (result != 0) return result;
  }
  return status < 0 ? LIST_BAD_FORMAT : 0;
}

void load_bad_block_list(FILE* input) {
  errcode_t result = read_bad_block_list(input, bad_block_list);
  if (result == LIST_BAD_FORMAT) {
    report_error(0, "input file - bad format");
    exit(1);
  }
  if (result != 0) {
    report_error(result, "%s", translate("adding to in-memory bad block list"));
    exit(1);
  }
  if (input != stdin) fclose(input);
}
