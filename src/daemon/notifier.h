// Push-triggered pull: after a change, a node tells a few peers that it has
// something new, and each of them fetches it with the usual conditional
// state fetch. The periodic gossip stays the safety net for every
// notification that is lost, refused or never sent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "cluster/state.h"

namespace meshkeep::daemon {

class Server;

// Peers told of each change: with every informed node telling this many, a
// change reaches N nodes in about log10(N) hops.
inline constexpr size_t kNotifyTargets = 10;
// Whole exchange of one notification: a peer that cannot take a few hundred
// bytes in this time is left to the periodic gossip.
inline constexpr base::Duration kNotifyTimeout = 1 * base::kSecond;
// A peer that answered 404 runs a build without the endpoint: it is not told
// again before this has passed (an upgrade usually restarts it by then).
inline constexpr base::Duration kNotifyMuteAfter404 = 10 * base::kMinute;
// A second round of notifications this long after the first, to other
// peers: by then nearly every node holds the change and skips the fetch, and
// the few that no notification of the first round reached are found.
inline constexpr base::Duration kNotifyFollowUp = 500 * base::kMillisecond;
// Per sender: one fetch at a time and at most one start in this interval, so
// a member that floods notifications costs a few conditional fetches per
// second.
inline constexpr base::Duration kNotifyFetchSpacing = 250 * base::kMillisecond;
// Senders with a fetch waiting; further notifications are dropped (the
// periodic gossip still reaches those senders).
inline constexpr size_t kNotifyFetchMaxPending = 64;
// Largest notification body read; ours are under 200 bytes.
inline constexpr size_t kMaxNotifyBodyBytes = 4096;

// What a notification says: who sends it and which state it now holds.
struct GossipNotice {
  std::string node_id;
  std::string etag;              // the sender's state ETag
  cluster::Version version = 0;  // the sender's state version (open mode)
};

std::string EncodeGossipNotice(const GossipNotice& n);
base::Result<GossipNotice> DecodeGossipNotice(std::string_view body);

// Up to n of candidates, uniformly at random and without repeats, never
// `exclude`. Random rather than rotating: every informed node picks afresh,
// which is what makes the spread logarithmic and no path a single point of
// loss.
std::vector<std::string> PickNotifyTargets(const std::vector<std::string>& candidates,
                                           std::string_view exclude, size_t n, std::mt19937_64& rng);

// The coalescing rules of notification-triggered fetches, driven by the
// caller's time so they are checked without waiting. Not thread-safe.
class NotifyFetchQueue {
 public:
  enum class Offered { kScheduled, kCoalesced, kDropped };

  explicit NotifyFetchQueue(size_t max_pending = kNotifyFetchMaxPending) : max_pending_(max_pending) {}

  // A notification from sender: a fetch is scheduled unless one is already
  // waiting for that sender (coalesced) or too many senders wait (dropped).
  // A notification during that sender's fetch schedules one more after it:
  // the fetch may have been answered before the news.
  Offered Offer(const std::string& sender, base::Time now);
  // The sender whose fetch may start at now (not in flight, spacing passed),
  // marked in flight; none when nothing is due.
  std::optional<std::string> Take(base::Time now);
  void Done(const std::string& sender);
  // When the next waiting fetch falls due; none when nothing waits or every
  // waiting sender is still in flight.
  std::optional<base::Time> NextDue() const;
  size_t pending() const { return pending_; }

 private:
  struct Sender {
    bool pending = false;
    bool in_flight = false;
    base::Time last_start;
  };
  base::Time DueAt(const Sender& s) const;

  size_t max_pending_;
  size_t pending_ = 0;
  std::map<std::string, Sender> senders_;
};

// The two tasks of push-triggered pull for one server: telling peers after a
// change, and fetching from peers that told this node. Both run on their
// own threads, never on a request's path or under the state lock.
class Notifier {
 public:
  explicit Notifier(Server& srv);
  ~Notifier();

  void Start();
  void Stop();

  // A commit changed the state's version or content; `source` is the node
  // it came from (empty for a local change). Only sets a flag and wakes the
  // sender, so it may be called under the state lock.
  void StateChanged(const std::string& source);
  // A notification from sender was accepted (the caller checked that the
  // sender's overlay address sent it).
  NotifyFetchQueue::Offered Notified(const GossipNotice& notice);

 private:
  void SendLoop();
  void FetchLoop();
  // Tells up to kNotifyTargets peers, never `source` nor those in `told`,
  // and adds them to `told`.
  void SendNotifications(const std::string& source, std::vector<std::string>& told);

  Server& srv_;
  std::mt19937_64 rng_;  // the sender thread's own

  std::mutex mu_;
  std::condition_variable send_cv_;
  std::condition_variable fetch_cv_;
  bool stop_ = false;
  bool started_ = false;
  bool change_pending_ = false;
  std::string change_source_;  // of the latest pending change
  NotifyFetchQueue queue_;
  std::map<std::string, GossipNotice> notices_;    // latest per waiting sender
  std::map<std::string, base::Time> muted_until_;  // peers that answered 404
  std::thread send_thread_;
  std::thread fetch_thread_;
};

}  // namespace meshkeep::daemon
