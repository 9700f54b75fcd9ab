// Which array the members named for one array carry, and which of them
// belong to it: the array most of them carry wins, and of arrays carried
// by as many members, the one the earliest member carries.
#pragma once

#include <vector>

#include "superblock.h"

enum class md_array_kind {
  none,   // no member carries a superblock without fault
  v0_90,  // the array is one with a 0.90 superblock
  v1,     // the array is one with version-1 superblocks
};

struct md_array_choice {
  md_array_kind kind = md_array_kind::none;
  md_sb_format format = md_sb_format::v0_90;
  uint8_t uuid[16] = {};
};

// One entry per member, in the order of the section; null for a member
// that could not be examined.
md_array_choice md_choose_array(const std::vector<const md_member_scan*>& scans);

// Why a member does not belong to the chosen array.
enum class md_misfit {
  none,               // it belongs
  unreadable,         // it could not be examined or read
  no_superblock,
  faulty_superblock,  // `found` tells the fault
  other_version,      // `found` is a superblock of another version
  other_array,        // its superblock names another array
};

struct md_member_fit {
  md_misfit misfit = md_misfit::none;
  const md_sb_found* found = nullptr;  // the superblock of the reason, or null
};

md_member_fit md_fit_member(const md_member_scan* scan, const md_array_choice& choice);
