#include "daemon/client_moves.h"

#include <gtest/gtest.h>

#include "config/paths.h"
#include "daemon/own_address.h"
#include "support/files.h"

namespace meshkeep::daemon {
namespace {

using meshkeep::testing::TempDir;
using meshkeep::testing::WriteFile;

cluster::ClientPeer Client(const std::string& id, const std::string& ip, const std::string& key) {
  cluster::ClientPeer c;
  c.id = id;
  c.name = id;
  c.assigned_ip = ip;
  c.wg_public_key = key;
  c.attached_node_id = "n1";
  return c;
}

// The latest operation of a client: a put of the record as it was issued.
cluster::Journal Issued(const std::vector<cluster::ClientPeer>& clients) {
  cluster::Journal j;
  for (const cluster::ClientPeer& c : clients) {
    cluster::Op op;
    op.id = "op-" + c.id;
    op.author = "n1";
    op.record = cluster::RecordKind::kClient;
    op.key = c.id;
    op.payload = c;
    j.ops.emplace(cluster::JournalKey(cluster::RecordKind::kClient, c.id), op);
  }
  return j;
}

cluster::State With(const std::vector<cluster::ClientPeer>& clients) {
  cluster::State s;
  s.clients.set_present();
  for (const cluster::ClientPeer& c : clients) s.clients.emplace(c.id, c);
  return s;
}

TEST(ClientMovesTest, MarkedFromTheOperationsUntilIssuedAgainOrDeleted) {
  const base::Time t0 = base::Time::FromUnix(1'800'000'000, 0);
  const cluster::ClientPeer a = Client("a", "10.99.0.4", "key-a");
  const cluster::ClientPeer b = Client("b", "10.99.0.4", "key-b");
  const cluster::Journal issued = Issued({a, b});
  ClientMoves marks;
  bool changed = false;

  // b lost the double claim: the state holds it elsewhere. A node that took
  // the resolved document whole (no moves of its own) notes it all the same.
  cluster::ClientPeer b_moved = b;
  b_moved.assigned_ip = "10.99.0.5";
  EXPECT_EQ(UpdateClientMoves(marks, With({a, b_moved}), issued, {}, t0, &changed),
            std::vector<std::string>{"b"});
  EXPECT_TRUE(changed);
  ASSERT_TRUE(marks.contains("b"));
  EXPECT_EQ(marks.at("b").from, "10.99.0.4");
  EXPECT_EQ(marks.at("b").to, "10.99.0.5");
  EXPECT_EQ(marks.at("b").at, t0);

  // Seen again: no new note, no change, the first time stays.
  EXPECT_TRUE(UpdateClientMoves(marks, With({a, b_moved}), issued, {}, t0.AddNanos(1), &changed).empty());
  EXPECT_FALSE(changed);
  EXPECT_EQ(marks.at("b").at, t0);

  // Marks survive a restart.
  TempDir dir;
  const config::Paths paths = config::PathsIn(dir.path());
  ASSERT_TRUE(SaveClientMoves(paths, marks).has_value());
  auto loaded = LoadClientMoves(paths);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->at("b").from, "10.99.0.4");
  EXPECT_EQ(loaded->at("b").at, t0);

  // Issued again (client move: a new key): the mark goes.
  cluster::ClientPeer b_reissued = b_moved;
  b_reissued.wg_public_key = "key-b2";
  EXPECT_TRUE(
      UpdateClientMoves(marks, With({a, b_reissued}), Issued({a, b_reissued}), {}, t0, &changed).empty());
  EXPECT_TRUE(changed);
  EXPECT_TRUE(marks.empty());

  // A move this node made itself is noted from the merge; a deleted client's
  // mark goes.
  const std::vector<cluster::AddressMove> moves = {
      {cluster::RecordKind::kClient, "b", "10.99.0.4", "10.99.0.5"}};
  EXPECT_EQ(UpdateClientMoves(marks, With({a, b_moved}), cluster::Journal{}, moves, t0, &changed),
            std::vector<std::string>{"b"});
  UpdateClientMoves(marks, With({a}), cluster::Journal{}, {}, t0, &changed);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(marks.empty());
  ASSERT_TRUE(SaveClientMoves(paths, marks).has_value());
  EXPECT_TRUE(LoadClientMoves(paths)->empty());
}

TEST(ClientMovesTest, DamagedFileIsAnError) {
  TempDir dir;
  const config::Paths paths = config::PathsIn(dir.path());
  WriteFile(ClientMovesPath(paths), "{\"b\": {\"from\": 4}}");
  auto loaded = LoadClientMoves(paths);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().message().find("decode client moves"), std::string::npos)
      << loaded.error().message();
}

TEST(OwnAddressTest, AnsweredOnlyForTheNodesOwnKey) {
  OwnAddressQuery q;
  ASSERT_TRUE(DecodeOwnAddressQuery(EncodeOwnAddressQuery({"n4", "key-4"}), q).has_value());
  EXPECT_EQ(q.node_id, "n4");
  EXPECT_EQ(q.wg_public_key, "key-4");
  EXPECT_FALSE(RefuseOwnAddressQuery(q, "key-4").has_value());
  EXPECT_TRUE(RefuseOwnAddressQuery(q, "key-other").has_value());
  EXPECT_TRUE(RefuseOwnAddressQuery({"n4", ""}, "").has_value());
  EXPECT_FALSE(DecodeOwnAddressQuery("[1]", q).has_value());
  EXPECT_FALSE(DecodeOwnAddressQuery("{\"node_id\": 4}", q).has_value());
}

}  // namespace
}  // namespace meshkeep::daemon
