// The cryptographic random source (OpenSSL's DRBG seeded by the kernel).
// Thread-safe.
#pragma once

#include <string>

#include "base/error.h"

namespace meshkeep::base {

// n random bytes, or an error when the source fails.
Result<std::string> RandomBytes(size_t n);

// Random bytes as lower-case hex: 16 bytes give a record id, 32 an admin token.
Result<std::string> RandomHex(size_t n);

}  // namespace meshkeep::base
