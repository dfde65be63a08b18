// `meshkeep leave` against a scripted daemon and fake host tools: what it
// refuses, the order of its steps, and what it leaves behind.
#include "cli/leave.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "config/store.h"
#include "fakes/fake_runner.h"
#include "support/files.h"

namespace meshkeep::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// kSelf is the ID saved in this node's config and reported by the fake daemon as this node; kPeer
// is the only other node.
constexpr char kSelf[] = "22222222222222222222222222222222";
constexpr char kPeer[] = "11111111111111111111111111111111";

// Writes cluster config, node config and state into a temp dir, and scripts the runner to report
// one managed route. HTTP goes through a fake transport that records "METHOD URL" and answers as
// the local daemon and the peer. After the peer receives a DELETE for kSelf, deleted is true: its
// health reports version 2 and its node list drops this node.
struct Fixture {
  testing::TempDir dir;
  config::Paths paths = config::PathsIn(dir.path());
  fakes::FakeCommandRunner runner;
  std::vector<std::string> requests;  // "METHOD URL"
  bool deleted = false;
  // Body returned for the attached-clients query; refusal cases replace it to make leave stop.
  std::string clients = R"({"clients":[]})";
  bool confirmed = true;
  LeaveHost host;

  explicit Fixture(bool secure = false) {
    config::ClusterConfig cfg;
    cfg.admin_token = "tok";
    cfg.api_listen = ":51821";
    cfg.interface_name = "meshkeep0";
    EXPECT_TRUE(config::SaveClusterConfig(paths, cfg));
    config::NodeConfig node;
    node.node_id = kSelf;
    EXPECT_TRUE(config::SaveNodeConfig(paths, node));
    cluster::State s;
    s.cluster.id = "c";
    if (secure) s.security.mode = "secure";
    EXPECT_TRUE(config::SaveState(paths, s));

    // The one managed route the success test expects removed with "ip route del".
    runner.On({"ip", "route", "show", "proto", "77"})
        .Return("10.50.0.0/24 dev meshkeep0 proto 77 scope link");
    host.paths = paths;
    host.runner = &runner;
    host.stop_daemon = [] { return base::Result<std::string>("Stopped the daemon (pid 42)"); };
    host.confirm = [this](const std::string&) { return confirmed; };
    // Sleep does nothing, so any waiting inside leave costs no time.
    host.sleep = [](base::Duration) {};
    host.transport = [this](const base::HttpRequest& req) -> base::Result<base::HttpResponse> {
      requests.push_back(req.method + " " + req.url);
      base::HttpResponse r;
      r.status = 200;
      r.status_line = "200 OK";
      const std::string self_node =
          std::string(R"({"id":")") + kSelf + R"(","hostname":"n2","wg_address":"10.99.0.2"})";
      const std::string peer_node = std::string(R"({"id":")") + kPeer +
                                    R"(","hostname":"n1","wg_address":"10.99.0.1",)"
                                    R"("public_endpoint":"192.0.2.1:51820"})";
      if (req.method == "GET" && req.url == "http://127.0.0.1:51821/api/v1/nodes") {
        r.body = R"({"nodes":[)" + self_node + "," + peer_node + "]}";
      } else if (req.method == "GET" && req.url.starts_with("http://127.0.0.1:51821/api/v1/clients?")) {
        r.body = clients;
      } else if (req.method == "GET" && (req.url == "http://10.99.0.1:51821/api/v1/health" ||
                                         req.url == "http://192.0.2.1:51821/api/v1/health")) {
        r.body = std::string(R"({"status":"ok","node_id":")") + kPeer + R"(","version":)" +
                 (deleted ? "2" : "1") + "}";
      } else if (req.method == "DELETE" &&
                 req.url == std::string("http://10.99.0.1:51821/api/v1/nodes/") + kSelf) {
        deleted = true;
        r.status = 204;
        r.status_line = "204 No Content";
      } else if (req.method == "GET" && req.url == "http://10.99.0.1:51821/api/v1/nodes") {
        r.body = R"({"nodes":[)" + (deleted ? peer_node : self_node + "," + peer_node) + "]}";
      } else {
        r.status = 404;
        r.status_line = "404 Not Found";
      }
      return r;
    };
  }

  // Runs leave with default AdminFlags and copies both streams out for the checks.
  int Run(std::string* out, std::string* err) {
    std::ostringstream o, e;
    const int code = RunLeave(AdminFlags{}, host, o, e);
    *out = o.str();
    *err = e.str();
    return code;
  }
};

TEST(LeaveTest, DeletesOnAPeerThenCleansTheHost) {
  Fixture f;
  std::string out, err;
  ASSERT_EQ(f.Run(&out, &err), 0) << err;
  EXPECT_EQ(err, "");
  // Order matters: local node list, then clients attached to this node, then peer health, then the
  // DELETE on the peer. Host cleanup through the runner and removal of the config files come only
  // after that.
  EXPECT_EQ(f.requests,
            (std::vector<std::string>{
                "GET http://127.0.0.1:51821/api/v1/nodes",
                std::string("GET http://127.0.0.1:51821/api/v1/clients?attached_node_id=") + kSelf,
                "GET http://10.99.0.1:51821/api/v1/health",
                std::string("DELETE http://10.99.0.1:51821/api/v1/nodes/") + kSelf,
            }));
  EXPECT_THAT(out, HasSubstr(std::string("Deleted node \"") + kSelf + "\" (host \"n2\") on peer \"" + kPeer));
  EXPECT_THAT(out, HasSubstr("Stopped the daemon (pid 42)\n"));
  EXPECT_THAT(out,
              HasSubstr("Removed interface meshkeep0, 1 managed route(s) and the NAT chain MESHKEEP_NAT"));
  const std::string calls = f.runner.CallsText();
  EXPECT_THAT(calls, HasSubstr("ip route del 10.50.0.0/24"));
  EXPECT_THAT(calls, HasSubstr("iptables -t nat -X MESHKEEP_NAT"));
  EXPECT_THAT(calls, HasSubstr("ip link del dev meshkeep0"));
  for (const std::string& p : {f.paths.config, f.paths.node, f.paths.state}) {
    EXPECT_NE(::access(p.c_str(), F_OK), 0) << p;
  }
}

// Each refusal must exit 1 before any change: no DELETE, no host command and the node config still
// on disk. Secure mode is read from the saved state, and the clients message lists each client as
// id (name).
TEST(LeaveTest, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    bool secure;
    std::string clients;
    bool confirmed;
    std::string want_err;
  };
  const Case cases[] = {
      {"secure mode", true, R"({"clients":[]})", true,
       "leave: refused in secure mode: there is no certified node delete"},
      {"clients attached", false, R"({"clients":[{"id":"c1","name":"phone"}]})", true,
       "leave: refused: clients are attached to this node: c1 (phone); move them"},
      {"not confirmed", false, R"({"clients":[]})", false, "leave: not confirmed; nothing was changed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.secure);
    f.clients = c.clients;
    f.confirmed = c.confirmed;
    std::string out, err;
    EXPECT_EQ(f.Run(&out, &err), 1);
    EXPECT_EQ(out, "");
    EXPECT_THAT(err, ::testing::StartsWith(c.want_err));
    EXPECT_FALSE(f.deleted);
    EXPECT_EQ(f.runner.CallsText(), "");
    EXPECT_EQ(::access(f.paths.node.c_str(), F_OK), 0);
  }
}

// The peer's 409 must stop leave with an error naming the peer, the status line and the body. No
// host command runs and the node config stays.
TEST(LeaveTest, ADeleteNoPeerTakesStopsBeforeTheHost) {
  Fixture f;
  auto inner = f.host.transport;
  // The only peer refuses.
  f.host.transport = [&](const base::HttpRequest& req) -> base::Result<base::HttpResponse> {
    if (req.method != "DELETE") return inner(req);
    base::HttpResponse r;
    r.status = 409;
    r.status_line = "409 Conflict";
    r.body = "secure mode";
    return r;
  };
  std::string out, err;
  EXPECT_EQ(f.Run(&out, &err), 1);
  EXPECT_EQ(err, std::string("leave: no peer confirmed the delete: ") + kPeer +
                     ": 409 Conflict: secure mode; this machine was left as it was\n");
  EXPECT_EQ(f.runner.CallsText(), "");
  EXPECT_EQ(::access(f.paths.node.c_str(), F_OK), 0);
}

// The peer commits the delete and drops this node's tunnel before its answer
// can come back: its health on the public address proves the commit.
TEST(LeaveTest, ALostAnswerIsProvedByThePeersHealthOutsideTheTunnel) {
  Fixture f;
  auto inner = f.host.transport;
  // The request is forwarded first, so the DELETE still sets deleted before the answer is swapped
  // for a timeout. Leave must then accept the peer's health on its public endpoint, where the
  // version went from 1 to 2, as proof of the delete.
  f.host.transport = [&](const base::HttpRequest& req) -> base::Result<base::HttpResponse> {
    auto r = inner(req);
    if (req.method == "DELETE") return base::Fail("Operation timed out after 20000 milliseconds");
    return r;
  };
  std::string out, err;
  ASSERT_EQ(f.Run(&out, &err), 0) << err;
  EXPECT_THAT(out,
              HasSubstr("its answer was lost with the tunnel, its health at http://192.0.2.1:51821 shows "
                        "state version 2 (was 1)"));
  EXPECT_EQ(::access(f.paths.node.c_str(), F_OK), -1);
}

}  // namespace
}  // namespace meshkeep::cli
