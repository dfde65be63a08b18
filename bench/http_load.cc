// A closed-loop HTTP/1.1 load client over many keep-alive connections spread
// over several loopback source addresses (wrk connects from one address, so
// it cannot show per-address limits or a crowd of distinct clients).
//
// Usage: http_load PORT PATH CONNECTIONS SOURCES SECONDS
//   e.g. http_load 51821 /api/v1/health 1000 20 10
// Connects to 127.0.0.1:PORT from 127.0.0.2 ... 127.0.0.(1+SOURCES); each
// connection sends one GET, waits for the whole answer, and sends the next.
// Prints requests/s and latency percentiles. Loopback only, bounded in
// connections and time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kMaxConnections = 4000;
constexpr int kMaxSources = 200;
constexpr int kMaxSeconds = 120;

using Clock = std::chrono::steady_clock;

struct Connection {
  int fd = -1;
  bool connected = false;
  bool answered = false;  // has had its first answer
  Clock::time_point sent;
  std::string in;
};

// Length of the first complete answer in buf (headers and Content-Length
// body), or 0 while it is incomplete.
size_t CompleteAnswer(const std::string& buf) {
  const size_t head_end = buf.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  size_t length = 0;
  for (size_t p = buf.find('\n'); p != std::string::npos && p < head_end; p = buf.find('\n', p + 1)) {
    if (strncasecmp(buf.c_str() + p + 1, "content-length:", 15) == 0)
      length = std::strtoul(buf.c_str() + p + 16, nullptr, 10);
  }
  const size_t total = head_end + 4 + length;
  return buf.size() >= total ? total : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: http_load PORT PATH CONNECTIONS SOURCES SECONDS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const int conns = std::clamp(std::atoi(argv[3]), 1, kMaxConnections);
  const int sources = std::clamp(std::atoi(argv[4]), 1, kMaxSources);
  const int seconds = std::clamp(std::atoi(argv[5]), 1, kMaxSeconds);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Connection> cs(static_cast<size_t>(conns));
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  for (int i = 0; i < conns; ++i) {
    Connection& c = cs[static_cast<size_t>(i)];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7f000002u + static_cast<uint32_t>(i % sources));
    if (bind(c.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      std::perror("bind");
      return 1;
    }
    connect(c.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }

  std::vector<uint32_t> latencies_us;
  latencies_us.reserve(1 << 20);
  long errors = 0;
  // The first answer of a connection also waits for the server to accept
  // it, which a crowd connecting at once queues: the slowest of the rest
  // is reported on its own.
  uint32_t max_after_first_us = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<epoll_event> events(1024);
  char buf[65536];
  auto send_request = [&](Connection& c) {
    c.sent = Clock::now();
    if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      ++errors;
  };
  while (Clock::now() < end) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      Connection& c = cs[events[static_cast<size_t>(k)].data.u32];
      if (c.fd < 0) continue;
      const uint32_t e = events[static_cast<size_t>(k)].events;
      if (!c.connected && (e & EPOLLOUT)) {
        c.connected = true;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = events[static_cast<size_t>(k)].data.u32;
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        send_request(c);
        continue;
      }
      if (!(e & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      const ssize_t r = recv(c.fd, buf, sizeof buf, 0);
      if (r <= 0) {
        ++errors;
        close(c.fd);
        c.fd = -1;
        continue;
      }
      c.in.append(buf, static_cast<size_t>(r));
      while (const size_t used = CompleteAnswer(c.in)) {
        if (c.in.compare(0, 12, "HTTP/1.1 200") != 0) ++errors;
        const auto us = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.sent).count());
        latencies_us.push_back(us);
        if (c.answered) max_after_first_us = std::max(max_after_first_us, us);
        c.answered = true;
        c.in.erase(0, used);
        send_request(c);
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  int open = 0;
  for (Connection& c : cs) {
    if (c.fd >= 0) {
      ++open;
      close(c.fd);
    }
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  auto pct = [&](double p) -> double {
    if (latencies_us.empty()) return 0;
    const size_t i =
        std::min(latencies_us.size() - 1, static_cast<size_t>(p * static_cast<double>(latencies_us.size())));
    return latencies_us[i] / 1000.0;
  };
  std::printf(
      "connections=%d sources=%d open_at_end=%d requests=%zu errors=%ld req/s=%.0f p50=%.2fms p99=%.2fms "
      "max=%.2fms max_after_first=%.2fms\n",
      conns, sources, open, latencies_us.size(), errors, static_cast<double>(latencies_us.size()) / elapsed,
      pct(0.50), pct(0.99), latencies_us.empty() ? 0.0 : latencies_us.back() / 1000.0,
      max_after_first_us / 1000.0);
  return 0;
}
