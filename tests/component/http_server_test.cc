// The listener against slow, idle, crowded and hostile clients: raw sockets
// from many loopback source addresses talking to a whole daemon.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "base/host.h"
#include "base/http_client.h"
#include "component/daemon_fixture.h"
#include "support/loopback_socket.h"

namespace meshkeep::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A TCP connection from a chosen loopback source address; closed with the
// object.
class Conn {
 public:
  Conn(const std::string& source, int port) : fd_(ConnectFrom(source, port)) {}
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

  bool ok() const { return fd_ >= 0; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // True once the server has closed the connection (end of stream or reset),
  // waiting at most limit; whatever it sent before is kept in received().
  bool WaitClosed(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      received_.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads one answer (status line, headers, Content-Length body) within limit.
  // An empty status means none came.
  struct Answer {
    int status = 0;
    std::string head;
    std::string body;
  };
  Answer ReadAnswer(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Answer a;
    for (;;) {
      const size_t head_end = received_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        a.head = received_.substr(0, head_end);
        size_t length = 0;
        const size_t cl = ToLowerCopy(a.head).find("\r\ncontent-length: ");
        if (cl != std::string::npos) length = std::stoul(a.head.substr(cl + 18));
        if (received_.size() >= head_end + 4 + length) {
          a.body = received_.substr(head_end + 4, length);
          received_.erase(0, head_end + 4 + length);
          if (a.head.size() > 12 && a.head.starts_with("HTTP/1.")) a.status = std::stoi(a.head.substr(9, 3));
          return a;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return a;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return a;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return a;
      received_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  static std::string ToLowerCopy(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  int fd_ = -1;
  std::string received_;
};

std::string Loopback(int last) {
  return "127.0.0." + std::to_string(last);
}

long ProcStatusKB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::RaiseOpenFileLimit().has_value()); }

  void StartNode(api::HttpServerOptions http = {}) {
    node_ = TestNode::InitFirst("127.0.0.1");
    api::ApiOptions o;
    o.http = http;
    ASSERT_NO_FATAL_FAILURE(node_->Start(TestNode::TestOptions(), o));
    port_ = node_->api->plain_port();
  }

  bool HealthAnswers(std::chrono::milliseconds limit) {
    base::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/health";
    req.timeout = base::Duration(limit.count()) * base::kMillisecond;
    auto resp = base::HttpDo(req);
    return resp && resp->status == 200;
  }

  std::unique_ptr<TestNode> node_;
  int port_ = 0;
};

TEST_F(HttpServerTest, IdleAndTricklingConnectionsDoNotStarveOthers) {
  api::HttpServerOptions http;
  // Shortened so the test sees the deadlines pass; idle connections must
  // outlive the probing below.
  http.first_byte_timeout = 4s;
  http.request_timeout = 1s;
  ASSERT_NO_FATAL_FAILURE(StartNode(http));

  constexpr int kIdle = 1000, kIdleSources = 20, kTrickling = 60;
  std::vector<Conn> idle, trickling;
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(Loopback(2 + i % kIdleSources), port_);
    ASSERT_TRUE(idle.back().ok()) << "idle connection " << i;
  }
  for (int i = 0; i < kTrickling; ++i) {
    trickling.emplace_back(Loopback(2 + kIdleSources + i % 3), port_);
    ASSERT_TRUE(trickling.back().ok());
    ASSERT_TRUE(trickling.back().Send("G"));
  }
  const auto trickle_start = std::chrono::steady_clock::now();
  std::atomic<bool> stop_trickling{false};
  std::thread trickler([&] {
    const std::string rest = "ET /api/v1/health HTTP/1.1\r\nX-Slow: " + std::string(1000, 'a');
    for (size_t k = 0; k < rest.size() && !stop_trickling; ++k) {
      for (Conn& c : trickling) (void)c.Send(rest.substr(k, 1));
      std::this_thread::sleep_for(100ms);
    }
  });

  int answered = 0;
  constexpr int kProbes = 20;
  for (int i = 0; i < kProbes; ++i) answered += HealthAnswers(2s) ? 1 : 0;
  EXPECT_EQ(answered, kProbes);
  std::printf("peak RSS of the test process with %d idle and %d trickling connections: %ld kB (now %ld kB)\n",
              kIdle, kTrickling, ProcStatusKB("VmHWM"), ProcStatusKB("VmRSS"));

  // Trickling a byte at a time does not stretch the request deadline.
  for (Conn& c : trickling) EXPECT_TRUE(c.WaitClosed(5s)) << "trickling connection still open";
  const auto closed_after = std::chrono::steady_clock::now() - trickle_start;
  EXPECT_GE(closed_after, 900ms) << "closed before its deadline";
  stop_trickling = true;
  trickler.join();
  // Idle connections go after the first-byte deadline.
  for (Conn& c : idle) EXPECT_TRUE(c.WaitClosed(6s)) << "idle connection still open";
  EXPECT_TRUE(HealthAnswers(2s));
}

TEST_F(HttpServerTest, ConnectionsPerSourceAddressAreLimited) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  std::vector<Conn> conns;
  for (int i = 0; i < api::kHttpMaxConnectionsPerAddress; ++i) {
    conns.emplace_back("127.0.0.50", port_);
    ASSERT_TRUE(conns.back().ok());
  }
  // Accepted connections are served in the order they came; the last of
  // them answers, so all are in.
  ASSERT_TRUE(conns.back().Send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(conns.back().ReadAnswer(3s).status, 200);

  Conn extra("127.0.0.50", port_);
  ASSERT_TRUE(extra.ok());
  EXPECT_TRUE(extra.WaitClosed(2s)) << "the connection over the limit stays open";
  // Other addresses are not affected, and the earlier connections still work.
  Conn other("127.0.0.51", port_);
  ASSERT_TRUE(other.Send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(other.ReadAnswer(3s).status, 200);
  ASSERT_TRUE(conns.front().Send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(conns.front().ReadAnswer(3s).status, 200);
}

TEST_F(HttpServerTest, HostileAndOddRequestsGetTheirAnswersAtOnce) {
  // Shipped deadlines: an answer within the 3 s the test waits came without
  // waiting for any of them.
  ASSERT_NO_FATAL_FAILURE(StartNode());
  const std::string kPost = "POST /api/v1/join HTTP/1.1\r\nHost: x\r\n";
  struct Row {
    const char* name;
    std::string request;
    int status;
    ::testing::Matcher<std::string> body;
  };
  const Row rows[] = {
      {"body over the limit, declared", kPost + "Content-Length: 2097152\r\n\r\n" + std::string(1024, '{'),
       413, "request body too large"},
      {"body over the limit, chunked",
       kPost + "Transfer-Encoding: chunked\r\n\r\n200000\r\n" + std::string(1024, '{'), 413,
       "request body too large"},
      {"header over the limit",
       "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(17 * 1024, 'a') + "\r\n\r\n", 431,
       ::testing::_},
      {"compressed body", kPost + "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd", 415,
       ::testing::_},
      {"POST without Content-Length", kPost + "\r\n", 400, "invalid json: EOF"},
      {"empty POST", kPost + "Content-Length: 0\r\n\r\n", 400, "invalid json: EOF"},
      {"nesting past the limit", kPost + "Content-Length: 100000\r\n\r\n" + std::string(100000, '['), 400,
       "invalid json: exceeded max depth"},
      {"huge bad string", kPost + "Content-Length: 500002\r\n\r\n\"" + std::string(500000, 'x') + "\n", 400,
       ::testing::AllOf(::testing::StartsWith("invalid json: "), ::testing::SizeIs(::testing::Lt(400)))},
      {"TRACE on health", "TRACE /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n", 405, ""},
      {"made-up method on health", "BREW /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n", 405, ""},
      {"HEAD on health", "HEAD /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n", 405, ""},
      {"TRACE on join", "TRACE /api/v1/join HTTP/1.1\r\nHost: x\r\n\r\n", 405, ""},
      {"made-up method on join", "MKPIZZA /api/v1/join HTTP/1.1\r\nHost: x\r\n\r\n", 405, ""},
      {"unknown path", "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found"},
      {"not HTTP", "hello there\r\n\r\n", 400, ::testing::_},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Conn c("127.0.0.1", port_);
    ASSERT_TRUE(c.ok());
    (void)c.Send(r.request);  // the server may close before taking it all
    const auto answer = c.ReadAnswer(3s);
    EXPECT_EQ(answer.status, r.status) << answer.head;
    EXPECT_THAT(answer.body, r.body);
    if (r.status >= 400 && !answer.body.empty()) {
      EXPECT_THAT(answer.head, HasSubstr("Content-Type: text/plain; charset=utf-8"));
    }
  }
}

TEST_F(HttpServerTest, KeepAliveCarriesManyRequests) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  Conn c("127.0.0.1", port_);
  // Two requests in one write (pipelined) and a third after the answers.
  ASSERT_TRUE(c.Send(
      "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\nTRACE /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto first = c.ReadAnswer(3s);
  EXPECT_EQ(first.status, 200);
  EXPECT_THAT(first.head, HasSubstr("Content-Type: application/json"));
  EXPECT_THAT(first.body, HasSubstr(R"("status":"ok")"));
  EXPECT_EQ(c.ReadAnswer(3s).status, 405);
  ASSERT_TRUE(c.Send("GET /api/v1/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(c.ReadAnswer(3s).status, 200);
  EXPECT_TRUE(c.WaitClosed(3s)) << "Connection: close is honoured";
}

TEST(HttpServer, ListenErrorsAndStopping) {
  api::HttpServer first([](const api::Request&, api::Response& res) { api::ReplyEmpty(res, 204); });
  auto port = first.Listen("127.0.0.1:0", std::nullopt);
  ASSERT_TRUE(port.has_value()) << port.error().message();

  api::HttpServer second([](const api::Request&, api::Response&) {});
  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  auto taken = second.Listen(addr, std::nullopt);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message(), "listen tcp " + addr + ": bind: address already in use");

  // Stop before Serve: Serve returns at once.
  second.Stop();
  EXPECT_FALSE(second.Serve().has_value());

  // Serve returns after Stop from another thread, and the port is free again.
  std::thread serving([&] { (void)first.Serve(); });
  Conn c("127.0.0.1", *port);
  ASSERT_TRUE(c.Send("DELETE /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.ReadAnswer(3s).status, 204);
  first.Stop();
  serving.join();
  EXPECT_TRUE(c.WaitClosed(3s)) << "open connections close when serving ends";
  api::HttpServer third([](const api::Request&, api::Response&) {});
  EXPECT_TRUE(third.Listen(addr, std::nullopt).has_value());
}

// Connections that come one at a time are spread over the I/O threads too,
// not only a crowd arriving together.
TEST(HttpServer, ConnectionsTakeTheIOThreadsInTurn) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  api::HttpServerOptions options;
  options.io_threads = 2;
  options.answer_inline = [&](const api::Request&, api::Response& res) {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    api::ReplyEmpty(res, 204);
    return true;
  };
  api::HttpServer server([](const api::Request&, api::Response&) {}, options);
  auto port = server.Listen("127.0.0.1:0", std::nullopt);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  std::thread serving([&] { (void)server.Serve(); });
  for (int i = 0; i < 4; ++i) {
    Conn c("127.0.0.1", *port);
    EXPECT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(c.ReadAnswer(3s).status, 204);
  }
  server.Stop();
  serving.join();
  EXPECT_EQ(threads.size(), 2u);
}

// Stopping while connections pour in: an accept may have completed without
// its continuation having run, and the socket it made, already on the
// context of another I/O thread, goes only with the accept loop. Whatever
// the moment, nothing may be touched after it has been freed (the
// sanitizer runs see it); rounds make such a moment likely.
TEST(HttpServer, StoppingWhileConnectionsPourInFreesEverythingInOrder) {
  for (int round = 0; round < 50; ++round) {
    api::HttpServerOptions options;
    options.io_threads = 2;
    api::HttpServer server([](const api::Request&, api::Response& res) { api::ReplyEmpty(res, 204); },
                           options);
    auto port = server.Listen("127.0.0.1:0", std::nullopt);
    ASSERT_TRUE(port.has_value()) << port.error().message();
    std::thread serving([&] { (void)server.Serve(); });
    std::atomic<bool> done{false};
    std::atomic<int> connected{0};
    std::thread pouring([&] {
      while (!done) {
        Conn c("127.0.0.1", *port);
        if (c.ok()) ++connected;
      }
    });
    while (connected < 50) std::this_thread::sleep_for(1ms);
    server.Stop();
    serving.join();
    done = true;
    pouring.join();
  }
}

}  // namespace
}  // namespace meshkeep::testing
