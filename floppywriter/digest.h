// The SHA-256 digest of an image, printed as users compare it with a
// published one: 64 lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <string>

#include "platform.h"

struct image_digest {
  platform_handle hash;  // NO_FILE once the digest cannot be had
  std::uint32_t error;   // why not, as the system's code
};

image_digest digest_begin();
void digest_add(image_digest& digest, const void* data, std::uint32_t count);

// Releases a digest that will not be printed.
void digest_discard(image_digest& digest);

// Prints "SHA-256 of NAME: DIGITS", or why there is no digest, and releases
// the digest.
void digest_print(image_digest& digest, const std::string& image_name);
