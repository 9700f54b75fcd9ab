// Start-up convention of the filesystem tools.
#include "startup.h"

#include "version.h"

void fs_tool_startup() {
  setlocale(LC_MESSAGES, "");
  setlocale(LC_CTYPE, "");
  // The catalogues are installed under the prefix the toolkit was built for.
  bindtextdomain("ferrule", FERRULE_LOCALEDIR);
  textdomain("ferrule");
}
