/*
 * Wraps OpenSSL's one-shot Ed25519 operations over raw key bytes. Each call builds a key from the
 * 32-byte seed or public key and does one derivation, signing or verification. Every OpenSSL
 * object is freed through unique_ptr deleters on all return paths.
 */
#include "base/ed25519.h"

#include <openssl/evp.h>

#include <memory>

namespace meshkeep::base {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Result<PKey> PrivateKey(std::string_view seed) {
  // The length is checked here so that a seed of the wrong size gets a message giving its size
  // instead of an OpenSSL failure.
  if (seed.size() != 32) return Fail("ed25519 seed must be 32 bytes, got " + std::to_string(seed.size()));
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()), &EVP_PKEY_free);
  if (!key) return Fail("load ed25519 seed");
  return key;
}

}  // namespace

Result<std::string> Ed25519PublicKeyFromSeed(std::string_view seed) {
  auto key = PrivateKey(seed);
  if (!key) return Fail(key.error());
  std::string pub(32, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != 32) {
    return Fail("derive ed25519 public key");
  }
  return pub;
}

Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message) {
  auto key = PrivateKey(seed);
  if (!key) return Fail(key.error());
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 takes no separate digest, so the digest type is null and the whole message goes to
  // EVP_DigestSign.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, Bytes(message),
                     message.size()) != 1 ||
      len != 64) {
    return Fail("ed25519 sign");
  }
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Wrong sizes, key-load failures and bad signatures all read as false, so callers cannot tell
  // them apart.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()),
           &EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message), message.size()) == 1;
}

}  // namespace meshkeep::base
