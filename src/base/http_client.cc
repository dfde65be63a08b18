#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <openssl/ssl.h>

#include "base/quote.h"
#include "base/strings.h"
#include "base/x509.h"

namespace meshkeep::base {
namespace {

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string* body;
  size_t limit;  // 0: none; a larger body is refused
  size_t max;    // 0: none; a larger body is cut here
  bool too_large = false;
  bool truncated = false;
};

size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t bytes = size * n;
  std::string& body = *sink->body;
  if (sink->max != 0 && body.size() + bytes > sink->max) {
    body.append(data, sink->max - body.size());
    sink->truncated = true;
    return 0;  // anything but `bytes` makes curl end the transfer
  }
  if (sink->limit > 0) {
    if (bytes > sink->limit - body.size()) {
      sink->too_large = true;
      return 0;
    }
    // Grow geometrically but never past the limit.
    if (body.size() + bytes > body.capacity()) {
      body.reserve(std::min(sink->limit, std::max(body.size() + bytes, 2 * body.capacity())));
    }
  }
  body.append(data, bytes);
  return bytes;
}

// Collects the header fields of the final answer: an interim answer (100
// Continue) or a redirect's fields are dropped when the next status line
// starts.
size_t CollectHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return size * n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  headers->emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                        std::string(TrimSpace(line.substr(colon + 1))));
  return size * n;
}

struct PinCheck {
  std::string pin;
  const Clock* clock;
  Status outcome = {};
  bool ran = false;
};

// Replaces OpenSSL's chain verification for one connection: the chain the
// server sent is checked against the pin alone.
int VerifyAgainstPin(X509_STORE_CTX* ctx, void* arg) {
  auto* check = static_cast<PinCheck*>(arg);
  check->ran = true;
  check->outcome = VerifyChainPin(X509_STORE_CTX_get0_untrusted(ctx), check->pin, check->clock->Now());
  if (check->outcome) return 1;
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode InstallPinCheck(CURL*, void* ssl_ctx, void* arg) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), &VerifyAgainstPin, arg);
  return CURLE_OK;
}

// url with its host replaced by name, and the "name:port:host:port" route
// that still connects to the original host.
Result<std::pair<std::string, std::string>> RouteThroughName(const std::string& url,
                                                             const std::string& name) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return Fail("parse " + Quote(url));
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    curl_free(host);
    curl_free(port);
    return Fail("parse " + Quote(url));
  }
  const std::string route = name + ":" + port + ":" + host + ":" + port;
  curl_free(host);
  curl_free(port);
  char* rewritten = nullptr;
  if (curl_url_set(u.get(), CURLUPART_HOST, name.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_URL, &rewritten, 0) != CURLUE_OK) {
    return Fail("parse " + Quote(url));
  }
  std::string out = rewritten;
  curl_free(rewritten);
  return std::make_pair(out, route);
}

// Per thread, so one thread's locked section never blocks another's calls.
thread_local int no_network_depth = 0;

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::string StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

Status CheckURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Fail("parse " + Quote(url) + ": out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail("parse " + Quote(url) + ": " + curl_url_strerror(rc));
  }
  return {};
}

NoNetworkScope::NoNetworkScope() {
  ++no_network_depth;
}
NoNetworkScope::~NoNetworkScope() {
  --no_network_depth;
}

Result<HttpResponse> HttpDo(const HttpRequest& req) {
  if (no_network_depth > 0) return Fail("network call while holding the state lock");
  GlobalInitOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail("create http client");
  CURL* h = curl.get();
  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  std::string url = req.url;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to(nullptr, &curl_slist_free_all);
  if (!req.tls_server_name.empty()) {
    auto routed = RouteThroughName(req.url, req.tls_server_name);
    if (!routed) return Fail(req.method + " " + Quote(req.url) + ": " + routed.error().message());
    url = routed->first;
    connect_to.reset(curl_slist_append(nullptr, routed->second.c_str()));
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // "host!" binds to the address itself, never to an interface of that name.
  const std::string source = "host!" + req.source_address;
  if (!req.source_address.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, source.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Node-to-node and admin traffic must never be sent through a proxy picked
  // up from the environment.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // The path goes out as the caller built it: "/../" in an id typed by an
  // operator must not turn a request on one resource into one on another.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (req.timeout > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>((req.timeout + kMillisecond - 1) / kMillisecond));
  }
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method != "DELETE" || !req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  struct curl_slist* headers = nullptr;
  // An empty Expect header stops curl from waiting for "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, &curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (!req.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
    // The system's certificate directory would otherwise be trusted as well.
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (!req.client_cert_file.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, req.client_cert_file.c_str());
  if (!req.client_key_file.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, req.client_key_file.c_str());
  PinCheck pin_check{req.pin_sha256, req.clock};
  if (!req.pin_sha256.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The chain is the whole proof: the pin names the cluster, whatever
    // address or name the machine was reached by.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &InstallPinCheck);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &pin_check);
  } else if (req.insecure_skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (req.accept_gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
  BodySink sink{&resp.body, req.max_response_bytes, req.max_body_bytes};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (req.max_response_bytes > 0) {
    // A declared length over the limit fails before any body byte is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_response_bytes));
  }

  const CURLcode rc = curl_easy_perform(h);
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    resp.status = static_cast<int>(code);
    resp.status_line = std::to_string(resp.status);
    std::string().swap(resp.body);
    resp.body_too_large = true;
    return resp;
  }
  resp.body_truncated = sink.truncated;
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (pin_check.ran && !pin_check.outcome) text = pin_check.outcome.error().message();
    return Fail(req.method + " " + Quote(req.url) + ": " + text);
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  resp.status = static_cast<int>(code);
  const std::string reason = StatusText(resp.status);
  resp.status_line = std::to_string(resp.status) + (reason.empty() ? "" : " " + reason);
  return resp;
}

}  // namespace meshkeep::base
