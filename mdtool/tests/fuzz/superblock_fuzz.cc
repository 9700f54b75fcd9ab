// Fuzz target: the superblock reader over arbitrary disk contents. Each
// input is a member disk; every place is read and checked, the fields of
// the superblocks found are decoded, and the member is fitted to the array
// it carries. Nothing may crash, read out of bounds or hang, and a version-1
// superblock taken as sound must carry its own place and checksum.
#include <endian.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "member_choice.h"
#include "superblock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("member", MFD_CLOEXEC);
  if (fd < 0) abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  md_member_scan scan = md_scan_member(fd);
  close(fd);
  if (scan.error) abort();

  for (const md_sb_found& found : scan.found) {
    if (found.format == md_sb_format::v0_90 || found.fault != md_sb_fault::none) continue;
    md_sb1_fields fields = md_sb1_read(found.block);
    if (fields.super_offset != found.sector) abort();
    uint32_t stored;  // the checksum field of the published layout
    memcpy(&stored, found.block.bytes + 216, sizeof stored);
    if (md_sb1_checksum(found.block) != le32toh(stored)) abort();
    if (fields.roles.size() != fields.max_dev) abort();
  }
  std::vector<const md_member_scan*> members = {&scan};
  md_array_choice choice = md_choose_array(members);
  if (choice.kind != md_array_kind::none &&
      md_fit_member(&scan, choice).misfit != md_misfit::none)
    abort();
  return 0;
}
