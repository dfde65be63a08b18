// The listeners: plain and TLS HTTP/1.1 servers that turn connections into
// Request values, hand them to one dispatch function and write its Response.
// This is the only part of the daemon that sees the HTTP library.
//
// A connection costs memory, not a thread: a few I/O threads carry every
// connection, and handlers run on a separate bounded pool because they wait
// for the daemon lock, host commands and peer calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/http_types.h"
#include "base/error.h"

namespace meshkeep::api {

// Threads that carry the connections' bytes. They never block, so a couple
// serve thousands of connections.
inline constexpr int kHttpIOThreads = 2;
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
  int io_threads = kHttpIOThreads;
  std::chrono::milliseconds first_byte_timeout = kHttpFirstByteTimeout;
  std::chrono::milliseconds request_timeout = kHttpRequestTimeout;
  std::chrono::milliseconds write_timeout = kHttpWriteTimeout;
  uint32_t max_header_bytes = kHttpMaxHeaderBytes;
  uint64_t max_body_bytes = kHttpMaxBodyBytes;
  int max_connections = kHttpMaxConnections;
  int max_connections_per_address = kHttpMaxConnectionsPerAddress;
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace meshkeep::api
