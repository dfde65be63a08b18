// WireGuard key pairs (X25519), as standard base64 texts of 32 bytes.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace meshkeep::wg {

struct Keypair {
  std::string private_key;
  std::string public_key;
};

// A fresh clamped private key and its public key; an error only when the
// random source fails (then nothing is generated).
base::Result<Keypair> GenerateKeypair();

// The public key of a raw 32-byte private key (clamped as X25519 does).
base::Result<std::string> PublicKeyFromPrivate(std::string_view private_raw);

}  // namespace meshkeep::wg
