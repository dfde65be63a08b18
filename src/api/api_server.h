// The daemon's HTTP API: the route table over both listeners, and the
// process-level entry that runs a node daemon.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "api/http_types.h"
#include "api/source_book.h"
#include "base/error.h"

namespace meshkeep::api {

struct ApiOptions {
  HttpServerOptions http;
  // Routes added to the table, for tests that need an endpoint behind a
  // given access check. The shipped daemon adds none.
  std::vector<Route> extra_routes;
  // Called once every configured listener is bound, before serving starts
  // (the daemon tells the service manager it is ready).
  std::function<void()> on_listening;
  // Answers that need no lock (health, metrics, the state endpoint) are
  // given on the listeners' I/O threads. Off, every request goes to the
  // handler pool: tests compare the two.
  bool inline_answers = true;
};

// The route table of the API.
std::vector<Route> BuildRoutes();

class ApiServer {
 public:
  explicit ApiServer(Server& srv, ApiOptions options = {});
  ~ApiServer();

  // Starts gossip, listens on the configured addresses and serves until a
  // listener fails or Shutdown; returns why.
  base::Status ListenAndServe();
  // Stops the listeners and gossip; ListenAndServe returns.
  void Shutdown();

  // The listeners' figures (all zero before serving).
  HttpServerStats http_stats() const;

  // Bound ports once listening (0 before).
  int plain_port() const { return plain_port_.load(); }
  int tls_port() const { return tls_port_.load(); }

 private:
  void Dispatch(const Request& req, Response& res) const;
  // The answer on an I/O thread where the route has one that never waits;
  // false leaves the request to Dispatch on the pool.
  bool DispatchInline(const Request& req, Response& res) const;
  // Reads the nodes' and clients' addresses from the state into sources_.
  void RefreshSources();
  void RefreshSourcesLoop();
  void PublishHttpStats() const;

  Server& srv_;
  ApiOptions options_;
  std::vector<Route> routes_;
  mutable std::mutex mu_;
  bool stopped_ = false;              // guarded by mu_
  std::unique_ptr<HttpServer> http_;  // guarded by mu_
  SourceBooks sources_;
  std::condition_variable refresh_cv_;  // with mu_; wakes the refresh task to stop
  std::thread refresh_thread_;
  std::atomic<int> plain_port_{0};
  std::atomic<int> tls_port_{0};
};

}  // namespace meshkeep::api
