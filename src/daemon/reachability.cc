/*
 * Classifies how this node reaches each other node, using its last state-fetch success and error
 * times and the kernel's latest WireGuard handshake for that peer. It builds a report sorted by
 * node id and serialises it to JSON. The classifier is a first-match rule list, so the order of
 * its checks decides the result.
 */
#include "daemon/reachability.h"

#include "base/strings.h"

namespace meshkeep::daemon {

ReachabilityClass ClassifyPeerReachability(base::Time now, std::string_view public_endpoint,
                                           std::string_view observed_endpoint, const PeerFetchInfo& fetch,
                                           const wg::PeerStatus& status) {
  // A zero time never counts. A future time has a negative age and always counts.
  auto within = [&](base::Time t, base::Duration limit) { return !t.IsZero() && now.Sub(t) <= limit; };
  const base::Time handshake = status.latest_handshake_time;

  // A recent successful fetch wins even when a recent fetch error also exists.
  if (within(fetch.last_ok, kReachabilityRecent)) return {"direct_ok", "state_ok_recent"};
  if (within(fetch.last_error, kReachabilityRecent)) {
    if (within(handshake, kReachabilityRecent)) return {"suspect", "state_error_but_handshake_ok"};
    return {"suspect", "state_error_recent"};
  }
  if (within(handshake, kReachabilityRecent)) return {"suspect", "handshake_ok_no_recent_state"};
  // A successful fetch between 120 s and 600 s old still keeps the peer suspect rather than
  // unreachable.
  if (within(fetch.last_ok, kReachabilityStale)) return {"suspect", "state_ok_stale"};
  // The endpoint counts as missing only when neither the configured nor the observed endpoint has
  // text.
  if (base::TrimSpace(public_endpoint).empty() && base::TrimSpace(observed_endpoint).empty()) {
    return {"unreachable", "endpoint_missing"};
  }
  // Example: a handshake 300 s old with no fetch history and an endpoint is not stale, so the peer
  // ends at "no_signals".
  if (!handshake.IsZero() && now.Sub(handshake) > kReachabilityStale) return {"unreachable", "handshake_stale"};
  if (!fetch.last_ok.IsZero() || !fetch.last_error.IsZero()) return {"unreachable", "state_unreachable"};
  return {"unreachable", "no_signals"};
}

ReachabilityResponse BuildReachabilityReport(base::Time now, const cluster::State& state, const std::string& local_id,
                                             const std::map<std::string, PeerFetchInfo>& peer_fetch,
                                             const base::Result<std::map<std::string, wg::PeerStatus>>& statuses) {
  ReachabilityResponse r;
  r.generated_at = now;
  if (!statuses) r.wg_status_error = statuses.error().message();
  // The node map is ordered by id, so the entries come out sorted.
  for (const auto& [id, node] : state.nodes) {
    if (id == local_id) continue;
    PeerReachability p;
    p.node_id = id;
    p.hostname = node.hostname;
    p.wg_address = node.wg_address;
    p.public_endpoint = node.public_endpoint;
    p.wg_public_key = node.wg_public_key;
    // A node never fetched keeps a default fetch record, whose zero times match no age rule.
    if (auto f = peer_fetch.find(id); f != peer_fetch.end()) p.fetch = f->second;
    if (statuses) {
      // Kernel status is looked up by public key. A node whose key is not in the table, or every
      // node when the table failed, gets a default status.
      if (auto s = statuses->find(node.wg_public_key); s != statuses->end()) p.status = s->second;
    }
    p.klass = ClassifyPeerReachability(now, node.public_endpoint, p.status.observed_endpoint, p.fetch, p.status);
    r.peers.push_back(std::move(p));
  }
  return r;
}

namespace {

void OptString(base::JsonWriter& w, std::string_view key, const std::string& value) {
  // Empty strings are omitted, while times are always written, even when zero.
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}

}  // namespace

void WriteJson(base::JsonWriter& w, const ReachabilityResponse& r) {
  w.BeginObject();
  w.Key("generated_at");
  w.Time(r.generated_at);
  w.Key("peers");
  w.BeginArray();
  for (const PeerReachability& p : r.peers) {
    w.BeginObject();
    w.Key("node_id");
    w.String(p.node_id);
    OptString(w, "hostname", p.hostname);
    OptString(w, "wg_address", p.wg_address);
    OptString(w, "public_endpoint", p.public_endpoint);
    OptString(w, "wg_public_key", p.wg_public_key);
    w.Key("state_fetch_last_ok");
    w.Time(p.fetch.last_ok);
    w.Key("state_fetch_last_error");
    w.Time(p.fetch.last_error);
    OptString(w, "state_fetch_last_error_kind", p.fetch.last_error_kind);
    OptString(w, "state_fetch_last_error_message", p.fetch.last_error_message);
    OptString(w, "wg_observed_endpoint", p.status.observed_endpoint);
    w.Key("wg_latest_handshake");
    w.Time(p.status.latest_handshake_time);
    w.Key("classification");
    w.String(p.klass.classification);
    OptString(w, "classification_reason", p.klass.reason);
    w.EndObject();
  }
  w.EndArray();
  OptString(w, "wg_status_error", r.wg_status_error);
  w.EndObject();
}

}  // namespace meshkeep::daemon
