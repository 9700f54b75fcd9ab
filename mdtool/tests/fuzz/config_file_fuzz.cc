// Fuzz target: the array configuration reader over arbitrary file contents.
// Every input must end in "accepted" or "refused", never in a crash, a
// sanitizer report or a hang; the records it builds are checked for the
// invariants the driver operations rely on.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>

#include "md_array.h"

namespace {

void check_records() {
  for (const md_cfg_entry* entry = cfg_list; entry; entry = entry->next) {
    if (!entry->md_name) abort();
    int disks = entry->array.nr_disks;
    if (disks < 0 || disks > MD_SB_DISKS) abort();
    for (int i = 0; i < MD_SB_DISKS; i++) {
      if ((i < disks) != (entry->disk_name[i] != nullptr)) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader reports on both streams; the fuzzer's own report stays on
  // standard error, so only standard output is silenced.
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // fmemopen refuses an empty buffer; an empty file is read from /dev/null.
  FILE* file = size ? fmemopen(const_cast<uint8_t*>(data), size, "r") : fopen("/dev/null", "r");
  if (!file) return 0;
  int result = parse_config_file(file);
  fclose(file);
  if (result != 0 && result != 1) abort();
  if (result == 0) check_records();
  free_config_list();
  return 0;
}
