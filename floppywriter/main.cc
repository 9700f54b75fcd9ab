// diskstamp: copies a disk image onto a removable drive, track by track.
#include <string>
#include <vector>

#include "diskstamp.h"
#include "platform.h"

int main(int argc, char** argv) {
  if (!platform_startup()) return STATUS_REFUSED;
  std::vector<std::string> args(argv, argv + argc);
  return diskstamp_run(args);
}
