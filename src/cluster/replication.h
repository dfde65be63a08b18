// Open-mode replication by operations.
//
// Every change a node acknowledges in open mode is an operation: a record
// put (the whole new record) or a record delete, stamped with a hybrid
// logical time and its author. A node keeps, per record, the latest operation
// it knows (its journal) and sends it beside the state document; journals
// merge by "the later operation per record wins", which is commutative,
// associative and idempotent, so every node that has seen the same
// operations holds the same journal. The committed document is the winning
// document of the whole-document rule with the journal applied on top
// (Materialize), so no acknowledged change is lost to a later document that
// had not heard of it. docs/replication.md argues the rule.
//
// Everything here is pure: callers pass the wall clock and the address
// allocator. Values are plain data; no function keeps state between calls
// except HybridClock, which is not thread-safe (its owner locks it).
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cluster/state.h"

namespace meshkeep::cluster {

// Hybrid logical time (Kulkarni et al., 2014): wall-clock milliseconds, and
// a counter that orders events within one millisecond or behind a later time
// already seen from another node.
struct Hlt {
  int64_t ms = 0;
  uint32_t logical = 0;
  friend auto operator<=>(const Hlt&, const Hlt&) = default;
};

// Issues times that never go back: each is later than every time this clock
// issued or observed, and no earlier than the wall clock.
class HybridClock {
 public:
  Hlt Tick(int64_t wall_ms);
  void Observe(const Hlt& seen);
  const Hlt& last() const { return last_; }

 private:
  Hlt last_;
};

// A remote version more than this ahead of the local wall clock is logged
// ("clock ahead") but still merged: NTP keeps healthy clocks within a few
// milliseconds, and one gossip period of lag is far below a minute.
inline constexpr int64_t kClockAheadBoundMs = 60'000;

// The version of a new document: the wall clock, or one above the current
// version when that is ahead, so a node never writes a version below one it
// holds and a cluster with one fast clock still orders later changes later.
Version NextVersion(Version current, int64_t wall_ms);
bool IsClockAhead(Version remote, int64_t wall_ms);

// How long operations and the marks of dropped ones are kept at most: a node
// away longer than this loses the changes it had not yet handed to a peer,
// and changes made meanwhile reach it only as part of a newer document.
inline constexpr int64_t kJournalRetentionMs = 7LL * 24 * 3600 * 1000;
// An operation every node has been seen holding is dropped only after this
// long, so that a node which joined meanwhile (and is not yet in everyone's
// state) has heard of it too.
inline constexpr int64_t kJournalSettleMs = 10LL * 60 * 1000;
// Most operations a journal from a peer may carry: one per record of a
// 10 000-node state with as many clients and tokens, with room to spare.
inline constexpr size_t kMaxJournalOps = 100'000;

enum class RecordKind { kNode, kClient, kToken };
enum class OpKind { kPut, kDelete };

std::string_view RecordKindName(RecordKind k);

using Payload = std::variant<std::monostate, Node, ClientPeer, JoinToken>;

struct Op {
  std::string id;      // random, 32 hexadecimal characters
  std::string author;  // node id of the node that acknowledged the change
  Hlt hlt;
  OpKind kind = OpKind::kPut;
  RecordKind record = RecordKind::kNode;
  std::string key;  // the record's id
  // Time and id of the operation that created the record, carried by every
  // later put of it; zero when that operation was already dropped. Decides
  // which of two records claiming one address keeps it.
  Hlt born;
  std::string born_id;
  Payload payload;  // the whole record for a put, nothing for a delete
};

// The total order of operations: time, then author, then id.
struct OpOrder {
  Hlt hlt;
  std::string author;
  std::string id;
  friend auto operator<=>(const OpOrder&, const OpOrder&) = default;
};
OpOrder OrderOf(const Op& op);

// "client:<id>": the journal's key of an operation's record.
std::string JournalKey(RecordKind kind, std::string_view id);

// Per record, the latest operation and, once that was dropped, its order key
// (a floor: an older operation arriving later is refused). Local bookkeeping
// (when an operation was taken in, who was seen holding it) travels nowhere.
struct Journal {
  std::map<std::string, Op> ops;
  std::map<std::string, OpOrder> floors;
  std::map<std::string, int64_t> taken_ms;
  std::map<std::string, std::set<std::string>> holders;

  bool empty() const { return ops.empty() && floors.empty(); }
};

// Takes op in if it is later than what the journal holds for its record and
// not older than the retention. Returns whether it did.
bool AddOp(Journal& j, Op op, int64_t wall_ms);

// Takes in every operation of a peer's journal (AddOp), and notes the peer
// as holding each local operation its journal matches or supersedes. Returns
// how many operations were taken in.
size_t MergeJournal(Journal& local, const Journal& remote, const std::string& peer_id, int64_t wall_ms);

// Drops operations every member (but self) has been seen holding, once they
// settled, leaving floors; drops operations and floors past the retention.
// Returns how many operations were dropped.
size_t PruneJournal(Journal& j, const std::set<std::string>& members, const std::string& self,
                    int64_t wall_ms);

// The operations that turn prev into next, one per record added, changed or
// removed (a node's last_seen is each node's own view and never an
// operation), each stamped by clock and named by new_id. A put of a record
// prev lacks is its creation; a put of a known record carries the creation
// the journal knows of.
std::vector<Op> DiffOps(const State& prev, const State& next, const Journal& j, const std::string& author,
                        HybridClock& clock, int64_t wall_ms, const std::function<std::string()>& new_id);

// The lowest free overlay address of a state (Part of the daemon's rules,
// passed in so this stays pure).
using Allocator = std::function<base::Result<std::string>(const State&)>;

// A record that lost a double claim: from is where the base document had it
// (or the claimed address for a record new to the base), to where it is now.
struct AddressMove {
  RecordKind record = RecordKind::kNode;
  std::string id;
  std::string from;
  std::string to;
};

struct Materialized {
  State state;
  bool changed = false;  // differs from the base (node last_seen aside)
  std::vector<AddressMove> moves;
};

// The base document with every journal operation applied (a put of a
// record the base holds keeps the base's address: only this resolution
// moves addresses), then every address claimed twice given back to one record: clients before nodes
// (a node follows a move, a client cannot), then the older creating
// operation, then the lower id; the others get the lowest free address. A
// node keeps its last_seen from the base. Deterministic in (base, journal).
Materialized Materialize(const State& base, const Journal& j, const Allocator& alloc);

// The open-mode merge of one peer's answer: the whole-document rule picks
// the base (higher version; equal versions: the lower author address, as
// numbers, both non-zero), the merged journal is applied on top, and a
// result that differs from its base gets a version above both documents.
struct OpenMergeResult {
  State state;
  bool adopt = false;  // state differs from local (content or version)
  std::vector<AddressMove> moves;
};
OpenMergeResult OpenMerge(const State& local, uint32_t local_ip, const State& remote, uint32_t author_ip,
                          const Journal& merged, int64_t wall_ms, const Allocator& alloc);

// Wire and file form: {"ops":[...],"floors":[...]} in the gossip answer
// (key "journal"); the file adds each operation's local bookkeeping.
void WriteJson(base::JsonWriter& w, const Op& op);
base::Status ReadJson(const base::Json& j, Op& out, std::string_view where = "Op");
void WriteJournal(base::JsonWriter& w, const Journal& j, bool with_local);
base::Status ReadJournal(const base::Json& v, Journal& out, std::string_view where = "Journal");
std::string EncodeJournal(const Journal& j, bool with_local, bool indent = false);
base::Result<Journal> DecodeJournal(std::string_view text);

}  // namespace meshkeep::cluster
