// In-process daemons for component tests: each node gets its own temporary
// base directory, a fake command runner and a listener on its own loopback
// address, and is spoken to over real HTTP.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "api/server.h"
#include "base/http_client.h"
#include "config/store.h"
#include "fakes/fake_runner.h"
#include "service/init.h"

namespace meshkeep::testing {

inline std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "meshkeep-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
  return tmpl;
}

class TestNode {
 public:
  // Initialises a one-node cluster in a fresh directory, listening on host.
  static std::unique_ptr<TestNode> InitFirst(const std::string& host, const std::string& cidr = "10.99.0.0/24") {
    auto n = std::unique_ptr<TestNode>(new TestNode());
    service::InitOptions o;
    o.network_name = "test";
    o.network_cidr = cidr;
    o.api_listen = host + ":0";
    auto token = service::InitFirstNode(n->paths, o);
    EXPECT_TRUE(token.has_value()) << (token ? "" : token.error().message());
    n->first_token = token.value_or("");
    return n;
  }

  ~TestNode() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Edits config.json before Start.
  template <typename F>
  void EditConfig(F f) {
    auto cfg = config::LoadClusterConfigWithMigrations(paths);
    ASSERT_TRUE(cfg.has_value());
    f(cfg->value);
    ASSERT_TRUE(config::SaveClusterConfig(paths, cfg->value).has_value());
  }

  // Builds the server and serves it on a background thread.
  void Start(api::ServerOptions options = TestOptions()) {
    auto srv = api::Server::New(paths, runner, options);
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    server = std::move(*srv);
    serve_thread = std::thread([this] { serve_result = server->ListenAndServe(); });
    for (int i = 0; i < 500 && server->plain_port() == 0 && serve_thread.joinable(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(server->plain_port(), 0) << "listener did not come up";
  }

  void Stop() {
    if (server) server->Shutdown();
    if (serve_thread.joinable()) serve_thread.join();
  }

  static api::ServerOptions TestOptions() {
    api::ServerOptions o;
    o.run_gossip = false;
    o.http_workers = 8;
    return o;
  }

  std::string host() const {
    auto cfg = config::LoadClusterConfigWithMigrations(paths);
    std::string listen = cfg ? cfg->value.api_listen : "";
    return listen.substr(0, listen.rfind(':'));
  }
  std::string BaseURL() const { return "http://" + host() + ":" + std::to_string(server->plain_port()); }

  base::HttpResponse Call(const std::string& method, const std::string& path, const std::string& body = "",
                          std::vector<std::pair<std::string, std::string>> headers = {}) const {
    base::HttpRequest req;
    req.method = method;
    req.url = BaseURL() + path;
    req.body = body;
    req.headers = std::move(headers);
    req.timeout = 10 * base::kSecond;
    auto resp = base::HttpDo(req);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    return resp.value_or(base::HttpResponse{});
  }

  std::string AdminToken() const {
    auto cfg = config::LoadClusterConfigWithMigrations(paths);
    return cfg ? cfg->value.admin_token : "";
  }

  std::string dir = MakeTempDir();
  config::Paths paths = config::PathsIn(dir);
  fakes::FakeCommandRunner runner;
  std::unique_ptr<api::Server> server;
  std::thread serve_thread;
  base::Status serve_result;
  std::string first_token;

 private:
  TestNode() = default;
};

}  // namespace meshkeep::testing
