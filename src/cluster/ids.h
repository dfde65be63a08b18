// Identifiers and the admin token.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace meshkeep::cluster {

// 32 lower-case hex characters from 16 random bytes: ids of clusters, nodes,
// tokens and clients. Should the random source fail, "fallback-<unix nanos>"
// read from `clock`.
std::string NewRandomID(const base::Clock& clock = base::SystemClock());

struct AdminToken {
  std::string token;  // 64 lower-case hex characters
  std::string hash;   // AdminTokenHash(token)
};
base::Result<AdminToken> NewAdminToken();

// Lower-case hex SHA-256 of the token's text (not of the bytes it encodes):
// what the state stores and what a presented token is compared against.
std::string AdminTokenHash(std::string_view token);

// Whether a presented admin token hashes to token_hash. Constant-time: the
// comparison must not tell how much of a guess matched.
bool AdminTokenMatches(std::string_view token, std::string_view token_hash);

}  // namespace meshkeep::cluster
