// How log lines name a node: its id, which commands take, and its host name,
// which a person recognises.
#pragma once

#include <string>

#include "base/quote.h"
#include "cluster/state.h"

namespace meshkeep::cluster {

// "ID" (host "NAME"), or "ID" alone when the node is unknown or its name is
// empty or the id itself. Both parts are quoted: a host name comes from
// another machine and must not be able to forge a log line.
inline std::string NodeLogLabel(const std::string& id, const std::string& hostname) {
  std::string out = base::Quote(id);
  if (!hostname.empty() && hostname != id) out += " (host " + base::Quote(hostname) + ")";
  return out;
}

inline std::string NodeLogLabel(const State& state, const std::string& id) {
  auto it = state.nodes.find(id);
  return NodeLogLabel(id, it == state.nodes.end() ? std::string() : it->second.hostname);
}

}  // namespace meshkeep::cluster
