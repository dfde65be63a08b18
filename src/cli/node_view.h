// The pure parts of `meshkeep node ...`: decoding the daemon's answers,
// turning them into the tab-separated lines the commands print, and reading
// the values of `node set`. No I/O; the commands that send the requests are
// in node_cmd.cc.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "cli/output.h"
#include "cluster/state.h"

namespace meshkeep::cli {

// The `nodes` of a node list answer, in the order received.
base::Result<std::vector<cluster::Node>> DecodeNodeList(std::string_view body);

// `node list`: id, hostname, address, endpoint, relay, subnets (comma-joined).
// The table form has the same columns under a header; the JSON form is
// {"nodes": [node records]}.
std::string FormatNodeList(const std::vector<cluster::Node>& nodes, OutputStyle style = OutputStyle::kTabs);

// `node status`: sorted by id, with last-seen time, its age and the health
// ("stale" past stale_after when that is positive, else "ok"; "unknown"
// for a node never seen). The JSON form gives the age in whole seconds
// (null when never seen).
std::string FormatNodeStatus(std::vector<cluster::Node> nodes, base::Time now, base::Duration stale_after,
                             OutputStyle style = OutputStyle::kTabs);

// What `node reachability` shows of the daemon's report.
struct ReachabilityPeerView {
  std::string node_id;
  std::string hostname;
  std::string wg_address;
  std::string public_endpoint;
  std::string wg_public_key;
  base::Time state_fetch_last_ok;
  base::Time state_fetch_last_error;
  std::string state_fetch_last_error_kind;
  std::string state_fetch_last_error_message;
  std::string wg_observed_endpoint;
  base::Time wg_latest_handshake;
  std::string classification;
  std::string classification_reason;
};

struct ReachabilityView {
  base::Time generated_at;
  std::vector<ReachabilityPeerView> peers;
  std::string wg_status_error;
};

base::Result<ReachabilityView> DecodeReachability(std::string_view body);

// Ten tab-separated columns per peer, in the order received; as a table
// under a header; or the report as JSON with the two ages in seconds.
std::string FormatReachability(const ReachabilityView& report, base::Time now,
                               OutputStyle style = OutputStyle::kTabs);

// The boolean words the command line accepts ("1", "t", "T", "TRUE",
// "true", "True" and their false counterparts). The error names the value:
// `parsing "yes": invalid syntax`.
base::Result<bool> ParseBoolWord(std::string_view text);

// The PATCH body of `node set` with only the given fields.
std::string EncodeNodeUpdate(const std::optional<std::string>& public_endpoint,
                             const std::optional<std::vector<std::string>>& advertised_subnets,
                             std::optional<bool> relay);

}  // namespace meshkeep::cli
