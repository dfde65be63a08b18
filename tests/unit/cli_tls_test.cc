#include "base/clock.h"
#include "cli/tls_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/authority.h"
#include "config/store.h"
#include "lifecycle/init.h"
#include "support/files.h"

namespace meshkeep::cli {
namespace {

using meshkeep::testing::ReadFile;
using meshkeep::testing::TempDir;

// A node of a cluster made before the authority existed: init's files
// without the four authority files and without a TLS listener.
config::Paths OldNode(const TempDir& tmp, const std::string& name) {
  const config::Paths paths = config::PathsIn(tmp / name);
  lifecycle::InitOptions o;
  o.network_name = "old";
  o.network_cidr = "10.99.0.0/24";
  o.public_endpoint = "198.51.100.7:51820";
  EXPECT_TRUE(lifecycle::InitFirstNode(paths, o));
  config::RemoveAuthorityFiles(paths);
  auto cfg = config::LoadClusterConfigWithMigrations(paths);
  cfg->value.api_tls_listen.clear();
  EXPECT_TRUE(config::SaveClusterConfig(paths, cfg->value));
  return paths;
}

TEST(TlsInitTest, FirstNodeCreatesTheAuthorityOthersReuseACopy) {
  TempDir tmp;
  const config::Paths first = OldNode(tmp, "a");
  auto pin = InitNodeTLS(first, base::SystemClock().Now());
  ASSERT_TRUE(pin) << pin.error().message();
  EXPECT_EQ(config::LoadAuthorityPin(first).value(), *pin);
  EXPECT_EQ(config::LoadClusterConfigWithMigrations(first)->value.api_tls_listen, ":51822");
  // Never in the state document, which peers read.
  EXPECT_THAT(ReadFile(first.state), ::testing::Not(::testing::HasSubstr("BEGIN")));

  // The operator copies the authority's two files to the next node.
  const config::Paths second = OldNode(tmp, "b");
  const auto from = config::AuthorityFilesIn(first), to = config::AuthorityFilesIn(second);
  meshkeep::testing::WriteFile(to.ca_cert, ReadFile(from.ca_cert));
  meshkeep::testing::WriteFile(to.ca_key, ReadFile(from.ca_key));
  auto again = InitNodeTLS(second, base::SystemClock().Now());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *pin);
  EXPECT_EQ(ReadFile(to.ca_key), ReadFile(from.ca_key));
  EXPECT_NE(ReadFile(to.node_cert), ReadFile(from.node_cert));

  // A second run re-issues the node's certificate and keeps the authority.
  const std::string before = ReadFile(from.node_cert);
  EXPECT_EQ(InitNodeTLS(first, base::SystemClock().Now()).value(), *pin);
  EXPECT_NE(ReadFile(from.node_cert), before);
}

TEST(TlsInitTest, RefusesWhereThereIsNoNodeOrHalfAnAuthority) {
  TempDir tmp;
  auto none = InitNodeTLS(config::PathsIn(tmp / "empty"), base::SystemClock().Now());
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), ::testing::StartsWith("not a node: "));

  const config::Paths paths = OldNode(tmp, "half");
  meshkeep::testing::WriteFile(config::AuthorityFilesIn(paths).ca_cert, "x");
  auto half = InitNodeTLS(paths, base::SystemClock().Now());
  ASSERT_FALSE(half);
  EXPECT_THAT(half.error().message(), ::testing::EndsWith("cluster-ca.key is missing"));
}

}  // namespace
}  // namespace meshkeep::cli
