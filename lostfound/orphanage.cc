// orphanage: creates "lost+found" in the current directory and grows it past
// eleven blocks, so that a filesystem checker later has room to reconnect
// orphaned inodes without allocating directory blocks on a damaged volume.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "program_options.h"
#include "startup.h"
#include "version.h"

namespace {

constexpr const char* kDirectory = "lost+found";
constexpr int kBlocksWanted = 11;

// "lost+found/" + 252 'x' + the index with at least two digits: names of
// 254 characters, 255 from index 100 on, the longest ext2 allows.
std::string file_path(int index) {
  char digits[16];
  snprintf(digits, sizeof digits, "%02d", index);
  return std::string(kDirectory) + "/" + std::string(252, 'x') + digits;
}

}  // namespace

int main(int argc, char** argv) {
  fs_tool_startup();
  // --help and --version answer on standard output alone, without the banner.
  switch (sole_help_or_version(argc, argv)) {
    case HELP_OPTION: {
      const program_option options[] = {{HELP_OPTION, "help", nullptr, HELP_DESCRIPTION},
                                        {VERSION_OPTION, "version", nullptr, VERSION_DESCRIPTION}};
      fputs(help_text(translate("Usage: orphanage\n"), options, translate).c_str(), stdout);
      return 0;
    }
    case VERSION_OPTION: fputs(version_text("orphanage").c_str(), stdout); return 0;
  }
  fprintf(stderr, "orphanage %s (%s)\n", FERRULE_VERSION, FERRULE_RELEASE_DATE);

  if (argc > 1) {
    fputs(translate("Usage: orphanage\n"), stderr);
    return 1;
  }
  if (mkdir(kDirectory, 0700) != 0) {
    perror("mkdir");
    return 1;
  }

  // A directory never gives blocks back, so growing it with entries and
  // removing them leaves it empty but large.
  int files_created = 0;
  for (;;) {
    std::string path = file_path(files_created);
    int fd = creat(path.c_str(), 0644);
    if (fd < 0) {
      perror("creat");
      return 1;
    }
    close(fd);
    files_created++;

    struct stat st;
    if (stat(kDirectory, &st) != 0) {
      perror("stat");
      return 1;
    }
    if (st.st_size > static_cast<off_t>(kBlocksWanted) * st.st_blksize) break;
  }

  for (int index = 0; index < files_created; index++) {
    if (unlink(file_path(index).c_str()) != 0) {
      perror("unlink");
      return 1;
    }
  }
  return 0;
}
