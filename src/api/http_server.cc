// Interim listeners on cpp-httplib, to be replaced by an event-driven core.
#include "api/http_server.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "api/access.h"
#include "base/netaddr.h"
#include "base/strings.h"

namespace meshkeep::api {
namespace {

constexpr time_t kIOTimeoutSeconds = 10;
constexpr time_t kKeepAliveSeconds = 5;
constexpr size_t kKeepAliveMaxRequests = 1000;

}  // namespace

struct HttpServer::Impl {
  Dispatch dispatch;
  HttpServerOptions options;
  std::mutex mu;
  bool stopped = false;
  std::vector<std::unique_ptr<httplib::Server>> servers;
  std::vector<bool> client_ca_configured;

  void Handle(const httplib::Request& raw, httplib::Response& out, bool over_tls, bool ca_configured) {
    Request req;
    req.method = raw.method;
    req.path = raw.path;
    for (const auto& [k, v] : raw.params) {
      if (!req.query.empty()) req.query += '&';
      req.query += k + "=" + v;
    }
    for (const auto& [k, v] : raw.headers) req.headers.emplace_back(k, v);
    req.body = raw.body;
    req.remote_addr = base::JoinHostPort(raw.remote_addr, std::to_string(raw.remote_port));
    req.remote_ip = RemoteIPFromAddress(raw.remote_addr);
    req.tls = over_tls;
    if (over_tls && raw.ssl) {
      X509Ptr cert(SSL_get1_peer_certificate(raw.ssl), &X509_free);
      if (cert) {
        req.client_spki_sha256 = SpkiSHA256Hex(cert.get());
        req.client_cert_verified = ca_configured && SSL_get_verify_result(raw.ssl) == X509_V_OK;
      }
    }
    Response res;
    dispatch(req, res);
    out.status = res.status;
    for (const auto& [k, v] : res.headers) out.set_header(k, v);
    if (!res.body.empty() || !res.content_type.empty()) out.set_content(std::move(res.body), res.content_type);
  }

  void Configure(httplib::Server& s, bool over_tls, bool ca_configured) {
    const int workers = options.handler_workers;
    s.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
    s.set_read_timeout(kIOTimeoutSeconds, 0);
    s.set_write_timeout(kIOTimeoutSeconds, 0);
    s.set_keep_alive_timeout(kKeepAliveSeconds);
    s.set_keep_alive_max_count(kKeepAliveMaxRequests);
    s.set_tcp_nodelay(true);
    auto all = [this, over_tls, ca_configured](const httplib::Request& req, httplib::Response& res) {
      Handle(req, res, over_tls, ca_configured);
    };
    s.Get(".*", all);
    s.Post(".*", all);
    s.Put(".*", all);
    s.Patch(".*", all);
    s.Delete(".*", all);
    s.Options(".*", all);
  }
};

HttpServer::HttpServer(Dispatch dispatch, HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->dispatch = std::move(dispatch);
  impl_->options = options;
}

HttpServer::~HttpServer() { Stop(); }

base::Result<int> HttpServer::Listen(const std::string& addr, const std::optional<TlsSettings>& tls) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return base::Fail("listen tcp " + addr + ": " + hp.error().message());
  int64_t port = 0;
  if (!base::ParseDecimal(hp->second, port) || port < 0 || port > 65535) {
    return base::Fail("listen tcp " + addr + ": unknown port");
  }
  std::unique_ptr<httplib::Server> s;
  bool ca_configured = false;
  if (tls) {
    std::vector<X509Ptr> ca_certs;
    if (!tls->client_ca_file.empty()) {
      auto certs = ReadPemCertificates(tls->client_ca_file);
      if (!certs) return base::Fail(certs.error());
      ca_certs = std::move(*certs);
      ca_configured = true;
    }
    for (const std::string& f : {tls->cert_file, tls->key_file}) {
      if (FILE* fp = std::fopen(f.c_str(), "r")) {
        std::fclose(fp);
      } else {
        return base::Fail(base::Error::FromErrno("open " + f, errno));
      }
    }
    std::string setup_error;
    const TlsSettings t = *tls;
    auto setup = [&](SSL_CTX& ctx) {
      SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
      if (SSL_CTX_use_certificate_chain_file(&ctx, t.cert_file.c_str()) != 1) {
        setup_error = "tls: failed to load certificate chain from " + t.cert_file;
        return false;
      }
      if (SSL_CTX_use_PrivateKey_file(&ctx, t.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(&ctx) != 1) {
        setup_error = "tls: failed to load private key from " + t.key_file + " matching the certificate";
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
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
      return true;
    };
    auto ssl = std::make_unique<httplib::SSLServer>(setup);
    if (!ssl->is_valid()) return base::Fail(setup_error.empty() ? "tls: invalid configuration" : setup_error);
    s = std::move(ssl);
  } else {
    s = std::make_unique<httplib::Server>();
  }
  impl_->Configure(*s, tls.has_value(), ca_configured);
  const std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
  int bound = static_cast<int>(port);
  if (port == 0) {
    bound = s->bind_to_any_port(host);
    if (bound < 0) return base::Fail("listen tcp " + addr + ": bind failed");
  } else if (!s->bind_to_port(host, static_cast<int>(port))) {
    return base::Fail("listen tcp " + addr + ": bind: address already in use or not available");
  }
  std::lock_guard lock(impl_->mu);
  impl_->servers.push_back(std::move(s));
  return bound;
}

base::Status HttpServer::Serve() {
  std::vector<httplib::Server*> servers;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return base::Fail("http: Server closed");
    for (auto& s : impl_->servers) servers.push_back(s.get());
  }
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  std::vector<std::thread> threads;
  for (httplib::Server* s : servers) {
    threads.emplace_back([&, s] {
      s->listen_after_bind();
      std::lock_guard lock(done_mu);
      done = true;
      done_cv.notify_all();
    });
  }
  {
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&] { return done; });
  }
  Stop();
  for (auto& t : threads) t.join();
  return base::Fail("http: Server closed");
}

void HttpServer::Stop() {
  std::lock_guard lock(impl_->mu);
  impl_->stopped = true;
  for (auto& s : impl_->servers) s->stop();
}

}  // namespace meshkeep::api
