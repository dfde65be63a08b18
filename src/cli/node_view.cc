#include "cli/node_view.h"

#include <algorithm>

#include "base/json.h"
#include "base/quote.h"

namespace meshkeep::cli {

namespace {

std::string JoinSubnets(const cluster::StringList& subnets) {
  std::string out;
  if (!subnets) return out;
  for (size_t i = 0; i < subnets->size(); ++i) {
    if (i) out += ',';
    out += (*subnets)[i];
  }
  return out;
}

const char* BoolWord(bool b) { return b ? "true" : "false"; }

// The age of t in the duration text, or "unknown" for the zero time.
std::string AgeText(base::Time t, base::Time now) {
  if (t.IsZero()) return "unknown";
  return base::FormatDurationSeconds(now.Sub(t));
}

}  // namespace

base::Result<std::vector<cluster::Node>> DecodeNodeList(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j) return std::unexpected(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "NodeListResponse"));
  base::JsonFields f(*j, "NodeListResponse");
  std::vector<cluster::Node> nodes;
  const base::Json* list = f.Get("nodes");
  if (!list) return nodes;
  if (!list->is_array()) {
    return base::Fail("json: cannot unmarshal " + base::JsonTypeName(*list) +
                      " into NodeListResponse.nodes of type []Node");
  }
  nodes.reserve(list->size());
  for (const base::Json& item : *list) {
    cluster::Node n;
    MK_TRY(cluster::ReadJson(item, n, "NodeListResponse.nodes"));
    nodes.push_back(std::move(n));
  }
  return nodes;
}

std::string FormatNodeList(const std::vector<cluster::Node>& nodes) {
  std::string out;
  for (const cluster::Node& n : nodes) {
    out += n.id + '\t' + n.hostname + '\t' + n.wg_address + '\t' + n.public_endpoint + '\t' + BoolWord(n.relay) +
           '\t' + JoinSubnets(n.advertised_subnets) + '\n';
  }
  return out;
}

std::string FormatNodeStatus(std::vector<cluster::Node> nodes, base::Time now, base::Duration stale_after) {
  std::sort(nodes.begin(), nodes.end(), [](const cluster::Node& a, const cluster::Node& b) { return a.id < b.id; });
  std::string out;
  for (const cluster::Node& n : nodes) {
    std::string seen = "unknown", age = "unknown", health = "unknown";
    if (!n.last_seen.IsZero()) {
      seen = n.last_seen.FormatRFC3339();
      const base::Duration d = now.Sub(n.last_seen);
      age = base::FormatDurationSeconds(d);
      health = stale_after > 0 && d > stale_after ? "stale" : "ok";
    }
    out += n.id + '\t' + n.hostname + '\t' + n.wg_address + '\t' + n.public_endpoint + '\t' + BoolWord(n.relay) +
           '\t' + seen + '\t' + age + '\t' + health + '\t' + JoinSubnets(n.advertised_subnets) + '\n';
  }
  return out;
}

base::Result<ReachabilityView> DecodeReachability(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j) return std::unexpected(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "ReachabilityResponse"));
  base::JsonFields f(*j, "ReachabilityResponse");
  ReachabilityView r;
  MK_TRY(f.Time("generated_at", r.generated_at));
  MK_TRY(f.Str("wg_status_error", r.wg_status_error));
  const base::Json* peers = f.Get("peers");
  if (!peers) return r;
  if (!peers->is_array()) {
    return base::Fail("json: cannot unmarshal " + base::JsonTypeName(*peers) +
                      " into ReachabilityResponse.peers of type []PeerReachability");
  }
  for (const base::Json& item : *peers) {
    MK_TRY(base::JsonFields::CheckObject(item, "PeerReachability"));
    base::JsonFields p(item, "PeerReachability");
    ReachabilityPeerView v;
    MK_TRY(p.Str("node_id", v.node_id));
    MK_TRY(p.Str("hostname", v.hostname));
    MK_TRY(p.Str("wg_address", v.wg_address));
    MK_TRY(p.Str("public_endpoint", v.public_endpoint));
    MK_TRY(p.Str("wg_public_key", v.wg_public_key));
    MK_TRY(p.Time("state_fetch_last_ok", v.state_fetch_last_ok));
    MK_TRY(p.Time("state_fetch_last_error", v.state_fetch_last_error));
    MK_TRY(p.Str("state_fetch_last_error_kind", v.state_fetch_last_error_kind));
    MK_TRY(p.Str("state_fetch_last_error_message", v.state_fetch_last_error_message));
    MK_TRY(p.Str("wg_observed_endpoint", v.wg_observed_endpoint));
    MK_TRY(p.Time("wg_latest_handshake", v.wg_latest_handshake));
    MK_TRY(p.Str("classification", v.classification));
    MK_TRY(p.Str("classification_reason", v.classification_reason));
    r.peers.push_back(std::move(v));
  }
  return r;
}

std::string FormatReachability(const ReachabilityView& report, base::Time now) {
  std::string out;
  for (const ReachabilityPeerView& p : report.peers) {
    std::string last_error;
    if (!p.state_fetch_last_error.IsZero()) {
      last_error = p.state_fetch_last_error.FormatRFC3339() + ' ' + p.state_fetch_last_error_kind + ' ' +
                   p.state_fetch_last_error_message;
    }
    out += p.node_id + '\t' + p.hostname + '\t' + p.wg_address + '\t' + p.public_endpoint + '\t' +
           p.wg_observed_endpoint + '\t' + AgeText(p.state_fetch_last_ok, now) + '\t' +
           AgeText(p.wg_latest_handshake, now) + '\t' + p.classification + '\t' + p.classification_reason + '\t' +
           last_error + '\n';
  }
  return out;
}

base::Result<bool> ParseBoolWord(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return base::Fail("parsing " + base::Quote(text) + ": invalid syntax");
}

std::string EncodeNodeUpdate(const std::optional<std::string>& public_endpoint,
                             const std::optional<std::vector<std::string>>& advertised_subnets,
                             std::optional<bool> relay) {
  base::JsonWriter w;
  w.BeginObject();
  if (public_endpoint) {
    w.Key("public_endpoint");
    w.String(*public_endpoint);
  }
  if (advertised_subnets) {
    w.Key("advertised_subnets");
    w.BeginArray();
    for (const std::string& s : *advertised_subnets) w.String(s);
    w.EndArray();
  }
  if (relay) {
    w.Key("relay");
    w.Bool(*relay);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace meshkeep::cli
