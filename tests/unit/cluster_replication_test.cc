/*
 * Exercises replication from the clock up to whole-cluster runs. Operations get hybrid timestamps
 * and go into a journal keyed by "kind:key", which keeps one winning operation per record.
 * Journals from different authors merge, and pruning turns settled operations into floors that
 * refuse late arrivals. Materialize replays a journal onto a base State, moving the loser of an
 * address clash to a fresh address; OpenMerge and DiffOps connect documents and journals. The
 * helpers share one fixed clock, kNow, so retention and settle windows fall at exact offsets.
 */
#include "cluster/replication.h"

#include <gtest/gtest.h>

#include <random>

#include "cluster/validate.h"
#include "sim/replication_sim.h"

namespace meshkeep::cluster {
namespace {

// Fixed wall time in milliseconds; every operation time and every "now" given to AddOp,
// MergeJournal and PruneJournal is an offset from it.
constexpr int64_t kNow = 1'800'000'000'000;

// Allocator handed to Materialize and OpenMerge; with .1 to .3 held by nodes and .4 claimed twice,
// the moved record gets .5.
base::Result<std::string> Alloc(const State& s) {
  return cluster::AllocateNextIP(s);
}

// Three nodes on .1 to .3, with a version just below kNow; tokens and clients are set present but
// empty so replayed records have maps to land in.
State Base() {
  State s;
  s.schema_version = 1;
  s.version = kNow - 1000;
  s.cluster = {"c1", "net", "10.99.0.0/24", ""};
  for (int i = 1; i <= 3; ++i) {
    Node n;
    n.id = "n" + std::to_string(i);
    n.wg_address = "10.99.0." + std::to_string(i);
    s.nodes.emplace(n.id, n);
  }
  s.tokens.set_present();
  s.clients.set_present();
  return s;
}

// The op id joins author, ms and logical, so two authors at the same time get distinct ids; born
// defaults to t, marking the op as the record's creation, which decides address clashes.
Op ClientPut(std::string id, std::string author, Hlt t, std::string ip, Hlt born = {}) {
  Op op;
  op.id = author + "-" + std::to_string(t.ms) + "-" + std::to_string(t.logical);
  op.author = std::move(author);
  op.hlt = t;
  op.record = RecordKind::kClient;
  op.key = id;
  // Hlt{} serves as "no birth given", since a real birth is never the zero time here.
  op.born = born == Hlt{} ? t : born;
  op.born_id = op.id;
  ClientPeer c;
  c.id = std::move(id);
  c.name = "laptop";
  c.assigned_ip = ip;
  c.allowed_ips = std::vector<std::string>{ip + "/32"};
  op.payload = c;
  return op;
}

// The delete id holds only the ms, so RandomJournal appends an index to keep ids unique when times
// repeat.
Op Delete(RecordKind kind, std::string id, std::string author, Hlt t) {
  Op op;
  op.id = author + "-del-" + std::to_string(t.ms);
  op.author = std::move(author);
  op.hlt = t;
  op.kind = OpKind::kDelete;
  op.record = kind;
  op.key = std::move(id);
  return op;
}

TEST(HybridClockTest, NeverGoesBackAndOrdersWithinAMillisecond) {
  HybridClock c;
  // Same wall ms twice: the logical part counts up, 0 then 1.
  EXPECT_EQ(c.Tick(100), (Hlt{100, 0}));
  EXPECT_EQ(c.Tick(100), (Hlt{100, 1}));
  // The wall clock at 90 is behind 100, so the ms stays and the logical part goes to 2.
  EXPECT_EQ(c.Tick(90), (Hlt{100, 2})) << "a wall clock stepped back must not move the clock back";
  c.Observe({5000, 7});
  // After observing {5000,7}, a wall of 200 is behind, so the tick continues at logical 8.
  EXPECT_EQ(c.Tick(200), (Hlt{5000, 8})) << "a later time seen elsewhere orders later events after it";
  // A wall ahead of everything seen resets the logical part to 0.
  EXPECT_EQ(c.Tick(6000), (Hlt{6000, 0}));
}

TEST(VersionTest, NextVersionAndClockAhead) {
  struct Row {
    Version current;
    int64_t wall;
    Version want;
  };
  // Rows: 100 at wall 200 gives 200; 200 at 200 gives 201; 5000 at 200 gives 5001; INT64_MAX stays
  // put instead of overflowing.
  for (const Row& r :
       {Row{100, 200, 200}, Row{200, 200, 201}, Row{5000, 200, 5001}, Row{INT64_MAX, 1, INT64_MAX}}) {
    EXPECT_EQ(NextVersion(r.current, r.wall), r.want) << r.current << " at " << r.wall;
  }
  // The bound is inclusive: exactly kClockAheadBoundMs ahead is allowed, one ms more is not, and
  // near INT64_MAX no overflow makes it true.
  EXPECT_FALSE(IsClockAhead(kNow + kClockAheadBoundMs, kNow));
  EXPECT_TRUE(IsClockAhead(kNow + kClockAheadBoundMs + 1, kNow));
  EXPECT_FALSE(IsClockAhead(INT64_MAX, INT64_MAX - 5));
}

// Random journals over a few records, to check the three properties that
// make the journals of all nodes converge whatever the gossip order.
Journal RandomJournal(std::mt19937_64& rng, const std::string& author) {
  Journal j;
  for (int i = 0; i < 6; ++i) {
    // Only four record ids, five ms values and two logical values, so records collide often and
    // ties between authors get exercised.
    const std::string id = "c" + std::to_string(rng() % 4);
    const Hlt t{kNow + static_cast<int64_t>(rng() % 5), static_cast<uint32_t>(rng() % 2)};
    // About one op in three is a delete, so tombstones meet puts on the same keys.
    Op op =
        rng() % 3 == 0 ? Delete(RecordKind::kClient, id, author, t) : ClientPut(id, author, t, "10.99.0.9");
    op.id += "-" + std::to_string(i);
    AddOp(j, std::move(op), kNow);
  }
  return j;
}

// Takes a by value, so the inputs stay unchanged and the same journals can be merged in every
// grouping.
Journal Merged(Journal a, const Journal& b) {
  MergeJournal(a, b, "", kNow);
  return a;
}

// Journals are compared through their encoded text, which includes floors, so equality covers both
// ops and floors.
std::string Ops(const Journal& j) {
  return EncodeJournal(j, false);
}

TEST(JournalMergeTest, CommutativeAssociativeIdempotent) {
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    std::mt19937_64 rng(seed);
    const Journal a = RandomJournal(rng, "n1"), b = RandomJournal(rng, "n2"), c = RandomJournal(rng, "n3");
    // Commutative, associative and idempotent in turn; the last line checks that merging b again
    // changes nothing.
    EXPECT_EQ(Ops(Merged(a, b)), Ops(Merged(b, a))) << "seed " << seed;
    EXPECT_EQ(Ops(Merged(Merged(a, b), c)), Ops(Merged(a, Merged(b, c)))) << "seed " << seed;
    EXPECT_EQ(Ops(Merged(a, a)), Ops(a)) << "seed " << seed;
    EXPECT_EQ(Ops(Merged(Merged(a, b), b)), Ops(Merged(a, b))) << "seed " << seed;
    // Equal journals give equal documents, whichever document is the base.
    const Journal all = Merged(Merged(a, b), c);
    State x = Base(), y = Base();
    // y has a client that x lacks, so the two bases differ; the shared journal must still decide
    // each record it names the same way.
    y.clients.emplace("c2", ClientPeer{"c2", "old", "", "10.99.0.50", {}, {}, "n1"});
    auto mx = Materialize(x, all, Alloc), my = Materialize(y, all, Alloc);
    // The map key is "client:cN" while op.key is the bare id; records the journal never names may
    // differ between x and y, so only named ones are compared.
    for (const auto& [key, op] : all.ops) {
      EXPECT_EQ(mx.state.clients.contains(op.key), my.state.clients.contains(op.key))
          << "seed " << seed << " " << key;
    }
  }
}

TEST(JournalTest, LaterOperationWinsAndTombstonesHold) {
  Journal j;
  // AddOp returns whether the op now holds its record; an op at kNow-1 is older than the held one
  // and is refused.
  ASSERT_TRUE(AddOp(j, ClientPut("c1", "n1", {kNow, 0}, "10.99.0.9"), kNow));
  EXPECT_FALSE(AddOp(j, ClientPut("c1", "n2", {kNow - 1, 0}, "10.99.0.9"), kNow)) << "older put";
  ASSERT_TRUE(AddOp(j, Delete(RecordKind::kClient, "c1", "n3", {kNow + 1, 0}), kNow));
  // {kNow,5} is behind the delete at {kNow+1,0} because the ms is compared before the logical
  // part.
  EXPECT_FALSE(AddOp(j, ClientPut("c1", "n1", {kNow, 5}, "10.99.0.9"), kNow)) << "a create behind the delete";
  EXPECT_FALSE(AddOp(j, ClientPut("c2", "n1", {kNow - kJournalRetentionMs - 1, 0}, "10.99.0.9"), kNow))
      << "older than the retention";
  // Same time, the author then the id break the tie the same way everywhere.
  Op a = ClientPut("c3", "n1", {kNow, 0}, "10.99.0.9"), b = ClientPut("c3", "n2", {kNow, 0}, "10.99.0.9");
  Journal j1, j2;
  AddOp(j1, a, kNow), AddOp(j1, b, kNow);
  AddOp(j2, b, kNow), AddOp(j2, a, kNow);
  EXPECT_EQ(j1.ops.at("client:c3").author, "n2");
  EXPECT_EQ(j2.ops.at("client:c3").author, "n2");

  State s = Base();
  // The base still has c1, and the journal's winner for c1 is the delete, so materializing removes
  // it and reports a change.
  s.clients.emplace("c1", ClientPeer{"c1", "x", "", "10.99.0.9", {}, {}, "n1"});
  auto m = Materialize(s, j, Alloc);
  EXPECT_FALSE(m.state.clients.contains("c1")) << "the delete applies over a document that still has it";
  EXPECT_TRUE(m.changed);
}

TEST(JournalTest, PruneLeavesFloorsThatRefuseLateOperations) {
  Journal j, peer;
  Op op = ClientPut("c1", "n1", {kNow, 0}, "10.99.0.9");
  AddOp(j, op, kNow);
  AddOp(peer, op, kNow);
  const std::set<std::string> members{"n1", "n2", "n3"};
  // The third argument names the peer seen holding the journal's ops; pruning by n1 needs every
  // other member seen and the settle time passed.
  MergeJournal(j, peer, "n2", kNow);
  EXPECT_EQ(PruneJournal(j, members, "n1", kNow + kJournalSettleMs), 0u) << "n3 has not been seen holding it";
  MergeJournal(j, peer, "n3", kNow);
  EXPECT_EQ(PruneJournal(j, members, "n1", kNow + 1000), 0u) << "not settled yet";
  // Now both n2 and n3 are seen and kJournalSettleMs has passed, so the op goes and a floor with
  // its order is left in its place.
  EXPECT_EQ(PruneJournal(j, members, "n1", kNow + kJournalSettleMs), 1u);
  EXPECT_TRUE(j.ops.empty());
  ASSERT_TRUE(j.floors.contains("client:c1"));
  // A put ordered below the floor at kNow-5 is refused; one at kNow+5 is above it and replaces the
  // floor.
  EXPECT_FALSE(AddOp(j, ClientPut("c1", "n9", {kNow - 5, 0}, "10.99.0.9"), kNow + kJournalSettleMs));
  EXPECT_TRUE(AddOp(j, ClientPut("c1", "n9", {kNow + 5, 0}, "10.99.0.9"), kNow + kJournalSettleMs));
  EXPECT_FALSE(j.floors.contains("client:c1")) << "a later operation replaces the floor";

  // A peer that dropped the operation itself still counts as holding it.
  Journal k;
  AddOp(k, op, kNow);
  Journal pruned;
  // A peer journal holding only a floor at the op's order satisfies the holding check just like
  // one that holds the op.
  pruned.floors["client:c1"] = OrderOf(op);
  MergeJournal(k, pruned, "n2", kNow);
  MergeJournal(k, pruned, "n3", kNow);
  EXPECT_EQ(PruneJournal(k, members, "n1", kNow + kJournalSettleMs), 1u);

  // Past the retention everything goes, floors included.
  EXPECT_EQ(PruneJournal(j, members, "n1", kNow + 2 * kJournalRetentionMs), 1u);
  EXPECT_TRUE(j.empty());
}

TEST(MaterializeTest, AddressClaimedTwice) {
  struct Row {
    std::string name;
    bool first_is_node;
    Hlt first_born, second_born;
    std::string keeper;  // "first" or "second"
  };
  const std::vector<Row> rows = {
      {"older client keeps", false, {kNow, 0}, {kNow, 1}, "first"},
      {"older client keeps (reversed)", false, {kNow, 1}, {kNow, 0}, "second"},
      {"client beats an older node", true, {kNow - 5000, 0}, {kNow, 0}, "second"},
      {"a record whose creation was dropped is oldest", false, {}, {kNow, 0}, "first"},
  };
  for (const Row& r : rows) {
    State s = Base();
    Journal j;
    if (r.first_is_node) {
      Op op;
      op.id = "op-node";
      op.author = "n1";
      op.hlt = {kNow, 3};
      op.record = RecordKind::kNode;
      op.key = "n4";
      op.born = r.first_born;
      op.born_id = op.id;
      op.payload = Node{"n4", "four", "10.99.0.4", "", "", {}, "", false, {}};
      AddOp(j, op, kNow);
    } else {
      AddOp(j, ClientPut("a", "n1", {kNow, 3}, "10.99.0.4", r.first_born), kNow);
      // Clearing born and born_id on the stored op mimics a record whose creating op was dropped;
      // its zero birth sorts first.
      if (r.first_born == Hlt{}) {
        Op& a = j.ops.at("client:a");
        a.born = {};
        a.born_id.clear();
      }
    }
    // The second claim is always client b, at {kNow,4}; the keys differ, so both ops stand in the
    // journal.
    AddOp(j, ClientPut("b", "n2", {kNow, 4}, "10.99.0.4", r.second_born), kNow);
    auto m = Materialize(s, j, Alloc);
    ASSERT_EQ(m.moves.size(), 1u) << r.name;
    const std::string first_id = r.first_is_node ? "n4" : "a";
    const std::string loser = r.keeper == "first" ? "b" : first_id;
    EXPECT_EQ(m.moves[0].id, loser) << r.name;
    EXPECT_EQ(m.moves[0].from, "10.99.0.4") << r.name;
    EXPECT_EQ(m.moves[0].to, "10.99.0.5") << r.name;
    if (loser == "b") {
      // When b loses, its payload is rewritten: the assigned address and the /32 allowed entry
      // both follow to .5.
      EXPECT_EQ(m.state.clients.at("b").assigned_ip, "10.99.0.5") << r.name;
      EXPECT_EQ((*m.state.clients.at("b").allowed_ips)[0], "10.99.0.5/32") << r.name;
    }
    // Applying the journal again changes nothing: the result is a fixed point.
    EXPECT_FALSE(Materialize(m.state, j, Alloc).changed) << r.name;
  }
}

TEST(OpenMergeTest, LocalChangeSurvivesADocumentAYearAhead) {
  constexpr int64_t kYear = 365LL * 24 * 3600 * 1000;
  State local = Base(), remote = Base();
  // The remote version is a year past kNow while local sits at kNow, so whole-document order alone
  // would drop the local put of c1.
  remote.version = kNow + kYear;
  remote.tokens.emplace("t1", JoinToken{"t1", {}, {}, {}, {}, "n2"});
  Journal j;
  AddOp(j, ClientPut("c1", "n1", {kNow, 0}, "10.99.0.9"), kNow);
  // The local document already holds the journal's c1 put, as it would after a local edit.
  local.clients.emplace("c1", std::get<ClientPeer>(j.ops.at("client:c1").payload));
  local.version = kNow;
  auto r = OpenMerge(local, 1, remote, 2, j, kNow, Alloc);
  EXPECT_TRUE(r.adopt);
  EXPECT_TRUE(r.state.clients.contains("c1"));
  EXPECT_TRUE(r.state.tokens.contains("t1"));
  // kNow+kYear is the larger version, and the result lands one above it.
  EXPECT_EQ(r.state.version, kNow + kYear + 1) << "above both, so a whole-document node takes it";

  // A remote document that already holds everything is taken as it is.
  auto same = OpenMerge(local, 1, r.state, 2, j, kNow, Alloc);
  EXPECT_TRUE(same.adopt);
  EXPECT_EQ(same.state.version, r.state.version);
  // The local document when it wins and the journal adds nothing: no change.
  auto none = OpenMerge(r.state, 1, local, 2, j, kNow, Alloc);
  EXPECT_FALSE(none.adopt);
}

TEST(DiffOpsTest, OneOperationPerChangedRecord) {
  State prev = Base(), next = Base();
  prev.clients.emplace("c1", ClientPeer{"c1", "a", "", "10.99.0.9", {}, {}, "n1"});
  prev.tokens.emplace("t1", JoinToken{"t1", {}, {}, {}, {}, "n1"});
  next.clients.emplace("c1", ClientPeer{"c1", "renamed", "", "10.99.0.9", {}, {}, "n2"});
  // last_seen moves, yet no op is expected for n2.
  next.nodes.at("n2").last_seen = base::Time::FromUnixMilli(kNow);  // not a change
  next.nodes.at("n3").public_endpoint = "192.0.2.3:51820";
  Journal j;
  HybridClock clock;
  int n = 0;
  // The id generator shares counter n with the later call, so ids never repeat across both diffs.
  auto ops = DiffOps(prev, next, j, "n1", clock, kNow, [&] { return "op" + std::to_string(n++); });
  // Three ops in the order node, client, token: the n3 endpoint, the c1 rename and the t1 removal.
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(JournalKey(ops[0].record, ops[0].key), "node:n3");
  EXPECT_EQ(JournalKey(ops[1].record, ops[1].key), "client:c1");
  EXPECT_EQ(ops[2].kind, OpKind::kDelete);
  EXPECT_EQ(JournalKey(ops[2].record, ops[2].key), "token:t1");
  // Ops are stamped by successive clock ticks, so their times rise in output order.
  EXPECT_LT(ops[0].hlt, ops[1].hlt);
  EXPECT_EQ(ops[0].born, Hlt{}) << "an update of a record whose creation the journal no longer holds";
  State added = next;
  added.clients.emplace("c2", ClientPeer{"c2", "new", "", "10.99.0.10", {}, {}, "n1"});
  // Adding c2 is a creation, so its op carries its own time and id as the birth.
  auto created = DiffOps(next, added, j, "n1", clock, kNow, [&] { return "op" + std::to_string(n++); });
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].born, created[0].hlt);
  EXPECT_EQ(created[0].born_id, created[0].id);
}

TEST(JournalJsonTest, RoundTripAndHostileInput) {
  Journal j;
  AddOp(j, ClientPut("c1", "n1", {kNow, 2}, "10.99.0.9"), kNow);
  AddOp(j, Delete(RecordKind::kToken, "t1", "n2", {kNow, 3}), kNow);
  j.floors["node:n7"] = OpOrder{{kNow - 9, 0}, "n3", "op9"};
  // Both encodings must round-trip, floors included, to the same text.
  for (bool local : {false, true}) {
    auto back = DecodeJournal(EncodeJournal(j, local));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(EncodeJournal(*back, local), EncodeJournal(j, local));
  }
  EXPECT_EQ(EncodeJournal(Journal{}, false), R"({"ops":[],"floors":[]})");
  struct Row {
    std::string text, error;
  };
  const std::vector<Row> rows = {
      {R"({"ops":[{"id":"a","author":"n1","kind":"put","record":"client","key":"c1"}]})",
       "put without payload"},
      {R"({"ops":[{"id":"a","author":"n1","kind":"merge","record":"client","key":"c1"}]})",
       "unknown operation kind"},
      {R"({"ops":[{"id":"a","author":"n1","kind":"delete","record":"cluster","key":"c1"}]})",
       "unknown record kind"},
      {R"({"ops":[{"id":"a","kind":"delete","record":"client","key":"c1"}]})",
       "id, author and key are required"},
      {R"({"ops":{}})", "not a list"},
      {R"({"ops":[{"id":"a","author":"n","hlt_ms":1,"hlt_logical":5000000000,"kind":"delete","record":"node","key":"x"}]})",
       "out of range"},
  };
  for (const Row& r : rows) {
    auto got = DecodeJournal(r.text);
    ASSERT_FALSE(got) << r.text;
    // Errors are matched by substring, so each row names just the telling part of the message.
    EXPECT_NE(got.error().message().find(r.error), std::string::npos)
        << r.text << ": " << got.error().message();
  }
}

// A small count of simulated schedules; the large count runs as its own
// test (sim.replication).
TEST(ReplicationSimTest, SchedulesConverge) {
  size_t changes = 0, pruned = 0, moves = 0;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    sim::SimOptions o;
    o.seed = seed;
    // Seeds give 3 to 6 nodes through seed % 4; a failure prints the command that replays that
    // seed.
    o.nodes = 3 + static_cast<int>(seed % 4);
    auto r = sim::RunReplicationSim(o);
    ASSERT_TRUE(r.ok) << r.failure << " (replay: meshkeep_replication_sim --seed " << seed << " --nodes "
                      << o.nodes << ")";
    // Totals over all seeds show whether the schedules ever changed, pruned and moved anything.
    changes += r.changes, pruned += r.pruned, moves += r.moves;
  }
  // The schedules must reach the interesting paths at all.
  EXPECT_GT(changes, 1000u);
  EXPECT_GT(pruned, 0u);
  EXPECT_GT(moves, 0u);
}

}  // namespace
}  // namespace meshkeep::cluster
