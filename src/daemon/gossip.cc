// Pull gossip of the cluster state between nodes.
#include "daemon/gossip.h"

#include <algorithm>
#include <chrono>

#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cluster/hash.h"
#include "cluster/node_label.h"
#include "cluster/replication.h"
#include "cluster/secure.h"
#include "cluster/secure_adoption.h"
#include "cluster/state_shape.h"
#include "cluster/validate.h"
#include "config/authority.h"
#include "config/store.h"
#include "daemon/own_address.h"
#include "daemon/plan.h"
#include "daemon/secure_calls.h"
#include "daemon/server.h"

namespace meshkeep::daemon {

using cluster::State;

uint32_t IPToUint32(const base::IP& ip) {
  return ip.To4().value_or(0);
}

bool RemoteWins(const base::IP& local_ip, const base::IP& author_ip, const State& local,
                const State& remote) {
  if (remote.IsSecureMode()) {
    if (!cluster::VerifyQC(remote)) return false;
    if (!local.IsSecureMode()) return true;
    const auto& l = local.security;
    const auto& r = remote.security;
    if (std::pair(r.epoch, r.seq) != std::pair(l.epoch, l.seq)) {
      return std::pair(r.epoch, r.seq) > std::pair(l.epoch, l.seq);
    }
    // Two certified states on one head (a fork the signing lease did not
    // stop): every node, either holder included, keeps the lower state hash,
    // so the cluster ends on one head. An uncertified local copy never holds.
    if (r.state_hash == l.state_hash) return false;
    return r.state_hash < l.state_hash || !cluster::VerifyQC(local);
  }
  if (local.IsSecureMode()) return false;
  if (remote.version != local.version) return remote.version > local.version;
  const uint32_t a = IPToUint32(author_ip), b = IPToUint32(local_ip);
  return a != 0 && b != 0 && a < b;
}

size_t StateAnswerLimit(size_t local_state_bytes) {
  const size_t grown = local_state_bytes > kMaxStateAnswerBytes / kStateAnswerGrowthFactor
                           ? kMaxStateAnswerBytes
                           : local_state_bytes * kStateAnswerGrowthFactor;
  return std::clamp(grown, kMinStateAnswerLimitBytes, kMaxStateAnswerBytes);
}

base::Duration GossipBackoff(int consecutive_errors) {
  base::Duration d = kGossipBackoffBase;
  for (int i = 1; i < consecutive_errors && d < kGossipBackoffMax; ++i) d *= 2;
  return std::min(d, kGossipBackoffMax);
}

std::string EncodeStateResponse(std::string_view state_json, std::string_view author_node_id,
                                std::string_view journal_json) {
  std::string body;
  body.reserve(state_json.size() + author_node_id.size() + journal_json.size() + 52);
  body += "{\"state\":";
  body += state_json;
  body += ",\"author_node_id\":";
  base::AppendJsonString(body, author_node_id);
  if (!journal_json.empty()) {
    body += ",\"journal\":";
    body += journal_json;
  }
  body += "}";
  return body;
}

std::optional<GossipETags::Entry> GossipETags::Get(const std::string& peer_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(peer_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void GossipETags::Remember(const std::string& peer_id, Entry entry) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(peer_id, std::move(entry));
}

void GossipETags::Forget(const std::string& peer_id) {
  std::lock_guard lock(mu_);
  entries_.erase(peer_id);
}

void GossipETags::ForgetAll() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

size_t GossipETags::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

namespace {

std::string_view OpaqueTag(std::string_view tag) {
  tag = base::TrimSpace(tag);
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

}  // namespace

bool IfNoneMatchMatches(std::string_view header, std::string_view etag) {
  if (base::TrimSpace(header) == "*") return true;
  const std::string_view want = OpaqueTag(etag);
  for (std::string_view tag : base::Split(header, ',')) {
    if (!want.empty() && OpaqueTag(tag) == want) return true;
  }
  return false;
}

bool AcceptsGzip(std::string_view header) {
  for (std::string_view item : base::Split(header, ',')) {
    const std::vector<std::string_view> parts = base::Split(item, ';');
    const std::string_view coding = base::TrimSpace(parts[0]);
    if (!base::EqualFold(coding, "gzip") && !base::EqualFold(coding, "x-gzip")) continue;
    bool refused = false;
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string_view param = base::TrimSpace(parts[i]);
      if (!param.starts_with("q=") && !param.starts_with("Q=")) continue;
      param.remove_prefix(2);
      // q=0, q=0.0, q=0.000: refused; any other weight accepts.
      refused = !param.empty() && param.find_first_not_of("0.") == std::string_view::npos;
    }
    if (!refused) return true;
  }
  return false;
}

namespace {

struct StateResponse {
  State state;
  std::string author_node_id;
  std::optional<cluster::Journal> journal;  // absent from nodes that merge whole documents only
};

// Only the state's own members are built: a peer's answer may carry
// anything else, however large, without costing this node memory.
const base::JsonShape& StateResponseShape() {
  using base::JsonShape;
  static const JsonShape scalar{JsonShape::Kind::kScalar, {}, nullptr};
  // The operations are read whole; the value budget bounds them like any
  // other text.
  static const JsonShape any{JsonShape::Kind::kAny, {}, nullptr};
  static const JsonShape response{
      JsonShape::Kind::kObject,
      {{"state", &cluster::StateShape()}, {"author_node_id", &scalar}, {"journal", &any}}};
  return response;
}

base::Status DecodeStateResponse(std::string_view body, StateResponse& out) {
  auto j = base::ParseJson(body, StateResponseShape());
  if (!j) return base::Fail(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "StateResponse"));
  base::JsonFields f(*j, "StateResponse");
  if (const base::Json* s = f.Get("state")) MK_TRY(cluster::ReadJson(*s, out.state, "StateResponse.state"));
  MK_TRY(f.Str("author_node_id", out.author_node_id));
  if (const base::Json* jr = f.Get("journal"); jr && !jr->is_null()) {
    cluster::Journal journal;
    MK_TRY(cluster::ReadJournal(*jr, journal, "StateResponse.journal"));
    out.journal = std::move(journal);
  }
  return {};
}

}  // namespace

namespace {

// The id of the node of state at that overlay address, or "".
std::string NodeAt(const State& state, const base::IP& ip) {
  for (const auto& [id, node] : state.nodes) {
    if (auto a = base::IP::Parse(node.wg_address); a && *a == ip) return id;
  }
  return "";
}

}  // namespace

bool ReachedThroughOwnPeer(const std::string& local_id, const State& state, const std::string& node_id,
                           base::Time now) {
  auto node = state.nodes.find(node_id);
  if (node == state.nodes.end() || node->second.wg_address.empty() || node->second.wg_public_key.empty()) {
    return false;
  }
  const std::string host = node->second.wg_address + "/32";
  bool own = false;
  for (const wg::PeerConfig& p : BuildPeersForLocalNode(local_id, state, now)) {
    const bool routes = std::find(p.allowed_ips.begin(), p.allowed_ips.end(), host) != p.allowed_ips.end();
    if (!routes) continue;
    // Any other peer that routes the address (a relay) could answer for it.
    if (p.public_key != node->second.wg_public_key) return false;
    own = true;
  }
  return own;
}

cluster::AdoptionDecision Server::JudgeRemoteState(const config::NodeConfig& nc, const State& local,
                                                   const State& remote, int port,
                                                   std::map<std::string, cluster::MemberKeyAnswer>& asked) {
  const std::string& local_id = nc.node_id;
  for (const std::string& id : cluster::MembersToConfirm(local, remote)) {
    if (asked.contains(id)) continue;
    cluster::MemberKeyAnswer& answer = asked[id];
    if (id == local_id) {
      // This node is its own witness.
      answer = {!nc.control_public_key.empty(), std::string(base::TrimSpace(nc.control_public_key))};
      continue;
    }
    // Only the member itself may vouch for its key: through its own
    // WireGuard peer only the holder of its WireGuard key can answer from its
    // overlay address; through a relay, the relay could.
    if (!ReachedThroughOwnPeer(local_id, local, id, clock().Now())) continue;
    auto key = FetchControlPubKey(local.nodes.at(id).wg_address, port, options_.gossip_fetch_timeout);
    if (!key || key->empty()) continue;
    answer.reached = true;
    answer.public_key = std::move(*key);
  }
  return cluster::JudgeSecureAdoption(local, remote, asked);
}

std::vector<std::string> Server::PickGossipTargets(const std::vector<std::string>& candidates, base::Time now,
                                                   int n) {
  std::vector<std::string> chosen;
  if (n <= 0 || candidates.empty()) return chosen;
  base::WriterLock lock(mu_);
  const int64_t count = static_cast<int64_t>(candidates.size());
  int64_t start = gossip_cursor_ % count;
  if (start < 0) start = 0;
  int64_t visited = 0;
  for (; visited < count && static_cast<int>(chosen.size()) < n; ++visited) {
    const std::string& id = candidates[static_cast<size_t>((start + visited) % count)];
    auto it = peer_fetch_.find(id);
    if (it != peer_fetch_.end() && !it->second.backoff_until.IsZero() && now < it->second.backoff_until)
      continue;
    chosen.push_back(id);
  }
  gossip_cursor_ = (start + visited) % count;
  return chosen;
}

void Server::RecordPeerStateFetchOK(const std::string& id, base::Time ts) {
  if (id.empty()) return;
  base::WriterLock lock(mu_);
  PeerFetchInfo& info = peer_fetch_[id];
  if (info.consecutive_errors > 0) {
    base::Logf("gossip: peer {} answers again after {} failed fetch(es), back-off ended",
               cluster::NodeLogLabel(state_, id), info.consecutive_errors);
  }
  info.last_ok = ts;
  info.consecutive_errors = 0;
  info.backoff_until = base::Time();
}

void Server::RecordPeerStateFetchError(const std::string& id, base::Time ts, std::string_view kind,
                                       std::string_view message) {
  if (id.empty()) return;
  base::WriterLock lock(mu_);
  PeerFetchInfo& info = peer_fetch_[id];
  info.last_error = ts;
  info.last_error_kind = std::string(base::TrimSpace(kind));
  info.last_error_message = std::string(base::TrimSpace(message));
  info.consecutive_errors += 1;
  const base::Duration backoff = GossipBackoff(info.consecutive_errors);
  info.backoff_until = ts.AddNanos(backoff);
  // Once per outage: the line that starts it, and the one that ends it in
  // RecordPeerStateFetchOK. The message may carry the peer's own text.
  if (info.consecutive_errors == 1) {
    base::LogWarnf("gossip: fetch from peer {} failed ({}: {}), backing off {}",
                   cluster::NodeLogLabel(state_, id), info.last_error_kind,
                   base::Quote(info.last_error_message), base::FormatDuration(backoff));
  }
}

void Server::TouchNodesLastSeen(const std::map<std::string, base::Time>& seen) {
  base::WriterLock lock(mu_);
  bool changed = false;
  for (const auto& [id, t] : seen) {
    if (id.empty()) continue;
    auto it = state_.nodes.find(id);
    if (it == state_.nodes.end()) continue;
    // Only this node's view changes: no new version, no save, no plan.
    it->second.last_seen = t;
    changed = true;
  }
  if (changed) StateChangedLocked(/*commit=*/false);
}

base::Result<bool> Server::ApplyMergedState(State merged, const base::IP& local_ip,
                                            const base::IP& author_ip) {
  base::WriterLock lock(mu_);
  // The merge ran on a copy taken at the start of the run. A change committed
  // here meanwhile (an operator's request) must not be lost to it: the merged
  // document is adopted only if it still wins against the current state.
  if (!RemoteWins(local_ip, author_ip, state_, merged)) return false;
  // This node may have become secure meanwhile (its own enablement): the
  // merged state must then carry the committee it pinned.
  if (state_.IsSecureMode() && merged.IsSecureMode() &&
      !cluster::SameCommittee(state_.security.committee, merged.security.committee)) {
    return false;
  }
  if (!state_.nodes.empty() && !merged.nodes.empty()) {
    for (auto& [id, node] : merged.nodes) {
      if (auto cur = state_.nodes.find(id); cur != state_.nodes.end()) node.last_seen = cur->second.last_seen;
    }
  }
  const cluster::SecurityState previous = state_.security;
  const cluster::SecurityState& adopted = merged.security;
  const bool fork = state_.IsSecureMode() && merged.IsSecureMode() && previous.epoch == adopted.epoch &&
                    previous.seq == adopted.seq && previous.state_hash != adopted.state_hash;
  const std::string adopted_hash = adopted.state_hash;
  // Not a change of this node's: no operation is recorded for it.
  const std::string source = NodeAt(merged, author_ip);
  if (auto s = CommitWithWireGuardLocked(std::move(merged), /*local_change=*/false, source); !s)
    return base::Wrap("apply merged state", s.error());
  if (fork) {
    base::Logf("gossip: discarded certified state {} at epoch {} seq {} for the lower state hash {}",
               previous.state_hash, previous.epoch, previous.seq, adopted_hash);
  }
  return true;
}

base::Result<bool> Server::ApplyMergedOperations(const State* merged, const base::IP& local_ip,
                                                 const base::IP& author_ip,
                                                 const std::vector<FetchedJournal>& fetched, base::Time now) {
  base::WriterLock lock(mu_);
  // A state certified meanwhile: the operations have no say any more.
  if (state_.IsSecureMode() || (merged && merged->IsSecureMode())) return false;
  const int64_t wall = now.UnixMilli();
  size_t taken = 0;
  for (const FetchedJournal& f : fetched) taken += repl_.TakeIn(f.journal, f.author, f.version, wall);
  // The merged document is weighed against the current state, not against
  // the copy the run began with: a change committed meanwhile is the base
  // when it is newer, and its operations are in the journal either way.
  const State& remote = merged ? *merged : state_;
  cluster::OpenMergeResult res =
      repl_.Merge(state_, IPToUint32(local_ip), remote, merged ? IPToUint32(author_ip) : 0, wall);
  const size_t pruned = repl_.Prune(res.adopt ? res.state : state_, node_cfg_.node_id, wall);
  if (taken > 0 || pruned > 0) {
    if (auto s = repl_.Save(paths_); !s) return base::Wrap("apply merged state", s.error());
    // Peers must fetch the new operations: the entity tag follows them too.
    StateChangedLocked(/*commit=*/true);
  }
  if (!res.adopt) return false;
  if (!state_.nodes.empty() && !res.state.nodes.empty()) {
    for (auto& [id, node] : res.state.nodes) {
      if (auto cur = state_.nodes.find(id); cur != state_.nodes.end()) node.last_seen = cur->second.last_seen;
    }
  }
  for (const cluster::AddressMove& m : res.moves) {
    if (m.record == cluster::RecordKind::kNode && m.id != node_cfg_.node_id) {
      base::LogWarnf("replication: node {} claimed {} at the same time as an older record and moves to {}",
                     base::Quote(m.id), m.from, m.to);
    }
  }
  const std::vector<cluster::AddressMove> moves = res.moves;
  const std::string previous_address = node_cfg_.wg_address;
  if (auto self = res.state.nodes.find(node_cfg_.node_id); self != res.state.nodes.end() &&
                                                           !self->second.wg_address.empty() &&
                                                           self->second.wg_address != previous_address) {
    // This node's own address moved: node.json and the interface follow,
    // and the peers follow through the state.
    config::NodeConfig next_cfg = node_cfg_;
    next_cfg.wg_address = self->second.wg_address;
    if (auto s = config::SaveNodeConfig(paths_, next_cfg); !s)
      return base::Wrap("apply merged state", s.error());
    base::LogWarnf(
        "replication: this node's address {} was claimed at the same time by an older record; "
        "moving to {}",
        previous_address, next_cfg.wg_address);
    // Only this member changes: readers without the lock use the others.
    node_cfg_.wg_address = next_cfg.wg_address;
    // Before the commit adds the new one: removing a subnet's primary
    // address takes the secondary ones with it.
    RemoveOldInterfaceAddressLocked(previous_address);
  }
  const std::string source = merged ? NodeAt(res.state, author_ip) : std::string();
  if (auto s = CommitWithWireGuardLocked(std::move(res.state), /*local_change=*/false, source); !s) {
    if (node_cfg_.wg_address != previous_address) {
      RemoveOldInterfaceAddressLocked(node_cfg_.wg_address);
      node_cfg_.wg_address = previous_address;
      config::NodeConfig restored = node_cfg_;
      if (auto r = config::SaveNodeConfig(paths_, restored); !r) {
        base::LogErrorf("replication: restore node config: {}", r.error().message());
      }
      if (auto r = ConfigureWireGuardForState(state_); !r) {
        base::LogErrorf("replication: restore interface address: {}", r.error().message());
      }
    }
    return base::Wrap("apply merged state", s.error());
  }
  NoteClientMovesLocked(moves, now);
  return true;
}

void Server::AskPeersForOwnAddress(const State& local, const config::NodeConfig& nc, base::Time now) {
  // Certified states are one sequence: they never give an address twice.
  if (local.IsSecureMode()) return;
  if (!last_address_question_.IsZero() && now.Sub(last_address_question_) < kOwnAddressQuestionInterval)
    return;
  last_address_question_ = now;
  auto pin = config::LoadAuthorityPin(paths_);
  // Without an authority no answer could be trusted.
  if (!pin || !*pin) return;
  auto self = local.nodes.find(nc.node_id);
  if (self == local.nodes.end() || self->second.wg_public_key.empty()) return;
  const OwnAddressQuery question{nc.node_id, self->second.wg_public_key};
  std::vector<std::pair<std::string, std::string>> asked;  // node id, underlay host
  for (const auto& [id, node] : local.nodes) {
    if (id == nc.node_id || node.public_endpoint.empty()) continue;
    if (auto hp = base::SplitHostPort(node.public_endpoint)) asked.emplace_back(id, hp->first);
  }
  // A few peers per question, a different few each time: a node whose own
  // network is down must not spend its gossip task on every member.
  for (size_t i = 0; i < std::min(asked.size(), kOwnAddressQuestionPeers); ++i) {
    const auto& [id, host] = asked[(address_question_cursor_ + i) % asked.size()];
    auto answer = AskOwnAddress(host, **pin, question, options_.gossip_fetch_timeout);
    if (!answer) continue;
    // The peers agree on this node's address: the failures have another cause.
    if (*answer != nc.wg_address) MoveOwnAddress(*answer, id);
    break;
  }
  address_question_cursor_ += kOwnAddressQuestionPeers;
}

void Server::MoveOwnAddress(const std::string& address, const std::string& peer_id) {
  base::WriterLock lock(mu_);
  if (state_.IsSecureMode()) return;
  const std::string previous = node_cfg_.wg_address;
  if (address == previous) return;
  auto network = base::ParseCIDR(state_.cluster.network_cidr);
  auto ip = base::IP::Parse(address);
  if (!network || !ip || !network->network.Contains(*ip)) {
    base::LogWarnf(
        "replication: node {} gives this node the address {}, outside the cluster network; ignored",
        cluster::NodeLogLabel(state_, peer_id), base::Quote(address));
    return;
  }
  config::NodeConfig next = node_cfg_;
  next.wg_address = address;
  if (auto s = config::SaveNodeConfig(paths_, next); !s) {
    base::LogErrorf("replication: move this node's address to {}: {}", address, s.error().message());
    return;
  }
  base::LogWarnf(
      "replication: every fetch fails and node {} holds this node at {}: its address {} was claimed at the "
      "same time by an older record; moving to {}",
      cluster::NodeLogLabel(state_, peer_id), address, previous, address);
  // Only this member changes: readers without the lock use the others.
  node_cfg_.wg_address = address;
  // The old address goes first: removing a subnet's primary address takes
  // the secondary ones with it.
  RemoveOldInterfaceAddressLocked(previous);
  if (auto s = ConfigureWireGuardForState(state_); !s) {
    base::LogErrorf("replication: apply the new address {}: {}", address, s.error().message());
  }
  // The failures were this node's own: every peer is fetched again at once.
  for (auto& [id, info] : peer_fetch_) {
    info.backoff_until = base::Time();
    info.consecutive_errors = 0;
  }
  gossip_etags.ForgetAll();
}

void Server::RememberPeerETag(const std::string& target, const std::string& author, std::string_view etag) {
  // A peer that sends no tag (an older node) is fetched whole every time.
  if (etag.empty() || etag.size() > kMaxETagBytes) {
    gossip_etags.Forget(target);
    return;
  }
  gossip_etags.Remember(target, {std::string(etag), author});
}

base::Status Server::GossipOnce() {
  return RunGossip(std::nullopt);
}

base::Status Server::FetchNotifiedState(const std::string& sender) {
  return RunGossip(sender);
}

base::Status Server::RunGossip(const std::optional<std::string>& only) {
  std::lock_guard run(gossip_run_mu_);
  State w;
  config::ClusterConfig cfg;
  config::NodeConfig nc;
  {
    base::ReaderLock lock(mu_);
    w = cluster::CloneState(state_);
    cfg = cluster_cfg_;
    nc = node_cfg_;
  }
  if (nc.wg_address.empty() || nc.node_id.empty()) return {};
  const auto local_ip = base::IP::Parse(nc.wg_address);
  if (!local_ip) return {};
  const std::string& local_id = nc.node_id;

  const base::Time now = clock().Now();
  std::map<std::string, base::Time> seen{{local_id, now}};
  auto port = cluster::ParseListenPort(cfg.api_listen);
  if (!port) return base::Wrap("parse api_listen port", port.error());

  std::vector<std::string> candidates;
  for (const auto& [id, n] : w.nodes) {
    if (id != local_id && !n.wg_address.empty()) candidates.push_back(id);
  }
  const int want = std::min<int>(kGossipTargetsPerRun, static_cast<int>(candidates.size()));
  const size_t answer_limit = StateAnswerLimit(EncodedStateShared()->size());
  // A notifying node has just shown it is up: its back-off does not apply.
  const std::vector<std::string> targets =
      only ? (std::find(candidates.begin(), candidates.end(), *only) != candidates.end()
                  ? std::vector<std::string>{*only}
                  : std::vector<std::string>{})
           : PickGossipTargets(candidates, now, want);

  bool remote_won = false;
  bool any_answer = false;
  bool unconfirmed_logged = false;
  std::map<std::string, cluster::MemberKeyAnswer> asked;  // once per member per run
  base::IP winning_author;
  std::string winning_author_id;
  const bool open_mode = !w.IsSecureMode();
  std::vector<FetchedJournal> fetched;
  for (const std::string& target : targets) {
    auto node = w.nodes.find(target);
    if (node == w.nodes.end() || node->second.wg_address.empty()) continue;
    base::HttpRequest req;
    req.url =
        "http://" + base::JoinHostPort(node->second.wg_address, std::to_string(*port)) + "/api/v1/state";
    req.timeout = options_.gossip_fetch_timeout;
    req.max_response_bytes = answer_limit;
    req.accept_gzip = true;
    const std::optional<GossipETags::Entry> remembered = gossip_etags.Get(target);
    if (remembered) req.headers.emplace_back("If-None-Match", remembered->etag);
    const base::Time sent = clock().Now();
    auto resp = base::HttpDo(req);
    const base::Time ts = clock().Now();
    auto observe = [&](std::string_view label) {
      const base::Time done = clock().Now();
      metrics_->ObserveGossipFetch(label, done.Sub(sent), done);
    };
    if (!resp) {
      observe("http_error");
      RecordPeerStateFetchError(target, ts, "http_error", resp.error().message());
      continue;
    }
    if (resp->body_too_large) {
      // Not a transport failure: the peer answered, with more than any
      // state this node could take in.
      observe("http_error");
      RecordPeerStateFetchError(target, ts, "bad_response",
                                "state answer larger than " + std::to_string(answer_limit >> 20) + " MiB");
      continue;
    }
    if (resp->status == 304 && remembered) {
      // The peer still serves the state this node merged last time: a
      // successful fetch, with nothing to decode or merge.
      observe("ok");
      any_answer = true;
      RecordPeerStateFetchOK(remembered->author_node_id, ts);
      seen[remembered->author_node_id] = ts;
      continue;
    }
    any_answer = true;
    if (resp->status != 200) {
      observe("non_200");
      RecordPeerStateFetchError(target, ts, "non_200", resp->status_line);
      continue;
    }
    StateResponse sr;
    if (auto s = DecodeStateResponse(resp->body, sr); !s) {
      observe("decode_error");
      RecordPeerStateFetchError(target, ts, "decode_error", s.error().message());
      continue;
    }
    observe("ok");
    if (sr.author_node_id.empty()) {
      RecordPeerStateFetchError(target, ts, "bad_response", "missing author_node_id");
      continue;
    }
    const std::string& author = sr.author_node_id;
    auto author_node = sr.state.nodes.find(author);
    if (author_node == sr.state.nodes.end() || author_node->second.wg_address.empty()) {
      RecordPeerStateFetchOK(author, ts);
      seen[author] = ts;
      RecordPeerStateFetchError(author, ts, "bad_state", "author node missing wg_address");
      continue;
    }
    const auto author_ip = base::IP::Parse(author_node->second.wg_address);
    if (!author_ip) {
      RecordPeerStateFetchOK(author, ts);
      seen[author] = ts;
      RecordPeerStateFetchError(author, ts, "bad_state", "invalid author wg_address");
      continue;
    }
    const cluster::AdoptionDecision verdict = JudgeRemoteState(nc, w, sr.state, *port, asked);
    if (verdict.verdict == cluster::Adoption::kRefuse) {
      // No success is recorded first, so the failures add up and the back-off
      // grows for a peer that keeps serving such a state.
      gossip_etags.Forget(target);
      base::LogWarnf("gossip: refused the state of node {} ({}): {}", base::Quote(author),
                     author_ip->String(), verdict.reason);
      RecordPeerStateFetchError(author, ts, "bad_state", verdict.reason);
      continue;
    }
    RecordPeerStateFetchOK(author, ts);
    seen[author] = ts;
    if (verdict.verdict == cluster::Adoption::kUnconfirmed) {
      // Not the peer's fault: the members are asked again next run, so no
      // tag is kept that would turn the next fetch into a 304.
      gossip_etags.Forget(target);
      if (!unconfirmed_logged) {
        base::Logf("gossip: secure state of node {} not adopted yet: {}", base::Quote(author),
                   verdict.reason);
        unconfirmed_logged = true;
      }
      continue;
    }
    if (!verdict.unconfirmed.empty() && RemoteWins(*local_ip, *author_ip, w, sr.state)) {
      for (const std::string& member : verdict.unconfirmed) {
        base::LogWarnf(
            "gossip: adopting the secure state of node {} with the key of committee member {} unconfirmed "
            "(unreachable); the other members confirmed theirs",
            base::Quote(author), base::Quote(member));
      }
    }
    RememberPeerETag(target, author, resp->Header("ETag"));
    if (!sr.state.IsSecureMode() && clock_ahead_.ShouldWarn(author, sr.state.version, ts)) {
      base::LogWarnf(
          "gossip: clock ahead: node {} ({}) serves state version {}, {} ahead of this node's clock; "
          "merging it",
          cluster::NodeLogLabel(sr.state, author), author_ip->String(), sr.state.version,
          base::FormatDuration((sr.state.version - ts.UnixMilli()) * base::kMillisecond));
    }
    if (open_mode && sr.journal && !sr.state.IsSecureMode()) {
      fetched.push_back({author, sr.state.version, std::move(*sr.journal)});
    }
    if (RemoteWins(*local_ip, *author_ip, w, sr.state)) {
      w = std::move(sr.state);
      remote_won = true;
      winning_author = *author_ip;
      winning_author_id = author;
    }
  }
  if (open_mode && !w.IsSecureMode() && (remote_won || !fetched.empty())) {
    const std::string author_label = remote_won ? cluster::NodeLogLabel(w, winning_author_id) : std::string();
    auto applied =
        ApplyMergedOperations(remote_won ? &w : nullptr, *local_ip, winning_author, fetched, clock().Now());
    if (!applied) {
      gossip_etags.ForgetAll();
      return base::Fail(applied.error());
    }
    if (*applied) {
      const cluster::Version version = Read([](const View& v) { return v.state().version; });
      if (remote_won) {
        base::Logf("gossip: adopted state version {} from node {} ({})", version, author_label,
                   winning_author.String());
      } else {
        base::Logf("gossip: adopted state version {} (merged by operations)", version);
      }
    }
  } else if (remote_won) {
    const cluster::Version version = w.version;
    const std::string author_label = cluster::NodeLogLabel(w, winning_author_id);
    auto applied = ApplyMergedState(std::move(w), *local_ip, winning_author);
    if (!applied) {
      // The tags stand for states merged into one that never got in.
      gossip_etags.ForgetAll();
      return base::Fail(applied.error());
    }
    if (*applied) {
      base::Logf("gossip: adopted state version {} from node {} ({})", version, author_label,
                 winning_author.String());
    }
  }
  // No peer answered at all: this node's own address may have moved.
  if (!only && !any_answer && !candidates.empty()) AskPeersForOwnAddress(w, nc, clock().Now());
  TouchNodesLastSeen(seen);
  return {};
}

void Server::StartGossip() {
  if (options_.run_push) notifier_->Start();
  if (!options_.run_gossip) return;
  std::lock_guard lock(gossip_mu_);
  // A stopped server stays stopped: a task started now would never be joined.
  if (gossip_stop_ || gossip_thread_.joinable()) return;
  gossip_thread_ = std::thread([this] { GossipLoop(); });
}

void Server::StopGossip() {
  notifier_->Stop();
  std::thread task;
  {
    std::lock_guard lock(gossip_mu_);
    gossip_stop_ = true;
    task = std::move(gossip_thread_);
  }
  gossip_cv_.notify_all();
  if (!task.joinable()) return;
  if (task.get_id() == std::this_thread::get_id()) {
    task.detach();
  } else {
    task.join();
  }
}

void Server::GossipLoop() {
  const auto period = std::chrono::nanoseconds(gossip_period_);
  auto next = clock().Monotonic() + period;
  for (;;) {
    {
      std::unique_lock lock(gossip_mu_);
      if (gossip_cv_.wait_until(lock, next, [this] { return gossip_stop_; })) return;
    }
    metrics_->IncGossipRun(clock().Now());
    if (auto s = GossipOnce(); !s) base::LogErrorf("gossip error: {}", s.error().message());
    MaybeReconfigureWireGuardForRelayRouting();
    // Ticks that fell due during a long run collapse into one.
    next += period;
    if (const auto now = clock().Monotonic(); next < now) next = now;
  }
}

}  // namespace meshkeep::daemon
