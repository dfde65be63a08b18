// What the daemon logs for the events an operator follows (joins, adopted
// states, gossip peers going into and out of back-off), and that no line
// carries a secret.
#include <gmock/gmock.h>

#include "component/daemon_fixture.h"
#include "config/store.h"
#include "cluster/node_label.h"
#include "daemon/server.h"

namespace meshkeep::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every secret the two nodes hold: admin token, private keys, control seeds
// and join token ids.
std::vector<std::string> Secrets(const std::vector<std::unique_ptr<TestNode>>& nodes,
                                 const std::vector<std::string>& token_ids) {
  std::vector<std::string> out = token_ids;
  for (const auto& n : nodes) {
    out.push_back(n->AdminToken());
    auto nc = config::LoadNodeConfigWithMigrations(n->paths);
    EXPECT_TRUE(nc.has_value());
    out.push_back(nc->value.wg_private_key);
    out.push_back(nc->value.control_key_seed);
  }
  std::erase(out, "");
  return out;
}

void ExpectNoSecret(const std::string& log, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) EXPECT_THAT(log, Not(HasSubstr(s))) << "a secret reached the log";
}

void ClearBackoff(daemon::Server& srv) {
  srv.Mutate([&](daemon::Server::Txn& txn) {
    for (auto& [id, info] : txn.peer_fetch()) info.backoff_until = base::Time();
  });
}

TEST(DaemonLog, JoinsAdoptionsAndBackoffAreLoggedWithoutSecrets) {
  auto nodes = MakeLoopbackCluster(2, RandomTestPort());
  for (const auto& n : nodes) ASSERT_NO_FATAL_FAILURE(n->Start());
  TestNode& first = *nodes[0];
  TestNode& second = *nodes[1];
  const std::string first_id = first.NodeID();
  const std::string first_token = first.first_token;
  ASSERT_FALSE(first_token.empty());

  // A join, accepted, then one refused with a made-up token.
  ::testing::internal::CaptureStderr();
  auto accepted =
      first.Call("POST", "/api/v1/join",
                 R"({"token":")" + first_token + R"(","hostname":"laptop\nINFO forged","wg_public_key":")" +
                     wg::GenerateKeypair().value().public_key + "\"}");
  const std::string bogus = "feedfacefeedfacefeedfacefeedface";
  auto refused = first.Call("POST", "/api/v1/join", R"({"token":")" + bogus + R"(","wg_public_key":"x"})");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(log, HasSubstr("INFO join from 127.0.0.1 accepted: node "));
  // The peer's text is quoted and stays on its line.
  EXPECT_THAT(log, HasSubstr(R"(hostname "laptop\nINFO forged" address 127.0.0.)"));
  EXPECT_THAT(log, HasSubstr("WARN join from 127.0.0.1 refused: invalid join token\n"));
  EXPECT_THAT(log, HasSubstr("INFO wireguard meshkeep0: added peer "));
  ExpectNoSecret(log, Secrets(nodes, {first_token, bogus}));

  // The second node adopts the first's newer state. Peers are named by id
  // and host name.
  const cluster::Version version = first.server->CloneStateShared().version;
  const std::string first_label = cluster::NodeLogLabel(first.server->CloneStateShared(), first_id);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(second.server->GossipOnce());
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("INFO gossip: adopted state version " + std::to_string(version) +
                             " from node " + first_label + " (127.0.0.1)\n"));
  ExpectNoSecret(log, Secrets(nodes, {first_token, bogus}));

  // The first node goes away: one line when the back-off begins, none while
  // it lasts, one when the peer answers again.
  first.Stop();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(second.server->GossipOnce());
  ClearBackoff(*second.server);
  ASSERT_TRUE(second.server->GossipOnce());
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("WARN gossip: fetch from peer " + first_label + " failed (http_error: "));
  EXPECT_THAT(log, HasSubstr("), backing off 15s\n"));
  // (The joined node, which never runs, has its own line.)
  size_t lines_about_first = 0;
  for (size_t p = 0; (p = log.find("peer \"" + first_id + "\"", p)) != std::string::npos; ++p)
    ++lines_about_first;
  EXPECT_EQ(lines_about_first, 1u) << log;

  ASSERT_NO_FATAL_FAILURE(first.Start());
  ClearBackoff(*second.server);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(second.server->GossipOnce());
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("INFO gossip: peer " + first_label +
                             " answers again after 2 failed fetch(es), back-off ended\n"));
  ExpectNoSecret(log, Secrets(nodes, {first_token, bogus}));
}

}  // namespace
}  // namespace meshkeep::testing
