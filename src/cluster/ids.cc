/*
 * Makes random ids and admin tokens and checks a presented token against a stored hash.
 * AdminTokenMatches recomputes the hash from the presented text, so only the hash needs keeping.
 */
#include "cluster/ids.h"

#include <openssl/sha.h>

#include "base/encoding.h"
#include "base/random.h"
#include "base/secret.h"

namespace meshkeep::cluster {

std::string NewRandomID(const base::Clock& clock) {
  auto id = base::RandomHex(16);
  // Unlike NewAdminToken, a failed random source does not fail the call; the id falls back to
  // clock time instead.
  if (!id) return "fallback-" + std::to_string(clock.Now().UnixNano());
  return *id;
}

base::Result<AdminToken> NewAdminToken() {
  auto token = base::RandomHex(32);
  // A token has no fallback: the random source's error is returned as is.
  if (!token) return base::Fail(token.error());
  AdminToken out{*token, AdminTokenHash(*token)};
  return out;
}

std::string AdminTokenHash(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool AdminTokenMatches(std::string_view token, std::string_view token_hash) {
  // Hashing first makes the computed side 64 hex characters whatever the presented token's length.
  return base::ConstantTimeEquals(AdminTokenHash(token), token_hash);
}

}  // namespace meshkeep::cluster
