// What is printed after a join token: the cluster authority's pin and the
// complete command that joins a new machine with that token.
#pragma once

#include <string>
#include <string_view>

#include "config/paths.h"

namespace meshkeep::cli {

// "Cluster-CA-SHA256: <pin>" and "Join-Command: meshkeep join ..." lines
// when the base directory holds the cluster authority; "" otherwise (a
// cluster that has no authority yet, or a command run away from any node).
// The command names this node by the host of its public endpoint (else its
// host name) and its TLS port when that is not the default.
std::string JoinHintLines(const config::Paths& paths, std::string_view token_id);

}  // namespace meshkeep::cli
