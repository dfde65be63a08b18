/*
 * Produces WireGuard X25519 key pairs through OpenSSL. GenerateKeypair draws 32 random bytes,
 * clamps them, derives the public key with PublicKeyFromPrivate, and returns both keys
 * base64-encoded.
 */
#include "wg/keys.h"

#include <openssl/evp.h>

#include <memory>

#include "base/encoding.h"
#include "base/random.h"
#include "base/secret.h"

namespace meshkeep::wg {

base::Result<std::string> PublicKeyFromPrivate(std::string_view private_raw) {
  // The key is raw bytes, not base64, and any other length fails before OpenSSL is called.
  if (private_raw.size() != 32) return base::Fail("private key must be 32 bytes");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(private_raw.data()), 32),
      &EVP_PKEY_free);
  if (!key) return base::Fail("load x25519 private key");
  unsigned char pub[32];
  // len goes in as the buffer size and comes back as the written size, so a result other than 32
  // bytes is refused too.
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1 || len != 32) {
    return base::Fail("derive x25519 public key");
  }
  return std::string(reinterpret_cast<const char*>(pub), 32);
}

base::Result<Keypair> GenerateKeypair() {
  auto raw = base::RandomBytes(32);
  if (!raw) return base::Wrap("generate private key", raw.error());
  std::string priv = std::move(*raw);
  // X25519 clamping: masking with 248 clears the low three bits of the first byte, so 0x07 becomes
  // 0x00.
  priv[0] = static_cast<char>(static_cast<unsigned char>(priv[0]) & 248);
  // The last byte loses its top bit and gains bit 6, so 0x80 becomes 0x40 and 0xFF becomes 0x7F.
  priv[31] = static_cast<char>((static_cast<unsigned char>(priv[31]) & 127) | 64);
  auto pub = PublicKeyFromPrivate(priv);
  if (!pub) return base::Fail(pub.error());
  Keypair kp{base::Base64Encode(priv), base::Base64Encode(*pub)};
  // The base64 copies in kp are made before this point, so only the raw bytes are wiped.
  base::Wipe(priv);
  return kp;
}

}  // namespace meshkeep::wg
