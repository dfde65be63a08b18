// `meshkeep token`: create, list and revoke join tokens through the admin API.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "cli/output.h"
#include "cluster/state.h"
#include "cluster/tokens.h"

namespace meshkeep::cli {

// The status word `token list` shows: "revoked", else "used", else "active"
// (expiry is not considered).
std::string_view TokenStatusWord(const cluster::JoinToken& token);

// Whether the token can still admit a machine at `now` (the status page
// shares the rule).
using cluster::TokenStateAt;

// What `token create` and `token list` print for a daemon's answer body.
base::Result<std::string> RenderTokenCreate(std::string_view body);
// The three tab-separated columns: id, creation time, status word.
base::Result<std::string> RenderTokenList(std::string_view body);
// kTabs as above; the table and the JSON add the expiry and the state at
// `now`.
base::Result<std::string> RenderTokenListAs(std::string_view body, OutputStyle style, base::Time now);

}  // namespace meshkeep::cli
