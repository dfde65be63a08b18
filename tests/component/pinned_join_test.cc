// The join over TLS pinned to the cluster authority, against a real daemon
// on loopback: the plain listener refuses joins, the pinned client reaches
// the node through its own certificate or beside an operator's certificate,
// and a client holding another pin is refused before it sends anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/x509.h"
#include "cluster/join_messages.h"
#include "component/daemon_fixture.h"
#include "config/authority.h"
#include "config/store.h"
#include "support/files.h"
#include "wg/keys.h"

namespace meshkeep::testing {
namespace {

using ::testing::HasSubstr;

// Encodes a join request for the given token with a fixed hostname and a freshly generated
// WireGuard public key. value() throws if key generation fails, so a broken key source stops the
// test here rather than producing a request with an empty key.
std::string JoinBody(const std::string& token) {
  cluster::JoinRequest jr;
  jr.token = token;
  jr.hostname = "new";
  jr.wg_public_key = wg::GenerateKeypair().value().public_key;
  return cluster::EncodeJoinRequest(jr);
}

base::Result<base::HttpResponse> PinnedJoin(const TestNode& node, const std::string& pin, const std::string& body,
                                            bool name_the_authority = true) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = "https://127.0.0.2:" + std::to_string(node.api->tls_port()) + "/api/v1/join";
  req.body = body;
  req.pin_sha256 = pin;
  if (name_the_authority) req.tls_server_name = std::string(config::kAuthorityServerName);
  req.timeout = 10 * base::kSecond;
  return base::HttpDo(req);
}

// Reads the state from disk each time, so it shows what was committed. at() throws if the token id
// is absent. The result is false when loading fails or used_at is still zero.
bool TokenUsed(const TestNode& node, const std::string& token) {
  auto state = config::LoadStateWithMigrations(node.paths);
  return state && !state->value.tokens.at(token).used_at.IsZero();
}

TEST(PinnedJoinTest, PlainJoinIsRefusedAndThePinnedOneAdmits) {
  auto node = TestNode::InitFirst("127.0.0.1");
  node->EditConfig([](config::ClusterConfig& c) {
    c.api_tls_listen = "127.0.0.2:0";  // beside the plain one on 127.0.0.1:0
    c.plain_join = false;
  });
  node->Start();
  // Both layers of the loaded pin are unwrapped, so the test stops with an exception if no
  // authority pin can be read.
  const std::string pin = config::LoadAuthorityPin(node->paths).value().value();
  const std::string body = JoinBody(node->first_token);

  auto plain = node->Call("POST", "/api/v1/join", body);
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.body, "join over plain HTTP is disabled: use --cluster-ca-sha256");

  // 64 'f' characters never equal the authority's pin. The failure message names the pin the
  // server really leads to. The token staying unused shows the body never reached the join
  // handler.
  const std::string wrong(64, 'f');
  auto refused = PinnedJoin(*node, wrong, body);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("leads to the authority with pin " + pin));
  EXPECT_FALSE(TokenUsed(*node, node->first_token));

  auto admitted = PinnedJoin(*node, pin, body);
  ASSERT_TRUE(admitted) << admitted.error().message();
  ASSERT_EQ(admitted->status, 200) << admitted->body;
  cluster::JoinResponse jr;
  ASSERT_TRUE(cluster::DecodeJoinResponse(admitted->body, jr));
  // The join answer carries the authority's certificate and private key, so the new node ends up
  // holding the same pin and key as the first node.
  EXPECT_EQ(base::PinOfPem(jr.cluster_ca_cert).value(), pin);
  EXPECT_EQ(jr.cluster_ca_key, config::LoadAuthority(node->paths).value()->key_pem);
  EXPECT_TRUE(TokenUsed(*node, node->first_token));
}

TEST(PinnedJoinTest, OperatorsOwnCertificateServesOthersTheAuthorityServesTheJoin) {
  auto node = TestNode::InitFirst("127.0.0.1");
  const base::Time now = base::SystemClock().Now();
  auto other_ca = base::CreateAuthority("operator", now, config::kAuthorityValidity);
  ASSERT_TRUE(other_ca);
  // The operator's certificate comes from a separate authority, so its chain leads to operator_pin
  // rather than to the cluster's pin.
  auto own = base::IssueServerCertificate(*other_ca, "api", {"127.0.0.1"}, now, config::kNodeCertValidity);
  ASSERT_TRUE(own);
  WriteFile(node->dir + "/own.pem", own->cert_pem);
  WriteFile(node->dir + "/own.key", own->key_pem);
  node->EditConfig([&](config::ClusterConfig& c) {
    c.api_tls_listen = "127.0.0.2:0";  // beside the plain one on 127.0.0.1:0
    c.api_tls_cert_file = node->dir + "/own.pem";
    c.api_tls_key_file = node->dir + "/own.key";
    c.plain_join = false;
  });
  node->Start();
  const std::string pin = config::LoadAuthorityPin(node->paths).value().value();
  const std::string operator_pin = base::PinOfPem(other_ca->cert_pem).value();
  const std::string body = JoinBody(node->first_token);

  // Without the authority's name the operator's certificate answers.
  auto unnamed = PinnedJoin(*node, pin, body, /*name_the_authority=*/false);
  // The client still holds the cluster pin, so the handshake with the operator's certificate fails
  // before any request is sent.
  ASSERT_FALSE(unnamed);
  EXPECT_THAT(unnamed.error().message(), HasSubstr("leads to the authority with pin " + operator_pin));
  // Naming the authority makes the listener switch to the authority's certificate, and the same
  // pin now admits the join.
  auto named = PinnedJoin(*node, pin, body);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->status, 200) << named->body;
}

}  // namespace
}  // namespace meshkeep::testing
