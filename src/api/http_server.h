// The listeners: plain and TLS HTTP/1.1 servers that turn connections into
// Request values, hand them to one dispatch function and write its Response.
// This is the only part of the daemon that sees the HTTP library.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/http_types.h"
#include "base/error.h"

namespace meshkeep::api {

struct TlsSettings {
  std::string cert_file;
  std::string key_file;
  std::string client_ca_file;  // empty: certificates are requested, none verifies
};

struct HttpServerOptions {
  // Threads that run handlers. Handlers may wait for the daemon lock, host
  // commands and 3 s peer calls, so they never run on the I/O threads.
  int handler_workers = 16;
};

class HttpServer {
 public:
  using Dispatch = std::function<void(const Request&, Response&)>;

  HttpServer(Dispatch dispatch, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port" (":port" means every IPv4 address; port 0 picks one)
  // and returns the bound port. Errors read "listen tcp <addr>: ..."; TLS
  // setup errors name the file.
  base::Result<int> Listen(const std::string& addr, const std::optional<TlsSettings>& tls);

  // Serves every listener until Stop or until one of them fails; returns why.
  base::Status Serve();
  // Stops serving; Serve returns. Safe from any thread, more than once.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace meshkeep::api
