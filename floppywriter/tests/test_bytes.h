// Bytes the diskstamp tests write and expect: line ends, the banner and
// image contents that show a misplaced or repeated block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "version.h"

inline const std::string CRLF = "\r\n";

// The empty line and the banner line every run starts with.
inline std::string expected_banner() {
  return CRLF + "diskstamp " FERRULE_VERSION " (" FERRULE_RELEASE_DATE
                ") - writes a disk image onto a removable drive" + CRLF;
}

// Bytes that differ from block to block and from offset to offset.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345;
    byte = static_cast<char>(state >> 16);
  }
  return bytes;
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}
