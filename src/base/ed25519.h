// Ed25519 (pure, no pre-hash, no context) over raw 32-byte keys and seeds.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace meshkeep::base {

// The 32-byte public key of a 32-byte seed.
Result<std::string> Ed25519PublicKeyFromSeed(std::string_view seed);
// The 64-byte signature of message under the key of seed.
Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message);
// Whether signature (64 bytes) is valid for message under public_key (32 bytes).
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace meshkeep::base
