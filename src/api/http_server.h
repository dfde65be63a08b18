// The listeners: plain and TLS HTTP/1.1 servers that turn connections into
// Request values, hand them to one dispatch function and write its Response.
// This is the only part of the daemon that sees the HTTP library.
//
// A connection costs memory, not a thread: one I/O thread per core carries
// every connection. Answers that never wait (health, metrics, a published
// state) are given right there; other handlers run on a separate bounded
// pool because they wait for the daemon lock, the disk, host commands and
// peer calls.
//
// Capacity is shared by class of source. Nodes of the cluster, this host and
// static clients are never refused because unknown sources hold the
// connections: unknown sources get only part of the capacity, a share per
// address and per /24, and an idle limit that shrinks as their part fills;
// at any cap, idle unknown connections are closed to make room. Request
// bodies count against one global budget, so memory is bounded however
// many connections send them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_types.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/netaddr.h"

namespace meshkeep::api {

// Threads that carry the connections' bytes, one per core. They never
// block, so a couple serve thousands of connections.
int DefaultHttpIOThreads();
// Threads that run handlers. Each may wait for the daemon lock, host
// commands or a 3 s peer call; more than this many such requests queue.
inline constexpr int kHttpHandlerWorkers = 16;
// Time for a new or kept-alive connection to send the first byte of its
// next request; idle connections are closed after it.
inline constexpr std::chrono::milliseconds kHttpFirstByteTimeout{5000};
// From the first byte of a request (the TLS handshake included) to the end
// of its body: one deadline for the whole request, so a client trickling a
// byte at a time cannot hold a connection longer.
inline constexpr std::chrono::milliseconds kHttpRequestTimeout{10000};
// Time to write an answer; the largest (a 10 000-node state) takes far less
// on any link a node talks over.
inline constexpr std::chrono::milliseconds kHttpWriteTimeout{10000};
// Request line and headers; the API's own requests need well under 1 KiB.
inline constexpr uint32_t kHttpMaxHeaderBytes = 16 * 1024;
// Request body; the largest legitimate request (a join) is a few kB.
inline constexpr uint64_t kHttpMaxBodyBytes = 1024 * 1024;
// Open connections in all; beyond it a new connection is closed at once, so
// descriptors remain for the state file, host commands and peer calls.
inline constexpr int kHttpMaxConnections = 4096;
// Open connections from one source address: a node, a scraper or an admin
// needs a handful; one host cannot take the whole budget.
inline constexpr int kHttpMaxConnectionsPerAddress = 64;
// Connections only nodes, this host and static clients may use: unknown
// sources together hold at most kHttpMaxConnections minus this.
inline constexpr int kHttpReservedConnections = 512;
// Connections from unknown sources in one /24 (IPv4) or /64 (IPv6): an
// attacker with a block of addresses holds a bounded share, and a machine
// about to join from elsewhere still finds room.
inline constexpr int kHttpMaxConnectionsPerPrefix = 1024;
// Under pressure the idle limit of unknown sources shrinks from the
// first-byte timeout, once their part of the capacity is half full, down to
// this when it is full; a client keeping a connection alive with a request
// every few seconds then loses it to whoever needs the room.
inline constexpr std::chrono::milliseconds kHttpMinIdleTimeout{500};
// Request bodies in flight, all connections together (declared lengths,
// counted from the request's header until its answer is written). A request
// that would go over is answered 503 with Retry-After before its body is
// read: 1024 connections each sending a 1 MiB body cost at most this.
inline constexpr uint64_t kHttpMaxBodyBytesInFlight = 64 * 1024 * 1024;
// Seconds a client refused for lack of body budget is asked to wait.
inline constexpr int kHttpBodyBudgetRetryAfterSeconds = 1;
// Connections closed since the last return of freed heap memory to the
// system that make the next one worth it (checked once a second): a burst of
// closed TLS connections leaves megabytes of free pages in malloc's arenas.
inline constexpr int kHttpTrimAfterClosedConnections = 256;

// Who is at the other end of a connection, as far as capacity goes.
enum class SourceClass { kNode, kLocal, kClient, kUnknown };
inline constexpr int kSourceClassCount = 4;
// "node", "local", "client", "unknown" (the label in metrics).
std::string_view SourceClassName(SourceClass c);

// Sorts a connection's source into node or client (anything else it
// returns counts as unknown). The server itself decides "local": the
// address 127.0.0.1 or ::1, or the connection's own local address. Called
// on an I/O thread for every accepted connection, so it must not block.
using SourceClassifier = std::function<SourceClass(const base::IP& remote)>;

// Decides from the request's path and its connection's source class alone,
// before any body byte is read, that the request is refused: the text of a
// 403 (the connection is then closed), or nothing. Called on an I/O thread
// for every request, so it must not block.
using EarlyRefusal = std::function<std::optional<std::string>(std::string_view path, SourceClass source)>;

struct TlsSettings {
  std::string cert_file;
  std::string key_file;
  std::string client_ca_file;  // empty: certificates are requested, none verifies
  // A second certificate, presented instead to a client that names
  // alt_server_name in its handshake (SNI); unused when alt_server_name is
  // empty.
  std::string alt_server_name = {};
  std::string alt_cert_file = {};
  std::string alt_key_file = {};
};

// The shipped values are the constants above; tests shorten the deadlines.
struct HttpServerOptions {
  int handler_workers = kHttpHandlerWorkers;
  int io_threads = DefaultHttpIOThreads();
  std::chrono::milliseconds first_byte_timeout = kHttpFirstByteTimeout;
  std::chrono::milliseconds request_timeout = kHttpRequestTimeout;
  std::chrono::milliseconds write_timeout = kHttpWriteTimeout;
  uint32_t max_header_bytes = kHttpMaxHeaderBytes;
  uint64_t max_body_bytes = kHttpMaxBodyBytes;
  int max_connections = kHttpMaxConnections;
  int max_connections_per_address = kHttpMaxConnectionsPerAddress;
  int reserved_connections = kHttpReservedConnections;
  int max_connections_per_prefix = kHttpMaxConnectionsPerPrefix;
  std::chrono::milliseconds min_idle_timeout = kHttpMinIdleTimeout;
  uint64_t max_body_bytes_in_flight = kHttpMaxBodyBytesInFlight;
  // Unset: every source but this host is unknown.
  SourceClassifier classify;
  // Answers a request on the I/O thread that read it, when that needs no
  // waiting; returns false (res untouched) to send it to the handler pool.
  // Unset: every request goes to the pool.
  std::function<bool(const Request&, Response&)> answer_inline;
  // Unset: nothing is refused before the handler sees it.
  EarlyRefusal refuse_early;
  // Idle ages and the refusal log's pace; the socket deadlines themselves
  // are Asio timers in real time. Must outlive the server.
  const base::Clock* clock = &base::SystemClock();
};

// What the listeners hold right now and have refused so far.
struct HttpServerStats {
  int connections[kSourceClassCount] = {};
  uint64_t body_bytes_in_flight = 0;
  uint64_t refused_capacity = 0;     // every slot its class may use was taken
  uint64_t refused_per_address = 0;  // its address had its share
  uint64_t refused_per_prefix = 0;   // its /24 or /64 had its share
  uint64_t refused_body_budget = 0;  // requests answered 503
  uint64_t shed_idle = 0;            // idle unknown connections closed to make room
  uint64_t shed_busy = 0;            // unknown connections closed mid-request for a trusted one
};

class HttpServer {
 public:
  using Dispatch = std::function<void(const Request&, Response&)>;

  HttpServer(Dispatch dispatch, HttpServerOptions options = {});
  // Stops serving and waits for every thread; Serve must have returned (or
  // never been called).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port" (":port" means every IPv4 address; port 0 picks one)
  // and returns the bound port. Errors read "listen tcp <addr>: ..."; TLS
  // setup errors name the file.
  base::Result<int> Listen(const std::string& addr, const std::optional<TlsSettings>& tls);

  // Serves every listener until Stop or until one of them fails; returns why.
  // Open connections are closed before it returns.
  base::Status Serve();
  // Stops serving; Serve returns (at once if it has not started yet). Safe
  // from any thread, more than once.
  void Stop();

  HttpServerStats Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace meshkeep::api
