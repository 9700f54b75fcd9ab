// Start-up convention of the filesystem tools.
#include "startup.h"

void fs_tool_startup() {
  setlocale(LC_MESSAGES, "");
  setlocale(LC_CTYPE, "");
  bindtextdomain("ferrule", "/share/locale");
  textdomain("ferrule");
}
