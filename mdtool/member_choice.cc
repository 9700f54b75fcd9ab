// The array the members of one configuration section carry.
#include "member_choice.h"

#include <string.h>

#include <algorithm>

namespace {

struct identity {
  md_sb_format format;
  const uint8_t* uuid;
  int members = 0;
};

bool same(const identity& known, const md_sb_found& found) {
  return known.format == found.format && memcmp(known.uuid, found.uuid, 16) == 0;
}

}  // namespace

md_array_choice md_choose_array(const std::vector<const md_member_scan*>& scans) {
  std::vector<identity> tally;
  for (const md_member_scan* scan : scans) {
    if (!scan) continue;
    std::vector<size_t> counted;  // a member counts once for each array
    for (const md_sb_found& found : scan->found) {
      if (found.fault != md_sb_fault::none) continue;
      size_t known = 0;
      while (known < tally.size() && !same(tally[known], found)) known++;
      if (known == tally.size()) tally.push_back({found.format, found.uuid});
      if (std::find(counted.begin(), counted.end(), known) != counted.end()) continue;
      tally[known].members++;
      counted.push_back(known);
    }
  }

  // Ties go to the array of the earliest member: arrays are counted in
  // the order of the members that carry them.
  md_array_choice choice;
  const identity* winner = nullptr;
  for (const identity& candidate : tally)
    if (!winner || candidate.members > winner->members) winner = &candidate;
  if (!winner) return choice;
  choice.format = winner->format;
  memcpy(choice.uuid, winner->uuid, sizeof choice.uuid);
  choice.kind = winner->format == md_sb_format::v0_90 ? md_array_kind::v0_90
                                                      : md_array_kind::v1;
  return choice;
}

md_member_fit md_fit_member(const md_member_scan* scan, const md_array_choice& choice) {
  if (!scan || scan->error) return {md_misfit::unreadable, nullptr};
  if (md_sb_valid(*scan, choice.format, choice.uuid)) return {};

  // The most telling reason first: another array at the array's own place,
  // a damaged superblock there, a superblock of another version, damage
  // elsewhere.
  const md_sb_found* faulty_here = nullptr;
  const md_sb_found* other_version = nullptr;
  const md_sb_found* faulty_elsewhere = nullptr;
  for (const md_sb_found& found : scan->found) {
    bool here = found.format == choice.format;
    bool sound = found.fault == md_sb_fault::none;
    if (here && sound) return {md_misfit::other_array, &found};
    if (here && !faulty_here) faulty_here = &found;
    if (!here && sound && !other_version) other_version = &found;
    if (!here && !sound && !faulty_elsewhere) faulty_elsewhere = &found;
  }
  if (faulty_here) return {md_misfit::faulty_superblock, faulty_here};
  if (other_version) return {md_misfit::other_version, other_version};
  if (faulty_elsewhere) return {md_misfit::faulty_superblock, faulty_elsewhere};
  return {md_misfit::no_superblock, nullptr};
}
