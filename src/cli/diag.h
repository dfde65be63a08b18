// `meshkeep diag`: a best-effort report about the local node for
// troubleshooting, as text or as one JSON document.
//
// The report shows the build, the three local files, redacted summaries of
// their contents, the age and health of every node in the local state, one
// probe of the local daemon's health endpoint and the output of six host
// commands. It changes nothing, needs no running daemon and never shows a
// secret: the summaries leave the admin token, the WireGuard private key, the
// control key seed and join token ids out, and errors about a local file name
// the file, the position and the kind of fault, never its contents.
//
// Every failure while collecting is recorded in the report; the command
// still prints it and exits 0.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/build_info.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "cluster/state.h"
#include "config/paths.h"

namespace meshkeep::cli {

// Each captured stream of a command is kept up to this many bytes: enough
// for the routes and peers of a large node, small enough that a runaway tool
// cannot flood the report.
inline constexpr int64_t kDiagOutputLimit = 65536;
// The health answer is a few hundred bytes; anything longer is not ours.
inline constexpr int64_t kDiagHealthBodyLimit = 8192;
// Per-command deadline when --timeout is not given (or not positive).
inline constexpr base::Duration kDiagDefaultTimeout = 3 * base::kSecond;
// The local daemon answers health at once when it is up.
inline constexpr base::Duration kDiagHealthTimeout = 1 * base::kSecond;
// The node list of a large cluster is a few hundred KiB.
inline constexpr base::Duration kDiagNodesTimeout = 2 * base::kSecond;
inline constexpr size_t kDiagNodesBodyLimit = 16 << 20;
// A node not heard from for longer is "stale" (a fixed threshold: gossip runs
// every 30 seconds, so four missed rounds).
inline constexpr base::Duration kDiagStaleAfter = 120 * base::kSecond;
inline constexpr std::string_view kDiagTruncatedMarker = "\n...<truncated>";

using DiagBuildInfo = base::BuildInfo;

struct DiagRuntimeInfo {
  std::string os;    // "linux"
  std::string arch;  // "amd64", "arm64", ...
};

struct DiagFile {
  std::string path;
  bool exists = false;
  std::string mode;  // "-rw-------"
  int64_t size_bytes = 0;
  base::Time mod_time;  // UTC; zero when not found
  std::string error;    // a status error other than "does not exist"
};

struct DiagClusterCfg {
  int64_t schema_version = 0;
  std::string api_listen;
  std::string interface_name;
  std::string state_access;
  std::string admin_access;
  std::string metrics_access;
  std::string load_error;
  // The settings that can stop the daemon at start (none of them secret).
  std::string api_tls_listen{};
  std::string api_tls_cert_file{};
  std::string api_tls_key_file{};
  std::string api_tls_client_ca_file{};
  std::string admin_auth{};
  std::string gossip_interval{};
  // One line per value the daemon would refuse, or read other than meant.
  std::vector<std::string> problems{};
};

struct DiagNodeCfg {
  int64_t schema_version = 0;
  std::string node_id;
  std::string wg_address;
  int64_t wg_listen_port = 0;
  std::string public_endpoint;
  bool gateway_forwarding = false;
  bool gateway_nat = false;
  std::string gateway_nat_interface;
  std::string load_error;
};

struct DiagStateNode {
  std::string id;
  std::string hostname;
  std::string wg_address;
  std::string public_endpoint;
  std::vector<std::string> advertised_subnets;
  base::Time last_seen;
  int64_t last_seen_age_sec = 0;  // truncated toward zero
  std::string health;             // "ok", "stale", or empty when never seen
};

struct DiagStateCounts {
  int64_t nodes = 0;
  int64_t clients = 0;
  int64_t tokens = 0;
};

struct DiagStateSummary {
  int64_t schema_version = 0;
  std::string cluster_id;
  std::string cluster_name;
  std::string network_cidr;
  int64_t version = 0;
  DiagStateCounts counts;
  std::vector<DiagStateNode> nodes;  // sorted by id
  std::string load_error;
  // Where last_seen came from: "daemon" (the running daemon's copy, which
  // gossip refreshes) or "state.json" (written only on commits, so it ages
  // in a quiet cluster); empty when there are no nodes.
  std::string last_seen_source{};
  // Why the daemon's copy was not used; empty when it was.
  std::string last_seen_fallback{};
};

struct DiagHealthCheck {
  std::string url;
  int status_code = 0;
  std::string body;
  std::string error;
};

struct DiagCommand {
  std::string name;
  std::vector<std::string> args;
  int exit_code = 0;  // -1 when not found, timed out, killed by a signal or not started
  int64_t duration_ms = 0;
  std::string stdout_text;
  std::string stderr_text;
  std::string error;
  bool not_found = false;
  bool timed_out = false;
  bool truncated_out = false;
  bool truncated_err = false;
};

struct DiagReport {
  base::Time generated_at;
  DiagBuildInfo build;
  DiagRuntimeInfo runtime;
  config::Paths paths;
  std::vector<DiagFile> files;  // config, node, state
  DiagClusterCfg config;
  DiagNodeCfg node;
  DiagStateSummary state;
  std::optional<DiagHealthCheck> health;  // absent when no probe was made
  std::vector<DiagCommand> commands;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
};

struct DiagOptions {
  base::Duration timeout = kDiagDefaultTimeout;  // per command
  bool no_health = false;
  const base::Clock* clock = &base::SystemClock();  // the report's time and the ages in it
};

// Collects the whole report for the files under `paths`: reads the files,
// probes health, runs the six commands one after another.
DiagReport CollectDiagReport(const config::Paths& paths, const DiagOptions& options);

// The report as one JSON document indented by two spaces, then a newline.
std::string DiagReportJson(const DiagReport& report);
void PrintDiagText(std::ostream& out, const DiagReport& report);

DiagBuildInfo ReadDiagBuildInfo();
DiagRuntimeInfo ReadDiagRuntimeInfo();

// The file's status, following symbolic links. A missing file is not an error.
DiagFile StatFile(const std::string& path);
// "-rw-------", "drwx------", "Dcrw-rw-rw-", "-rwsr-xr-x" -> "urwxr-xr-x".
std::string FileModeText(mode_t mode);

// Runs `name` from PATH with `args`, its two streams captured apart, killed
// at `timeout`; `clock` times it. Never fails: every outcome is in the record.
DiagCommand RunDiagCommand(base::Duration timeout, const std::string& name,
                           const std::vector<std::string>& args,
                           const base::Clock& clock = base::SystemClock());

// (text trimmed, false) when it fits in `limit` bytes; otherwise the first
// `limit` bytes trimmed, followed by the marker, and true. The cut is a byte
// count, even inside a multi-byte character. A limit of 0 or less gives
// ("", false).
std::pair<std::string, bool> TruncateString(std::string_view text, int64_t limit);

// The plain-HTTP health URL of the daemon listening on `api_listen`
// (":51821" when empty; a bare port is a port of 127.0.0.1).
std::string BuildLocalHealthURL(std::string_view api_listen);

// GET on `url` bounded by `timeout`; the body is kept up to
// kDiagHealthBodyLimit bytes. Any status is recorded; only a transport
// failure sets `error`.
DiagHealthCheck CheckHealth(const std::string& url, base::Duration timeout);

// At most `limit` bytes of `data` (a limit below 1 means 8192).
std::string IoReadAllLimit(std::string_view data, int64_t limit);

// Trims `text`, then puts `prefix` before each of its lines; no newline at
// the end. Empty when nothing but white space was given.
std::string IndentLines(std::string_view text, std::string_view prefix);

// The problems of the config.json settings that the daemon checks at start
// (or reads other than an operator would expect), one line each, naming the
// key and the value.
std::vector<std::string> CheckDiagConfig(const DiagClusterCfg& cfg);

// The nodes' last_seen as the daemon listening on `api_listen` holds them
// (GET /api/v1/nodes on the plain listener, with the admin token).
base::Result<std::vector<cluster::Node>> FetchDaemonNodes(std::string_view api_listen,
                                                          const std::string& admin_token,
                                                          base::Duration timeout);

// The summary of one node of the state as seen at `now`.
DiagStateNode MakeDiagStateNode(const cluster::Node& node, base::Time now);
void SortDiagNodes(std::vector<DiagStateNode>& nodes);

// The text of an error about loading the local file at `path`, with nothing
// of the file's contents: a decoding error becomes the file, the position
// and the kind of fault (a torn node.json must not echo the key it cut).
std::string LocalFileErrorText(const base::Error& err, std::string_view path);

// `base` joined with `name`, cleaned of duplicate separators and of "." and
// ".." elements.
std::string JoinPath(std::string_view base, std::string_view name);

}  // namespace meshkeep::cli
