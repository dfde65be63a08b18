// Health, metrics and the state endpoint answered on the listeners' I/O
// threads from the published snapshot: the same bytes as the handler pool
// gives, the latest commit in the very next answer, and answers while a
// commit holds the daemon lock.
#include <gmock/gmock.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/gzip.h"
#include "component/daemon_fixture.h"
#include "support/loopback_socket.h"

namespace meshkeep::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One connection's raw bytes, for comparing answers byte for byte.
class RawConn {
 public:
  explicit RawConn(int port) : fd_(ConnectFrom("127.0.0.1", port)) {}
  ~RawConn() {
    if (fd_ >= 0) close(fd_);
  }
  RawConn(const RawConn&) = delete;
  int fd() const { return fd_; }

  // Sends request (if any) and returns the whole answer: up to the end of
  // its body by Content-Length (no body when bodiless, as for a 304), or up
  // to the server's close. Empty when nothing came within 5 s.
  std::string RoundTrip(const std::string& request, bool bodiless = false) {
    if (fd_ < 0 ||
        send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return "";
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      const size_t head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t length = 0;
        if (const size_t cl = got.find("\r\nContent-Length: "); cl != std::string::npos && cl < head_end)
          length = std::stoul(got.substr(cl + 18));
        if (bodiless) length = 0;
        if (got.size() >= head_end + 4 + length) return got;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
      char buf[65536];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

std::string Get(const std::string& path, const std::string& extra = "", const std::string& version = "1.1") {
  return "GET " + path + " HTTP/" + version + "\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::string BodyOf(const std::string& answer) {
  const size_t head_end = answer.find("\r\n\r\n");
  return head_end == std::string::npos ? "" : answer.substr(head_end + 4);
}

// One daemon served twice: by a listener that answers inline and by one
// that sends every request to the pool.
class InlineAnswersTest : public ::testing::Test {
 protected:
  void StartNode(const std::function<void(config::ClusterConfig&)>& edit = nullptr,
                 api::ApiOptions options = {}) {
    node_ = TestNode::InitFirst("127.0.0.1");
    if (edit) node_->EditConfig(edit);
    daemon::ServerOptions so = TestNode::TestOptions();
    so.clock = &clock_;  // health carries the time: both listeners must see the same
    ASSERT_NO_FATAL_FAILURE(node_->Start(so, options));
    api::ApiOptions pool_only;
    pool_only.inline_answers = false;
    pool_api_ = std::make_unique<api::ApiServer>(*node_->server, pool_only);
    pool_thread_ = std::thread([this] { (void)pool_api_->ListenAndServe(); });
    for (int i = 0; i < 500 && pool_api_->plain_port() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_NE(pool_api_->plain_port(), 0);
  }

  void TearDown() override {
    if (pool_api_) pool_api_->Shutdown();
    if (pool_thread_.joinable()) pool_thread_.join();
    pool_api_.reset();
    node_.reset();
  }

  int inline_port() const { return node_->api->plain_port(); }
  int pool_port() const { return pool_api_->plain_port(); }

  base::ManualClock clock_;
  std::unique_ptr<TestNode> node_;
  std::unique_ptr<api::ApiServer> pool_api_;
  std::thread pool_thread_;
};

TEST_F(InlineAnswersTest, SameBytesAsThePool) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  const std::string etag = node_->server->StateETagShared();
  struct Case {
    std::string name;
    std::string request;
    bool bodiless = false;
  };
  const std::vector<Case> cases = {
      {"health", Get("/api/v1/health")},
      {"health HTTP/1.0", Get("/api/v1/health", "", "1.0")},
      {"health HTTP/1.0 keep-alive", Get("/api/v1/health", "Connection: keep-alive\r\n", "1.0")},
      {"health closing", Get("/api/v1/health", "Connection: close\r\n")},
      {"health HEAD", "HEAD /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"health POST", "POST /api/v1/health HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"},
      {"state", Get("/api/v1/state")},
      {"state gzip", Get("/api/v1/state", "Accept-Encoding: gzip, deflate\r\n")},
      {"state gzip refused", Get("/api/v1/state", "Accept-Encoding: gzip;q=0\r\n")},
      {"state not modified", Get("/api/v1/state", "If-None-Match: " + etag + "\r\n"), true},
      {"state not modified gzip",
       Get("/api/v1/state", "If-None-Match: \"x\", " + etag + "\r\nAccept-Encoding: gzip\r\n"), true},
      {"state modified", Get("/api/v1/state", "If-None-Match: W/\"1-2-3\"\r\n")},
      {"state HEAD", "HEAD /api/v1/state HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"state escaped path", Get("/api/v1/%73tate")},
      {"unknown path", Get("/api/v1/nothing")},
  };
  for (const Case& c : cases) {
    // Twice each: the first state answer on a fresh snapshot is encoded on
    // the pool, later ones come from the I/O thread.
    for (int round = 0; round < 2; ++round) {
      RawConn inl(inline_port()), pool(pool_port());
      const std::string a = inl.RoundTrip(c.request, c.bodiless);
      const std::string b = pool.RoundTrip(c.request, c.bodiless);
      EXPECT_THAT(a, StartsWith("HTTP/1.")) << c.name;
      EXPECT_EQ(a, b) << c.name << " (round " << round << ")";
    }
  }

  // The answers themselves, once: the compressed form decodes to the plain.
  RawConn c1(inline_port()), c2(inline_port());
  const std::string plain = c1.RoundTrip(Get("/api/v1/state"));
  const std::string gz = c2.RoundTrip(Get("/api/v1/state", "Accept-Encoding: gzip\r\n"));
  EXPECT_THAT(
      plain,
      StartsWith("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nVary: Accept-Encoding\r\nETag: " +
                 etag + "\r\nContent-Length: "));
  EXPECT_THAT(gz, HasSubstr("\r\nContent-Encoding: gzip\r\n"));
  auto inflated = base::GzipDecompress(BodyOf(gz), 64 << 20);
  ASSERT_TRUE(inflated.has_value());
  EXPECT_EQ(*inflated, BodyOf(plain));
  RawConn c3(inline_port());
  EXPECT_THAT(c3.RoundTrip(Get("/api/v1/state", "If-None-Match: " + etag + "\r\n"), true),
              StartsWith("HTTP/1.1 304 Not Modified\r\nVary: Accept-Encoding\r\nETag: " + etag + "\r\n\r\n"));

  // Metrics carry counters that move between two requests: the status and
  // headers up to the length are compared.
  RawConn m1(inline_port()), m2(pool_port());
  const std::string ma = m1.RoundTrip(Get("/metrics"));
  const std::string mb = m2.RoundTrip(Get("/metrics"));
  EXPECT_THAT(ma, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(ma.substr(0, ma.find("Content-Length")), mb.substr(0, mb.find("Content-Length")));
  EXPECT_THAT(BodyOf(ma), HasSubstr("meshkeep_state_version "));
}

TEST_F(InlineAnswersTest, RefusalsAreTheSameOnBothPaths) {
  // Loopback is outside the overlay: the state and metrics are refused.
  ASSERT_NO_FATAL_FAILURE(StartNode([](config::ClusterConfig& c) {
    c.state_access = "overlay";
    c.metrics_access = "overlay";
  }));
  for (const std::string path : {"/api/v1/state", "/metrics"}) {
    RawConn inl(inline_port()), pool(pool_port());
    const std::string a = inl.RoundTrip(Get(path));
    EXPECT_THAT(a, StartsWith("HTTP/1.1 403 Forbidden\r\n")) << path;
    EXPECT_EQ(a, pool.RoundTrip(Get(path))) << path;
  }
}

TEST_F(InlineAnswersTest, EveryChangeIsInTheNextAnswer) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  daemon::Server& srv = *node_->server;
  const std::string id = node_->NodeID();
  RawConn conn(inline_port());  // one kept-alive connection throughout
  std::string previous_tag;
  for (int i = 0; i < 20; ++i) {
    const std::string tag_before = srv.StateETagShared();
    // Encoded, so the next answers come from the I/O thread.
    ASSERT_THAT(conn.RoundTrip(Get("/api/v1/state")), HasSubstr(tag_before));
    cluster::Version committed = 0;
    srv.Mutate([&](daemon::Server::Txn& txn) {
      cluster::State next = cluster::CloneState(txn.state());
      next.cluster.name = "renamed-" + std::to_string(i);
      auto s = txn.Commit(std::move(next));
      ASSERT_TRUE(s.has_value()) << s.error().message();
      committed = txn.state().version;
    });
    const std::string tag = srv.StateETagShared();
    ASSERT_NE(tag, tag_before);
    const std::string answer = conn.RoundTrip(Get("/api/v1/state", "If-None-Match: " + tag_before + "\r\n"));
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n")) << i;
    EXPECT_THAT(answer, HasSubstr("ETag: " + tag + "\r\n")) << i;
    EXPECT_THAT(answer, HasSubstr("\"renamed-" + std::to_string(i) + "\"")) << i;
    EXPECT_THAT(conn.RoundTrip(Get("/api/v1/health")), HasSubstr("\"version\":" + std::to_string(committed)));
    EXPECT_THAT(conn.RoundTrip(Get("/api/v1/state", "If-None-Match: " + tag + "\r\n"), true),
                StartsWith("HTTP/1.1 304 Not Modified\r\n"));

    // The in-memory last_seen refresh keeps the tag but not the bytes.
    const base::Time seen = base::Time::FromUnix(1'800'000'000 + i, 0);
    srv.TouchNodesLastSeen({{id, seen}});
    EXPECT_EQ(srv.StateETagShared(), tag);
    const std::string refreshed = conn.RoundTrip(Get("/api/v1/state"));
    const auto encoded = srv.EncodedStateWithETagShared();
    EXPECT_EQ(encoded->json, cluster::EncodeJson(srv.CloneStateShared())) << i;
    EXPECT_EQ(BodyOf(refreshed), encoded->response) << i;
    EXPECT_THAT(encoded->json, HasSubstr(seen.FormatRFC3339())) << i;
  }
}

TEST_F(InlineAnswersTest, AnswerWhileACommitHoldsTheLockAndThePoolIsBusy) {
  api::ApiOptions one_worker;
  one_worker.http.handler_workers = 1;
  ASSERT_NO_FATAL_FAILURE(StartNode(nullptr, one_worker));
  daemon::Server& srv = *node_->server;
  RawConn warm(inline_port());
  ASSERT_THAT(warm.RoundTrip(Get("/api/v1/state")), StartsWith("HTTP/1.1 200"));

  std::promise<void> holding, release;
  std::thread writer([&] {
    srv.Mutate([&](daemon::Server::Txn&) {
      holding.set_value();
      release.get_future().wait();
    });
  });
  holding.get_future().wait();
  // The only worker waits for the lock in the admin check.
  RawConn admin(inline_port());
  const std::string admin_request = Get("/api/v1/nodes", "X-Admin-Token: " + node_->AdminToken() + "\r\n");
  ASSERT_EQ(send(admin.fd(), admin_request.data(), admin_request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(admin_request.size()));
  for (const std::string path : {"/api/v1/health", "/api/v1/state", "/metrics"}) {
    RawConn c(inline_port());
    EXPECT_THAT(c.RoundTrip(Get(path)), StartsWith("HTTP/1.1 200 OK\r\n")) << path;
  }
  release.set_value();
  writer.join();
  EXPECT_THAT(admin.RoundTrip(""), StartsWith("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace meshkeep::testing
