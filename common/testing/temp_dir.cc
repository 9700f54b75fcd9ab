// Scratch directories for tests.
#include "testing/temp_dir.h"

#include <stdlib.h>
#include <ftw.h>
#include <stdio.h>

#include <stdexcept>

temp_dir::temp_dir() {
  const char* base = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp fills in the six X characters in place.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ferrule-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

static int remove_entry(const char* name, const struct stat*, int, struct FTW*) {
  remove(name);
  return 0;
}

temp_dir::~temp_dir() {
  // FTW_DEPTH visits entries before their directory, FTW_PHYS removes symlinks themselves, and
  // FTW_MOUNT stays on one file system.
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}
