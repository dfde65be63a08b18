// In-process daemons for component tests: each node gets its own temporary
// base directory, a fake command runner and a listener on its own loopback
// address, and is spoken to over real HTTP.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/api_server.h"
#include "base/clock.h"
#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/http_client.h"
#include "base/process.h"
#include "cluster/hash.h"
#include "cluster/ids.h"
#include "config/store.h"
#include "daemon/server.h"
#include "fakes/fake_runner.h"
#include "lifecycle/init.h"
#include "wg/keys.h"

namespace meshkeep::testing {

inline std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "meshkeep-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
  return tmpl;
}

// A port for tests whose daemons must all listen on the same one (a node
// fetches its peers on its own API port). Random and below the kernel's
// ephemeral range, so parallel test processes rarely pick the same.
inline int RandomTestPort() {
  std::random_device rd;
  return 20000 + static_cast<int>(rd() % 12000);
}

class TestNode {
 public:
  // Initialises a one-node cluster in a fresh directory, listening on host
  // (on port, or on any free port when it is 0).
  static std::unique_ptr<TestNode> InitFirst(const std::string& host,
                                             const std::string& cidr = "10.99.0.0/24", int port = 0) {
    auto n = std::unique_ptr<TestNode>(new TestNode());
    lifecycle::InitOptions o;
    o.network_name = "test";
    o.network_cidr = cidr;
    o.api_listen = host + ":" + std::to_string(port);
    auto token = lifecycle::InitFirstNode(n->paths, o);
    EXPECT_TRUE(token.has_value()) << (token ? "" : token.error().message());
    n->first_token = token.value_or("");
    // Many daemons share this process, and most tests speak plain HTTP to
    // them: no default TLS listener (its fixed port would clash), and joins
    // on the plain listener as a cluster without the authority takes them.
    // pinned_join_test.cc covers the TLS join and the refusal.
    n->EditConfig([](config::ClusterConfig& c) {
      c.api_tls_listen.clear();
      c.plain_join = true;
    });
    return n;
  }

  ~TestNode() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Edits config.json before Start.
  template <typename F>
  void EditConfig(F f) {
    auto cfg = config::LoadClusterConfigWithMigrations(paths);
    ASSERT_TRUE(cfg.has_value());
    f(cfg->value);
    ASSERT_TRUE(config::SaveClusterConfig(paths, cfg->value).has_value());
  }

  // Writes the files of another member of the cluster that `first` belongs
  // to: first's config.json with api_listen moved to api_host (same port), a
  // node.json for `node` with a fresh WireGuard key, and `state`, which
  // should list the node.
  static std::unique_ptr<TestNode> InitMember(const TestNode& first, const cluster::State& state,
                                              const cluster::Node& node, const std::string& api_host) {
    auto n = std::unique_ptr<TestNode>(new TestNode());
    auto cfg = config::LoadClusterConfigWithMigrations(first.paths);
    EXPECT_TRUE(cfg.has_value());
    if (!cfg) return n;
    const std::string& listen = cfg->value.api_listen;
    cfg->value.api_listen = api_host + listen.substr(listen.rfind(':'));
    EXPECT_TRUE(config::SaveClusterConfig(n->paths, cfg->value).has_value());
    config::NodeConfig nc;
    nc.node_id = node.id;
    nc.wg_private_key = wg::GenerateKeypair().value().private_key;
    nc.wg_address = node.wg_address;
    nc.wg_listen_port = config::kDefaultWGListenPort;
    EXPECT_TRUE(config::SaveNodeConfig(n->paths, nc).has_value());
    EXPECT_TRUE(config::SaveState(n->paths, state).has_value());
    return n;
  }

  // The node's id, from node.json.
  std::string NodeID() const {
    auto nc = config::LoadNodeConfigWithMigrations(paths);
    return nc ? nc->value.node_id : "";
  }

  // Builds the server without serving it (for tests that drive it directly).
  void Open(daemon::ServerOptions options = TestOptions()) {
    // On a restart the old listener, which refers to the old server, goes
    // before that server does.
    Stop();
    api.reset();
    auto srv = daemon::Server::New(paths, runner, options);
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    server = std::move(*srv);
  }

  // Builds the server and serves it on a background thread.
  void Start(daemon::ServerOptions options = TestOptions(), api::ApiOptions api_options = {}) {
    Open(options);
    if (!server) return;
    api = std::make_unique<api::ApiServer>(*server, std::move(api_options));
    serve_thread = std::thread([this] { serve_result = api->ListenAndServe(); });
    for (int i = 0; i < 500 && api->plain_port() == 0 && serve_thread.joinable(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(api->plain_port(), 0) << "listener did not come up";
  }

  void Stop() {
    if (api) api->Shutdown();
    if (serve_thread.joinable()) serve_thread.join();
  }

  static daemon::ServerOptions TestOptions() {
    daemon::ServerOptions o;
    o.run_gossip = false;
    // Tests that count fetches or drive convergence by hand must not see
    // fetches caused by notifications; push_test.cc turns them on.
    o.run_push = false;
    return o;
  }

  std::string host() const {
    auto cfg = config::LoadClusterConfigWithMigrations(paths);
    std::string listen = cfg ? cfg->value.api_listen : "";
    return listen.substr(0, listen.rfind(':'));
  }
  std::string BaseURL() const { return "http://" + host() + ":" + std::to_string(api->plain_port()); }

  base::HttpResponse Call(const std::string& method, const std::string& path, const std::string& body = "",
                          std::vector<std::pair<std::string, std::string>> headers = {}) const {
    base::HttpRequest req;
    req.method = method;
    req.url = BaseURL() + path;
    req.body = body;
    req.headers = std::move(headers);
    req.timeout = 10 * base::kSecond;
    auto resp = base::HttpDo(req);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    return resp.value_or(base::HttpResponse{});
  }

  std::string AdminToken() const {
    auto cfg = config::LoadClusterConfigWithMigrations(paths);
    return cfg ? cfg->value.admin_token : "";
  }

  std::string dir = MakeTempDir();
  config::Paths paths = config::PathsIn(dir);
  fakes::FakeCommandRunner runner;
  std::unique_ptr<daemon::Server> server;
  std::unique_ptr<api::ApiServer> api;  // serves `server` once started
  std::thread serve_thread;
  base::Status serve_result;
  std::string first_token;

 private:
  TestNode() = default;
};

// Makes s a secure-mode state certified at (epoch, seq) by a committee of
// four test keys (members m1..m4, seeds of 32 bytes 1..4, threshold 3), signed
// by m1..m3. A forged certificate carries the same member names signed with
// keys outside the committee, so it never verifies.
inline cluster::State CertifyState(cluster::State s, uint64_t epoch, uint64_t seq, bool forged = false) {
  auto seed = [](int i) { return std::string(32, static_cast<char>(i)); };
  s.security.mode = std::string(cluster::kSecureMode);
  s.security.epoch = epoch;
  s.security.seq = seq;
  s.security.committee.threshold = 3;
  s.security.committee.members.emplace();
  for (int i = 1; i <= 4; ++i) {
    s.security.committee.members->push_back(
        {"m" + std::to_string(i), base::Base64Encode(base::Ed25519PublicKeyFromSeed(seed(i)).value())});
  }
  s.security.state_hash = cluster::StatePayloadHashHex(s);
  const cluster::Sha256Digest d =
      cluster::CommitDigest(epoch, seq, s.security.prev_state_hash, s.security.state_hash);
  const std::string_view message(reinterpret_cast<const char*>(d.data()), d.size());
  s.security.signatures.clear();
  for (int i = 1; i <= 3; ++i) {
    s.security.signatures["m" + std::to_string(i)] =
        base::Base64Encode(base::Ed25519Sign(seed(forged ? 10 + i : i), message).value());
  }
  return s;
}

// The files of an n-node cluster on loopback: the overlay network is
// 127.0.0.0/24, node i (from 1) has the overlay address 127.0.0.i and its API
// on 127.0.0.i:port, and every node's state lists all n nodes. Nothing is
// started; a test starts the daemons it needs and may stand in for the
// others with its own listeners on their addresses.
inline std::vector<std::unique_ptr<TestNode>> MakeLoopbackCluster(int n, int port) {
  std::vector<std::unique_ptr<TestNode>> nodes;
  nodes.push_back(TestNode::InitFirst("127.0.0.1", "127.0.0.0/24", port));
  auto loaded = config::LoadStateWithMigrations(nodes[0]->paths);
  EXPECT_TRUE(loaded.has_value());
  if (!loaded) return nodes;
  cluster::State state = loaded->value;
  std::vector<cluster::Node> members;
  for (int i = 2; i <= n; ++i) {
    cluster::Node node;
    node.id = cluster::NewRandomID();
    node.hostname = "node-" + std::to_string(i);
    node.wg_address = "127.0.0." + std::to_string(i);
    node.wg_public_key = wg::GenerateKeypair().value().public_key;
    node.last_seen = base::SystemClock().Now();
    state.nodes.emplace(node.id, node);
    members.push_back(std::move(node));
  }
  state.version = cluster::NewVersion(base::SystemClock().Now());
  EXPECT_TRUE(config::SaveState(nodes[0]->paths, state).has_value());
  for (const cluster::Node& node : members) {
    nodes.push_back(TestNode::InitMember(*nodes[0], state, node, node.wg_address));
  }
  return nodes;
}

// A test CA with server and client certificates (and a stranger's
// self-signed one) in a temporary directory, made with the openssl tool.
class TlsFiles {
 public:
  TlsFiles() {
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test-ca "
        "-keyout ca.key -out ca.pem");
    Issue("server", "serverAuth", "ca");
    Issue("client", "clientAuth", "ca");
    Issue("serveronly", "serverAuth", "ca");
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=stranger "
        "-keyout stranger.key -out stranger.pem");
  }
  ~TlsFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  const std::string dir = MakeTempDir();

 private:
  void Issue(const std::string& name, const std::string& usage, const std::string& ca) {
    std::ofstream(Path(name + ".ext")) << "extendedKeyUsage=" << usage << "\nsubjectAltName=IP:127.0.0.1\n";
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " +
        name + ".key -out " + name + ".csr");
    Run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
        ".key -CAcreateserial -days 2 " + "-extfile " + name + ".ext -out " + name + ".pem");
  }
  void Run(const std::string& cmd) {
    auto r = base::RunProcess({"sh", "-c", "cd " + dir + " && " + cmd});
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok()) << cmd << "\n" << r->output;
  }
};

}  // namespace meshkeep::testing
