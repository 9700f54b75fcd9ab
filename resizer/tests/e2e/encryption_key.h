// The master key of the encrypted directories in the test images: the
// fixtures add it to the filesystem to encrypt, the listing helper to
// read what they encrypted.
#pragma once

#include <linux/fscrypt.h>
#include <sys/ioctl.h>

#include <cstring>
#include <vector>

// 64 bytes, the size of an AES-256-XTS key pair.
inline const unsigned char* test_master_key() {
  static const unsigned char key[FSCRYPT_MAX_KEY_SIZE] = {
      0x3b, 0x91, 0x0c, 0x6e, 0xa4, 0x57, 0xd2, 0x18, 0x7f, 0xc3, 0x25, 0x8a, 0xe9, 0x40, 0x6d, 0xb1,
      0x12, 0xfe, 0x83, 0x5c, 0x37, 0xa0, 0xcb, 0x49, 0x66, 0x0d, 0xf2, 0x9e, 0x71, 0x2a, 0xb8, 0xd5,
      0x84, 0x1f, 0x5a, 0xe3, 0x0b, 0x96, 0x4d, 0xc7, 0x28, 0x73, 0xbe, 0x01, 0xd9, 0x64, 0x3f, 0xaa,
      0x55, 0xe0, 0x17, 0x8c, 0xf4, 0x3a, 0x69, 0xc2, 0x0e, 0xb5, 0x48, 0x9d, 0x26, 0x7b, 0xd0, 0x13};
  return key;
}

// Adds the test key to the filesystem holding the directory open as `fd`
// and stores its identifier; false with errno set when the kernel refuses
// (no encryption support, or a filesystem without the feature).
inline bool add_test_master_key(int fd, unsigned char identifier[FSCRYPT_KEY_IDENTIFIER_SIZE]) {
  std::vector<unsigned char> buffer(sizeof(fscrypt_add_key_arg) + FSCRYPT_MAX_KEY_SIZE, 0);
  auto* arg = reinterpret_cast<fscrypt_add_key_arg*>(buffer.data());
  arg->key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
  arg->raw_size = FSCRYPT_MAX_KEY_SIZE;
  memcpy(buffer.data() + sizeof(fscrypt_add_key_arg), test_master_key(), FSCRYPT_MAX_KEY_SIZE);
  if (ioctl(fd, FS_IOC_ADD_ENCRYPTION_KEY, arg) != 0) return false;
  memcpy(identifier, arg->key_spec.u.identifier, FSCRYPT_KEY_IDENTIFIER_SIZE);
  return true;
}
