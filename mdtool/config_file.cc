// The array configuration reader: one md_cfg_entry per "raiddev" section,
// every line validated against the lines of its section before it.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "md_array.h"

md_cfg_entry* cfg_list = nullptr;
md_cfg_entry* cfg_current = nullptr;

const char* const parity_algorithm_names[4] = {
    "left-asymmetric", "right-asymmetric", "left-symmetric", "right-symmetric"};

namespace {

// Lines are read in pieces of at most this many bytes, the terminator
// included; a longer line is handled as several lines.
constexpr int LINE_BUFFER_SIZE = 100;

// Chunk sizes from this many KiB on overflow the signed byte count.
constexpr int32_t CHUNK_SIZE_LIMIT_KIB = 2097152;

// The number at the start of `value`: its leading decimal digits, capped at
// the largest signed 32-bit value; -1 when it does not start with a digit.
int32_t leading_number(const char* value) {
  if (!isdigit(static_cast<unsigned char>(value[0]))) return -1;
  int64_t number = 0;
  for (const char* p = value; isdigit(static_cast<unsigned char>(*p)); p++) {
    number = number * 10 + (*p - '0');
    if (number > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(number);
}

bool is_power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

bool level_supported(int32_t level) {
  return (level >= -4 && level <= 1) || level == 4 || level == 5;
}

// Copies one white-space separated word starting at or after `p` into
// `word` (sized like the line, so it always fits) and returns where it ended.
const char* next_word(const char* p, char* word) {
  while (*p && isspace(static_cast<unsigned char>(*p))) p++;
  while (*p && !isspace(static_cast<unsigned char>(*p))) *word++ = *p++;
  *word = '\0';
  return p;
}

int start_section(const char* value) {
  auto* entry = static_cast<md_cfg_entry*>(calloc(1, sizeof(md_cfg_entry)));
  if (!entry) {
    fprintf(stderr, "couldn't allocate configuration entry\n");
    return 1;
  }
  cfg_current = entry;
  entry->md_name = strdup(value);
  if (!entry->md_name) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  md_cfg_entry** tail = &cfg_list;
  while (*tail) tail = &(*tail)->next;
  *tail = entry;
  return 0;
}

// The member of the section's most recent "device" line, or null (with the
// message) when the section has none yet.
mdu_disk_info_t* last_device(md_cfg_entry* entry) {
  if (entry->array.nr_disks <= 0) {
    fprintf(stderr, "\"device\" line expected\n");
    return nullptr;
  }
  return &entry->disks[entry->array.nr_disks - 1];
}

}  // namespace

int lookup_parity_algorithm(const char* name) {
  for (int i = 0; i < 4; i++)
    if (strcmp(name, parity_algorithm_names[i]) == 0) return i;
  return -1;
}

int parse_config_line(const char* keyword, const char* value) {
  if (!*keyword && !*value) return 0;
  if (keyword[0] == '#') return 0;

  int32_t n = leading_number(value);

  if (strcmp(keyword, "raiddev") == 0) return start_section(value);
  if (!cfg_current) return 1;

  md_cfg_entry* entry = cfg_current;
  mdu_array_info_t& array = entry->array;

  if (strcmp(keyword, "raid-level") == 0) {
    int32_t level = n;
    if (n == -1) {
      if (strcmp(value, "translucent") == 0)
        level = -2;
      else if (strcmp(value, "hsm") == 0)
        level = -3;
      else if (strcmp(value, "multipath") == 0)
        level = -4;
    }
    if (!level_supported(level)) {
      fprintf(stderr, "raid level %d not supported\n", level);
      return 1;
    }
    array.level = level;
    // Linear and striped arrays are taken to run without a superblock until
    // a later "persistent-superblock" line says otherwise.
    array.not_persistent = (level == -1 || level == 0) ? 1 : 0;
    return 0;
  }

  if (strcmp(keyword, "nr-raid-disks") == 0) {
    if (n < 0) return 1;
    array.raid_disks = n;
    return 0;
  }

  if (strcmp(keyword, "persistent-superblock") == 0) {
    if (n != 0 && n != 1) return 1;
    array.not_persistent = 1 - n;
    return 0;
  }

  if (strcmp(keyword, "nr-spare-disks") == 0) {
    if (!(array.level > 0 || array.level == -4 || n == 0)) {
      fprintf(stderr, "nr-spare-disks must be zero for raid level %d\n", array.level);
      return 1;
    }
    if (n < 0) return 1;
    array.spare_disks = n;
    return 0;
  }

  if (strcmp(keyword, "parity-algorithm") == 0) {
    if (array.level != 5) {
      fprintf(stderr, "parity-algorithm undefined for raid level %d\n", array.level);
      return 1;
    }
    if (n >= 0) {
      array.layout = n;
      return 0;
    }
    int algorithm = lookup_parity_algorithm(value);
    if (algorithm < 0) return 1;
    array.layout = algorithm;
    return 0;
  }

  if (strcmp(keyword, "chunk-size") == 0) {
    if (!is_power_of_two(n) || n < 4 || n >= CHUNK_SIZE_LIMIT_KIB) {
      fprintf(stderr, "invalid chunk-size (%dkB)\n", n);
      return 1;
    }
    array.chunk_size = n * 1024;
    return 0;
  }

  if (strcmp(keyword, "device") == 0) {
    if (array.nr_disks >= MD_SB_DISKS) {
      fprintf(stderr, "a maximum of %d devices in a set is supported\n", MD_SB_DISKS);
      return 1;
    }
    int i = array.nr_disks;
    array.nr_disks = i + 1;
    entry->disk_name[i] = strdup(value);
    if (!entry->disk_name[i]) {
      fprintf(stderr, "out of memory\n");
      return 1;
    }
    entry->disks[i].raid_disk = i;
    return 0;
  }

  if (strcmp(keyword, "raid-disk") == 0) {
    mdu_disk_info_t* disk = last_device(entry);
    if (!disk) return 1;
    if (n >= array.raid_disks) {
      fprintf(stderr, "raid-disk should be smaller than raid_disks\n");
      return 1;
    }
    disk->raid_disk = n;
    return 0;
  }

  if (strcmp(keyword, "spare-disk") == 0) {
    if (array.level != 1 && array.level != 4 && array.level != 5 && array.level != -4) {
      fprintf(stderr, "spare-disk not supported for raid level %d\n", array.level);
      return 1;
    }
    mdu_disk_info_t* disk = last_device(entry);
    if (!disk) return 1;
    disk->raid_disk = array.nr_disks - 1;
    return 0;
  }

  if (strcmp(keyword, "parity-disk") == 0) {
    mdu_disk_info_t* disk = last_device(entry);
    if (!disk) return 1;
    if (array.level != 4) {
      fprintf(stderr, "parity_disk only supported for raid level 4\n");
      return 1;
    }
    disk->raid_disk = array.raid_disks - 1;
    return 0;
  }

  if (strcmp(keyword, "failed-disk") == 0) {
    if (array.level != 1 && array.level != 4 && array.level != 5) {
      fprintf(stderr, "failed-disk not supported for raid level %d\n", array.level);
      return 1;
    }
    mdu_disk_info_t* disk = last_device(entry);
    if (!disk) return 1;
    if (n >= array.raid_disks) {
      fprintf(stderr, "failed-disk should be smaller than raid_disks\n");
      return 1;
    }
    disk->raid_disk = n;
    disk->state |= MD_DISK_FAULTY;
    array.failed_disks++;
    return 0;
  }

  fprintf(stderr, "unrecognized option %s\n", keyword);
  return 1;
}

int parse_config_file(FILE* file) {
  char line[LINE_BUFFER_SIZE];
  char keyword[LINE_BUFFER_SIZE];
  char value[LINE_BUFFER_SIZE];
  int line_number = 0;
  while (fgets(line, sizeof line, file)) {
    line_number++;
    const char* rest = next_word(line, keyword);
    next_word(rest, value);
    if (parse_config_line(keyword, value) != 0) {
      printf("detected error on line %d:\n\t%s", line_number, line);
      return 1;
    }
  }
  return 0;
}

void free_config_list() {
  while (cfg_list) {
    md_cfg_entry* next = cfg_list->next;
    for (char* name : cfg_list->disk_name) free(name);
    free(cfg_list->md_name);
    free(cfg_list);
    cfg_list = next;
  }
  cfg_current = nullptr;
}
