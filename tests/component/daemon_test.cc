/*
 * Component tests that start one real daemon through the TestNode fixture on a loopback address
 * and check its HTTP answers. They compare the health, state and control key bodies with the
 * config and state the daemon stored, and check 405/404 routing, access modes, the host commands
 * issued at start, and state answers that follow commits. The TLS tests build a throwaway CA and
 * certificates with the openssl command line. They check that an admin-guarded probe route accepts
 * only a client certificate chained to the configured CA with client-auth usage, and that
 * ListenAndServe reports bad listener settings as errors.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "api/access.h"
#include "api/api_server.h"
#include "base/json.h"
#include "base/process.h"
#include "cluster/state.h"
#include "component/daemon_fixture.h"

namespace meshkeep::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(DaemonHTTP, HealthStateControlKeyAndMetrics) {
  auto node = TestNode::InitFirst("127.0.0.2");
  node->Start();

  auto health = node->Call("GET", "/api/v1/health");
  EXPECT_EQ(health.status, 200);
  ASSERT_FALSE(health.body.empty());
  // The body must end in a newline before it is parsed.
  EXPECT_EQ(health.body.back(), '\n');
  auto hj = base::ParseJson(health.body);
  ASSERT_TRUE(hj.has_value());
  EXPECT_EQ((*hj)["status"], "ok");
  // Config and state are read back from disk after Start, so the answers are checked against what
  // the daemon itself wrote.
  const auto nc = config::LoadNodeConfigWithMigrations(node->paths)->value;
  EXPECT_EQ((*hj)["node_id"], nc.node_id);
  const auto st = config::LoadStateWithMigrations(node->paths)->value;
  EXPECT_EQ((*hj)["version"].get<int64_t>(), st.version);

  // The state answer is byte for byte the compact form of the stored state.
  auto state = node->Call("GET", "/api/v1/state");
  EXPECT_EQ(state.status, 200);
  // The expected body is built by plain concatenation, so any change in field order, spacing or
  // the trailing newline fails the test.
  EXPECT_EQ(state.body,
            "{\"state\":" + cluster::EncodeJson(st) + ",\"author_node_id\":\"" + nc.node_id + "\"}\n");

  auto key = node->Call("GET", "/api/v1/control_pubkey");
  EXPECT_EQ(key.status, 200);
  EXPECT_EQ(key.body,
            "{\"node_id\":\"" + nc.node_id + "\",\"public_key\":\"" + nc.control_public_key + "\"}\n");
  // 44 characters is the padded base64 length of 32 bytes.
  EXPECT_EQ(nc.control_public_key.size(), 44u) << "the first start writes the control key";

  auto metrics = node->Call("GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  // Right after start there has been exactly one host apply and no commit, so the commit counter
  // has no series at all.
  EXPECT_THAT(metrics.body, HasSubstr("meshkeep_wg_apply_total{result=\"ok\"} 1"));
  EXPECT_THAT(metrics.body, HasSubstr("meshkeep_cluster_nodes_total 1"));
  EXPECT_THAT(metrics.body, HasSubstr("meshkeep_state_version "));
  EXPECT_THAT(metrics.body, Not(HasSubstr("meshkeep_state_commit_total")));
}

TEST(DaemonHTTP, WrongMethodsAndUnknownPaths) {
  auto node = TestNode::InitFirst("127.0.0.3");
  node->Start();
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"HEAD", "/api/v1/health", 405},
      {"POST", "/api/v1/health", 405},
      {"POST", "/metrics", 405},
      {"PUT", "/api/v1/state", 405},
      {"DELETE", "/api/v1/control_pubkey", 405},
      {"PATCH", "/api/v1/state", 405},
      {"GET", "/api/v1/nope", 404},
      {"GET", "/api/v1/health/", 404},
  };
  // The trailing-slash case expects 404, so paths must match exactly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Methods other than GET and HEAD send "{}", so a 405 is about the method and not a missing
    // body.
    auto r = node->Call(c.method, c.path, c.method == "GET" || c.method == "HEAD" ? "" : "{}");
    EXPECT_EQ(r.status, c.status);
    // Only 405 answers are checked for an empty body; 404 bodies may say anything.
    if (c.status == 405) {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST(DaemonHTTP, AccessModesRefuseAddressesOutsideTheOverlay) {
  // 127.0.0.4 is loopback but not inside 10.99.0.0/24, so "overlay" refuses it.
  auto node = TestNode::InitFirst("127.0.0.4");
  node->EditConfig([](config::ClusterConfig& c) {
    c.state_access = "overlay";
    // The padded, capitalised " Overlay " still has to act as overlay, because the calls below
    // expect 403.
    c.metrics_access = " Overlay ";
  });
  node->Start();
  auto state = node->Call("GET", "/api/v1/state");
  EXPECT_EQ(state.status, 403);
  EXPECT_EQ(state.body, "state endpoint is restricted");
  auto metrics = node->Call("GET", "/metrics");
  EXPECT_EQ(metrics.status, 403);
  EXPECT_EQ(metrics.body, "metrics endpoint is restricted");
  // Health has no access check; the control key admits loopback.
  EXPECT_EQ(node->Call("GET", "/api/v1/health").status, 200);
  EXPECT_EQ(node->Call("GET", "/api/v1/control_pubkey").status, 200);
}

// Sends a GET for `path` to 127.0.0.1-style `host`:`port` from a forked child
// running as `uid` and returns the answer's status line ("" on failure).
// Only async-signal-safe calls run in the child: this process has threads.
std::string StatusLineAsUser(uid_t uid, const std::string& host, int port, const std::string& path) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton returns 1 only for a valid dotted IPv4 address; anything else yields "".
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return "";
  // The request is built before fork so the child does not allocate.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  int out[2];
  if (pipe(out) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // setgid comes first, because once the uid is dropped the process may no longer change its
    // group; the uid is also used as the gid.
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    // Each failing step exits with its own code, but the parent ignores the code; an empty pipe
    // gives "".
    if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    if (write(c, request.data(), request.size()) != static_cast<ssize_t>(request.size())) _exit(4);
    char buf[512];
    ssize_t n;
    while ((n = read(c, buf, sizeof buf)) > 0) {
      if (write(out[1], buf, static_cast<size_t>(n)) != n) _exit(5);
    }
    _exit(0);
  }
  // The parent closes its write end so that its read sees end of file once the child exits.
  close(out[1]);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Reaps the child so that no zombie is left behind.
  waitpid(pid, &status, 0);
  // Without a CRLF, find gives npos and the whole answer is returned.
  return answer.substr(0, answer.find("\r\n"));
}

TEST(DaemonHTTP, StateRefusesLocalClientsNotOwnedByRoot) {
  // Switching to another uid needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  constexpr uid_t kNobody = 65534;
  struct Case {
    std::string mode;
    bool nobody_admitted;
  };
  // "any" keeps meaning any client; the local modes admit a local client
  // only through a root-owned socket.
  for (const Case& c : {Case{"local", false}, Case{"local_or_overlay", false}, Case{"any", true}}) {
    SCOPED_TRACE(c.mode);
    // Each mode gets a fresh node on the same address; the previous one is destroyed at the end of
    // its iteration.
    auto node = TestNode::InitFirst("127.0.0.71");
    node->EditConfig([&](config::ClusterConfig& cfg) {
      cfg.state_access = c.mode;
      cfg.metrics_access = "local";
    });
    node->Start();
    // The fixture's own call, made as root, is admitted in every mode.
    EXPECT_EQ(node->Call("GET", "/api/v1/state").status, 200);
    const int port = node->api->plain_port();
    EXPECT_EQ(StatusLineAsUser(kNobody, "127.0.0.71", port, "/api/v1/state"),
              c.nobody_admitted ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Forbidden");
    // Metrics keep the address rule alone.
    EXPECT_EQ(StatusLineAsUser(kNobody, "127.0.0.71", port, "/metrics"), "HTTP/1.1 200 OK");
  }
}

TEST(DaemonHTTP, StartAppliesTheStateToTheHost) {
  auto node = TestNode::InitFirst("127.0.0.5");
  node->Start();
  // These are the commands the node's runner was asked to run during Start.
  const std::string calls = node->runner.CallsText();
  EXPECT_THAT(calls, HasSubstr("ip link show dev meshkeep0"));
  EXPECT_THAT(calls, HasSubstr("ip address replace 10.99.0.1/24 dev meshkeep0"));
  EXPECT_THAT(calls, HasSubstr("wg set meshkeep0 private-key /"));
  EXPECT_THAT(calls, HasSubstr("listen-port 51820"));
  EXPECT_THAT(calls, HasSubstr("ip link set up dev meshkeep0"));
}

TEST(DaemonHTTP, StateAnswerFollowsCommits) {
  auto node = TestNode::InitFirst("127.0.0.6");
  node->Start();
  const std::string before = node->Call("GET", "/api/v1/state").body;
  node->server->Mutate([&](daemon::Server::Txn& txn) {
    cluster::State next = cluster::CloneState(txn.state());
    next.version += 1;
    // The characters <, & and > check that the served JSON escapes them.
    next.cluster.name = "renamed <&>";
    ASSERT_TRUE(txn.Commit(next).has_value());
  });
  const std::string after = node->Call("GET", "/api/v1/state").body;
  EXPECT_NE(before, after);
  EXPECT_THAT(after, HasSubstr("renamed \\u003c\\u0026\\u003e"));
}

// ---- TLS ----

class TlsFiles {
 public:
  // ca is self-signed and issues server, client and serveronly; stranger is self-signed by no one
  // else, and serveronly carries only serverAuth usage, so it fails as a client certificate.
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
  // dir is set during member initialisation, before the constructor body runs the openssl commands
  // inside it.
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
    // Commands run through sh after cd into dir, so the relative file names and the serial file
    // made by -CAcreateserial land there.
    auto r = base::RunProcess({"sh", "-c", "cd " + dir + " && " + cmd});
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok()) << cmd << "\n" << r->output;
  }
};

// An endpoint behind the admin check, so verification can be observed.
void AdminProbe(daemon::Server& srv, const api::Request& req, api::Response& res) {
  // On refusal RequireAdmin has already filled res, which the 401 cases check.
  if (!api::RequireAdmin(srv, req, res)) return;
  api::ReplyJson(res, "{\"ok\":true}");
}

TEST(DaemonTLS, ClientCertificatesAreVerifiedAgainstTheClientCA) {
  TlsFiles tls;
  auto node = TestNode::InitFirst("127.0.0.7");
  node->EditConfig([&](config::ClusterConfig& c) {
    // Port 0 lets the system choose; tls_port() reports the bound port.
    c.api_tls_listen = "127.0.0.1:0";
    c.api_tls_cert_file = tls.Path("server.pem");
    c.api_tls_key_file = tls.Path("server.key");
    c.api_tls_client_ca_file = tls.Path("ca.pem");
    c.admin_auth = "mtls";
  });
  api::ApiOptions api_options;
  api_options.extra_routes.push_back({"/test/admin", &AdminProbe});
  node->Start(TestNode::TestOptions(), api_options);
  ASSERT_NE(node->api->tls_port(), 0);

  auto call = [&](const std::string& cert, const std::string& key) {
    base::HttpRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(node->api->tls_port()) + "/test/admin";
    req.ca_file = tls.Path("ca.pem");
    if (!cert.empty()) {
      req.client_cert_file = tls.Path(cert);
      req.client_key_file = tls.Path(key);
    }
    req.timeout = 10 * base::kSecond;
    auto r = base::HttpDo(req);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    // A transport failure gives a default response, so the status check fails instead of crashing.
    return r.value_or(base::HttpResponse{});
  };
  struct Case {
    std::string name, cert, key;
    int status;
  } cases[] = {
      {"chained client certificate", "client.pem", "client.key", 200},
      {"no certificate", "", "", 401},
      {"self-signed stranger", "stranger.pem", "stranger.key", 401},
      {"chained but not for client auth", "serveronly.pem", "serveronly.key", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.cert, c.key);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.body, "mTLS client certificate is required");
    }
  }
  // The plain listener never carries a verified certificate.
  auto plain = node->Call("GET", "/test/admin");
  EXPECT_EQ(plain.status, 401);
}

TEST(DaemonTLS, ListenerConfigurationErrors) {
  TlsFiles tls;
  struct Case {
    std::string name;
    std::function<void(config::ClusterConfig&)> edit;
    std::string error;
  } cases[] = {
      {"same address as the plain listener",
       [](config::ClusterConfig& c) { c.api_tls_listen = c.api_listen; },
       "api_tls_listen must not be the same as api_listen (127.0.0.8:0)"},
      {"missing key file",
       [&](config::ClusterConfig& c) {
         // A certificate without a key.
         c.api_tls_listen = "127.0.0.9:0";
         c.api_tls_cert_file = tls.Path("server.pem");
       },
       "api_tls_cert_file and api_tls_key_file are required when api_tls_listen is set"},
      {"client CA file without certificates",
       [&](config::ClusterConfig& c) {
         c.api_tls_listen = "127.0.0.9:0";
         c.api_tls_cert_file = tls.Path("server.pem");
         c.api_tls_key_file = tls.Path("server.key");
         // The key file is passed as the CA file: a PEM file holding no certificate.
         c.api_tls_client_ca_file = tls.Path("server.key");
       },
       "load api_tls_client_ca_file: no certificates found in " + tls.Path("server.key")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = TestNode::InitFirst("127.0.0.8");
    node->EditConfig(c.edit);
    // The server is built directly instead of through Start, so the listener error comes back to
    // the test.
    auto srv = daemon::Server::New(node->paths, node->runner, TestNode::TestOptions());
    ASSERT_TRUE(srv.has_value());
    api::ApiServer api(**srv);
    auto result = api.ListenAndServe();
    // ListenAndServe fails before it starts serving, so it returns instead of blocking.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
  }
}

}  // namespace
}  // namespace meshkeep::testing
