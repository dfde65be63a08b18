// The node daemon: one Server owns the node's records and serialises every
// change of the cluster state.
//
// Locking: `mu_` is the daemon's only lock, and it is private. It guards the
// state, the per-peer gossip records, the gossip cursor and the routing
// relay choice. Code outside Server reaches them only through Read (shared
// lock) and Mutate (exclusive lock held from the callback's first look at
// the state through its commit, host reconfiguration included). Readers copy
// what they need and return; encoding and network I/O happen after the
// callback. No network call may be made inside Mutate: the HTTP client
// refuses while a Mutate callback runs on the thread. The rules are Clang
// thread-safety annotations, checked by a clang build. The configuration
// records and `metrics` never change after New and need no lock, except
// node.json's wg_address, which an open-mode address move rewrites under the
// exclusive lock: read it under the lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/mutex.h"
#include "base/netaddr.h"
#include "base/time.h"
#include "cluster/secure_adoption.h"
#include "cluster/state.h"
#include "config/paths.h"
#include "config/records.h"
#include "daemon/client_moves.h"
#include "daemon/gossip.h"
#include "daemon/notifier.h"
#include "daemon/replicator.h"
#include "daemon/secure_agreement.h"
#include "daemon/signing_lease.h"
#include "metrics/metrics.h"
#include "wg/runner.h"

namespace meshkeep::daemon {

// Knobs that differ between the shipped daemon and in-process tests. The
// shipped daemon uses the defaults only.
struct ServerOptions {
  // Gossip period; unset means config.json's gossip_interval. Tests set it
  // below the minimum that config.json allows.
  std::optional<base::Duration> gossip_period;
  // Whole-exchange limit of one gossip fetch.
  base::Duration gossip_fetch_timeout = 3 * base::kSecond;
  // Start the gossip task with the API; tests drive rounds directly.
  bool run_gossip = true;
  // Start the change notifications (telling peers, fetching from peers that
  // told this node) with the API.
  bool run_push = true;
  // How long a committee member refuses to sign a different proposal on a
  // head it has signed for.
  base::Duration signing_lease = kDefaultSigningLease;
  // Where every time the server records or judges comes from. It must
  // outlive the server. The gossip task sleeps in real time, so a server on a
  // hand-driven clock runs its rounds by hand (run_gossip = false).
  const base::Clock* clock = &base::SystemClock();
};

// How often a node that hears from no peer asks them where its address is.
inline constexpr base::Duration kOwnAddressQuestionInterval = 10 * base::kSecond;
// How many peers one such question tries.
inline constexpr size_t kOwnAddressQuestionPeers = 3;

// Per-peer gossip history (owned by the gossip loop).
struct PeerFetchInfo {
  base::Time last_ok;     // last fetch whose answer decoded and named its author
  base::Time last_error;  // last failed fetch
  std::string last_error_kind;
  std::string last_error_message;
  int consecutive_errors = 0;
  base::Time backoff_until;  // not fetched before this; zero means no backoff
};

class Server {
 public:
  // Loads and migrates the three files, completes the control key and applies
  // the state to the host once. Fails without a server on any error.
  static base::Result<std::unique_ptr<Server>> New(const config::Paths& paths, wg::CommandRunner& runner,
                                                   ServerOptions options = {});
  ~Server();

  // The background gossip task: started by the API layer once it serves
  // (when options say so), stopped before the server goes away.
  void StartGossip();
  void StopGossip();

  // ---- state access (see the locking rules above) ----

  // What a Read callback sees. Valid only during the callback.
  class View {
   public:
    const cluster::State& state() const;
    // node.json's node_id, else the state's node whose wg_address is ours.
    std::string local_node_id() const;
    const std::map<std::string, PeerFetchInfo>& peer_fetch() const;
    // Static clients whose address an open-mode merge moved, by id.
    const ClientMoves& client_moves() const;

   private:
    friend class Server;
    explicit View(const Server& srv) : srv_(srv) {}
    const Server& srv_;
  };

  // What a Mutate callback may do. Valid only during the callback.
  class Txn : public View {
   public:
    // Saves next, then makes it the current state.
    base::Status Commit(cluster::State next);
    // Applies next to the host, saves it, then makes it current; rolls the
    // host back when the save fails.
    base::Status CommitWithWireGuard(cluster::State next);
    // Replaces the in-memory state without saving (tests of readers, and
    // gossip's last_seen refresh).
    void ReplaceInMemory(cluster::State next);
    std::map<std::string, PeerFetchInfo>& peer_fetch();
    int64_t& gossip_cursor();

   private:
    friend class Server;
    explicit Txn(Server& srv) : View(srv), srv_(srv) {}
    Server& srv_;
  };

  // Runs fn(const View&) under the shared lock and returns its result.
  template <typename Fn>
  decltype(auto) Read(Fn&& fn) const MK_EXCLUDES(mu_) {
    base::ReaderLock lock(mu_);
    return std::forward<Fn>(fn)(View(*this));
  }
  // Runs fn(Txn&) under the exclusive lock and returns its result. fn must
  // not call other nodes (the HTTP client refuses) nor Read or Mutate.
  template <typename Fn>
  decltype(auto) Mutate(Fn&& fn) MK_EXCLUDES(mu_) {
    base::WriterLock lock(mu_);
    base::NoNetworkScope no_network;
    Txn txn(*this);
    return std::forward<Fn>(fn)(txn);
  }

  // A deep copy of the current state, taken under the shared lock.
  cluster::State CloneStateShared() const MK_EXCLUDES(mu_);
  // The local node id (see View::local_node_id), under the shared lock.
  std::string LocalNodeIDShared() const MK_EXCLUDES(mu_);
  // Whether the current state is in secure mode, under the shared lock.
  bool IsSecureModeShared() const MK_EXCLUDES(mu_);

  // Applies the WireGuard plan of state to the host and records the routing
  // relay.
  base::Status ConfigureWireGuardForState(const cluster::State& state) MK_REQUIRES(mu_);
  // Re-applies the plan when the routing relay choice changed.
  void MaybeReconfigureWireGuardForRelayRouting() MK_EXCLUDES(mu_);

  // ---- gossip (each takes the lock it needs) ----

  // One run: fetch up to 10 peers' states, adopt the winning document,
  // record per-peer outcomes and refresh last_seen.
  base::Status GossipOnce();
  // One conditional fetch from a node that notified this node of a change,
  // merged like a periodic run's. Never overlaps a run.
  base::Status FetchNotifiedState(const std::string& sender);
  // Push-triggered pull (has its own lock).
  Notifier& notifier() { return *notifier_; }
  // Up to n candidates in rotation from the cursor, skipping peers in backoff.
  std::vector<std::string> PickGossipTargets(const std::vector<std::string>& candidates, base::Time now,
                                             int n) MK_EXCLUDES(mu_);
  void RecordPeerStateFetchOK(const std::string& id, base::Time ts) MK_EXCLUDES(mu_);
  void RecordPeerStateFetchError(const std::string& id, base::Time ts, std::string_view kind,
                                 std::string_view message) MK_EXCLUDES(mu_);
  // Keeps the tag of a peer's answer for the next conditional fetch, or
  // forgets the peer's tag when the answer had none.
  void RememberPeerETag(const std::string& target, const std::string& author, std::string_view etag);
  // Whether remote may be adopted over local (the pinned committee, and for a
  // first secure state its members' keys). Asks members for their control
  // key when a first secure state needs it, with no lock held; `asked`
  // keeps the answers for the rest of the run.
  cluster::AdoptionDecision JudgeRemoteState(const config::NodeConfig& nc, const cluster::State& local,
                                             const cluster::State& remote, int port,
                                             std::map<std::string, cluster::MemberKeyAnswer>& asked);
  // Sets last_seen of the known nodes among `seen` in memory only.
  void TouchNodesLastSeen(const std::map<std::string, base::Time>& seen) MK_EXCLUDES(mu_);
  // Commits a merged document, unless a change committed since the run began
  // now beats it (then returns false). Known nodes keep their last_seen.
  base::Result<bool> ApplyMergedState(cluster::State merged, const base::IP& local_ip,
                                      const base::IP& author_ip) MK_EXCLUDES(mu_);
  // A peer's operations, fetched with its document (open mode).
  struct FetchedJournal {
    std::string author;
    cluster::Version version = 0;
    cluster::Journal journal;
  };
  // Takes in the fetched operations and commits the winning document (the
  // current state when merged is null) with every operation applied on
  // top; returns whether a state was committed.
  base::Result<bool> ApplyMergedOperations(const cluster::State* merged, const base::IP& local_ip,
                                           const base::IP& author_ip,
                                           const std::vector<FetchedJournal>& fetched, base::Time now)
      MK_EXCLUDES(mu_);
  // After a run in which no peer answered: asks the peers over their
  // underlay TLS listener where this node's address is (at most every
  // kOwnAddressQuestionInterval), and moves there when they hold it
  // elsewhere (a merge moved it; the peers drop packets from the old one).
  void AskPeersForOwnAddress(const cluster::State& local, const config::NodeConfig& nc, base::Time now)
      MK_EXCLUDES(mu_);
  // node.json, the interface and the peers' back-off follow a new address.
  void MoveOwnAddress(const std::string& address, const std::string& peer_id) MK_EXCLUDES(mu_);
  // The operations this node holds (tests and diagnostics), under the shared lock.
  cluster::Journal JournalShared() const MK_EXCLUDES(mu_);

  // The compact JSON of the current state, cached until the state changes.
  std::shared_ptr<const std::string> EncodedStateShared() const MK_EXCLUDES(mu_);

  // The current state as the state endpoint serves it, cached until the
  // state changes: its JSON, the whole answer body (EncodeStateResponse of
  // it and this node's id, and a newline) plain and gzip-compressed (empty
  // if compressing failed), and its entity tag.
  struct EncodedState {
    std::string json;
    std::string journal;  // the open-mode operations' wire form; empty when none
    std::string response;
    std::string response_gzip;
    std::string etag;
  };
  std::shared_ptr<const EncodedState> EncodedStateWithETagShared() const MK_EXCLUDES(mu_);

  // What the answers that must never wait for the daemon lock (health,
  // metrics, the state endpoint) read: the state as of one change, frozen.
  // A new one is published with every change of the state or of the
  // operations the answer carries, before the change's lock is released, so
  // the next request sees it. Readers hold it as long as they like.
  class Snapshot {
   public:
    const cluster::State& state() const { return state_; }
    // The entity tag of this state (see StateETagShared).
    const std::string& etag() const { return etag_; }
    // The encoded answer, built by the first caller (encoding a large state
    // takes milliseconds); others wait for it.
    std::shared_ptr<const EncodedState> Encoded() const;
    // The encoded answer if a caller has built it, else null; never waits.
    std::shared_ptr<const EncodedState> EncodedIfBuilt() const;

   private:
    friend class Server;
    cluster::State state_;
    cluster::Journal journal_;
    std::string node_id_;
    std::string etag_;
    mutable std::once_flag encode_once_;
    mutable std::mutex encoded_mu_;
    mutable std::shared_ptr<const EncodedState> encoded_;  // guarded by encoded_mu_
  };
  // The latest snapshot; takes only a tiny lock of its own.
  std::shared_ptr<const Snapshot> SnapshotShared() const;

  // The weak entity tag of the current state, W/"...". It changes with every
  // commit and adoption (and with every start of the daemon), never with
  // the in-memory last_seen refresh, which no fetching node acts on: peers
  // whose state did not change answer 304 to a conditional fetch.
  std::string StateETagShared() const MK_EXCLUDES(mu_);

  const config::Paths& paths() const { return paths_; }
  const config::ClusterConfig& cluster_config() const { return cluster_cfg_; }
  const config::NodeConfig& node_config() const { return node_cfg_; }
  metrics::Metrics* metrics() const { return metrics_.get(); }
  wg::CommandRunner& runner() const { return runner_; }
  const ServerOptions& options() const { return options_; }
  const base::Clock& clock() const { return *options_.clock; }
  base::Duration gossip_period() const { return gossip_period_; }
  // This node's promise as a committee member (has its own lock).
  SigningLease& signing_lease() { return *signing_lease_; }
  // This node's part in the committee's signing agreement (own lock).
  AgreementMember& agreement_member() { return *agreement_member_; }
  // Held by a coordinator for the whole of an agreement (a secure join or an
  // admin operation), so this node never runs two at once: they would share
  // its ballots.
  // Taken before mu_, never while holding it.
  base::Mutex& secure_join_mu() MK_RETURN_CAPABILITY(secure_join_mu_) { return secure_join_mu_; }

  // Each peer's last entity tag, for conditional fetches (own lock).
  GossipETags gossip_etags;

 private:
  Server(const config::Paths& paths, wg::CommandRunner& runner, ServerOptions options);
  std::string LocalNodeIDLocked() const MK_REQUIRES_SHARED(mu_);
  // Replaces the state; a commit (or adoption) also gets a new entity tag.
  void SetStateLocked(cluster::State next, bool commit = false) MK_REQUIRES(mu_);
  // After every change of the state or the journal: a new snapshot for the
  // lock-free readers (and a new entity tag for a commit).
  void StateChangedLocked(bool commit) MK_REQUIRES(mu_);
  base::Status CommitStateLocked(cluster::State next) MK_REQUIRES(mu_);
  base::Status CommitStateWithWireGuardLocked(cluster::State next) MK_REQUIRES(mu_);
  // The same for a document that is not this node's own change (an adopted
  // merge): no operations are recorded for it.
  // `source` is the node an adopted document came from: peers are told of
  // a new version, but not that node.
  base::Status CommitWithWireGuardLocked(cluster::State next, bool local_change,
                                         const std::string& source = {}) MK_REQUIRES(mu_);
  // After a commit that moved the version (or the certified position) from
  // `before`: the notifier tells peers.
  void AnnounceLocked(const cluster::State& before, const std::string& source) MK_REQUIRES(mu_);
  // One gossip run over the chosen peers, or over `only` alone.
  base::Status RunGossip(const std::optional<std::string>& only);
  // After this node's own address moved: drops the old address from the
  // interface (the plan only adds the new one). Failures are logged.
  void RemoveOldInterfaceAddressLocked(const std::string& old_address) MK_REQUIRES(mu_);
  // Notes clients whose address a merge moved (logged at warning level once
  // per move) and forgets the marks of clients deleted or issued again.
  void NoteClientMovesLocked(const std::vector<cluster::AddressMove>& moves, base::Time now) MK_REQUIRES(mu_);

  mutable base::SharedMutex mu_;
  base::Mutex secure_join_mu_;
  std::map<std::string, PeerFetchInfo> peer_fetch_ MK_GUARDED_BY(mu_);
  int64_t gossip_cursor_ MK_GUARDED_BY(mu_) = 0;
  std::string routing_relay_id_ MK_GUARDED_BY(mu_);

  config::Paths paths_;
  wg::CommandRunner& runner_;
  ServerOptions options_;
  base::Duration gossip_period_ = config::kDefaultGossipInterval;
  config::ClusterConfig cluster_cfg_;
  config::NodeConfig node_cfg_;
  std::unique_ptr<metrics::Metrics> metrics_;
  std::unique_ptr<SigningLease> signing_lease_;
  std::unique_ptr<AgreementMember> agreement_member_;

  cluster::State state_ MK_GUARDED_BY(mu_);
  Replicator repl_ MK_GUARDED_BY(mu_);
  ClientMoves client_moves_ MK_GUARDED_BY(mu_);
  ClockAheadWarnings clock_ahead_;      // the gossip task's own
  base::Time last_address_question_;    // the gossip task's own
  size_t address_question_cursor_ = 0;  // the gossip task's own

  std::string StateETagLocked() const MK_REQUIRES_SHARED(mu_);

  // Advanced by commits and adoptions only; names the content in the ETag.
  uint64_t commit_generation_ MK_GUARDED_BY(mu_) = 0;
  // Random per start, so a restarted daemon never reuses an ETag.
  std::string etag_instance_;
  // Written under mu_ held exclusively, read with snapshot_mu_ alone: the
  // readers of the snapshot never wait for a commit.
  mutable base::Mutex snapshot_mu_;
  std::shared_ptr<const Snapshot> snapshot_ MK_GUARDED_BY(snapshot_mu_);

  void GossipLoop();

  // Held for a whole gossip run, so that the periodic runs and the fetches
  // notifications cause never merge at once. Taken before mu_.
  std::mutex gossip_run_mu_;
  std::unique_ptr<Notifier> notifier_;
  std::mutex gossip_mu_;
  std::condition_variable gossip_cv_;
  bool gossip_stop_ = false;  // guarded by gossip_mu_
  std::thread gossip_thread_;
};

// Fills in or checks the node's Ed25519 control key. Returns whether the
// record changed.
base::Result<bool> EnsureNodeControlKey(config::NodeConfig& node);

}  // namespace meshkeep::daemon
