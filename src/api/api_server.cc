#include "api/api_server.h"

#include <unistd.h>

#include <chrono>

#include <shared_mutex>

#include "api/access.h"
#include "api/handlers.h"
#include "base/host.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/authority.h"
#include "config/paths.h"
#include "daemon/server.h"

namespace meshkeep::api {

namespace {

// An admin resource: RequireAdmin answers first, whatever the method.
Handler AdminOnly(void (*handler)(Server&, const Request&, Response&)) {
  return [handler](Server& srv, const Request& req, Response& res) {
    if (RequireAdmin(srv, req, res)) handler(srv, req, res);
  };
}

// Node-to-node machinery: a static client inside the overlay (which now
// reaches every node through its attached node) is refused before anything
// else is looked at.
Handler NotForStaticClients(void (*handler)(Server&, const Request&, Response&)) {
  return [handler](Server& srv, const Request& req, Response& res) {
    if (RefuseStaticClient(srv, req, res)) return;
    handler(srv, req, res);
  };
}
// A handler that never waits, answering on the I/O thread as it is.
InlineHandler Inline(void (*handler)(Server&, const Request&, Response&)) {
  return [handler](Server& srv, const Request& req, Response& res) {
    handler(srv, req, res);
    return true;
  };
}

// How soon a node that joined, or a client that was added, counts as the
// cluster's own at the listeners. Until then it is served as an unknown
// source, which it is as long as it has not joined.
constexpr std::chrono::seconds kSourceRefreshInterval{1};

}  // namespace

std::vector<Route> BuildRoutes() {
  return {
      {"/api/v1/health", &HandleHealth, Inline(&HandleHealth)},
      {"/api/v1/state", &HandleState, &HandleStateInline},
      {"/api/v1/join", &HandleJoin},
      {"/api/v1/control_pubkey", NotForStaticClients(&HandleControlPubKey)},
      {"/api/v1/own_address", &HandleOwnAddress},
      {std::string(kGossipNotifyPath), &HandleGossipNotify},
      {"/api/v1/tokens", AdminOnly(&HandleTokens)},
      {"/api/v1/tokens/", AdminOnly(&HandleTokenByID)},
      {"/api/v1/clients", AdminOnly(&HandleClients)},
      {"/api/v1/clients/", AdminOnly(&HandleClientByID)},
      {"/api/v1/admin/secure/enable", &HandleAdminSecureEnable},
      {"/api/v1/admin/secure/head", &HandleAdminSecureHead},
      {"/api/v1/admin/secure/qc/sign", &HandleAdminSecureQCSign},
      {"/api/v1/admin/secure/qc/commit", &HandleAdminSecureQCCommit},
      {"/api/v1/_internal/secure/enable/sign", &HandleInternalSecureEnableSign},
      {"/api/v1/_internal/secure/join/sign", &HandleInternalSecureJoinSign},
      {"/api/v1/_internal/secure/agreement/", &HandleInternalSecureAgreement},
      // A wrong method is refused before the admin check here: these
      // handlers run RequireAdmin themselves.
      {"/api/v1/nodes", &HandleNodes},
      {"/api/v1/nodes/", &HandleNodeByID},
      {"/api/v1/reachability", &HandleReachability},
      {"/api/v1/topology", &HandleTopology},
      {"/api/v1/ui/summary", &HandleUiSummary},
      {"/ui", &HandleUiRedirect},
      {"/ui/", &HandleUiAsset},
      {"/metrics", &HandleMetrics, Inline(&HandleMetrics)},
  };
}

ApiServer::ApiServer(Server& srv, ApiOptions options)
    : srv_(srv), options_(std::move(options)), routes_(BuildRoutes()) {
  routes_.insert(routes_.end(), options_.extra_routes.begin(), options_.extra_routes.end());
  for (Route& r : routes_) {
    if (r.path != "/metrics") continue;
    r.handler = [this, inner = std::move(r.handler)](Server& srv, const Request& req, Response& res) {
      PublishHttpStats();
      inner(srv, req, res);
    };
    if (r.inline_handler) {
      r.inline_handler = [this, inner = std::move(r.inline_handler)](Server& srv, const Request& req,
                                                                     Response& res) {
        PublishHttpStats();
        return inner(srv, req, res);
      };
    }
  }
}

ApiServer::~ApiServer() {
  Shutdown();
  if (refresh_thread_.joinable()) refresh_thread_.join();
}

HttpServerStats ApiServer::http_stats() const {
  std::lock_guard lock(mu_);
  return http_ ? http_->Stats() : HttpServerStats{};
}

void ApiServer::PublishHttpStats() const {
  metrics::Metrics* m = srv_.metrics();
  if (!m) return;
  const HttpServerStats st = http_stats();
  for (int c = 0; c < kSourceClassCount; ++c) {
    m->SetHttpConnections(SourceClassName(static_cast<SourceClass>(c)), st.connections[c]);
  }
  m->SetHttpRefusedTotal("capacity", st.refused_capacity);
  m->SetHttpRefusedTotal("per_address", st.refused_per_address);
  m->SetHttpRefusedTotal("per_prefix", st.refused_per_prefix);
  m->SetHttpRefusedTotal("body_budget", st.refused_body_budget);
  m->SetHttpShedTotal("idle", st.shed_idle);
  m->SetHttpShedTotal("busy", st.shed_busy);
  m->SetHttpBodyBytesInFlight(st.body_bytes_in_flight);
}

void ApiServer::RefreshSources() {
  sources_.Publish(srv_.Read([](const Server::View& v) { return SourceBook::FromState(v.state()); }));
}

void ApiServer::RefreshSourcesLoop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (refresh_cv_.wait_for(lock, kSourceRefreshInterval, [this] { return stopped_; })) return;
    }
    RefreshSources();
  }
}

void ApiServer::Dispatch(const Request& req, Response& res) const {
  const Route* route = MatchRoute(routes_, req.path);
  if (!route) return ReplyError(res, 404, "404 page not found");
  route->handler(srv_, req, res);
}

bool ApiServer::DispatchInline(const Request& req, Response& res) const {
  const Route* route = MatchRoute(routes_, req.path);
  if (!route) {
    ReplyError(res, 404, "404 page not found");
    return true;
  }
  return route->inline_handler && route->inline_handler(srv_, req, res);
}

base::Status ApiServer::ListenAndServe() {
  srv_.StartGossip();
  // The configuration never changes after start-up: no lock needed.
  const auto& c = srv_.cluster_config();
  std::string listen(base::TrimSpace(c.api_listen));
  const std::string tls_listen(base::TrimSpace(c.api_tls_listen));
  std::string cert_file(base::TrimSpace(c.api_tls_cert_file));
  std::string key_file(base::TrimSpace(c.api_tls_key_file));
  const std::string ca_file(base::TrimSpace(c.api_tls_client_ca_file));
  if (listen.empty()) listen = ":51821";

  std::optional<TlsSettings> tls;
  if (!tls_listen.empty()) {
    if (tls_listen == listen)
      return base::Fail("api_tls_listen must not be the same as api_listen (" + listen + ")");
    // The node's own certificate from the cluster authority serves when the
    // operator named no files, and answers pinned joins when they did.
    const config::AuthorityFiles authority = config::AuthorityFilesIn(srv_.paths());
    const bool has_node_cert = ::access(authority.node_cert.c_str(), F_OK) == 0;
    if (cert_file.empty() && key_file.empty() && has_node_cert) {
      cert_file = authority.node_cert;
      key_file = authority.node_key;
    } else if (cert_file.empty() || key_file.empty()) {
      return base::Fail("api_tls_cert_file and api_tls_key_file are required when api_tls_listen is set");
    }
    if (!ca_file.empty()) {
      if (auto s = LoadCertPoolFromFile(ca_file); !s)
        return base::Wrap("load api_tls_client_ca_file", s.error());
    }
    tls = TlsSettings{cert_file, key_file, ca_file};
    if (has_node_cert && cert_file != authority.node_cert) {
      tls->alt_server_name = std::string(config::kAuthorityServerName);
      tls->alt_cert_file = authority.node_cert;
      tls->alt_key_file = authority.node_key;
    }
  }

  HttpServer* http;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return base::Fail("http: Server closed");
    HttpServerOptions http_options = options_.http;
    http_options.clock = &srv_.clock();
    if (!http_options.classify) {
      http_options.classify = [this](const base::IP& ip) { return sources_.Classify(ip); };
    }
    if (options_.inline_answers) {
      http_options.answer_inline = [this](const Request& req, Response& res) {
        return DispatchInline(req, res);
      };
    }
    if (!http_options.refuse_early) {
      // Strangers and static clients could otherwise make this node read
      // bodies for an endpoint that refuses them anyway. This host and the
      // nodes go on to the handler, which checks the sender against the state
      // itself (the source classes follow it within a second).
      http_options.refuse_early = [this](std::string_view path,
                                         SourceClass source) -> std::optional<std::string> {
        if (path != kGossipNotifyPath || source == SourceClass::kNode || source == SourceClass::kLocal)
          return std::nullopt;
        srv_.metrics()->IncGossipNotifyRefused();
        return std::string(kGossipNotifyForNodes);
      };
    }
    http_ = std::make_unique<HttpServer>([this](const Request& req, Response& res) { Dispatch(req, res); },
                                         http_options);
    http = http_.get();
  }
  RefreshSources();
  {
    std::lock_guard lock(mu_);
    if (!refresh_thread_.joinable() && !stopped_)
      refresh_thread_ = std::thread([this] { RefreshSourcesLoop(); });
  }
  auto plain = http->Listen(listen, std::nullopt);
  if (!plain) return base::Fail(plain.error());
  int tls_port = 0;
  if (tls) {
    auto bound = http->Listen(tls_listen, tls);
    if (!bound) return base::Fail(bound.error());
    tls_port = *bound;
  }
  base::Logf("meshkeep daemon listening on {}", listen);
  if (tls) base::Logf("meshkeep daemon TLS listening on {}", tls_listen);
  tls_port_ = tls_port;
  plain_port_ = *plain;
  if (options_.on_listening) options_.on_listening();
  return http->Serve();
}

void ApiServer::Shutdown() {
  srv_.StopGossip();
  std::lock_guard lock(mu_);
  stopped_ = true;
  refresh_cv_.notify_all();
  if (http_) http_->Stop();
}

}  // namespace meshkeep::api
