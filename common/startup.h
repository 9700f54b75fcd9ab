// Start-up convention of the filesystem tools: locale, message catalogue and
// the translation helper every user-visible text passes through.
#pragma once

#include <libintl.h>
#include <locale.h>

// Sets the locale for messages and character types from the environment and
// selects the "ferrule" text domain in the installed locale directory
// (<prefix>/share/locale).
void fs_tool_startup();

// Translates a message through the current text domain (LC_MESSAGES).
inline const char* translate(const char* message) {
  return dcgettext(nullptr, message, LC_MESSAGES);
}
