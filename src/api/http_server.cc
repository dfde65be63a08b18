// Listeners on Boost.Beast/Asio: one coroutine per connection on one of the
// I/O threads' contexts; answers that never wait are given there, other
// handlers hop to the worker pool and back.
#include "api/http_server.h"

// boost/asio/awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "api/access.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/quote.h"
#include "base/strings.h"

namespace meshkeep::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// Bytes asked for by the read that waits for a request's first byte; the
// buffer grows as the parser needs, up to kReadBufferBytes.
constexpr size_t kFirstReadBytes = 1024;
// Raw bytes held between the socket and the parser. The header must fit
// (its limit is checked first); body bytes pass through it.
constexpr size_t kReadBufferBytes = 64 * 1024;
// After the last answer the connection is closed gracefully: our side stops
// sending and what the client still sends (the rest of a refused body) is
// read and dropped for this long, at most this much. Closing with unread
// data makes the kernel send a reset, which can destroy an answer the client
// has not read yet (a 413 for an oversized body, typically).
constexpr std::chrono::milliseconds kLingerTimeout{2000};
constexpr size_t kLingerMaxBytes = 4 * 1024 * 1024;
// Pause after accept failed for lack of descriptors, so the loop does not
// spin while connections close and free some.
constexpr std::chrono::milliseconds kAcceptPauseOnExhaustion{100};
// Connections taken without waiting after each accept, when more queue.
constexpr int kAcceptBatch = 64;

auto Await(error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target: the part before "?", with %XX escapes
// decoded ("+" stays as it is in a path).
std::string DecodePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A parse failure the client should hear about; a closed or timed-out
// connection just ends.
bool IsMalformed(const error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A request body kept in a string that grows as bytes arrive, never beyond
// the declared length: the library's own string body reserves the declared
// length up front, so a client could make the server hold memory for bytes
// it never sends.
struct GrowingStringBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length) declared_ = *length;
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      const std::size_t n = asio::buffer_size(buffers);
      const std::size_t need = body_.size() + n;
      if (need > body_.capacity()) {
        std::size_t grow = std::max(need, body_.capacity() * 2);
        if (declared_ >= need) grow = std::min<std::uint64_t>(grow, declared_);
        body_.reserve(grow);
      }
      for (auto b = asio::buffer_sequence_begin(buffers); b != asio::buffer_sequence_end(buffers); ++b) {
        body_.append(static_cast<const char*>(asio::const_buffer(*b).data()), asio::const_buffer(*b).size());
      }
      ec = {};
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::uint64_t declared_ = 0;
  };
};

// The address as the rest of the daemon writes it (IPv4-mapped IPv6
// addresses as IPv4).
base::IP ToIP(const asio::ip::address& a) {
  if (a.is_v4()) return base::IP::V4(a.to_v4().to_uint());
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return base::IP::V4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint());
  const auto bytes = v6.to_bytes();
  std::array<uint8_t, 16> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return base::IP::From16(b, 16);
}

// The /24 of an IPv4 address or the /64 of an IPv6 one: the block one
// party usually holds.
std::pair<bool, uint64_t> PrefixOf(const base::IP& ip) {
  if (auto v4 = ip.To4()) return {true, *v4 & 0xffffff00u};
  uint64_t p = 0;
  for (int i = 0; i < 8; ++i) p = (p << 8) | ip.bytes16()[static_cast<size_t>(i)];
  return {false, p};
}

bool IsLocalSource(const base::IP& remote, const base::IP& local) {
  static const base::IP kLoopback4 = base::IP::V4(0x7f000001);
  static const base::IP kLoopback6 = *base::IP::Parse("::1");
  return remote == local || remote == kLoopback4 || remote == kLoopback6;
}

}  // namespace

int DefaultHttpIOThreads() {
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

std::string_view SourceClassName(SourceClass c) {
  switch (c) {
    case SourceClass::kNode:
      return "node";
    case SourceClass::kLocal:
      return "local";
    case SourceClass::kClient:
      return "client";
    case SourceClass::kUnknown:
      break;
  }
  return "unknown";
}

struct HttpServer::Impl {
  struct Listener {
    std::string addr;
    tcp::acceptor acceptor;
    std::unique_ptr<asio::ssl::context> ssl;  // null for plain HTTP
    bool client_ca_configured = false;
    // The context switched to when the client names alt_server_name.
    std::unique_ptr<asio::ssl::context> alt_ssl = nullptr;
    std::string alt_server_name = {};
  };

  // The facts about one connection that every request on it carries.
  struct Peer {
    std::string remote_addr;
    std::string local_addr;
    std::optional<base::IP> remote_ip;
    asio::ip::address address;
    bool tls = false;
    bool client_cert_verified = false;
    std::string client_spki_sha256;
  };

  Dispatch dispatch;
  HttpServerOptions options;
  // The listeners, the housekeeping and the first I/O thread's connections.
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  // One context per further I/O thread, each run by that thread alone: a
  // connection stays on one thread, so its steps need no strand and no
  // other thread is woken for them. Set up by Serve.
  std::vector<std::unique_ptr<asio::io_context>> more_iocs;
  std::atomic<size_t> next_ioc{0};
  std::vector<std::unique_ptr<Listener>> listeners;
  std::unique_ptr<asio::thread_pool> workers;

  std::mutex mu;
  std::condition_variable cv;
  // Set under mu (for cv's waiters); every answer reads it without mu.
  std::atomic<bool> stopped{false};
  std::optional<base::Error> failure;         // guarded by mu
  bool descriptors_exhausted_logged = false;  // guarded by mu

  // One open connection, as the capacity rules see it. Shared by the
  // connection's coroutine and the bookkeeping that may shed it.
  struct Conn : std::enable_shared_from_this<Conn> {
    asio::ip::address address;
    std::pair<bool, uint64_t> prefix;
    SourceClass cls = SourceClass::kUnknown;
    asio::any_io_executor ex;  // the connection's I/O context (one thread)
    // The socket while the coroutine runs; touched on that thread only.
    tcp::socket* sock = nullptr;
    // Shed before its coroutine had made the socket reachable.
    std::atomic<bool> shed{false};
    // Guarded by conn_mu.
    bool counted = false;  // still in the counts below
    bool idle = false;     // waiting for the first byte of a request
    std::chrono::steady_clock::time_point idle_since;
    std::list<Conn*>::iterator pos;  // in idle_unknown or busy_unknown (unknown sources only)
  };
  using ConnPtr = std::shared_ptr<Conn>;

  std::mutex conn_mu;
  int open_total = 0;                                   // guarded by conn_mu
  int open_by_class[kSourceClassCount] = {};            // guarded by conn_mu
  std::map<asio::ip::address, int> per_address;         // guarded by conn_mu
  std::map<std::pair<bool, uint64_t>, int> per_prefix;  // unknown sources; guarded by conn_mu
  // Unknown sources' connections, oldest first.
  std::list<Conn*> idle_unknown;                                                   // guarded by conn_mu
  std::list<Conn*> busy_unknown;                                                   // guarded by conn_mu
  uint64_t refused_capacity = 0, refused_per_address = 0, refused_per_prefix = 0;  // guarded by conn_mu
  uint64_t shed_idle = 0, shed_busy = 0;                                           // guarded by conn_mu
  std::atomic<int> closed_since_trim{0};

  std::atomic<uint64_t> body_in_flight{0};
  std::atomic<uint64_t> refused_body_budget{0};

  void Fail(base::Error err) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(err);
    stopped = true;
    cv.notify_all();
  }

  int UnknownCapacity() const { return std::max(0, options.max_connections - options.reserved_connections); }

  SourceClass Classify(const base::IP& remote, const base::IP& local) const {
    if (IsLocalSource(remote, local)) return SourceClass::kLocal;
    if (options.classify) {
      const SourceClass c = options.classify(remote);
      if (c == SourceClass::kNode || c == SourceClass::kClient) return c;
    }
    return SourceClass::kUnknown;
  }

  void CountLocked(Conn& c) {
    c.counted = true;
    ++open_total;
    ++open_by_class[static_cast<int>(c.cls)];
    ++per_address[c.address];
    if (c.cls == SourceClass::kUnknown) {
      ++per_prefix[c.prefix];
      c.pos = busy_unknown.insert(busy_unknown.end(), &c);
      c.idle = false;
    }
  }

  void UncountLocked(Conn& c) {
    if (!c.counted) return;
    c.counted = false;
    --open_total;
    --open_by_class[static_cast<int>(c.cls)];
    if (auto it = per_address.find(c.address); it != per_address.end() && --it->second <= 0)
      per_address.erase(it);
    if (c.cls == SourceClass::kUnknown) {
      if (auto it = per_prefix.find(c.prefix); it != per_prefix.end() && --it->second <= 0)
        per_prefix.erase(it);
      (c.idle ? idle_unknown : busy_unknown).erase(c.pos);
    }
  }

  // Closes a connection of an unknown source to make room; its place is
  // free at once, its coroutine ends on its own thread.
  void ShedLocked(Conn& c) {
    (c.idle ? shed_idle : shed_busy) += 1;
    UncountLocked(c);
    c.shed = true;
    // The coroutine may end before the close runs; the record must outlive both.
    asio::post(c.ex, [self = c.shared_from_this()] {
      if (self->sock) {
        error_code ignored;
        self->sock->shutdown(tcp::socket::shutdown_both, ignored);
        self->sock->close(ignored);
      }
    });
  }

  // The idle unknown connection that has waited longest among those whose
  // address holds more connections than `holder` would after admission
  // (within `prefix` when given), or null.
  Conn* IdleVictimLocked(const asio::ip::address& holder, const std::pair<bool, uint64_t>* prefix) {
    auto held = per_address.find(holder);
    const int after = (held == per_address.end() ? 0 : held->second) + 1;
    for (Conn* c : idle_unknown) {
      if (prefix && c->prefix != *prefix) continue;
      if (per_address[c->address] > after) return c;
    }
    return nullptr;
  }

  enum class Refusal { kNone, kCapacity, kPerAddress, kPerPrefix, kBodyBudget };

  // One line per kind of refusal a minute at most: a flood shows in the log
  // without filling it.
  std::atomic<int64_t> last_refusal_log[5] = {};
  void LogRefusal(Refusal why, const asio::ip::address& from) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(options.clock->Monotonic().time_since_epoch())
            .count();
    std::atomic<int64_t>& last = last_refusal_log[static_cast<int>(why)];
    int64_t prev = last.load();
    if ((prev != 0 && now - prev < 60) || !last.compare_exchange_strong(prev, now)) return;
    const std::string addr = from.to_string();
    switch (why) {
      case Refusal::kCapacity:
        base::LogWarnf(
            "http: connection from {} refused: every connection unknown sources may hold is taken "
            "(further refusals this minute are only counted in meshkeep_http_refused_total)",
            addr);
        break;
      case Refusal::kPerAddress:
        base::LogWarnf("http: connection from {} refused: {} connections from that address are open", addr,
                       options.max_connections_per_address);
        break;
      case Refusal::kPerPrefix:
        base::LogWarnf("http: connection from {} refused: {} connections from its address block are open",
                       addr, options.max_connections_per_prefix);
        break;
      case Refusal::kBodyBudget:
        base::LogWarnf("http: request from {} answered 503: {} bytes of request bodies are in flight", addr,
                       options.max_body_bytes_in_flight);
        break;
      case Refusal::kNone:
        break;
    }
  }

  // Counts a new connection, closing others to make room where its class
  // may; otherwise says why it must be closed at once.
  Refusal Admit(const ConnPtr& c) {
    std::lock_guard lock(conn_mu);
    if (auto it = per_address.find(c->address);
        it != per_address.end() && it->second >= options.max_connections_per_address) {
      ++refused_per_address;
      return Refusal::kPerAddress;
    }
    if (c->cls != SourceClass::kUnknown) {
      // Trusted sources are refused only when trusted connections alone
      // fill the capacity.
      if (open_total >= options.max_connections) {
        Conn* victim = nullptr;
        if (!idle_unknown.empty()) {
          victim = idle_unknown.front();
        } else if (!busy_unknown.empty()) {
          victim = busy_unknown.front();
        }
        if (!victim) {
          ++refused_capacity;
          return Refusal::kCapacity;
        }
        ShedLocked(*victim);
      }
      CountLocked(*c);
      return Refusal::kNone;
    }
    auto in_prefix = per_prefix.find(c->prefix);
    const bool prefix_full =
        in_prefix != per_prefix.end() && in_prefix->second >= options.max_connections_per_prefix;
    const bool full = open_by_class[static_cast<int>(SourceClass::kUnknown)] >= UnknownCapacity() ||
                      open_total >= options.max_connections;
    if (prefix_full || full) {
      Conn* victim = IdleVictimLocked(c->address, prefix_full ? &c->prefix : nullptr);
      if (!victim) {
        ++(prefix_full ? refused_per_prefix : refused_capacity);
        return prefix_full ? Refusal::kPerPrefix : Refusal::kCapacity;
      }
      ShedLocked(*victim);
    }
    CountLocked(*c);
    return Refusal::kNone;
  }

  void Release(Conn& c) {
    {
      std::lock_guard lock(conn_mu);
      UncountLocked(c);
    }
    closed_since_trim.fetch_add(1, std::memory_order_relaxed);
  }

  // Idle connections of unknown sources are the first to make room.
  // The idle list stays in the order connections fell idle, so the sweep
  // below stops at the first one still within its limit.
  void SetIdle(Conn& c, bool idle) {
    std::lock_guard lock(conn_mu);
    if (!c.counted || c.idle == idle) return;
    if (c.cls == SourceClass::kUnknown) {
      auto& from = idle ? busy_unknown : idle_unknown;
      auto& to = idle ? idle_unknown : busy_unknown;
      to.splice(to.end(), from, c.pos);
    }
    c.idle = idle;
    c.idle_since = options.clock->Monotonic();
  }

  // How long an unknown source's connection may wait for its next request:
  // the first-byte timeout while their part is at most half full, then
  // shrinking in step with the fill down to the minimum when it is full.
  std::chrono::milliseconds UnknownIdleLimitLocked() const {
    const int cap = std::max(1, UnknownCapacity());
    const double fill = static_cast<double>(open_by_class[static_cast<int>(SourceClass::kUnknown)]) / cap;
    if (fill <= 0.5) return options.first_byte_timeout;
    const double left = std::clamp((1.0 - fill) / 0.5, 0.0, 1.0);
    const auto lo = std::min(options.min_idle_timeout, options.first_byte_timeout);
    return lo + std::chrono::milliseconds(static_cast<int64_t>(
                    static_cast<double>((options.first_byte_timeout - lo).count()) * left));
  }

  std::chrono::milliseconds IdleTimeout(const Conn& c) {
    if (c.cls != SourceClass::kUnknown) return options.first_byte_timeout;
    std::lock_guard lock(conn_mu);
    return UnknownIdleLimitLocked();
  }

  // Connections that fell idle before the pressure rose are held to the
  // limit of now, not the one they started waiting with.
  void SweepIdleUnknown() {
    const auto now = options.clock->Monotonic();
    std::lock_guard lock(conn_mu);
    while (!idle_unknown.empty()) {
      Conn& oldest = *idle_unknown.front();
      if (now - oldest.idle_since < UnknownIdleLimitLocked()) break;
      ShedLocked(oldest);
    }
  }

  // The budget for request bodies: taken from the declared length when the
  // header has been read, given back once the answer is written.
  class BodyGrant {
   public:
    BodyGrant() = default;
    BodyGrant(Impl* impl, uint64_t bytes) : impl_(impl), bytes_(bytes) {}
    BodyGrant(BodyGrant&& o) noexcept : impl_(std::exchange(o.impl_, nullptr)), bytes_(o.bytes_) {}
    BodyGrant& operator=(BodyGrant&& o) noexcept {
      Reset();
      impl_ = std::exchange(o.impl_, nullptr);
      bytes_ = o.bytes_;
      return *this;
    }
    ~BodyGrant() { Reset(); }
    void Reset() {
      if (impl_) impl_->body_in_flight.fetch_sub(bytes_);
      impl_ = nullptr;
    }

   private:
    Impl* impl_ = nullptr;
    uint64_t bytes_ = 0;
  };

  std::optional<BodyGrant> AcquireBody(uint64_t bytes) {
    uint64_t cur = body_in_flight.load();
    do {
      if (cur + bytes > options.max_body_bytes_in_flight) {
        refused_body_budget.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
      }
    } while (!body_in_flight.compare_exchange_weak(cur, cur + bytes));
    return BodyGrant(this, bytes);
  }

  // Gives back a connection's place when its coroutine ends, however it ends.
  struct Slot {
    Impl* impl;
    ConnPtr conn;
    Slot(Impl* i, ConnPtr c) : impl(i), conn(std::move(c)) {}
    Slot(Slot&& o) noexcept : impl(std::exchange(o.impl, nullptr)), conn(std::move(o.conn)) {}
    Slot(const Slot&) = delete;
    ~Slot() {
      if (impl) impl->Release(*conn);
    }
  };

  // Makes the socket reachable for shedding while the coroutine holds it.
  struct SocketRef {
    Conn& conn;
    SocketRef(Conn& c, tcp::socket& s) : conn(c) {
      conn.sock = &s;
      if (conn.shed) {
        error_code ignored;
        s.close(ignored);
      }
    }
    ~SocketRef() { conn.sock = nullptr; }
  };

  // Several times a second: idle unknown connections past the limit of the
  // moment go. Once a second: freed memory goes back to the system after a
  // burst of closed connections (a TLS flood leaves hundreds of megabytes
  // free in malloc's arenas otherwise); the trim runs on a worker, as it may
  // take a while on a large heap. Not while connections still close by the
  // hundred a second: the trim holds malloc's locks, and every second under
  // a reconnecting flood it stalled the I/O threads past a second; what the
  // flood holds meanwhile is bounded by the connection caps.
  asio::awaitable<void> Housekeeping() {
    constexpr int kTicksPerTrimCheck = 4;
    // A burst's last connections close after the trim it caused: one more
    // trim this many checks later catches their memory too.
    constexpr int kChecksToFollowUpTrim = 2;
    int follow_up = 0;
    int closed_at_last_check = 0;
    asio::steady_timer timer(*ioc);
    for (int tick = 1;; ++tick) {
      timer.expires_after(std::chrono::milliseconds(250));
      error_code ec;
      co_await timer.async_wait(Await(ec));
      if (ec) co_return;
      {
        std::lock_guard lock(mu);
        if (stopped) co_return;
      }
      SweepIdleUnknown();
      if (tick % kTicksPerTrimCheck != 0) continue;
      const int closed = closed_since_trim.load(std::memory_order_relaxed);
      const bool storm = closed - closed_at_last_check >= kHttpTrimAfterClosedConnections;
      closed_at_last_check = closed;
      if (storm) continue;
      if (closed >= kHttpTrimAfterClosedConnections) {
        follow_up = kChecksToFollowUpTrim;
      } else if (follow_up == 0 || --follow_up > 0) {
        continue;
      }
      closed_since_trim.store(0, std::memory_order_relaxed);
      closed_at_last_check = 0;
      asio::post(*workers, [] { malloc_trim(0); });
    }
  }

  void LogDescriptorsExhausted(const error_code& ec) {
    {
      std::lock_guard lock(mu);
      if (descriptors_exhausted_logged) return;
      descriptors_exhausted_logged = true;
    }
    base::Logf("http: accept: {}; pausing new connections while descriptors are short",
               LowerFirst(ec.message()));
  }

  // The context that carries the next accepted connection. The turn passes
  // only when a connection is taken (TakeTurn): the accept loop asks for a
  // socket before every attempt, and most attempts of a batch find nothing.
  asio::io_context& ConnectionContext() {
    const size_t i = next_ioc.load(std::memory_order_relaxed) % (more_iocs.size() + 1);
    return i == 0 ? *ioc : *more_iocs[i - 1];
  }
  void TakeTurn() { next_ioc.fetch_add(1, std::memory_order_relaxed); }

  asio::awaitable<void> AcceptLoop(Listener& l) {
    for (;;) {
      tcp::socket sock(ConnectionContext());
      error_code ec;
      co_await l.acceptor.async_accept(sock, Await(ec));
      if (ec == asio::error::operation_aborted || !l.acceptor.is_open()) co_return;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        LogDescriptorsExhausted(ec);
        asio::steady_timer pause(*ioc, kAcceptPauseOnExhaustion);
        co_await pause.async_wait(Await(ec));
        continue;
      }
      if (ec == asio::error::connection_aborted || ec.value() == EPROTO || ec.value() == EPERM ||
          ec == asio::error::interrupted || ec == asio::error::try_again) {
        continue;
      }
      if (ec) {
        Fail(base::Error("accept tcp " + l.addr + ": " + LowerFirst(ec.message())));
        co_return;
      }
      TakeTurn();
      Start(std::move(sock), l);
      // Connections that queued meanwhile are taken at once: a crowd
      // connecting together would otherwise wait one turn of this thread
      // (hundreds of busy connections) per accepted connection.
      for (int i = 0; i < kAcceptBatch; ++i) {
        tcp::socket more(ConnectionContext());
        l.acceptor.accept(more, ec);
        if (ec) break;  // none left (would block), or an error the next async accept meets
        TakeTurn();
        Start(std::move(more), l);
      }
    }
  }

  // Admits an accepted connection and starts its coroutine on its context,
  // or closes it.
  void Start(tcp::socket sock, Listener& l) {
    error_code peer_ec;
    const tcp::endpoint remote = sock.remote_endpoint(peer_ec);
    if (peer_ec) return;  // already gone
    const tcp::endpoint local = sock.local_endpoint(peer_ec);
    if (peer_ec) return;
    auto conn = std::make_shared<Conn>();
    conn->address = remote.address();
    const base::IP remote_ip = ToIP(remote.address());
    conn->prefix = PrefixOf(remote_ip);
    conn->cls = Classify(remote_ip, ToIP(local.address()));
    conn->ex = sock.get_executor();
    if (const Refusal why = Admit(conn); why != Refusal::kNone) {
      LogRefusal(why, conn->address);
      return;  // the socket closes here
    }
    Slot slot(this, conn);
    const auto ex = sock.get_executor();
    asio::co_spawn(ex, Session(std::move(sock), std::move(slot), remote, l), asio::detached);
  }

  asio::awaitable<void> Session(tcp::socket sock, Slot slot, tcp::endpoint remote, Listener& l) {
    Conn& conn = *slot.conn;
    error_code ec;
    // Answers are written in one go; Nagle would hold small ones back for
    // the client's delayed ACK.
    sock.set_option(tcp::no_delay(true), ec);
    Peer peer;
    peer.address = remote.address();
    const std::string ip = remote.address().to_string();
    peer.remote_addr = base::JoinHostPort(ip, std::to_string(remote.port()));
    peer.remote_ip = RemoteIPFromAddress(ip);
    const tcp::endpoint local = sock.local_endpoint(ec);
    if (!ec) peer.local_addr = base::JoinHostPort(local.address().to_string(), std::to_string(local.port()));
    peer.tls = l.ssl != nullptr;
    beast::flat_buffer buf(kReadBufferBytes);

    if (!l.ssl) {
      beast::tcp_stream stream(std::move(sock));
      SocketRef ref(conn, stream.socket());
      co_await ServeRequests(stream, stream, buf, peer, conn, false);
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      if (ec) co_return;
      SetIdle(conn, true);
      stream.expires_after(kLingerTimeout);
      size_t drained = 0;
      while (drained < kLingerMaxBytes) {
        const size_t n = co_await stream.async_read_some(buf.prepare(kFirstReadBytes), Await(ec));
        if (ec) break;
        drained += n;
      }
      co_return;
    }

    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *l.ssl);
    beast::tcp_stream& tcp_layer = beast::get_lowest_layer(stream);
    SocketRef ref(conn, tcp_layer.socket());
    // The first byte of the handshake starts the request deadline, which
    // then covers the handshake and the first request together.
    SetIdle(conn, true);
    tcp_layer.expires_after(IdleTimeout(conn));
    const size_t n = co_await tcp_layer.async_read_some(buf.prepare(kFirstReadBytes), Await(ec));
    if (ec) co_return;
    SetIdle(conn, false);
    buf.commit(n);
    tcp_layer.expires_after(options.request_timeout);
    const size_t used =
        co_await stream.async_handshake(asio::ssl::stream_base::server, buf.data(), Await(ec));
    if (ec) co_return;
    buf.consume(used);
    if (X509Ptr cert{SSL_get1_peer_certificate(stream.native_handle()), &X509_free}) {
      peer.client_spki_sha256 = SpkiSHA256Hex(cert.get());
      peer.client_cert_verified =
          l.client_ca_configured && SSL_get_verify_result(stream.native_handle()) == X509_V_OK;
    }
    co_await ServeRequests(stream, tcp_layer, buf, peer, conn, true);
  }

  // Runs the dispatch function on the worker pool and resumes the
  // connection's coroutine on its own thread afterwards.
  template <typename Token>
  auto RunHandler(const Request& req, Response& res, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this, &req, &res](auto handler) {
          asio::post(*workers, [this, &req, &res, handler = std::move(handler)]() mutable {
            try {
              dispatch(req, res);
            } catch (const std::exception& e) {
              base::Logf("http: handler for {} {} failed: {}", base::Quote(req.method), base::Quote(req.path),
                         e.what());
              res = Response{};
              ReplyError(res, 500, "internal server error");
            }
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
          });
        },
        token);
  }

  // The inline answer, if the request has one; a failure is answered 500
  // like a handler's on the pool.
  bool AnswerInline(const Request& req, Response& res) {
    if (!options.answer_inline) return false;
    try {
      return options.answer_inline(req, res);
    } catch (const std::exception& e) {
      base::Logf("http: handler for {} {} failed: {}", base::Quote(req.method), base::Quote(req.path),
                 e.what());
      res = Response{};
      ReplyError(res, 500, "internal server error");
      return true;
    }
  }

  static bool Bodiless(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
  }

  // The header fields of an answer, the same whichever body type carries it.
  template <typename Message>
  static void SetAnswerFields(Message& out, const Response& res, uint64_t body_size, bool keep_alive) {
    if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
    for (const auto& [k, v] : res.headers) out.insert(k, v);
    if (!Bodiless(res.status)) out.content_length(body_size);
    out.keep_alive(keep_alive);
  }

  // A shared body goes out in one gather write with the header, from its
  // own buffer; an answer's own body is moved into the message.
  template <typename Stream>
  asio::awaitable<void> WriteAnswer(Stream& stream, Response& res, unsigned version, bool head,
                                    bool keep_alive, error_code& ec) {
    const auto status = static_cast<http::status>(res.status);
    const bool bodiless = Bodiless(res.status);
    if (res.shared_body) {
      const std::shared_ptr<const std::string> body = res.shared_body;  // alive until written
      http::response<http::span_body<const char>> out{status, version};
      SetAnswerFields(out, res, body->size(), keep_alive);
      if (!bodiless && !head) out.body() = {body->data(), body->size()};
      co_await http::async_write(stream, out, Await(ec));
      co_return;
    }
    http::response<http::string_body> out{status, version};
    SetAnswerFields(out, res, res.body.size(), keep_alive);
    if (!bodiless && !head) out.body() = std::move(res.body);
    co_await http::async_write(stream, out, Await(ec));
  }

  template <typename Stream>
  asio::awaitable<bool> WriteError(Stream& stream, beast::tcp_stream& tcp_layer, http::status status,
                                   std::string_view text, int retry_after_seconds = 0) {
    http::response<http::string_body> out{status, 11};
    out.set(http::field::content_type, "text/plain; charset=utf-8");
    out.set(http::field::connection, "close");
    if (retry_after_seconds > 0) out.set(http::field::retry_after, std::to_string(retry_after_seconds));
    out.body().assign(text);
    out.content_length(out.body().size());
    tcp_layer.expires_after(options.write_timeout);
    error_code ec;
    co_await http::async_write(stream, out, Await(ec));
    co_return !ec;
  }

  template <typename Stream>
  asio::awaitable<void> ServeRequests(Stream& stream, beast::tcp_stream& tcp_layer, beast::flat_buffer& buf,
                                      const Peer& peer, Conn& conn, bool deadline_running) {
    for (;;) {
      error_code ec;
      if (!deadline_running) {
        if (buf.size() == 0) {
          SetIdle(conn, true);
          tcp_layer.expires_after(IdleTimeout(conn));
          const size_t n = co_await stream.async_read_some(buf.prepare(kFirstReadBytes), Await(ec));
          if (ec) co_return;
          SetIdle(conn, false);
          buf.commit(n);
        }
        tcp_layer.expires_after(options.request_timeout);
      }
      deadline_running = false;

      http::request_parser<GrowingStringBody> parser;
      parser.header_limit(options.max_header_bytes);
      parser.body_limit(options.max_body_bytes);
      // A request that arrived whole is parsed from the buffer at once (as
      // the library's read would first do) without a round through the
      // I/O queue; what is missing is read as usual.
      bool header_done = false;
      if (buf.size() > 0) {
        buf.consume(parser.put(buf.data(), ec));
        if (ec == http::error::need_more) ec = {};
        header_done = !ec && parser.is_header_done();
      }
      if (!ec && !header_done) co_await http::async_read_header(stream, buf, parser, Await(ec));
      if (ec == http::error::header_limit) {
        co_await WriteError(stream, tcp_layer, http::status::request_header_fields_too_large,
                            "request header too large");
        co_return;
      }
      // A declared length over the limit fails here, before any body byte
      // is read.
      if (ec == http::error::body_limit) {
        co_await WriteError(stream, tcp_layer, http::status::payload_too_large, "request body too large");
        co_return;
      }
      if (ec) {
        if (IsMalformed(ec)) {
          co_await WriteError(stream, tcp_layer, http::status::bad_request, "malformed request");
        }
        co_return;
      }
      auto& head = parser.get();
      if (options.refuse_early) {
        const std::string_view target(head.target().data(), head.target().size());
        if (auto text = options.refuse_early(DecodePath(target.substr(0, target.find('?'))), conn.cls)) {
          co_await WriteError(stream, tcp_layer, http::status::forbidden, *text);
          co_return;
        }
      }
      // The body's share of the budget is taken before any of it is read;
      // a chunked body may grow to the size limit.
      BodyGrant grant;
      if (!parser.is_done()) {
        const uint64_t declared = parser.content_length() ? *parser.content_length() : options.max_body_bytes;
        auto got = AcquireBody(declared);
        if (!got) {
          LogRefusal(Refusal::kBodyBudget, conn.address);
          co_await WriteError(stream, tcp_layer, http::status::service_unavailable,
                              "server busy, retry later", kHttpBodyBudgetRetryAfterSeconds);
          co_return;
        }
        grant = std::move(*got);
      }
      // Bodies are never inflated: a small compressed body could expand
      // without bound.
      if (auto enc = head.find(http::field::content_encoding); enc != head.end()) {
        if (!base::EqualFold(base::TrimSpace(std::string_view(enc->value().data(), enc->value().size())),
                             "identity")) {
          co_await WriteError(stream, tcp_layer, http::status::unsupported_media_type,
                              "unsupported content encoding");
          co_return;
        }
      }
      if (auto expect = head.find(http::field::expect); expect != head.end() && !parser.is_done()) {
        if (base::EqualFold(std::string_view(expect->value().data(), expect->value().size()),
                            "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, 11};
          co_await http::async_write(stream, cont, Await(ec));
          if (ec) co_return;
        }
      }
      if (!parser.is_done()) co_await http::async_read(stream, buf, parser, Await(ec));
      if (ec == http::error::body_limit) {
        co_await WriteError(stream, tcp_layer, http::status::payload_too_large, "request body too large");
        co_return;
      }
      if (ec) {
        if (IsMalformed(ec)) {
          co_await WriteError(stream, tcp_layer, http::status::bad_request, "malformed request");
        }
        co_return;
      }

      http::request<GrowingStringBody> raw = parser.release();
      Request req;
      req.method.assign(raw.method_string().data(), raw.method_string().size());
      const std::string_view target(raw.target().data(), raw.target().size());
      const size_t q = target.find('?');
      req.path = DecodePath(target.substr(0, q));
      if (q != std::string_view::npos) req.query.assign(target.substr(q + 1));
      req.headers.reserve(static_cast<size_t>(std::distance(raw.begin(), raw.end())));
      for (const auto& f : raw) {
        req.headers.emplace_back(std::string(f.name_string().data(), f.name_string().size()),
                                 std::string(f.value().data(), f.value().size()));
      }
      req.body = std::move(raw.body());
      req.remote_addr = peer.remote_addr;
      req.local_addr = peer.local_addr;
      req.remote_ip = peer.remote_ip;
      req.tls = peer.tls;
      req.client_cert_verified = peer.client_cert_verified;
      req.client_spki_sha256 = peer.client_spki_sha256;
      Response res;
      if (!AnswerInline(req, res)) {
        res = Response{};
        // The handler may wait for the lock or a peer as long as it needs.
        tcp_layer.expires_never();
        co_await RunHandler(req, res, asio::use_awaitable);
      }

      const bool keep_alive = raw.keep_alive() && !stopped.load();
      tcp_layer.expires_after(options.write_timeout);
      co_await WriteAnswer(stream, res, raw.version(), raw.method() == http::verb::head, keep_alive, ec);
      if (ec || !keep_alive) co_return;
    }
  }
};

HttpServer::HttpServer(Dispatch dispatch, HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->dispatch = std::move(dispatch);
  impl_->options = options;
}

HttpServer::~HttpServer() {
  Stop();
  // Acceptors and any connection state belong to the I/O context; they go
  // before it.
  impl_->listeners.clear();
  impl_->ioc.reset();
}

namespace {

base::Result<std::unique_ptr<asio::ssl::context>> MakeTlsContext(const TlsSettings& tls,
                                                                 bool& ca_configured) {
  std::vector<X509Ptr> ca_certs;
  ca_configured = false;
  if (!tls.client_ca_file.empty()) {
    auto certs = ReadPemCertificates(tls.client_ca_file);
    if (!certs) return base::Fail(certs.error());
    ca_certs = std::move(*certs);
    ca_configured = true;
  }
  for (const std::string& f : {tls.cert_file, tls.key_file}) {
    if (FILE* fp = std::fopen(f.c_str(), "r")) {
      std::fclose(fp);
    } else {
      return base::Fail(base::Error::FromErrno("open " + f, errno));
    }
  }
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  // An idle connection gives its 34 kB of record buffers back; thousands of
  // open TLS connections then cost little more than plain ones.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // No server-side session cache: a flood of handshakes would fill it (up
  // to 20 000 sessions by default) and keep the memory; clients resume with
  // stateless tickets if at all.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_use_certificate_chain_file(native, tls.cert_file.c_str()) != 1) {
    return base::Fail("tls: failed to load certificate chain from " + tls.cert_file);
  }
  if (SSL_CTX_use_PrivateKey_file(native, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(native) != 1) {
    return base::Fail("tls: failed to load private key from " + tls.key_file + " matching the certificate");
  }
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  for (const X509Ptr& c : ca_certs) {
    X509_STORE_add_cert(store, c.get());
    sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.get())));
  }
  SSL_CTX_set_cert_store(native, store);
  SSL_CTX_set_client_CA_list(native, names);
  // A certificate is requested but never required, and a chain that does not
  // verify does not end the handshake: whether it verified (against the pool
  // for client authentication) is read from the verify result afterwards.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  return ctx;
}

}  // namespace

base::Result<int> HttpServer::Listen(const std::string& addr, const std::optional<TlsSettings>& tls) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return base::Fail("listen tcp " + addr + ": " + hp.error().message());
  int64_t port = 0;
  if (!base::ParseDecimal(hp->second, port) || port < 0 || port > 65535) {
    return base::Fail("listen tcp " + addr + ": unknown port");
  }
  auto l = std::make_unique<Impl::Listener>(
      Impl::Listener{addr, tcp::acceptor(asio::make_strand(*impl_->ioc)), nullptr, false});
  if (tls) {
    auto ctx = MakeTlsContext(*tls, l->client_ca_configured);
    if (!ctx) return base::Fail(ctx.error());
    l->ssl = std::move(*ctx);
    if (!tls->alt_server_name.empty()) {
      // The same client-certificate settings, so switching contexts changes
      // only the certificate presented.
      TlsSettings alt = *tls;
      alt.cert_file = tls->alt_cert_file;
      alt.key_file = tls->alt_key_file;
      bool ignored = false;
      auto alt_ctx = MakeTlsContext(alt, ignored);
      if (!alt_ctx) return base::Fail(alt_ctx.error());
      l->alt_ssl = std::move(*alt_ctx);
      l->alt_server_name = tls->alt_server_name;
      // Hands the connection the alternative context when the client asked
      // for its server name; any other name (or none) keeps the default.
      int (*select)(SSL*, int*, void*) = [](SSL* ssl, int*, void* arg) {
        auto* listener = static_cast<Impl::Listener*>(arg);
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        if (name && base::EqualFold(name, listener->alt_server_name)) {
          SSL_set_SSL_CTX(ssl, listener->alt_ssl->native_handle());
        }
        return SSL_TLSEXT_ERR_OK;
      };
      SSL_CTX_set_tlsext_servername_callback(l->ssl->native_handle(), select);
      SSL_CTX_set_tlsext_servername_arg(l->ssl->native_handle(), l.get());
    }
  }

  error_code ec;
  tcp::endpoint ep;
  if (hp->first.empty()) {
    ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port));
  } else if (auto a = asio::ip::make_address(hp->first, ec); !ec) {
    ep = tcp::endpoint(a, static_cast<uint16_t>(port));
  } else {
    tcp::resolver resolver(*impl_->ioc);
    auto found = resolver.resolve(hp->first, hp->second, ec);
    if (ec || found.empty()) {
      return base::Fail("listen tcp " + addr + ": lookup " + hp->first + ": " + LowerFirst(ec.message()));
    }
    ep = found.begin()->endpoint();
  }
  auto& a = l->acceptor;
  if (a.open(ep.protocol(), ec); ec)
    return base::Fail("listen tcp " + addr + ": socket: " + LowerFirst(ec.message()));
  // Lets a restarted daemon bind while old connections sit in TIME_WAIT; a
  // port another process listens on still fails (no SO_REUSEPORT).
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (a.bind(ep, ec); ec) return base::Fail("listen tcp " + addr + ": bind: " + LowerFirst(ec.message()));
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return base::Fail("listen tcp " + addr + ": listen: " + LowerFirst(ec.message()));
  }
  // The accept loop takes queued connections without waiting; an empty
  // queue must answer "would block" there, not hold the I/O thread.
  if (a.non_blocking(true, ec); ec) {
    return base::Fail("listen tcp " + addr + ": " + LowerFirst(ec.message()));
  }
  const int bound = a.local_endpoint(ec).port();
  std::lock_guard lock(impl_->mu);
  impl_->listeners.push_back(std::move(l));
  return bound;
}

base::Status HttpServer::Serve() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.stopped) return base::Fail("http: Server closed");
  }
  im.workers =
      std::make_unique<asio::thread_pool>(static_cast<size_t>(std::max(1, im.options.handler_workers)));
  for (auto& l : im.listeners) {
    asio::co_spawn(l->acceptor.get_executor(), im.AcceptLoop(*l), asio::detached);
  }
  asio::co_spawn(*im.ioc, im.Housekeeping(), asio::detached);
  for (int i = 1; i < std::max(1, im.options.io_threads); ++i) {
    im.more_iocs.push_back(std::make_unique<asio::io_context>(1));
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> io_threads;
  for (size_t i = 0; i <= im.more_iocs.size(); ++i) {
    asio::io_context& ctx = i == 0 ? *im.ioc : *im.more_iocs[i - 1];
    guards.push_back(asio::make_work_guard(ctx));
    io_threads.emplace_back([&ctx] {
      for (;;) {
        try {
          ctx.run();
          return;
        } catch (const std::exception& e) {
          base::Logf("http: {}", e.what());
        }
      }
    });
  }
  std::optional<base::Error> failure;
  {
    std::unique_lock lock(im.mu);
    im.cv.wait(lock, [&] { return im.stopped.load(); });
    failure = im.failure;
  }
  // No new connections; handlers already running finish and their answers
  // go out while the I/O threads still run; queued ones are dropped. Then
  // the context goes, and with it every connection.
  for (auto& l : im.listeners) {
    asio::post(l->acceptor.get_executor(), [&l] {
      error_code ignored;
      l->acceptor.close(ignored);
    });
  }
  im.workers->stop();
  im.workers->join();
  guards.clear();
  im.ioc->stop();
  for (auto& ctx : im.more_iocs) ctx->stop();
  for (auto& t : io_threads) t.join();
  // Handlers the pool never ran hold connections of the contexts: they go
  // first, then the connections with their contexts. The first context goes
  // before the others: an accept whose continuation never ran leaves, in the
  // accept loop, a socket already registered with the next connection's
  // context.
  im.workers.reset();
  im.listeners.clear();
  im.ioc = std::make_unique<asio::io_context>();
  im.more_iocs.clear();
  if (failure) return base::Fail(*failure);
  return base::Fail("http: Server closed");
}

HttpServerStats HttpServer::Stats() const {
  Impl& im = *impl_;
  HttpServerStats st;
  {
    std::lock_guard lock(im.conn_mu);
    std::copy(std::begin(im.open_by_class), std::end(im.open_by_class), std::begin(st.connections));
    st.refused_capacity = im.refused_capacity;
    st.refused_per_address = im.refused_per_address;
    st.refused_per_prefix = im.refused_per_prefix;
    st.shed_idle = im.shed_idle;
    st.shed_busy = im.shed_busy;
  }
  st.body_bytes_in_flight = im.body_in_flight.load();
  st.refused_body_budget = im.refused_body_budget.load();
  return st;
}

void HttpServer::Stop() {
  std::lock_guard lock(impl_->mu);
  impl_->stopped = true;
  impl_->cv.notify_all();
}

}  // namespace meshkeep::api
