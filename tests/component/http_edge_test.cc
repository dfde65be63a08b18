// The listeners under floods from unknown sources: the cluster's nodes, this
// host and a machine about to join keep being served, and request bodies
// stay within their budget. Attackers and probes are raw sockets from chosen
// loopback source addresses (127.0.x.y) talking to a whole daemon.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "base/host.h"
#include "component/daemon_fixture.h"
#include "support/loopback_socket.h"

namespace meshkeep::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// Whether the peer has closed fd (end of stream or reset), without waiting.
bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char buf[256];
  return recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
}

// Sends one request from source and reads the status code of its answer;
// 0 when none came within limit (connecting and any TLS handshake
// included).
int Probe(const std::string& source, int port, bool tls, const std::string& request,
          std::chrono::milliseconds limit) {
  const int fd = ConnectFrom(source, port);
  if (fd < 0) return 0;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const auto deadline = Clock::now() + limit;
  std::string got;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool sent = false;
  if (tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    sent = SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0;
  } else {
    sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  while (sent && got.find("\r\n") == std::string::npos && Clock::now() < deadline) {
    char buf[512];
    const int n = tls ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(recv(fd, buf, sizeof buf, 0));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  close(fd);
  if (Clock::now() > deadline || !got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

// Unknown sources holding as many connections as they may, each address
// reconnecting as soon as one of its connections is closed.
class Flood {
 public:
  Flood(std::vector<std::string> sources, int per_source, int port)
      : sources_(std::move(sources)), per_source_(per_source), port_(port) {
    fds_.assign(sources_.size(), std::vector<int>(static_cast<size_t>(per_source_), -1));
    Refill();
    thread_ = std::thread([this] {
      while (!stop_) {
        Refill();
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (auto& per : fds_) {
      for (int fd : per) {
        if (fd >= 0) close(fd);
      }
    }
  }
  int reconnects() const { return reconnects_; }

 private:
  void Refill() {
    for (size_t s = 0; s < sources_.size(); ++s) {
      for (int& fd : fds_[s]) {
        if (fd >= 0 && !PeerClosed(fd)) continue;
        if (fd >= 0) {
          close(fd);
          ++reconnects_;
        }
        fd = ConnectFrom(sources_[s], port_);
      }
    }
  }

  std::vector<std::string> sources_;
  int per_source_;
  int port_;
  std::vector<std::vector<int>> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
  std::thread thread_;
};

struct FloodCase {
  int addresses;
  bool tls;
};

class HttpEdgeFloodTest : public ::testing::TestWithParam<FloodCase> {};

TEST_P(HttpEdgeFloodTest, NodesThisHostAndNewcomersAreServedWhileUnknownSourcesFloodTheCap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "thousands of instrumented connections measure the sanitizer, not the listener";
#endif
  ASSERT_TRUE(base::RaiseOpenFileLimit().has_value());
  const FloodCase fc = GetParam();
  std::unique_ptr<TlsFiles> tls_files;
  // The first node of a loopback cluster serves; 127.0.0.2 is another node
  // of its state.
  // (A fixed plain port, so that the TLS listener's "127.0.0.1:0" is
  // another address.)
  auto nodes = MakeLoopbackCluster(2, RandomTestPort());
  TestNode& node = *nodes[0];
  if (fc.tls) {
    tls_files = std::make_unique<TlsFiles>();
    node.EditConfig([&](config::ClusterConfig& c) {
      c.api_tls_listen = "127.0.0.1:0";
      c.api_tls_cert_file = tls_files->Path("server.pem");
      c.api_tls_key_file = tls_files->Path("server.key");
    });
  }
  ASSERT_NO_FATAL_FAILURE(node.Start());
  const int port = fc.tls ? node.api->tls_port() : node.api->plain_port();

  // Each attacking address in a /24 of its own, so no block limit helps.
  std::vector<std::string> attackers;
  for (int i = 0; i < fc.addresses; ++i) attackers.push_back("127.0." + std::to_string(10 + i) + ".1");
  Flood flood(attackers, api::kHttpMaxConnectionsPerAddress, port);
  // The flood has taken everything unknown sources may hold before probing
  // starts (idle ones then go and come back all the time).
  const auto filled_by = Clock::now() + 30s;
  auto refused = [&] {
    const api::HttpServerStats st = node.api->http_stats();
    return st.refused_capacity + st.refused_per_address;
  };
  while (refused() == 0 && Clock::now() < filled_by) std::this_thread::sleep_for(50ms);
  ASSERT_GT(refused(), 0u) << "the flood never reached the cap";

  struct Prober {
    const char* name;
    std::string source;
    std::string request;
    int answered = 0;     // within 10 s
    int within_1s = 0;
    int sent = 0;
    std::chrono::milliseconds slowest{0};
  };
  std::vector<Prober> probers = {
      {"node health", "127.0.0.2", Get("/api/v1/health")},
      {"node gossip", "127.0.0.2", Get("/api/v1/state")},
      {"local health", "127.0.0.1", Get("/api/v1/health")},
      {"local admin", "127.0.0.1", Get("/api/v1/tokens")},
      {"newcomer health", "127.0.200.1", Get("/api/v1/health")},
  };
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    for (Prober& p : probers) {
      ++p.sent;
      const auto start = Clock::now();
      if (Probe(p.source, port, fc.tls, p.request, 10s) == 0) continue;
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      ++p.answered;
      if (took <= 1s) ++p.within_1s;
      p.slowest = std::max(p.slowest, took);
    }
    std::this_thread::sleep_for(100ms);
  }
  for (const Prober& p : probers) {
    SCOPED_TRACE(p.name);
    EXPECT_GE(p.within_1s * 100, p.sent * 95)
        << p.within_1s << " of " << p.sent << " answered within 1 s, " << p.answered
        << " within 10 s; slowest " << p.slowest.count() << " ms";
    std::printf("%s: %d of %d within 1 s, slowest %lld ms\n", p.name, p.within_1s, p.sent,
                static_cast<long long>(p.slowest.count()));
  }
  const api::HttpServerStats st = node.api->http_stats();
  EXPECT_GT(st.shed_idle, 0u) << "the newcomer found room by shedding idle unknown connections";
  std::printf(
      "%d addresses%s: %d attacker reconnects; refused %lu at capacity, %lu per address; shed %lu idle\n",
      fc.addresses, fc.tls ? " (TLS)" : "", flood.reconnects(),
      static_cast<unsigned long>(st.refused_capacity), static_cast<unsigned long>(st.refused_per_address),
      static_cast<unsigned long>(st.shed_idle));

  // The figures reach the metrics.
  base::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(node.api->plain_port()) + "/metrics";
  req.timeout = 5 * base::kSecond;
  auto resp = base::HttpDo(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_THAT(resp->body, HasSubstr("meshkeep_http_connections{class=\"unknown\"} "));
  EXPECT_THAT(resp->body, HasSubstr("meshkeep_http_connections_shed_total{state=\"idle\"} "));
  EXPECT_THAT(resp->body, HasSubstr("meshkeep_http_refused_total{reason=\"per_address\"} "));
  EXPECT_THAT(resp->body, HasSubstr("meshkeep_http_body_bytes_in_flight 0"));
}

INSTANTIATE_TEST_SUITE_P(Floods, HttpEdgeFloodTest,
                         ::testing::Values(FloodCase{64, false}, FloodCase{70, false}, FloodCase{64, true},
                                           FloodCase{70, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.addresses) + "Addresses" +
                                  (info.param.tls ? "Tls" : "Plain");
                         });

class HttpEdgeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::RaiseOpenFileLimit().has_value()); }

  void StartNode(api::HttpServerOptions http) {
    node_ = TestNode::InitFirst("127.0.0.1");
    api::ApiOptions o;
    o.http = http;
    ASSERT_NO_FATAL_FAILURE(node_->Start(TestNode::TestOptions(), o));
    port_ = node_->api->plain_port();
  }

  std::unique_ptr<TestNode> node_;
  int port_ = 0;
};

TEST_F(HttpEdgeTest, BodiesOverTheBudgetAreRefusedBeforeTheyAreRead) {
  constexpr uint64_t kMiB = 1024 * 1024;
  api::HttpServerOptions http;
  http.max_body_bytes_in_flight = 4 * kMiB;
  ASSERT_NO_FATAL_FAILURE(StartNode(http));
  const std::string head =
      "POST /api/v1/join HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kMiB) + "\r\n\r\n";
  // Four bodies held open, all but their last byte sent, fill the budget.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    const int fd = ConnectFrom("127.0.1." + std::to_string(1 + i), port_);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    const std::string body(kMiB - 1, '0');
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
  }
  const auto until = Clock::now() + 5s;
  while (node_->api->http_stats().body_bytes_in_flight < 4 * kMiB && Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(node_->api->http_stats().body_bytes_in_flight, 4 * kMiB);

  // The next body, and a chunked one, are answered at once without waiting
  // for a byte of them.
  for (const std::string& next :
       {head, std::string("POST /api/v1/join HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")}) {
    const int fd = ConnectFrom("127.0.1.9", port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, next.data(), next.size(), MSG_NOSIGNAL), static_cast<ssize_t>(next.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1) << "no answer";
    char buf[1024];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    const std::string answer(buf, static_cast<size_t>(n));
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 503 "));
    EXPECT_THAT(answer, HasSubstr("Retry-After: 1\r\n"));
    close(fd);
  }
  // Requests without a body still pass.
  EXPECT_EQ(Probe("127.0.1.9", port_, false, Get("/api/v1/health"), 2s), 200);
  EXPECT_EQ(node_->api->http_stats().refused_body_budget, 2u);

  // Once the held bodies end, their budget is free again.
  for (int fd : held) close(fd);
  const auto freed_by = Clock::now() + 5s;
  while (node_->api->http_stats().body_bytes_in_flight > 0 && Clock::now() < freed_by) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(node_->api->http_stats().body_bytes_in_flight, 0u);
}

TEST_F(HttpEdgeTest, IdleUnknownConnectionsGoSoonerUnderPressure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the idle limits are timed; instrumented builds run too slowly to tell them apart";
#endif
  api::HttpServerOptions http;
  http.max_connections = 200;
  http.reserved_connections = 40;  // 160 for unknown sources
  http.first_byte_timeout = 20s;
  http.min_idle_timeout = 300ms;
  ASSERT_NO_FATAL_FAILURE(StartNode(http));
  auto unknown_open = [&] {
    return node_->api->http_stats().connections[static_cast<int>(api::SourceClass::kUnknown)];
  };

  // Half full: every connection keeps the full idle limit.
  std::vector<int> fds;
  for (int i = 0; i < 80; ++i) fds.push_back(ConnectFrom("127.0.3." + std::to_string(1 + i % 4), port_));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(unknown_open(), 80);
  // Full: idle connections, the old ones too, are held to a limit that
  // shrinks with the fill, until the unknown part is back to about half.
  for (int i = 0; i < 80; ++i) fds.push_back(ConnectFrom("127.0.4." + std::to_string(1 + i % 4), port_));
  const auto start = Clock::now();
  // Polled up to 18 s: a loaded machine sheds slowly, and the 20 s limit
  // would close everything anyway.
  while (unknown_open() > 100 && Clock::now() < start + 18s) std::this_thread::sleep_for(50ms);
  EXPECT_LE(unknown_open(), 100) << "well before the 20 s idle limit";
  EXPECT_GE(unknown_open(), 75) << "at half full the full limit holds again";
  // A trusted source is not held to it.
  const int local = ConnectFrom("127.0.0.1", port_);
  std::vector<int> more;
  for (int i = 0; i < 80; ++i) more.push_back(ConnectFrom("127.0.5." + std::to_string(1 + i % 4), port_));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(PeerClosed(local));
  close(local);
  for (int fd : fds) close(fd);
  for (int fd : more) close(fd);
}

}  // namespace
}  // namespace meshkeep::testing
