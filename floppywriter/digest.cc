// SHA-256 digests through the platform's cryptography service.
#include "digest.h"

#include "messages.h"

// error stays 0 unless the hash cannot be started. A NO_FILE hash makes later calls skip their
// work and lets digest_print report that error.
image_digest digest_begin() {
  image_digest digest{platform_sha256_begin(), 0};
  if (digest.hash == NO_FILE) digest.error = platform_last_error();
  return digest;
}

void digest_add(image_digest& digest, const void* data, std::uint32_t count) {
  // Once the hash has failed, further data is ignored. The first failure's code is kept and the
  // hash is released.
  if (digest.hash == NO_FILE || platform_sha256_add(digest.hash, data, count)) return;
  digest.error = platform_last_error();
  digest_discard(digest);
}

void digest_discard(image_digest& digest) {
  unsigned char discarded[SHA256_SIZE];
  if (digest.hash != NO_FILE) platform_sha256_end(digest.hash, discarded);
  digest.hash = NO_FILE;
}

void digest_print(image_digest& digest, const std::string& image_name) {
  unsigned char value[SHA256_SIZE];
  bool computed = digest.hash != NO_FILE && platform_sha256_end(digest.hash, value);
  // A hash that was already NO_FILE keeps its earlier error; only a failing end records a new one.
  if (digest.hash != NO_FILE && !computed) digest.error = platform_last_error();
  digest.hash = NO_FILE;
  if (!computed) {
    print(format(translate("SHA-256 of %s cannot be computed (error %s)."), image_name,
                 decimal(digest.error)));
    return;
  }
  static const char digits[] = "0123456789abcdef";
  std::string text;
  // Each byte becomes two digits, high nibble first: 0x3c gives "3c", so SHA-256's 32 bytes print
  // as 64 digits.
  for (unsigned char byte : value) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  print(format(translate("SHA-256 of %s: %s"), image_name, text));
}
