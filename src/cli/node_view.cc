/*
 * Decodes the daemon's node list and reachability answers into records and formats them in the
 * three output styles. The text styles build a Table for RenderTable; the JSON style writes
 * through JsonWriter. Each decoder checks that the body is an object, treats a missing array as
 * empty, and stops at the first item that does not read. ParseBoolWord and EncodeNodeUpdate turn
 * the flag values of node set into its request body.
 */
#include "cli/node_view.h"

#include <algorithm>

#include "base/json.h"
#include "base/quote.h"

namespace meshkeep::cli {

namespace {

std::string JoinSubnets(const cluster::StringList& subnets) {
  std::string out;
  // A null list and an empty list both print as an empty cell.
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
  // The zero time stands for never, so it is shown as unknown rather than as an age since the
  // epoch.
  if (t.IsZero()) return "unknown";
  return base::FormatDurationText(now.Sub(t));
}

// The age of t in whole seconds, or null for the zero time.
void AgeSeconds(base::JsonWriter& w, std::string_view key, base::Time t, base::Time now) {
  w.Key(key);
  if (t.IsZero()) {
    w.Null();
  } else {
    // Whole seconds, with the fraction dropped: an age of 90.7 seconds is written as 90.
    w.Int(now.Sub(t) / base::kSecond);
  }
}

void StrField(base::JsonWriter& w, std::string_view key, std::string_view v) {
  w.Key(key);
  w.String(v);
}

}  // namespace

base::Result<std::vector<cluster::Node>> DecodeNodeList(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j) return std::unexpected(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "NodeListResponse"));
  base::JsonFields f(*j, "NodeListResponse");
  std::vector<cluster::Node> nodes;
  const base::Json* list = f.Get("nodes");
  // An answer without a nodes key decodes as an empty list, not as an error.
  if (!list) return nodes;
  if (!list->is_array()) {
    return base::Fail("json: cannot unmarshal " + base::JsonTypeName(*list) +
                      " into NodeListResponse.nodes of type []Node");
  }
  nodes.reserve(list->size());
  for (const base::Json& item : *list) {
    cluster::Node n;
    // The first node that does not read aborts the whole decode; no partial list is returned.
    MK_TRY(cluster::ReadJson(item, n, "NodeListResponse.nodes"));
    nodes.push_back(std::move(n));
  }
  return nodes;
}

std::string FormatNodeList(const std::vector<cluster::Node>& nodes, OutputStyle style) {
  if (style == OutputStyle::kJson) {
    base::JsonWriter w(/*indent=*/true);
    w.BeginObject();
    w.Key("nodes");
    w.BeginArray();
    // The JSON form writes each node through cluster::WriteJson rather than through the table's
    // columns.
    for (const cluster::Node& n : nodes) cluster::WriteJson(w, n);
    w.EndArray();
    w.EndObject();
    return w.Take() + "\n";
  }
  Table table{.header = {"ID", "HOSTNAME", "ADDRESS", "ENDPOINT", "RELAY", "SUBNETS"}};
  for (const cluster::Node& n : nodes) {
    table.rows.push_back({n.id, n.hostname, n.wg_address, n.public_endpoint, BoolWord(n.relay),
                          JoinSubnets(n.advertised_subnets)});
  }
  return RenderTable(table, style);
}

std::string FormatNodeStatus(std::vector<cluster::Node> nodes, base::Time now, base::Duration stale_after,
                             OutputStyle style) {
  // nodes was taken by value, so sorting leaves the caller's list untouched. Sorting by id gives
  // the same order whatever order the daemon sent.
  std::sort(nodes.begin(), nodes.end(),
            [](const cluster::Node& a, const cluster::Node& b) { return a.id < b.id; });
  auto health_of = [&](const cluster::Node& n) -> std::string {
    // Example with stale_after of two minutes: a node last seen three minutes ago is stale, while
    // one seen exactly two minutes ago is still ok because the test is strict. With stale_after of
    // zero or less, every node that was seen is ok.
    if (n.last_seen.IsZero()) return "unknown";
    return stale_after > 0 && now.Sub(n.last_seen) > stale_after ? "stale" : "ok";
  };
  if (style == OutputStyle::kJson) {
    base::JsonWriter w(/*indent=*/true);
    w.BeginObject();
    w.Key("generated_at");
    w.Time(now);
    w.Key("nodes");
    w.BeginArray();
    for (const cluster::Node& n : nodes) {
      w.BeginObject();
      StrField(w, "id", n.id);
      StrField(w, "hostname", n.hostname);
      StrField(w, "wg_address", n.wg_address);
      StrField(w, "public_endpoint", n.public_endpoint);
      w.Key("relay");
      w.Bool(n.relay);
      w.Key("advertised_subnets");
      w.BeginArray();
      // A null subnet list is written as an empty array, so the field is always an array.
      if (n.advertised_subnets) {
        for (const std::string& sub : *n.advertised_subnets) w.String(sub);
      }
      w.EndArray();
      w.Key("last_seen");
      w.Time(n.last_seen);
      AgeSeconds(w, "last_seen_age_seconds", n.last_seen, now);
      StrField(w, "health", health_of(n));
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return w.Take() + "\n";
  }
  Table table{
      .header = {"ID", "HOSTNAME", "ADDRESS", "ENDPOINT", "RELAY", "LAST SEEN", "AGE", "HEALTH", "SUBNETS"}};
  for (const cluster::Node& n : nodes) {
    // The RFC 3339 time is formatted only for a real time; a zero time reads unknown in both the
    // time column and the age column.
    const bool seen = !n.last_seen.IsZero();
    table.rows.push_back({n.id, n.hostname, n.wg_address, n.public_endpoint, BoolWord(n.relay),
                          seen ? n.last_seen.FormatRFC3339() : "unknown", AgeText(n.last_seen, now),
                          health_of(n), JoinSubnets(n.advertised_subnets)});
  }
  return RenderTable(table, style);
}

base::Result<ReachabilityView> DecodeReachability(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j) return std::unexpected(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "ReachabilityResponse"));
  base::JsonFields f(*j, "ReachabilityResponse");
  ReachabilityView r;
  // Fields are read through JsonFields, and the first field of the wrong type aborts the decode.
  MK_TRY(f.Time("generated_at", r.generated_at));
  MK_TRY(f.Str("wg_status_error", r.wg_status_error));
  const base::Json* peers = f.Get("peers");
  // Without a peers key, the report still carries generated_at and any wg_status_error.
  if (!peers) return r;
  if (!peers->is_array()) {
    return base::Fail("json: cannot unmarshal " + base::JsonTypeName(*peers) +
                      " into ReachabilityResponse.peers of type []PeerReachability");
  }
  for (const base::Json& item : *peers) {
    // Each peer must itself be a JSON object, or the whole report fails to decode.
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

std::string FormatReachability(const ReachabilityView& report, base::Time now, OutputStyle style) {
  if (style == OutputStyle::kJson) {
    base::JsonWriter w(/*indent=*/true);
    w.BeginObject();
    w.Key("generated_at");
    w.Time(report.generated_at);
    w.Key("peers");
    w.BeginArray();
    for (const ReachabilityPeerView& p : report.peers) {
      w.BeginObject();
      StrField(w, "node_id", p.node_id);
      StrField(w, "hostname", p.hostname);
      StrField(w, "wg_address", p.wg_address);
      StrField(w, "public_endpoint", p.public_endpoint);
      StrField(w, "wg_public_key", p.wg_public_key);
      w.Key("state_fetch_last_ok");
      w.Time(p.state_fetch_last_ok);
      AgeSeconds(w, "state_fetch_last_ok_age_seconds", p.state_fetch_last_ok, now);
      w.Key("state_fetch_last_error");
      w.Time(p.state_fetch_last_error);
      StrField(w, "state_fetch_last_error_kind", p.state_fetch_last_error_kind);
      StrField(w, "state_fetch_last_error_message", p.state_fetch_last_error_message);
      StrField(w, "wg_observed_endpoint", p.wg_observed_endpoint);
      w.Key("wg_latest_handshake");
      w.Time(p.wg_latest_handshake);
      AgeSeconds(w, "wg_latest_handshake_age_seconds", p.wg_latest_handshake, now);
      StrField(w, "classification", p.classification);
      StrField(w, "classification_reason", p.classification_reason);
      w.EndObject();
    }
    w.EndArray();
    // Kept in the JSON document, so a script reading it sees the same error that node reachability
    // warns about on stderr.
    StrField(w, "wg_status_error", report.wg_status_error);
    w.EndObject();
    return w.Take() + "\n";
  }
  Table table{.header = {"ID", "HOSTNAME", "ADDRESS", "ENDPOINT", "OBSERVED", "FETCH OK", "HANDSHAKE",
                         "CLASS", "REASON", "LAST ERROR"}};
  for (const ReachabilityPeerView& p : report.peers) {
    std::string last_error;
    // The last-error column stays empty while no error time is recorded. Otherwise it joins the
    // time, the kind and the message, separated by single blanks.
    if (!p.state_fetch_last_error.IsZero()) {
      last_error = p.state_fetch_last_error.FormatRFC3339() + ' ' + p.state_fetch_last_error_kind + ' ' +
                   p.state_fetch_last_error_message;
    }
    table.rows.push_back({p.node_id, p.hostname, p.wg_address, p.public_endpoint, p.wg_observed_endpoint,
                          AgeText(p.state_fetch_last_ok, now), AgeText(p.wg_latest_handshake, now),
                          p.classification, p.classification_reason, last_error});
  }
  return RenderTable(table, style);
}

base::Result<bool> ParseBoolWord(std::string_view text) {
  // Matching is exact and case-sensitive: TRUE and True pass, while tRue and yes fail.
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
  // A compact writer, unlike the indented documents printed for --output json.
  base::JsonWriter w;
  w.BeginObject();
  // Absent fields are left out entirely, so the PATCH names only what the user gave. A subnet list
  // that is present but empty is written as [].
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
