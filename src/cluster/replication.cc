/*
 * Replicates nodes, clients and join tokens as a last-writer-wins journal with at most one
 * operation per record key. DiffOps turns a change between two states into stamped put and delete
 * operations. AddOp and MergeJournal keep only the highest-ordered operation per key and note
 * which peers hold it. PruneJournal later replaces operations every member holds with floors that
 * keep refusing older copies. Materialize replays the journal over a base document, and
 * ResolveAddresses settles records claiming one overlay address; OpenMerge picks that base and
 * gives new content a higher version. The journal's JSON comes in a wire form and a file form that
 * also records when each entry was taken in.
 */
#include "cluster/replication.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace meshkeep::cluster {

using base::Json;
using base::JsonFields;
using base::JsonWriter;
using base::Status;

Hlt HybridClock::Tick(int64_t wall_ms) {
  // Each result orders after the previous one: a wall clock that moved forward restarts the
  // logical count, otherwise the count rises. Example: last {1000,3}, wall 999 gives {1000,4};
  // wall 1001 gives {1001,0}.
  if (wall_ms > last_.ms) {
    last_ = Hlt{wall_ms, 0};
  } else if (last_.logical == std::numeric_limits<uint32_t>::max()) {
    last_ = Hlt{last_.ms + 1, 0};
  } else {
    ++last_.logical;
  }
  return last_;
}

void HybridClock::Observe(const Hlt& seen) {
  // Raising last_ to a stamp seen elsewhere makes the next Tick order after it.
  last_ = std::max(last_, seen);
}

Version NextVersion(Version current, int64_t wall_ms) {
  // Saturates at the maximum instead of overflowing.
  if (current == std::numeric_limits<Version>::max()) return current;
  // Follows the wall clock when it is ahead, otherwise steps by one. Example: current 5000, wall
  // 4000 gives 5001; wall 9000 gives 9000.
  return std::max<Version>(wall_ms, current + 1);
}

bool IsClockAhead(Version remote, int64_t wall_ms) {
  // The first test keeps wall_ms + bound from overflowing; that close to the maximum, nothing
  // counts as ahead.
  return wall_ms <= std::numeric_limits<int64_t>::max() - kClockAheadBoundMs &&
         remote > wall_ms + kClockAheadBoundMs;
}

std::string_view RecordKindName(RecordKind k) {
  switch (k) {
    case RecordKind::kNode:
      return "node";
    case RecordKind::kClient:
      return "client";
    case RecordKind::kToken:
      return "token";
  }
  // Reached only for a value outside the enumerators, which then reads as "node".
  return "node";
}

OpOrder OrderOf(const Op& op) {
  // The order used for every comparison of two operations on the same key, in AddOp, MergeJournal,
  // floors and ReadJournal.
  return OpOrder{op.hlt, op.author, op.id};
}

std::string JournalKey(RecordKind kind, std::string_view id) {
  // Example: (kClient, "abc") gives "client:abc"; the kind prefix keeps ids of different kinds
  // apart.
  std::string k(RecordKindName(kind));
  k += ':';
  k += id;
  return k;
}

namespace {

bool TooOld(const Hlt& t, int64_t wall_ms) {
  // Too old when the stamp's millisecond lies more than the retention period before now.
  return t.ms < wall_ms - kJournalRetentionMs;
}

}  // namespace

bool AddOp(Journal& j, Op op, int64_t wall_ms) {
  // An operation stamped before the retention window is never taken; PruneJournal drops floors
  // only once their own stamp is that old too.
  if (TooOld(op.hlt, wall_ms)) return false;
  const std::string key = JournalKey(op.record, op.key);
  const OpOrder order = OrderOf(op);
  // A floor refuses any copy of an operation it replaced, or anything ordered at or below it.
  if (auto f = j.floors.find(key); f != j.floors.end() && order <= f->second) return false;
  auto it = j.ops.find(key);
  // Duplicates and older operations are refused with false, so MergeJournal counts only what it
  // took.
  if (it != j.ops.end() && order <= OrderOf(it->second)) return false;
  // Keys of ops and floors never overlap: a later operation makes the
  // floor below it redundant.
  j.floors.erase(key);
  j.ops.insert_or_assign(key, std::move(op));
  // Receipt time, not the operation's stamp, is what PruneJournal's settle and retention checks
  // age from.
  j.taken_ms[key] = wall_ms;
  // Holders seen for the superseded operation do not hold this one.
  j.holders.erase(key);
  return true;
}

// Returns how many remote operations were taken. With a peer id, it also marks the peer as a
// holder of each local operation that the peer's journal holds at an equal or higher order, either
// as an operation or as a floor.
size_t MergeJournal(Journal& local, const Journal& remote, const std::string& peer_id, int64_t wall_ms) {
  size_t taken = 0;
  for (const auto& [key, op] : remote.ops) {
    // The map key is the sender's; ours is rebuilt from the operation so a
    // hostile peer cannot file an operation under another record.
    if (AddOp(local, op, wall_ms)) ++taken;
  }
  // An anonymous merge records no holders.
  if (peer_id.empty()) return taken;
  for (const auto& [key, op] : local.ops) {
    const OpOrder mine = OrderOf(op);
    bool holds = false;
    if (auto r = remote.ops.find(key);
        r != remote.ops.end() && JournalKey(r->second.record, r->second.key) == key) {
      holds = OrderOf(r->second) >= mine;
    }
    if (auto f = remote.floors.find(key); !holds && f != remote.floors.end()) holds = f->second >= mine;
    // Holder sets grow across merges; AddOp and pruning clear them for the key.
    if (holds) local.holders[key].insert(peer_id);
  }
  return taken;
}

// Returns how many operations were dropped, floored or not.
size_t PruneJournal(Journal& j, const std::set<std::string>& members, const std::string& self,
                    int64_t wall_ms) {
  size_t dropped = 0;
  for (auto it = j.ops.begin(); it != j.ops.end();) {
    const std::string& key = it->first;
    // A missing receipt time counts as now, so the entry's receipt age can never trigger a drop.
    const int64_t taken = j.taken_ms.contains(key) ? j.taken_ms[key] : wall_ms;
    bool drop_with_floor = false;
    // Dropped outright, leaving no floor, once its stamp or its receipt is older than the
    // retention period.
    bool drop_outright = TooOld(it->second.hlt, wall_ms) || taken < wall_ms - kJournalRetentionMs;
    // After the settle period it is floored if every member except self holds it; an empty member
    // set makes all_of true, so every settled operation is floored.
    if (!drop_outright && taken <= wall_ms - kJournalSettleMs) {
      const auto h = j.holders.find(key);
      drop_with_floor = std::all_of(members.begin(), members.end(), [&](const std::string& m) {
        return m == self || (h != j.holders.end() && h->second.contains(m));
      });
    }
    if (!drop_with_floor && !drop_outright) {
      ++it;
      continue;
    }
    if (drop_with_floor) {
      // The floor keeps the dropped operation's order, so AddOp refuses later copies of it or
      // anything older.
      j.floors.insert_or_assign(key, OrderOf(it->second));
      // The floor ages from now: it must outlive any copy of an older
      // operation still travelling.
      j.taken_ms[key] = wall_ms;
    } else {
      j.taken_ms.erase(key);
    }
    j.holders.erase(key);
    it = j.ops.erase(it);
    ++dropped;
  }
  // Floors go only when both their receipt and their own stamp are past retention, after which
  // AddOp refuses such old operations by age alone.
  for (auto it = j.floors.begin(); it != j.floors.end();) {
    const auto t = j.taken_ms.find(it->first);
    // A floor without a receipt time ages from its own stamp.
    const int64_t since = t == j.taken_ms.end() ? it->second.hlt.ms : t->second;
    if (since < wall_ms - kJournalRetentionMs && TooOld(it->second.hlt, wall_ms)) {
      if (t != j.taken_ms.end()) j.taken_ms.erase(t);
      it = j.floors.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

namespace {

std::string NodeContent(const Node& n) {
  Node copy = n;
  // last_seen is cleared before encoding, so a change to it alone never counts as a content
  // change.
  copy.last_seen = base::Time();
  return EncodeJson(copy);
}

template <typename R>
bool SameRecord(const R& a, const R& b) {
  // Records compare equal exactly when their JSON encodings are identical.
  return EncodeJson(a) == EncodeJson(b);
}

void MoveClientAddress(ClientPeer& c, const std::string& to) {
  const std::string from = std::exchange(c.assigned_ip, to);
  if (!c.allowed_ips || from == to) return;
  for (std::string& a : *c.allowed_ips) {
    if (a == from + "/32") a = to + "/32";
  }
}

// Applies one operation to s; returns whether the record changed.
bool Apply(State& s, const Op& op) {
  // set_present is called only when an entry was actually removed.
  auto erase = [&](auto& map) {
    if (map.erase(op.key) == 0) return false;
    map.set_present();
    return true;
  };
  if (op.kind == OpKind::kDelete) {
    switch (op.record) {
      case RecordKind::kNode:
        return erase(s.nodes);
      case RecordKind::kClient:
        return erase(s.clients);
      case RecordKind::kToken:
        return erase(s.tokens);
    }
    return false;
  }
  // A put whose payload type does not match its record kind falls through every branch and changes
  // nothing.
  if (const Node* n = std::get_if<Node>(&op.payload); n && op.record == RecordKind::kNode) {
    Node next = *n;
    // The key, not the payload's id, decides which record is written.
    next.id = op.key;
    auto it = s.nodes.find(op.key);
    if (it != s.nodes.end()) {
      // No operation changes an address once given; only the resolution of
      // a double claim does, and that move must outlast later puts.
      next.wg_address = it->second.wg_address;
      // last_seen stays the local value, so applying a put never moves it.
      next.last_seen = it->second.last_seen;
      // Equal content reports no change, which keeps Materialize's touched flag clear.
      if (NodeContent(it->second) == NodeContent(next)) return false;
      it->second = std::move(next);
      return true;
    }
    s.nodes.set_present();
    s.nodes.emplace(op.key, std::move(next));
    return true;
  }
  auto put = [&](auto& map, auto rec) {
    rec.id = op.key;
    auto it = map.find(op.key);
    if (it != map.end() && SameRecord(it->second, rec)) return false;
    map.set_present();
    map.insert_or_assign(op.key, std::move(rec));
    return true;
  };
  if (const ClientPeer* c = std::get_if<ClientPeer>(&op.payload); c && op.record == RecordKind::kClient) {
    ClientPeer next = *c;
    // A put cannot move a client's address either: the current address wins, and the incoming
    // allowed_ips /32 entry is rewritten to match.
    if (auto it = s.clients.find(op.key);
        it != s.clients.end() && it->second.assigned_ip != next.assigned_ip) {
      MoveClientAddress(next, it->second.assigned_ip);
    }
    return put(s.clients, std::move(next));
  }
  if (const JoinToken* t = std::get_if<JoinToken>(&op.payload); t && op.record == RecordKind::kToken) {
    return put(s.tokens, *t);
  }
  return false;  // a put without a matching record: nothing to apply
}

struct Claim {
  // Rank puts client claims before node claims, then the earlier birth stamp, then born_id, then
  // id; the first claim in that order keeps the address. A record without a put in the journal
  // keeps default birth fields.
  bool is_node;
  Hlt born;
  std::string born_id;
  std::string id;
  auto Rank() const { return std::tie(is_node, born, born_id, id); }
};

// Returns one move per loser whose address ended up different from what the base held.
std::vector<AddressMove> ResolveAddresses(const State& base, State& s, const Journal& j,
                                          const Allocator& alloc) {
  std::map<std::string, std::vector<Claim>> by_address;
  auto born_of = [&](RecordKind kind, const std::string& id, Claim& c) {
    auto it = j.ops.find(JournalKey(kind, id));
    if (it != j.ops.end() && it->second.kind == OpKind::kPut) {
      c.born = it->second.born;
      c.born_id = it->second.born_id;
    }
  };
  for (const auto& [id, n] : s.nodes) {
    if (n.wg_address.empty()) continue;
    Claim c{true, {}, {}, id};
    born_of(RecordKind::kNode, id, c);
    by_address[n.wg_address].push_back(std::move(c));
  }
  for (const auto& [id, cl] : s.clients) {
    if (cl.assigned_ip.empty()) continue;
    Claim c{false, {}, {}, id};
    born_of(RecordKind::kClient, id, c);
    by_address[cl.assigned_ip].push_back(std::move(c));
  }
  std::vector<Claim> losers;
  for (auto& [address, claims] : by_address) {
    if (claims.size() < 2) continue;
    std::sort(claims.begin(), claims.end(),
              [](const Claim& a, const Claim& b) { return a.Rank() < b.Rank(); });
    // Every claim after the first on an address loses.
    losers.insert(losers.end(), claims.begin() + 1, claims.end());
  }
  // Losers are handled in one global rank order, so nodes with equal state allocate the same
  // addresses in the same order.
  std::sort(losers.begin(), losers.end(), [](const Claim& a, const Claim& b) { return a.Rank() < b.Rank(); });
  std::vector<AddressMove> moves;
  if (losers.empty()) return moves;
  std::set<std::string> claimed;
  // Every currently claimed address, losers' old ones included, counts as taken, so target never
  // hands back a contested address from the base.
  for (const auto& [address, claims] : by_address) claimed.insert(address);
  // Where the base already put the loser, when that is free: a record moved
  // once stays where it went (so a document is a fixed point of its
  // journal, whatever was freed since), and nodes that moved it to
  // different places settle on the winning document's choice.
  auto target = [&](const std::string& from, const std::string* before) -> std::string {
    if (before && !before->empty() && *before != from && !claimed.contains(*before)) return *before;
    auto next = alloc(s);
    // With no free address the loser stays on its old one.
    return next ? *next : from;
  };
  for (const Claim& c : losers) {
    AddressMove m{c.is_node ? RecordKind::kNode : RecordKind::kClient, c.id, {}, {}};
    if (c.is_node) {
      Node& n = s.nodes.at(c.id);
      auto b = base.nodes.find(c.id);
      // The allocator sees every other claim with the loser's own cleared.
      m.from = std::exchange(n.wg_address, "");
      n.wg_address = target(m.from, b == base.nodes.end() ? nullptr : &b->second.wg_address);
      m.to = n.wg_address;
    } else {
      ClientPeer& cl = s.clients.at(c.id);
      auto b = base.clients.find(c.id);
      m.from = std::exchange(cl.assigned_ip, "");
      const std::string to = target(m.from, b == base.clients.end() ? nullptr : &b->second.assigned_ip);
      // The old address is restored first so MoveClientAddress can rewrite the matching /32 in
      // allowed_ips along with the move.
      cl.assigned_ip = m.from;
      MoveClientAddress(cl, to);
      m.to = to;
    }
    // A full network leaves the claim where it was: two records on one
    // address, reported by the caller, is better than a record without one.
    claimed.insert(m.to);
    // Reported against what the base held, so a move is reported once.
    if (c.is_node) {
      if (auto b = base.nodes.find(c.id); b != base.nodes.end()) m.from = b->second.wg_address;
    } else if (auto b = base.clients.find(c.id); b != base.clients.end()) {
      m.from = b->second.assigned_ip;
    }
    // A loser that lands where the base had it reports nothing.
    if (m.to != m.from) moves.push_back(std::move(m));
  }
  return moves;
}

}  // namespace

// Emits a put for each record that is new or changed (nodes ignoring last_seen) and a delete for
// each record gone: nodes, then clients, then tokens, each kind's puts before its deletes. Every
// operation gets a fresh id, the author and a new clock tick.
std::vector<Op> DiffOps(const State& prev, const State& next, const Journal& j, const std::string& author,
                        HybridClock& clock, int64_t wall_ms, const std::function<std::string()>& new_id) {
  std::vector<Op> ops;
  auto stamp = [&](Op op) {
    op.id = new_id();
    op.author = author;
    op.hlt = clock.Tick(wall_ms);
    if (op.kind == OpKind::kPut) {
      auto it = j.ops.find(JournalKey(op.record, op.key));
      // A put on an existing record inherits the birth of the journal's current put for that key;
      // if the journal holds a delete or nothing, the birth stays default.
      if (it != j.ops.end() && it->second.kind == OpKind::kPut) {
        op.born = it->second.born;
        op.born_id = it->second.born_id;
      }
    }
    ops.push_back(std::move(op));
  };
  auto diff = [&](RecordKind kind, const auto& before, const auto& after, auto same) {
    for (const auto& [id, rec] : after) {
      auto old = before.find(id);
      if (old != before.end() && same(old->second, rec)) continue;
      Op op;
      op.kind = OpKind::kPut;
      op.record = kind;
      op.key = id;
      op.payload = rec;
      const bool created = old == before.end();
      stamp(std::move(op));
      // A record absent from prev is born at its own stamp and id, which ResolveAddresses later
      // ranks by.
      if (created) {
        ops.back().born = ops.back().hlt;
        ops.back().born_id = ops.back().id;
      }
    }
    for (const auto& [id, rec] : before) {
      if (after.contains(id)) continue;
      Op op;
      op.kind = OpKind::kDelete;
      op.record = kind;
      op.key = id;
      stamp(std::move(op));
    }
  };
  diff(RecordKind::kNode, prev.nodes, next.nodes,
       [](const Node& a, const Node& b) { return NodeContent(a) == NodeContent(b); });
  diff(RecordKind::kClient, prev.clients, next.clients,
       [](const auto& a, const auto& b) { return SameRecord(a, b); });
  diff(RecordKind::kToken, prev.tokens, next.tokens,
       [](const auto& a, const auto& b) { return SameRecord(a, b); });
  return ops;
}

Materialized Materialize(const State& base, const Journal& j, const Allocator& alloc) {
  // Starts from a copy of base with changed false and no moves.
  Materialized out{base, false, {}};
  bool touched = false;
  for (const auto& [key, op] : j.ops) {
    // Entries filed under a key that does not match their own record and id are skipped.
    if (JournalKey(op.record, op.key) != key) continue;
    if (Apply(out.state, op)) touched = true;
  }
  out.moves = ResolveAddresses(base, out.state, j, alloc);
  // With nothing applied and nothing moved, the base is returned unchanged and changed stays
  // false.
  if (!touched && out.moves.empty()) return out;
  // A put may set an address that the resolution then moves back to where
  // the base had it: compare the outcome, not the steps.
  auto differs = [](const auto& a, const auto& b, auto content) {
    if (a.size() != b.size()) return true;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia->first != ib->first || content(ia->second) != content(ib->second)) return true;
    }
    return false;
  };
  auto encoded = [](const auto& rec) { return EncodeJson(rec); };
  // Maps are compared in key order by size, keys and content; nodes ignore last_seen.
  out.changed = differs(base.nodes, out.state.nodes, NodeContent) ||
                differs(base.clients, out.state.clients, encoded) ||
                differs(base.tokens, out.state.tokens, encoded);
  return out;
}

OpenMergeResult OpenMerge(const State& local, uint32_t local_ip, const State& remote, uint32_t author_ip,
                          const Journal& merged, int64_t wall_ms, const Allocator& alloc) {
  bool remote_base = false;
  // The higher version is the base; on a tie, the lower non-zero author IP wins. Example: local v7
  // and remote v9 pick remote; both v7 with author IP below local IP pick remote.
  if (remote.version != local.version) {
    remote_base = remote.version > local.version;
  } else {
    remote_base = author_ip != 0 && local_ip != 0 && author_ip < local_ip;
  }
  const State& base = remote_base ? remote : local;
  Materialized m = Materialize(base, merged, alloc);
  OpenMergeResult out;
  out.moves = std::move(m.moves);
  if (m.changed) {
    // Content no document carried yet: a version above both, so nodes that
    // merge whole documents only take it too.
    m.state.version = NextVersion(std::max(local.version, remote.version), wall_ms);
  }
  // Adopted when the result differs from local: either the remote is the base or the journal added
  // content.
  out.adopt = remote_base || m.changed;
  out.state = std::move(m.state);
  return out;
}

// --- JSON form ---

namespace {

void WriteOrder(JsonWriter& w, const Hlt& t, std::string_view prefix) {
  // Writes two keys, "<prefix>_ms" and "<prefix>_logical".
  w.Key(std::string(prefix) + "_ms");
  w.Int(t.ms);
  w.Key(std::string(prefix) + "_logical");
  w.Uint(t.logical);
}

Status ReadHlt(const JsonFields& f, std::string_view prefix, Hlt& out) {
  MK_TRY(f.Int(std::string(prefix) + "_ms", out.ms));
  uint64_t logical = 0;
  MK_TRY(f.Uint(std::string(prefix) + "_logical", logical));
  // The wire allows a wider logical value than memory holds; larger values are refused, not
  // truncated.
  if (logical > std::numeric_limits<uint32_t>::max()) {
    return base::Fail(f.where() + "." + std::string(prefix) + "_logical out of range");
  }
  out.logical = static_cast<uint32_t>(logical);
  return {};
}

Status ParseKind(std::string_view text, RecordKind& out, const std::string& where) {
  // The inverse of RecordKindName; an unknown name fails with where.
  for (RecordKind k : {RecordKind::kNode, RecordKind::kClient, RecordKind::kToken}) {
    if (text == RecordKindName(k)) {
      out = k;
      return {};
    }
  }
  return base::Fail(where + ": unknown record kind");
}

}  // namespace

void WriteJson(JsonWriter& w, const Op& op) {
  w.BeginObject();
  w.Key("id");
  w.String(op.id);
  w.Key("author");
  w.String(op.author);
  WriteOrder(w, op.hlt, "hlt");
  w.Key("kind");
  // Any kind other than put is written as a delete.
  w.String(op.kind == OpKind::kPut ? "put" : "delete");
  w.Key("record");
  w.String(RecordKindName(op.record));
  w.Key("key");
  w.String(op.key);
  // Deletes carry no birth or payload; a put with an empty payload writes null, which ReadJson
  // refuses.
  if (op.kind == OpKind::kPut) {
    WriteOrder(w, op.born, "born");
    w.Key("born_id");
    w.String(op.born_id);
    w.Key("payload");
    std::visit(
        [&](const auto& rec) {
          if constexpr (std::is_same_v<std::decay_t<decltype(rec)>, std::monostate>) {
            w.Null();
          } else {
            WriteJson(w, rec);
          }
        },
        op.payload);
  }
  w.EndObject();
}

Status ReadJson(const Json& v, Op& out, std::string_view where) {
  MK_TRY(JsonFields::CheckObject(v, where));
  JsonFields f(v, std::string(where));
  MK_TRY(f.Str("id", out.id));
  MK_TRY(f.Str("author", out.author));
  MK_TRY(ReadHlt(f, "hlt", out.hlt));
  std::string kind, record;
  MK_TRY(f.Str("kind", kind));
  MK_TRY(f.Str("record", record));
  MK_TRY(f.Str("key", out.key));
  // Empty id, author or key is refused, since they make up the journal key and the order.
  if (out.id.empty() || out.author.empty() || out.key.empty()) {
    return base::Fail(std::string(where) + ": id, author and key are required");
  }
  MK_TRY(ParseKind(record, out.record, std::string(where)));
  if (kind == "delete") {
    out.kind = OpKind::kDelete;
    // A delete's payload is reset, so a reused Op keeps no stale record.
    out.payload = std::monostate{};
    return {};
  }
  if (kind != "put") return base::Fail(std::string(where) + ": unknown operation kind");
  out.kind = OpKind::kPut;
  MK_TRY(ReadHlt(f, "born", out.born));
  MK_TRY(f.Str("born_id", out.born_id));
  const Json* p = f.Get("payload");
  // A missing or null payload is refused for a put.
  if (!p || p->is_null()) return base::Fail(std::string(where) + ": put without payload");
  const std::string pw = std::string(where) + ".payload";
  switch (out.record) {
    case RecordKind::kNode: {
      Node n;
      MK_TRY(ReadJson(*p, n, pw));
      out.payload = std::move(n);
      break;
    }
    case RecordKind::kClient: {
      ClientPeer c;
      MK_TRY(ReadJson(*p, c, pw));
      out.payload = std::move(c);
      break;
    }
    case RecordKind::kToken: {
      JoinToken t;
      MK_TRY(ReadJson(*p, t, pw));
      out.payload = std::move(t);
      break;
    }
  }
  return {};
}

void WriteJournal(JsonWriter& w, const Journal& j, bool with_local) {
  w.BeginObject();
  w.Key("ops");
  w.BeginArray();
  for (const auto& [key, op] : j.ops) {
    // The wire form lists bare operations; the file form wraps each with taken_ms, 0 when unknown.
    if (!with_local) {
      WriteJson(w, op);
      continue;
    }
    // The file form: the operation and when this node took it in.
    w.BeginObject();
    w.Key("op");
    WriteJson(w, op);
    w.Key("taken_ms");
    auto t = j.taken_ms.find(key);
    w.Int(t == j.taken_ms.end() ? 0 : t->second);
    w.EndObject();
  }
  w.EndArray();
  w.Key("floors");
  w.BeginArray();
  for (const auto& [key, order] : j.floors) {
    w.BeginObject();
    w.Key("key");
    w.String(key);
    WriteOrder(w, order.hlt, "hlt");
    w.Key("author");
    w.String(order.author);
    w.Key("id");
    w.String(order.id);
    if (with_local) {
      w.Key("taken_ms");
      auto t = j.taken_ms.find(key);
      w.Int(t == j.taken_ms.end() ? 0 : t->second);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

Status ReadJournal(const Json& v, Journal& out, std::string_view where) {
  MK_TRY(JsonFields::CheckObject(v, where));
  JsonFields f(v, std::string(where));
  const std::string w(where);
  if (const Json* ops = f.Get("ops"); ops && !ops->is_null()) {
    if (!ops->is_array()) return base::Fail(w + ".ops: not a list");
    if (ops->size() > kMaxJournalOps) return base::Fail(w + ".ops: more than 100000 operations");
    for (const Json& item : *ops) {
      Op op;
      int64_t taken = 0;
      // Both forms are accepted: an object with an "op" member is read as the file form.
      if (item.is_object() && item.contains("op")) {
        JsonFields lf(item, w + ".ops");
        const Json* inner = lf.Get("op");
        MK_TRY(ReadJson(inner ? *inner : Json(), op, w + ".ops.op"));
        MK_TRY(lf.Int("taken_ms", taken));
      } else {
        MK_TRY(ReadJson(item, op, w + ".ops"));
      }
      std::string key = JournalKey(op.record, op.key);
      auto it = out.ops.find(key);
      // A repeated key keeps the higher order, as AddOp would, but without its retention and floor
      // checks.
      if (it != out.ops.end() && OrderOf(op) <= OrderOf(it->second)) continue;
      // A taken_ms of 0 means unknown and is not stored, so pruning treats the entry as taken now.
      if (taken != 0) out.taken_ms[key] = taken;
      out.ops.insert_or_assign(std::move(key), std::move(op));
    }
  }
  if (const Json* floors = f.Get("floors"); floors && !floors->is_null()) {
    if (!floors->is_array()) return base::Fail(w + ".floors: not a list");
    if (floors->size() > kMaxJournalOps) return base::Fail(w + ".floors: more than 100000 entries");
    for (const Json& item : *floors) {
      MK_TRY(JsonFields::CheckObject(item, w + ".floors"));
      JsonFields ff(item, w + ".floors");
      std::string key;
      OpOrder order;
      int64_t taken = 0;
      MK_TRY(ff.Str("key", key));
      MK_TRY(ReadHlt(ff, "hlt", order.hlt));
      MK_TRY(ff.Str("author", order.author));
      MK_TRY(ff.Str("id", order.id));
      MK_TRY(ff.Int("taken_ms", taken));
      if (key.empty()) return base::Fail(w + ".floors: key is required");
      // Floors are read after operations: an operation ranked above its floor survives and the
      // floor is skipped; otherwise the operation goes, so the two maps stay disjoint.
      if (auto op = out.ops.find(key); op != out.ops.end()) {
        if (OrderOf(op->second) > order) continue;
        out.ops.erase(op);
      }
      auto it = out.floors.find(key);
      if (it != out.floors.end() && order <= it->second) continue;
      out.floors.insert_or_assign(key, std::move(order));
      if (taken != 0) out.taken_ms[key] = taken;
    }
  }
  return {};
}

std::string EncodeJournal(const Journal& j, bool with_local, bool indent) {
  JsonWriter w(indent);
  WriteJournal(w, j, with_local);
  return w.Take();
}

base::Result<Journal> DecodeJournal(std::string_view text) {
  auto v = base::ParseJsonDocument(text);
  // Parse errors are passed on as the failure.
  if (!v) return base::Fail(v.error());
  Journal j;
  MK_TRY(ReadJournal(*v, j));
  return j;
}

}  // namespace meshkeep::cluster
