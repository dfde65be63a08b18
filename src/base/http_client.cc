#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/quote.h"
#include "base/strings.h"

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
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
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
  if (req.insecure_skip_verify) {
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
