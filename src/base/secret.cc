#include "base/secret.h"

#include <openssl/crypto.h>

namespace meshkeep::base {

void Wipe(void* data, size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void Wipe(std::string& s) {
  Wipe(s.data(), s.size());
  s.clear();
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Unequal sizes end early: sizes are not secret here (hashes and keys
  // have fixed lengths), and CRYPTO_memcmp needs equal lengths.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace meshkeep::base
