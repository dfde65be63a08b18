// Deterministic simulation of open-mode replication.
//
// Nodes run the real merge code (cluster/replication) against a simulated
// network and clock, all driven by one seeded generator: random changes on
// the same and on different records, pulls between random pairs, dropped
// fetches, skewed clocks (one may run a year ahead), crashes with restart,
// and one node that may die for good. Invariants hold after every step; at
// the end the cluster is left to settle and must agree on one document that
// reflects every acknowledged change that survived. A failure names its seed
// and step; the same seed replays the same run.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/replication.h"
#include "cluster/state.h"
#include "cluster/validate.h"

namespace meshkeep::sim {

struct SimOptions {
  uint64_t seed = 1;
  int nodes = 5;
  int steps = 300;
  double drop = 0.2;
  bool verbose = false;
};

struct SimResult {
  bool ok = true;
  std::string failure;  // names the seed and the step
  size_t changes = 0;   // acknowledged operations
  size_t fetches = 0;
  size_t dropped = 0;
  size_t crashes = 0;
  size_t moves = 0;
  size_t pruned = 0;
  int settle_rounds = 0;
};

class ReplicationSim {
 public:
  explicit ReplicationSim(SimOptions o) : opt_(o), rng_(o.seed) {}

  SimResult Run() {
    Setup();
    for (step_ = 0; step_ < opt_.steps && res_.ok; ++step_) Step();
    if (res_.ok) Settle();
    if (res_.ok) CheckFinal();
    return res_;
  }

 private:
  struct Node {
    std::string id;
    uint32_t ip = 0;
    cluster::State doc;
    cluster::Journal journal;
    cluster::HybridClock clock;
    int64_t skew_ms = 0;
    bool up = true;
    bool dead = false;
    cluster::Version last_version = 0;
  };
  struct Acked {
    cluster::Op op;
    bool escaped = false;
  };

  static constexpr int64_t kStart = 1'800'000'000'000;  // 2027

  int64_t Wall(const Node& n) const { return now_ + n.skew_ms; }
  uint64_t Rand(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  std::string NewId() {
    static const char* hex = "0123456789abcdef";
    std::string s(32, '0');
    for (char& c : s) c = hex[Rand(16)];
    return s;
  }

  static base::Result<std::string> Alloc(const cluster::State& s) { return cluster::AllocateNextIP(s); }

  void Fail(const std::string& what) {
    if (!res_.ok) return;
    res_.ok = false;
    std::ostringstream o;
    o << "seed " << opt_.seed << " step " << step_ << ": " << what;
    res_.failure = o.str();
  }

  void Setup() {
    cluster::State genesis;
    genesis.schema_version = 1;
    genesis.version = kStart;
    genesis.cluster = {"c0ffee", "sim", "10.99.0.0/24", std::string(64, 'a')};
    genesis.nodes.set_present();
    genesis.tokens.set_present();
    genesis.clients.set_present();
    for (int i = 0; i < opt_.nodes; ++i) {
      cluster::Node n;
      n.id = "n" + std::to_string(i);
      n.hostname = n.id;
      n.wg_address = "10.99.0." + std::to_string(i + 1);
      n.wg_public_key = std::string(43, 'A') + "=";
      genesis.nodes.emplace(n.id, n);
    }
    now_ = kStart;
    for (int i = 0; i < opt_.nodes; ++i) {
      Node n;
      n.id = "n" + std::to_string(i);
      n.ip = (10u << 24) | (99u << 16) | static_cast<uint32_t>(i + 1);
      n.doc = genesis;
      n.last_version = genesis.version;
      // Mostly small skews; now and then one clock a year ahead.
      n.skew_ms = static_cast<int64_t>(Rand(4000)) - 2000;
      if (i == 0 && Chance(0.3)) n.skew_ms = 365LL * 24 * 3600 * 1000;
      nodes_.push_back(std::move(n));
    }
  }

  Node* PickUp() {
    std::vector<Node*> up;
    for (Node& n : nodes_)
      if (n.up) up.push_back(&n);
    return up.empty() ? nullptr : up[Rand(up.size())];
  }

  void Step() {
    // Time moves on by up to two seconds, now and then by minutes, so that
    // operations settle and get dropped within a run.
    now_ += Chance(0.02) ? 5 * 60'000 + static_cast<int64_t>(Rand(10 * 60'000))
                         : static_cast<int64_t>(Rand(2000));
    const uint64_t r = Rand(100);
    if (r < 35) {
      if (Node* n = PickUp()) Change(*n);
    } else if (r < 90) {
      Node* a = PickUp();
      Node* b = PickUp();
      if (a && b && a != b) {
        if (Chance(opt_.drop)) {
          ++res_.dropped;
        } else {
          Fetch(*a, *b);
        }
      }
    } else if (r < 96) {
      // Crash one node, or restart one that is down.
      Node& n = nodes_[Rand(nodes_.size())];
      if (n.dead) return;
      if (n.up) {
        n.up = false;
        ++res_.crashes;
        if (!died_for_good_ && Chance(0.15)) n.dead = died_for_good_ = true;
      } else {
        Restart(n);
      }
    } else {
      for (Node& n : nodes_)
        if (!n.up && !n.dead) Restart(n);
    }
  }

  void Restart(Node& n) {
    // What survives is what was written before each answer: the document
    // and the journal. The clock starts again from them, and who was seen
    // holding what is learnt again.
    n.up = true;
    n.clock = cluster::HybridClock();
    n.clock.Observe({n.doc.version, 0});
    for (const auto& [k, op] : n.journal.ops) n.clock.Observe(op.hlt);
    for (const auto& [k, f] : n.journal.floors) n.clock.Observe(f.hlt);
    n.journal.holders.clear();
  }

  void Change(Node& n) {
    cluster::State next = n.doc;
    const uint64_t what = Rand(10);
    if (what < 5) {
      const std::string id = "c" + std::to_string(Rand(6));
      auto it = next.clients.find(id);
      if (it == next.clients.end()) {
        auto ip = Alloc(next);
        if (!ip) return;
        cluster::ClientPeer c;
        c.id = id;
        c.name = "client-" + std::to_string(Rand(1000));
        c.wg_public_key = std::string(43, 'B') + "=";
        c.assigned_ip = *ip;
        c.allowed_ips = std::vector<std::string>{*ip + "/32"};
        c.created_at = base::Time::FromUnixMilli(Wall(n));
        c.attached_node_id = n.id;
        next.clients.emplace(id, std::move(c));
      } else if (Chance(0.5)) {
        it->second.attached_node_id = nodes_[Rand(nodes_.size())].id;
        it->second.name = "moved-" + std::to_string(Rand(1000));
      } else {
        next.clients.erase(it);
      }
    } else if (what < 8) {
      const std::string id = "t" + std::to_string(Rand(4));
      auto it = next.tokens.find(id);
      if (it == next.tokens.end()) {
        cluster::JoinToken t;
        t.id = id;
        t.created_at = base::Time::FromUnixMilli(Wall(n));
        t.issued_by_node_id = n.id;
        next.tokens.emplace(id, std::move(t));
      } else if (Chance(0.5)) {
        it->second.revoked_at = base::Time::FromUnixMilli(Wall(n));
      } else {
        next.tokens.erase(it);
      }
    } else {
      auto it = next.nodes.find(n.id);
      if (it == next.nodes.end()) return;  // this node was deleted (never here)
      it->second.public_endpoint = "192.0.2." + std::to_string(Rand(250) + 1) + ":51820";
    }
    std::vector<cluster::Op> ops =
        cluster::DiffOps(n.doc, next, n.journal, n.id, n.clock, Wall(n), [this] { return NewId(); });
    if (ops.empty()) return;
    for (cluster::Op& op : ops) {
      if (!cluster::AddOp(n.journal, op, Wall(n))) {
        Fail("a fresh local operation was refused on " + n.id);
        return;
      }
      acked_.push_back({std::move(op), false});
      ++res_.changes;
    }
    next.version = cluster::NextVersion(std::max(n.doc.version, n.clock.last().ms), Wall(n));
    n.doc = std::move(next);
    CheckNode(n);
  }

  void Fetch(Node& a, const Node& b) {
    ++res_.fetches;
    // The journal travels in its wire form.
    auto remote = cluster::DecodeJournal(cluster::EncodeJournal(b.journal, false));
    if (!remote) {
      Fail("journal of " + b.id + " does not decode: " + remote.error().message());
      return;
    }
    const int64_t wall = Wall(a);
    for (const auto& [k, op] : remote->ops) a.clock.Observe(op.hlt);
    a.clock.Observe({b.doc.version, 0});
    cluster::MergeJournal(a.journal, *remote, b.id, wall);
    auto merged = cluster::OpenMerge(a.doc, a.ip, b.doc, b.ip, a.journal, wall, Alloc);
    if (merged.adopt) a.doc = std::move(merged.state);
    res_.moves += merged.moves.size();
    std::set<std::string> members;
    for (const auto& [id, node] : a.doc.nodes) members.insert(id);
    res_.pruned += cluster::PruneJournal(a.journal, members, a.id, wall);
    for (const auto& [k, op] : a.journal.ops) {
      if (op.author != a.id) escaped_.insert(op.id);
    }
    CheckNode(a);
  }

  // After every step: versions never go back, and a node's document is a
  // fixed point of its journal (nothing it holds is left unapplied).
  void CheckNode(Node& n) {
    if (n.doc.version < n.last_version) Fail(n.id + ": version went back");
    n.last_version = n.doc.version;
    auto again = cluster::Materialize(n.doc, n.journal, Alloc);
    if (again.changed) {
      std::string detail;
      if (opt_.verbose) {
        detail = "\n before: " + cluster::EncodeState(n.doc, false) +
                 "\n after:  " + cluster::EncodeState(again.state, false) +
                 "\n journal: " + cluster::EncodeJournal(n.journal, false);
      }
      Fail(n.id + ": document does not reflect its own journal" + detail);
    }
  }

  void Settle() {
    for (Node& n : nodes_)
      if (!n.up && !n.dead) Restart(n);
    for (int round = 1; round <= 40; ++round) {
      bool changed = false;
      for (Node& a : nodes_) {
        for (Node& b : nodes_) {
          if (&a == &b || !a.up || !b.up) continue;
          now_ += 100;
          const std::string before =
              cluster::EncodeState(a.doc, false) + cluster::EncodeJournal(a.journal, false);
          Fetch(a, b);
          if (!res_.ok) return;
          if (cluster::EncodeState(a.doc, false) + cluster::EncodeJournal(a.journal, false) != before)
            changed = true;
        }
      }
      res_.settle_rounds = round;
      if (!changed) return;
    }
    Fail("no quiescence after 40 rounds of full gossip");
  }

  static std::string Comparable(const cluster::Op& op) {
    if (const auto* c = std::get_if<cluster::ClientPeer>(&op.payload)) {
      cluster::ClientPeer x = *c;
      x.assigned_ip.clear();
      x.allowed_ips.reset();
      return cluster::EncodeJson(x);
    }
    if (const auto* n = std::get_if<cluster::Node>(&op.payload)) {
      cluster::Node x = *n;
      x.last_seen = base::Time();
      return cluster::EncodeJson(x);
    }
    return cluster::EncodeJson(std::get<cluster::JoinToken>(op.payload));
  }

  void CheckFinal() {
    const Node* ref = nullptr;
    for (const Node& n : nodes_) {
      if (!n.up) continue;
      if (!ref) {
        ref = &n;
        continue;
      }
      if (cluster::EncodeState(n.doc, false) != cluster::EncodeState(ref->doc, false)) {
        Fail("after quiescence " + n.id + " and " + ref->id + " hold different documents");
        return;
      }
    }
    if (!ref) return;
    const cluster::State& s = ref->doc;
    // The winner per record among the changes that survived: those of a
    // node still alive, and those that reached another node.
    std::map<std::string, const cluster::Op*> want;
    std::set<std::string> dead;
    for (const Node& n : nodes_)
      if (n.dead) dead.insert(n.id);
    for (const Acked& a : acked_) {
      if (dead.contains(a.op.author) && !escaped_.contains(a.op.id)) continue;
      const std::string key = cluster::JournalKey(a.op.record, a.op.key);
      auto& w = want[key];
      if (!w || cluster::OrderOf(*w) < cluster::OrderOf(a.op)) w = &a.op;
    }
    for (const auto& [key, op] : want) {
      std::string have;
      bool present = false;
      cluster::Op probe = *op;
      switch (op->record) {
        case cluster::RecordKind::kNode:
          if (auto it = s.nodes.find(op->key); it != s.nodes.end()) {
            present = true;
            probe.payload = it->second;
          }
          break;
        case cluster::RecordKind::kClient:
          if (auto it = s.clients.find(op->key); it != s.clients.end()) {
            present = true;
            probe.payload = it->second;
          }
          break;
        case cluster::RecordKind::kToken:
          if (auto it = s.tokens.find(op->key); it != s.tokens.end()) {
            present = true;
            probe.payload = it->second;
          }
          break;
      }
      if (op->kind == cluster::OpKind::kDelete) {
        if (present) Fail(key + " was deleted and came back");
      } else if (!present) {
        Fail(key + " lost: its latest acknowledged change was a put by " + op->author);
      } else if (Comparable(probe) != Comparable(*op)) {
        Fail(key + " does not hold its latest acknowledged change by " + op->author);
      }
      if (!res_.ok) return;
    }
    std::set<std::string> addresses;
    for (const auto& [id, n] : s.nodes)
      if (!addresses.insert(n.wg_address).second) Fail("address " + n.wg_address + " held twice");
    for (const auto& [id, c] : s.clients)
      if (!addresses.insert(c.assigned_ip).second) Fail("address " + c.assigned_ip + " held twice");
  }

  SimOptions opt_;
  std::mt19937_64 rng_;
  SimResult res_;
  std::vector<Node> nodes_;
  std::vector<Acked> acked_;
  std::set<std::string> escaped_;
  int64_t now_ = 0;
  int step_ = 0;
  bool died_for_good_ = false;
};

inline SimResult RunReplicationSim(const SimOptions& o) {
  return ReplicationSim(o).Run();
}

}  // namespace meshkeep::sim
