/*
 * Implements push-triggered pull in two halves that share one mutex. StateChanged records a
 * pending change and wakes SendLoop, which posts a notice to randomly picked peers, waits
 * kNotifyFollowUp, and then tells further peers unless a newer change arrives first. Notified
 * offers the sender to a NotifyFetchQueue and keeps its latest notice; FetchLoop takes due
 * senders, skips the fetch when the local open-mode version already matches, and otherwise calls
 * FetchNotifiedState. Both entry points do nothing until Start has run and after Stop.
 */
#include "daemon/notifier.h"

#include <algorithm>
#include <chrono>

#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/random.h"
#include "cluster/validate.h"
#include "daemon/server.h"

namespace meshkeep::daemon {

// Built by hand in a fixed key order; the strings go through AppendJsonString for escaping, and
// the version is written as a plain integer.
std::string EncodeGossipNotice(const GossipNotice& n) {
  std::string body = "{\"node_id\":";
  base::AppendJsonString(body, n.node_id);
  body += ",\"etag\":";
  base::AppendJsonString(body, n.etag);
  body += ",\"version\":" + std::to_string(n.version) + "}";
  return body;
}

// The size is checked before parsing, so an oversized body is refused unparsed. An empty etag is
// accepted; only an empty node_id is refused.
base::Result<GossipNotice> DecodeGossipNotice(std::string_view body) {
  if (body.size() > kMaxNotifyBodyBytes) return base::Fail("notification body too large");
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "GossipNotice"));
  base::JsonFields f(*j, "GossipNotice");
  GossipNotice n;
  MK_TRY(f.Str("node_id", n.node_id));
  MK_TRY(f.Str("etag", n.etag));
  int64_t version = 0;
  MK_TRY(f.Int("version", version));
  n.version = version;
  if (n.node_id.empty()) return base::Fail("notification names no node_id");
  return n;
}

// Duplicates and exclude are removed first, keeping first-seen order, so the draw is over distinct
// ids. Example: candidates {a, b, a, c}, exclude b and n 5 give pool {a, c}, take 2, and a and c
// in random order.
std::vector<std::string> PickNotifyTargets(const std::vector<std::string>& candidates,
                                           std::string_view exclude, size_t n, std::mt19937_64& rng) {
  std::vector<std::string> pool;
  pool.reserve(candidates.size());
  for (const std::string& c : candidates) {
    if (c != exclude && std::find(pool.begin(), pool.end(), c) == pool.end()) pool.push_back(c);
  }
  // A partial Fisher-Yates shuffle: the first n places are a uniform sample.
  const size_t take = std::min(n, pool.size());
  // Step i swaps in an element drawn from positions i to the end, so an element already placed in
  // front is never drawn again.
  for (size_t i = 0; i < take; ++i) {
    std::uniform_int_distribution<size_t> pick(i, pool.size() - 1);
    std::swap(pool[i], pool[pick(rng)]);
  }
  // An n of zero or an empty pool yields an empty result.
  pool.resize(take);
  return pool;
}

// A sender that never started has a zero last_start and a zero due time; otherwise it is due
// kNotifyFetchSpacing after its last start.
base::Time NotifyFetchQueue::DueAt(const Sender& s) const {
  return s.last_start.IsZero() ? base::Time() : s.last_start.AddNanos(kNotifyFetchSpacing);
}

NotifyFetchQueue::Offered NotifyFetchQueue::Offer(const std::string& sender, base::Time now) {
  auto it = senders_.find(sender);
  // The coalescing test comes before the capacity test, so a repeat notice from a sender already
  // waiting is never reported as dropped.
  if (it != senders_.end() && it->second.pending) return Offered::kCoalesced;
  if (pending_ >= max_pending_) return Offered::kDropped;
  // A sender in flight but not pending gets pending set here, which queues one more fetch to
  // follow the running one.
  Sender& s = senders_[sender];
  s.pending = true;
  ++pending_;
  // Entries of senders long idle are dropped as the map is walked, so it
  // holds about the senders of the last spacing interval.
  for (auto e = senders_.begin(); e != senders_.end();) {
    const Sender& o = e->second;
    // Example with 250 ms spacing: a sender idle since a fetch that started at t=0 is erased by
    // any offer at t=300 ms; the entry just created is pending and stays.
    if (!o.pending && !o.in_flight && now.Sub(o.last_start) >= kNotifyFetchSpacing) {
      e = senders_.erase(e);
    } else {
      ++e;
    }
  }
  return Offered::kScheduled;
}

// Among pending, idle, due senders it takes the one with the earliest due time; on a tie the
// strict comparison keeps the first in map order, the smallest id.
std::optional<std::string> NotifyFetchQueue::Take(base::Time now) {
  auto best = senders_.end();
  for (auto it = senders_.begin(); it != senders_.end(); ++it) {
    const Sender& s = it->second;
    if (!s.pending || s.in_flight) continue;
    const base::Time due = DueAt(s);
    if (!due.IsZero() && now < due) continue;
    if (best == senders_.end() || due < DueAt(best->second)) best = it;
  }
  if (best == senders_.end()) return std::nullopt;
  // Marking it in flight and stamping last_start blocks a second concurrent fetch and makes the
  // next one for this sender wait the spacing.
  best->second.pending = false;
  best->second.in_flight = true;
  best->second.last_start = now;
  --pending_;
  return best->first;
}

// An unknown sender is ignored; pending is left as it was, so a notice that arrived during the
// fetch is taken once the spacing has passed.
void NotifyFetchQueue::Done(const std::string& sender) {
  if (auto it = senders_.find(sender); it != senders_.end()) it->second.in_flight = false;
}

// Unlike Take it does not look at the current time; the caller turns the due time into a wait.
std::optional<base::Time> NotifyFetchQueue::NextDue() const {
  std::optional<base::Time> next;
  for (const auto& [id, s] : senders_) {
    if (!s.pending || s.in_flight) continue;
    const base::Time due = DueAt(s);
    if (!next || due < *next) next = due;
  }
  return next;
}

Notifier::Notifier(Server& srv) : srv_(srv) {
  // Nodes only need to pick differently from one another.
  uint64_t v = std::random_device{}();
  // When RandomBytes fails, the random_device value alone seeds the generator.
  if (auto seed = base::RandomBytes(8)) {
    for (unsigned char c : *seed) v = (v << 8) ^ c;
  }
  rng_.seed(v);
}

Notifier::~Notifier() {
  // Stop runs here so both threads have ended before the members they use are destroyed.
  Stop();
}

void Notifier::Start() {
  std::lock_guard lock(mu_);
  // A Notifier that was stopped cannot be started again, and a second Start does nothing.
  if (stop_ || started_) return;
  started_ = true;
  send_thread_ = std::thread([this] { SendLoop(); });
  fetch_thread_ = std::thread([this] { FetchLoop(); });
}

void Notifier::Stop() {
  {
    std::lock_guard lock(mu_);
    // stop_ is set under mu_ before the notifications, so a loop testing its wait predicate cannot
    // miss it.
    stop_ = true;
  }
  send_cv_.notify_all();
  fetch_cv_.notify_all();
  for (std::thread* t : {&send_thread_, &fetch_thread_}) {
    if (!t->joinable()) continue;
    // Joining the calling thread would throw std::system_error, so when Stop runs on one of the
    // loop threads that thread is detached instead.
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

void Notifier::StateChanged(const std::string& source) {
  {
    std::lock_guard lock(mu_);
    if (!started_ || stop_) return;
    // Changes that pile up while a round is sent collapse into one round for
    // the latest state; a local change among them must reach every peer.
    change_source_ = change_pending_ && change_source_ != source ? std::string() : source;
    change_pending_ = true;
  }
  send_cv_.notify_one();
}

NotifyFetchQueue::Offered Notifier::Notified(const GossipNotice& notice) {
  NotifyFetchQueue::Offered offered;
  {
    std::lock_guard lock(mu_);
    if (!started_ || stop_) return NotifyFetchQueue::Offered::kDropped;
    offered = queue_.Offer(notice.node_id, srv_.clock().Now());
    // The notice is kept only when not dropped, and a later one from the same sender overwrites
    // it, so the fetch compares against the newest version.
    if (offered != NotifyFetchQueue::Offered::kDropped) notices_[notice.node_id] = notice;
  }
  // Only a new schedule wakes the fetcher; a coalesced notice rides on the fetch already waiting.
  if (offered == NotifyFetchQueue::Offered::kScheduled) fetch_cv_.notify_one();
  return offered;
}

void Notifier::SendLoop() {
  for (;;) {
    std::string source;
    {
      std::unique_lock lock(mu_);
      send_cv_.wait(lock, [this] { return stop_ || change_pending_; });
      if (stop_) return;
      change_pending_ = false;
      // The source is moved out and cleared under the lock, so a change arriving during the round
      // starts from a clean slate.
      source = std::move(change_source_);
      change_source_.clear();
    }
    // told lives across both rounds of one change, so the follow-up reaches only peers the first
    // round did not pick.
    std::vector<std::string> told;
    SendNotifications(source, told);
    {
      std::unique_lock lock(mu_);
      // A newer change starts its own rounds instead.
      if (send_cv_.wait_for(lock, std::chrono::nanoseconds(kNotifyFollowUp),
                            [this] { return stop_ || change_pending_; }))
        continue;
    }
    SendNotifications(source, told);
  }
}

void Notifier::SendNotifications(const std::string& source, std::vector<std::string>& told) {
  std::string local_id, local_address;
  GossipNotice notice;
  std::vector<std::string> candidates;
  std::map<std::string, std::string> addresses;
  const base::Time now = srv_.clock().Now();
  // Everything needed is copied out in one Read call, so the HTTP requests below run outside that
  // callback.
  srv_.Read([&](const Server::View& v) {
    local_id = v.local_node_id();
    // The receiver knows this node by its overlay address alone.
    if (auto self = v.state().nodes.find(local_id); self != v.state().nodes.end())
      local_address = self->second.wg_address;
    notice.version = v.state().version;
    for (const auto& [id, node] : v.state().nodes) {
      if (id == local_id || node.wg_address.empty()) continue;
      // A peer the gossip cannot reach now would only cost a timeout.
      if (auto pf = v.peer_fetch().find(id); pf != v.peer_fetch().end() &&
                                             !pf->second.backoff_until.IsZero() &&
                                             now < pf->second.backoff_until) {
        continue;
      }
      // muted_until_ is read and written only by the sender thread in the shown code, which is why
      // it is used without mu_.
      if (auto m = muted_until_.find(id); m != muted_until_.end() && now < m->second) continue;
      if (std::find(told.begin(), told.end(), id) != told.end()) continue;
      candidates.push_back(id);
      addresses[id] = node.wg_address;
    }
  });
  // Nothing is sent when this node is missing from the state, has no overlay address, or every
  // peer was filtered out.
  if (local_id.empty() || local_address.empty() || candidates.empty()) return;
  notice.node_id = local_id;
  notice.etag = srv_.StateETagShared();
  auto port = cluster::ParseListenPort(srv_.cluster_config().api_listen);
  // An unparsable api_listen skips the round without a log line.
  if (!port) return;
  const std::string body = EncodeGossipNotice(notice);
  // A peer joins told before its request, so a peer that failed is not retried by the follow-up
  // round.
  for (const std::string& id : PickNotifyTargets(candidates, source, kNotifyTargets, rng_)) {
    told.push_back(id);
    {
      std::lock_guard lock(mu_);
      // stop_ is checked before each request, so Stop waits for at most the request in progress on
      // this thread.
      if (stop_) return;
    }
    base::HttpRequest req;
    req.method = "POST";
    // The peer's overlay address is combined with this node's own api_listen port.
    req.url = "http://" + base::JoinHostPort(addresses[id], std::to_string(*port)) + "/api/v1/gossip/notify";
    req.body = body;
    // The request leaves from this node's overlay address, the address by which the receiver knows
    // the sender.
    req.source_address = local_address;
    req.headers.emplace_back("Content-Type", "application/json");
    req.timeout = std::min(kNotifyTimeout, srv_.options().gossip_fetch_timeout);
    req.max_body_bytes = 1024;
    auto resp = base::HttpDo(req);
    if (!resp) {
      srv_.metrics()->IncGossipNotifySent("error");
      base::LogDebugf("gossip: notify {}: {}", id, resp.error().message());
      continue;
    }
    if (resp->status == 404) {
      // The mute is counted from the time taken at the start of the round.
      muted_until_[id] = now.AddNanos(kNotifyMuteAfter404);
      srv_.metrics()->IncGossipNotifySent("error");
      base::LogDebugf("gossip: node {} does not take notifications; not told again for {}", id,
                      base::FormatDuration(kNotifyMuteAfter404));
      continue;
    }
    if (resp->status / 100 != 2) {
      srv_.metrics()->IncGossipNotifySent("error");
      base::LogDebugf("gossip: notify {}: {}", id, resp->status_line);
      continue;
    }
    srv_.metrics()->IncGossipNotifySent("ok");
  }
}

void Notifier::FetchLoop() {
  for (;;) {
    std::string sender;
    GossipNotice notice;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (stop_) return;
        const base::Time now = srv_.clock().Now();
        // Taking the sender and its notice happen in one lock hold, so the notice belongs to the
        // sender taken.
        if (auto next = queue_.Take(now)) {
          sender = std::move(*next);
          if (auto it = notices_.find(sender); it != notices_.end()) {
            notice = std::move(it->second);
            notices_.erase(it);
          }
          break;
        }
        if (auto due = queue_.NextDue()) {
          // The wait is at least one millisecond, so a due time at or just past now cannot spin
          // the loop.
          const base::Duration wait = std::max<base::Duration>(due->Sub(now), base::kMillisecond);
          fetch_cv_.wait_for(lock, std::chrono::nanoseconds(wait));
        } else {
          fetch_cv_.wait(lock);
        }
      }
    }
    // The same open-mode version is the same change, already here: most
    // notifications of a change reach nodes that got it from someone else.
    // (Two documents with one version are settled by the periodic runs.)
    const bool have = notice.version != 0 && srv_.Read([&](const Server::View& v) {
      return !v.state().IsSecureMode() && v.state().version == notice.version;
    });
    // Example: a local open-mode state at version 7 and a notice at version 7 skip the fetch; a
    // local secure-mode state or a notice version of 0 always fetch.
    if (!have) {
      srv_.metrics()->IncGossipNotifyFetch();
      // A failed fetch is only logged; the sender is still marked done below.
      if (auto s = srv_.FetchNotifiedState(sender); !s) {
        base::LogErrorf("gossip error: {}", s.error().message());
      }
    }
    {
      std::lock_guard lock(mu_);
      // Done runs after every take, fetched or skipped, so the sender can be taken again.
      queue_.Done(sender);
    }
  }
}

}  // namespace meshkeep::daemon
