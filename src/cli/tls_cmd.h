// `meshkeep tls init`: give a node of an existing cluster the cluster
// authority and a certificate for its own names.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"
#include "config/paths.h"

namespace meshkeep::cli {

// On a node (paths hold node.json): creates the cluster authority when the
// base directory has none (the first node), issues the node's certificate
// from it, and turns the TLS listener on (":51822") unless config.json
// already names one. Returns the authority's pin. Errors: "not a node: ..."
// without node.json.
base::Result<std::string> InitNodeTLS(const config::Paths& paths, base::Time now);

}  // namespace meshkeep::cli
