// `meshkeep token`: create, list and revoke join tokens through the admin API.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cluster/state.h"

namespace meshkeep::cli {

// The status word `token list` shows: "revoked", else "used", else "active"
// (expiry is not considered).
std::string_view TokenStatusWord(const cluster::JoinToken& token);

// What `token create` and `token list` print for a daemon's answer body.
base::Result<std::string> RenderTokenCreate(std::string_view body);
base::Result<std::string> RenderTokenList(std::string_view body);

}  // namespace meshkeep::cli
