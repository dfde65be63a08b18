/*
 * Serves the daemon's HTTP API. Each httplib request becomes a Request with its remote IP and any
 * client key digest, is matched against the route table, and is handed to the route's handler; the
 * access helpers that handlers and routes call are defined here too. HttpFrontend::Impl owns the
 * route table and a plain listener, plus a TLS listener when one is configured. Serve reads the
 * listen settings under the shared lock, then builds the servers under stop_mu, so a Stop that
 * comes first makes Serve fail instead of listen. It then binds, records the ports and blocks
 * until a listener returns; with two listeners, the first to end stops the other.
 */
#include "api/http.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "api/handlers.h"
#include "api/server.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cluster/ids.h"

namespace meshkeep::api {
namespace {

// Content type of every ReplyError answer.
constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// Connection tuning. Each open connection holds a worker thread, so idle and
// slow clients are bounded in time: an idle keep-alive connection is dropped
// after kKeepAliveSeconds, a client that stalls mid-request or mid-answer
// after kIOTimeoutSeconds.
constexpr time_t kIOTimeoutSeconds = 10;
constexpr time_t kKeepAliveSeconds = 5;
// A keep-alive connection is closed after this many requests, even if it is never idle.
constexpr size_t kKeepAliveMaxRequests = 1000;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Hex SHA-256 of the DER SubjectPublicKeyInfo, so an identity follows the key, not the
// certificate: 32 bytes give 64 hex characters. Returns "" for a null certificate or a failed
// encoding, and RequireAdmin reads "" as no certificate.
std::string SpkiSHA256Hex(X509* cert) {
  if (!cert) return "";
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return "";
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_Digest(der, static_cast<size_t>(len), digest, &dlen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), dlen));
}

// Every certificate of a PEM file.
base::Result<std::vector<X509Ptr>> ReadPemCertificates(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return base::Fail(base::Error::FromErrno("open " + path, errno));
  std::vector<X509Ptr> certs;
  while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) certs.emplace_back(c, &X509_free);
  // Drops the error the final failed read queued, so it does not show up in later OpenSSL error
  // checks.
  ERR_clear_error();
  std::fclose(f);
  return certs;
}

// A route path ending in '/' matches its whole subtree by prefix; any other path must match
// exactly. The longest match wins: for "/ui/app.js", "/ui/" (4 characters) beats "/" (1). Ties
// keep the earlier route, because only a strictly longer path replaces best.
const Route* MatchRoute(const std::vector<Route>& routes, const std::string& path) {
  const Route* best = nullptr;
  for (const Route& r : routes) {
    const bool subtree = !r.path.empty() && r.path.back() == '/';
    const bool match = subtree ? path.starts_with(r.path) : path == r.path;
    if (match && (!best || r.path.size() > best->path.size())) best = &r;
  }
  return best;
}

}  // namespace

// ---- answers ----

void ReplyError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(std::string(message), kTextPlain);
}

void ReplyJson(httplib::Response& res, std::string json, int status) {
  res.status = status;
  // JSON answers end with a newline.
  json.push_back('\n');
  res.set_content(std::move(json), "application/json");
}

// Sets only the status and leaves content type and headers to the caller.
void ReplyEmpty(httplib::Response& res, int status) {
  res.status = status;
  res.body.clear();
}

// Returns "" when the header is absent; handlers treat an empty value as not sent.
std::string Request::Header(const std::string& name) const { return raw.get_header_value(name); }
const std::string& Request::Body() const { return raw.body; }

// ---- access ----

std::string NormalizeAccessMode(std::string_view mode) {
  // Trims and lowercases, so " Overlay" becomes "overlay". Any unrecognized value becomes "any".
  std::string m = base::ToLower(base::TrimSpace(mode));
  if (m == "any" || m == "local" || m == "overlay" || m == "local_or_overlay") return m;
  return "any";
}

// Any unrecognized value becomes "token".
std::string NormalizeAdminAuthMode(std::string_view mode) {
  std::string m = base::ToLower(base::TrimSpace(mode));
  if (m == "mtls" || m == "token" || m == "token_or_mtls") return m;
  return "token";
}

bool IsAllowedByMode(std::string_view mode, const std::optional<base::IP>& ip,
                     const std::optional<base::IPNet>& overlay) {
  if (mode == "any") return true;
  if (mode != "local" && mode != "overlay" && mode != "local_or_overlay") return true;
  if (!ip) return false;
  const bool local = ip->IsLoopback();
  const bool in_overlay = overlay && overlay->Contains(*ip);
  if (mode == "local") return local;
  if (mode == "overlay") return in_overlay;
  return local || in_overlay;
}

// nullopt for an unparsable CIDR, and IsAllowedByMode then counts no address as overlay.
std::optional<base::IPNet> OverlayNetwork(std::string_view network_cidr) {
  auto parsed = base::ParseCIDR(network_cidr);
  if (!parsed) return std::nullopt;
  return parsed->network;
}

std::optional<base::IP> RemoteIPFromAddress(std::string_view remote_addr) {
  std::string host(remote_addr);
  if (auto hp = base::SplitHostPort(remote_addr)) host = hp->first;
  auto ip = base::IP::Parse(host);
  if (!ip) return std::nullopt;
  return ip;
}

// An empty address means ":51821". In host:port form the port must be all digits within 1..65535.
// A bare decimal such as "8080" is returned as the port.
base::Result<int> ParseListenPort(std::string_view addr_in) {
  std::string addr(base::TrimSpace(addr_in));
  if (addr.empty()) addr = ":51821";
  auto hp = base::SplitHostPort(addr);
  if (hp) {
    int64_t port = 0;
    const std::string& p = hp->second;
    const bool digits = !p.empty() && p.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || !base::ParseDecimal(p, port) || port < 1 || port > 65535) {
      return base::Fail("invalid listen port " + base::Quote(p));
    }
    return static_cast<int>(port);
  }
  int64_t port = 0;
  if (base::ParseDecimal(addr, port) && port >= INT32_MIN && port <= INT32_MAX) return static_cast<int>(port);
  return base::Fail("invalid listen address " + base::Quote(addr) + ": " + hp.error().message());
}

// Only checks that the file opens and holds at least one certificate. The certificates are
// discarded, and Serve reads the file again to use them.
base::Status LoadCertPoolFromFile(const std::string& path) {
  auto certs = ReadPemCertificates(path);
  if (!certs) return base::Fail(certs.error());
  if (certs->empty()) return base::Fail("no certificates found in " + path);
  return {};
}

// Copies the settings it needs under the shared lock and decides without it. Order: address rule,
// then secure mode, which accepts only an enrolled, unrevoked key digest and ignores admin_auth.
// Otherwise, mtls and token_or_mtls accept a certificate verified against the client CA, and
// token_or_mtls then falls back to the X-Admin-Token header.
bool RequireAdmin(Server& srv, const Request& req, httplib::Response& res) {
  std::string mode, auth, token_hash;
  std::optional<base::IPNet> overlay;
  bool secure;
  std::map<std::string, cluster::IdentityRecord> admins;
  {
    std::shared_lock lock(srv.mu);
    const cluster::State& st = srv.state_locked();
    mode = NormalizeAccessMode(srv.cluster_config().admin_access);
    overlay = OverlayNetwork(st.cluster.network_cidr);
    secure = st.IsSecureMode();
    if (secure) admins = st.security.admins;
    token_hash = st.cluster.admin_token_hash;
    auth = NormalizeAdminAuthMode(srv.cluster_config().admin_auth);
  }
  if (mode != "any" && !IsAllowedByMode(mode, req.remote_ip, overlay)) {
    ReplyError(res, 403, "admin endpoints are restricted");
    return false;
  }
  if (secure) {
    // An empty digest means the connection presented no certificate; plain HTTP never has one.
    if (req.client_spki_sha256.empty()) {
      ReplyError(res, 401, "mTLS client certificate is required");
      return false;
    }
    if (admins.empty()) {
      ReplyError(res, 403, "no admin identities enrolled");
      return false;
    }
    auto it = admins.find(req.client_spki_sha256);
    // A digest whose record has revoked_at set no longer counts as an admin.
    if (it != admins.end() && !it->second.revoked_at) return true;
    ReplyError(res, 403, "admin identity is not enrolled");
    return false;
  }
  if (auth == "mtls" || auth == "token_or_mtls") {
    if (req.client_cert_verified) return true;
    if (auth == "mtls") {
      ReplyError(res, 401, "mTLS client certificate is required");
      return false;
    }
  }
  const std::string token = req.Header("X-Admin-Token");
  if (token.empty()) {
    ReplyError(res, 401, "missing admin token");
    return false;
  }
  // A token was presented but there is nothing to compare it with, hence 403 rather than 401.
  if (token_hash.empty()) {
    ReplyError(res, 403, "admin token not configured");
    return false;
  }
  // Constant-time: the comparison must not tell how much of a guess matched.
  const std::string presented = cluster::AdminTokenHash(token);
  // The size check comes first because CRYPTO_memcmp compares a fixed number of bytes from both
  // buffers.
  if (presented.size() == token_hash.size() &&
      CRYPTO_memcmp(presented.data(), token_hash.data(), presented.size()) == 0) {
    return true;
  }
  ReplyError(res, 403, "invalid admin token");
  return false;
}

// The same address rule as the admin check, driven by metrics_access.
bool RequireMetrics(Server& srv, const Request& req, httplib::Response& res) {
  std::string mode;
  std::optional<base::IPNet> overlay;
  {
    std::shared_lock lock(srv.mu);
    mode = NormalizeAccessMode(srv.cluster_config().metrics_access);
    overlay = OverlayNetwork(srv.state_locked().cluster.network_cidr);
  }
  if (mode == "any" || IsAllowedByMode(mode, req.remote_ip, overlay)) return true;
  ReplyError(res, 403, "metrics endpoint is restricted");
  return false;
}

// ---- listeners ----

struct HttpFrontend::Impl {
  Server& srv;
  // Built-in routes first, then the server options' extra routes.
  std::vector<Route> routes;
  std::unique_ptr<httplib::Server> plain;
  std::unique_ptr<httplib::SSLServer> tls;
  // Set by Serve before the TLS server exists and read on every TLS request.
  bool client_ca_configured = false;
  // Guards stopped, plain and tls, so that Stop and the creation of servers in Serve never
  // interleave.
  std::mutex stop_mu;
  bool stopped = false;

  // Because extra routes are appended, an extra route whose path equals a built-in one never wins
  // in MatchRoute.
  explicit Impl(Server& s) : srv(s), routes(BuildRoutes()) {
    routes.insert(routes.end(), s.options().extra_routes.begin(), s.options().extra_routes.end());
  }

  // SSL_get1_peer_certificate returns a new reference, which X509Ptr releases. The digest is
  // recorded for any presented certificate. It counts as verified only when a client CA is
  // configured and the handshake's verify result is OK.
  void Dispatch(const httplib::Request& raw, httplib::Response& res, bool over_tls) {
    Request req{raw, raw.method, raw.path, RemoteIPFromAddress(raw.remote_addr), false, false, ""};
    req.tls = over_tls;
    if (over_tls && raw.ssl) {
      X509Ptr cert(SSL_get1_peer_certificate(raw.ssl), &X509_free);
      if (cert) {
        req.client_spki_sha256 = SpkiSHA256Hex(cert.get());
        req.client_cert_verified = client_ca_configured && SSL_get_verify_result(raw.ssl) == X509_V_OK;
      }
    }
    // Unknown paths get 404 here; each handler checks the method itself.
    const Route* route = MatchRoute(routes, raw.path);
    if (!route) {
      ReplyError(res, 404, "404 page not found");
      return;
    }
    route->handler(srv, req, res);
  }

  void Configure(httplib::Server& s, bool over_tls) {
    // Each server gets its own pool of http_workers threads, so with TLS there are two pools.
    const int workers = srv.options().http_workers;
    s.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
    s.set_read_timeout(kIOTimeoutSeconds, 0);
    s.set_write_timeout(kIOTimeoutSeconds, 0);
    s.set_keep_alive_timeout(kKeepAliveSeconds);
    s.set_keep_alive_max_count(kKeepAliveMaxRequests);
    // Headers and body leave in separate writes; with Nagle on, the body of
    // a small answer waits for the client's delayed ACK (~40 ms a request).
    s.set_tcp_nodelay(true);
    // One catch-all per method: the route table, not the library, decides
    // what a method on a path gets (HEAD arrives through the GET table).
    auto all = [this, over_tls](const httplib::Request& req, httplib::Response& res) {
      Dispatch(req, res, over_tls);
    };
    s.Get(".*", all);
    s.Post(".*", all);
    s.Put(".*", all);
    s.Patch(".*", all);
    s.Delete(".*", all);
    s.Options(".*", all);
  }
};

HttpFrontend::HttpFrontend(Server& srv) : impl_(std::make_unique<Impl>(srv)) {}
// Destruction stops both listeners.
HttpFrontend::~HttpFrontend() { Stop(); }

// Setting stopped under stop_mu means Serve either sees it before creating a server, or has
// already created the server this call stops. Serve also calls this to end the other listener.
void HttpFrontend::Stop() {
  std::lock_guard lock(impl_->stop_mu);
  impl_->stopped = true;
  if (impl_->plain) impl_->plain->stop();
  if (impl_->tls) impl_->tls->stop();
}

namespace {

// Binds s to "host:port" (":port" means every IPv4 address).
base::Result<int> Bind(httplib::Server& s, const std::string& addr) {
  // ":port" binds 0.0.0.0. Port 0 lets the system choose, and the chosen port is returned: ":0"
  // may yield 40123. That is why callers record the returned port, not the configured one.
  auto hp = base::SplitHostPort(addr);
  if (!hp) return base::Fail("listen tcp " + addr + ": " + hp.error().message());
  int64_t port = 0;
  if (!base::ParseDecimal(hp->second, port) || port < 0 || port > 65535) {
    return base::Fail("listen tcp " + addr + ": unknown port");
  }
  const std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
  if (port == 0) {
    const int bound = s.bind_to_any_port(host);
    if (bound < 0) return base::Fail("listen tcp " + addr + ": bind failed");
    return bound;
  }
  if (!s.bind_to_port(host, static_cast<int>(port))) {
    return base::Fail("listen tcp " + addr + ": bind: address already in use or not available");
  }
  return static_cast<int>(port);
}

}  // namespace

// Blocks while serving and returns a failure on every path, "http: Server closed" included after
// an orderly stop.
base::Status HttpFrontend::Serve() {
  Impl& im = *impl_;
  std::string listen, tls_listen, cert_file, key_file, ca_file;
  {
    std::shared_lock lock(im.srv.mu);
    const auto& c = im.srv.cluster_config();
    listen = std::string(base::TrimSpace(c.api_listen));
    tls_listen = std::string(base::TrimSpace(c.api_tls_listen));
    cert_file = std::string(base::TrimSpace(c.api_tls_cert_file));
    key_file = std::string(base::TrimSpace(c.api_tls_key_file));
    ca_file = std::string(base::TrimSpace(c.api_tls_client_ca_file));
  }
  if (listen.empty()) listen = ":51821";

  {
    std::lock_guard lock(im.stop_mu);
    if (im.stopped) return base::Fail("http: Server closed");
    im.plain = std::make_unique<httplib::Server>();
    im.Configure(*im.plain, false);
  }

  if (!tls_listen.empty()) {
    // The two addresses are compared as trimmed strings.
    if (tls_listen == listen) return base::Fail("api_tls_listen must not be the same as api_listen (" + listen + ")");
    if (cert_file.empty() || key_file.empty()) {
      return base::Fail("api_tls_cert_file and api_tls_key_file are required when api_tls_listen is set");
    }
    std::vector<X509Ptr> ca_certs;
    if (!ca_file.empty()) {
      if (auto s = LoadCertPoolFromFile(ca_file); !s) return base::Wrap("load api_tls_client_ca_file", s.error());
      ca_certs = std::move(*ReadPemCertificates(ca_file));
      im.client_ca_configured = true;
    }
    // Certificate problems surface here, before anything listens.
    for (const std::string& f : {cert_file, key_file}) {
      if (FILE* fp = std::fopen(f.c_str(), "r")) {
        std::fclose(fp);
      } else {
        return base::Fail(base::Error::FromErrno("open " + f, errno));
      }
    }
    std::string setup_error;
    // Runs inside the SSLServer constructor. The callback can only return a bool, so the reason
    // for a failure is passed out through setup_error. Handshakes below TLS 1.2 are refused. The
    // store holds the client CA certificates, and their subject names are what the server
    // advertises as acceptable issuers.
    auto setup = [&](SSL_CTX& ctx) {
      SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
      if (SSL_CTX_use_certificate_chain_file(&ctx, cert_file.c_str()) != 1) {
        setup_error = "tls: failed to load certificate chain from " + cert_file;
        return false;
      }
      if (SSL_CTX_use_PrivateKey_file(&ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(&ctx) != 1) {
        setup_error = "tls: failed to load private key from " + key_file + " matching the certificate";
        return false;
      }
      X509_STORE* store = X509_STORE_new();
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      for (const X509Ptr& c : ca_certs) {
        X509_STORE_add_cert(store, c.get());
        sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.get())));
      }
      SSL_CTX_set_cert_store(&ctx, store);
      SSL_CTX_set_client_CA_list(&ctx, names);
      // Ask for a certificate but never fail the handshake over it: whether
      // it verified is read per request from the verify result.
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
      return true;
    };
    {
      std::lock_guard lock(im.stop_mu);
      if (im.stopped) return base::Fail("http: Server closed");
      im.tls = std::make_unique<httplib::SSLServer>(setup);
      // A false setup leaves the server invalid; the recorded reason is preferred over the generic
      // text.
      if (!im.tls->is_valid()) return base::Fail(setup_error.empty() ? "tls: invalid configuration" : setup_error);
      im.Configure(*im.tls, true);
    }
  }

  auto plain_port = Bind(*im.plain, listen);
  if (!plain_port) return base::Fail(plain_port.error());
  base::Logf("meshkeep daemon listening on {}", listen);
  // Plain only: listen_after_bind blocks until Stop, and the stopped flag tells a stop from a
  // serve failure.
  if (!im.tls) {
    im.srv.SetBoundPorts(*plain_port, 0);
    if (!im.plain->listen_after_bind()) {
      std::lock_guard lock(im.stop_mu);
      return base::Fail(im.stopped ? "http: Server closed" : "http: serve " + listen + " failed");
    }
    return base::Fail("http: Server closed");
  }
  auto tls_port = Bind(*im.tls, tls_listen);
  if (!tls_port) {
    return base::Fail(tls_port.error());
  }
  base::Logf("meshkeep daemon TLS listening on {}", tls_listen);
  im.srv.SetBoundPorts(*plain_port, *tls_port);

  // Each listener runs on its own thread. The first to return records which address stopped and
  // wakes this thread.
  std::mutex done_mu;
  std::condition_variable done_cv;
  std::optional<base::Error> first;
  auto run = [&](httplib::Server& s, const std::string& addr) {
    s.listen_after_bind();
    std::lock_guard lock(done_mu);
    if (!first) first = base::Error("http: serve " + addr + " stopped");
    done_cv.notify_all();
  };
  std::thread plain_thread(run, std::ref(*im.plain), listen);
  // SSLServer derives from httplib::Server, so the same run lambda serves both.
  std::thread tls_thread(run, std::ref(static_cast<httplib::Server&>(*im.tls)), tls_listen);
  {
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&] { return first.has_value(); });
  }
  // Stopping both listeners makes the listener still running return, so both joins complete.
  Stop();
  plain_thread.join();
  tls_thread.join();
  return base::Fail(*first);
}

}  // namespace meshkeep::api
