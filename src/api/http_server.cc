// Listeners on Boost.Beast/Asio: one coroutine per connection on a strand of
// a small I/O pool; handlers hop to the worker pool and back.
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

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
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

}  // namespace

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
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::vector<std::unique_ptr<Listener>> listeners;
  std::unique_ptr<asio::thread_pool> workers;

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;                       // guarded by mu
  std::optional<base::Error> failure;         // guarded by mu
  bool descriptors_exhausted_logged = false;  // guarded by mu

  std::mutex conn_mu;
  int open_connections = 0;                      // guarded by conn_mu
  std::map<asio::ip::address, int> per_address;  // guarded by conn_mu

  void Fail(base::Error err) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(err);
    stopped = true;
    cv.notify_all();
  }

  // Counts a new connection; false when a limit says to close it at once.
  bool Admit(const asio::ip::address& a) {
    std::lock_guard lock(conn_mu);
    if (open_connections >= options.max_connections) return false;
    int& n = per_address[a];
    if (n >= options.max_connections_per_address) return false;
    ++n;
    ++open_connections;
    return true;
  }
  void Release(const asio::ip::address& a) {
    std::lock_guard lock(conn_mu);
    --open_connections;
    auto it = per_address.find(a);
    if (it != per_address.end() && --it->second <= 0) per_address.erase(it);
  }

  // Gives back a connection's place when its coroutine ends, however it ends.
  struct Slot {
    Impl* impl;
    asio::ip::address address;
    Slot(Impl* i, asio::ip::address a) : impl(i), address(a) {}
    Slot(Slot&& o) noexcept : impl(std::exchange(o.impl, nullptr)), address(o.address) {}
    Slot(const Slot&) = delete;
    ~Slot() {
      if (impl) impl->Release(address);
    }
  };

  void LogDescriptorsExhausted(const error_code& ec) {
    {
      std::lock_guard lock(mu);
      if (descriptors_exhausted_logged) return;
      descriptors_exhausted_logged = true;
    }
    base::Logf("http: accept: {}; pausing new connections while descriptors are short",
               LowerFirst(ec.message()));
  }

  asio::awaitable<void> AcceptLoop(Listener& l) {
    for (;;) {
      tcp::socket sock(asio::make_strand(*ioc));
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
      error_code peer_ec;
      const tcp::endpoint remote = sock.remote_endpoint(peer_ec);
      if (peer_ec) continue;                   // already gone
      if (!Admit(remote.address())) continue;  // the socket closes here
      Slot slot(this, remote.address());
      const auto ex = sock.get_executor();
      asio::co_spawn(ex, Session(std::move(sock), std::move(slot), remote, l), asio::detached);
    }
  }

  asio::awaitable<void> Session(tcp::socket sock, Slot slot, tcp::endpoint remote, Listener& l) {
    (void)slot;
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
      co_await ServeRequests(stream, stream, buf, peer, false);
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      if (ec) co_return;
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
    // The first byte of the handshake starts the request deadline, which
    // then covers the handshake and the first request together.
    tcp_layer.expires_after(options.first_byte_timeout);
    const size_t n = co_await tcp_layer.async_read_some(buf.prepare(kFirstReadBytes), Await(ec));
    if (ec) co_return;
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
    co_await ServeRequests(stream, tcp_layer, buf, peer, true);
  }

  // Runs the dispatch function on the worker pool and resumes the
  // connection's coroutine on its own strand afterwards.
  template <typename Token>
  auto RunHandler(const Request& req, Response& res, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this, &req, &res](auto handler) {
          asio::post(*workers, [this, &req, &res, handler = std::move(handler)]() mutable {
            try {
              dispatch(req, res);
            } catch (const std::exception& e) {
              base::Logf("http: handler for {} {} failed: {}", base::Quote(req.method), base::Quote(req.path), e.what());
              res = Response{};
              ReplyError(res, 500, "internal server error");
            }
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
          });
        },
        token);
  }

  template <typename Stream>
  asio::awaitable<bool> WriteError(Stream& stream, beast::tcp_stream& tcp_layer, http::status status,
                                   std::string_view text) {
    http::response<http::string_body> out{status, 11};
    out.set(http::field::content_type, "text/plain; charset=utf-8");
    out.set(http::field::connection, "close");
    out.body().assign(text);
    out.content_length(out.body().size());
    tcp_layer.expires_after(options.write_timeout);
    error_code ec;
    co_await http::async_write(stream, out, Await(ec));
    co_return !ec;
  }

  template <typename Stream>
  asio::awaitable<void> ServeRequests(Stream& stream, beast::tcp_stream& tcp_layer, beast::flat_buffer& buf,
                                      const Peer& peer, bool deadline_running) {
    for (;;) {
      error_code ec;
      if (!deadline_running) {
        if (buf.size() == 0) {
          tcp_layer.expires_after(options.first_byte_timeout);
          const size_t n = co_await stream.async_read_some(buf.prepare(kFirstReadBytes), Await(ec));
          if (ec) co_return;
          buf.commit(n);
        }
        tcp_layer.expires_after(options.request_timeout);
      }
      deadline_running = false;

      http::request_parser<http::string_body> parser;
      parser.header_limit(options.max_header_bytes);
      parser.body_limit(options.max_body_bytes);
      co_await http::async_read_header(stream, buf, parser, Await(ec));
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
      co_await http::async_read(stream, buf, parser, Await(ec));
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
      // The handler may wait for the lock or a peer as long as it needs.
      tcp_layer.expires_never();

      http::request<http::string_body> raw = parser.release();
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
      co_await RunHandler(req, res, asio::use_awaitable);

      bool keep_alive = raw.keep_alive();
      {
        std::lock_guard lock(mu);
        if (stopped) keep_alive = false;
      }
      http::response<http::string_body> out{static_cast<http::status>(res.status), raw.version()};
      if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
      for (const auto& [k, v] : res.headers) out.insert(k, v);
      const bool bodiless = (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
      if (!bodiless) {
        out.content_length(res.body.size());
        if (raw.method() != http::verb::head) out.body() = std::move(res.body);
      }
      out.keep_alive(keep_alive);
      tcp_layer.expires_after(options.write_timeout);
      co_await http::async_write(stream, out, Await(ec));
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
  auto guard = asio::make_work_guard(*im.ioc);
  std::vector<std::thread> io_threads;
  for (int i = 0; i < std::max(1, im.options.io_threads); ++i) {
    io_threads.emplace_back([&im] {
      for (;;) {
        try {
          im.ioc->run();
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
    im.cv.wait(lock, [&] { return im.stopped; });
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
  guard.reset();
  im.ioc->stop();
  for (auto& t : io_threads) t.join();
  im.workers.reset();
  im.listeners.clear();
  im.ioc = std::make_unique<asio::io_context>();
  if (failure) return base::Fail(*failure);
  return base::Fail("http: Server closed");
}

void HttpServer::Stop() {
  std::lock_guard lock(impl_->mu);
  impl_->stopped = true;
  impl_->cv.notify_all();
}

}  // namespace meshkeep::api
