// The one HTTP client every outgoing request goes through (libcurl).
//
// Each call is independent and owns its handle, so calls may run on any
// number of threads at once. The whole exchange (connect, send, receive) is
// bounded by the timeout.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"

namespace meshkeep::base {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Whole-exchange limit; 0 means none.
  Duration timeout = 0;
  // TLS: trusted roots (PEM file; when set, the only roots trusted), client
  // certificate and key, or no verification of the server at all.
  std::string ca_file;
  std::string client_cert_file;
  std::string client_key_file;
  bool insecure_skip_verify = false;
  // TLS pinned to an authority (see base/x509.h): the server's chain must
  // lead to a certificate whose public key has this pin. Neither the
  // system's roots nor ca_file count then, and no host name is checked.
  std::string pin_sha256;
  // The time the pinned chain's validity is judged at. Must outlive the call.
  const Clock* clock = &SystemClock();
  // Connect to the URL's host and port but name this server in the TLS
  // handshake (SNI) and the Host header.
  std::string tls_server_name;
  // Largest answer body accepted, after any decoding; 0 means no limit. A
  // larger answer is not read further (HttpResponse::body_too_large).
  size_t max_response_bytes = 0;
  // Keep at most this many bytes of the answer's body and stop the transfer
  // there (the response then has body_truncated set); 0 keeps all.
  size_t max_body_bytes = 0;
  // Ask for a gzip-compressed answer (Accept-Encoding: gzip); the body is
  // handed back decoded either way.
  bool accept_gzip = false;
  // Send from this local address (an IP literal), so the receiver sees the
  // address it identifies this host by; empty lets the kernel choose.
  std::string source_address;
};

struct HttpResponse {
  int status = 0;
  // "400 Bad Request": the code and the standard reason text.
  std::string status_line;
  std::string body;
  // The body went past HttpRequest::max_response_bytes: reading stopped and
  // body is empty.
  bool body_too_large = false;
  // The body was cut at HttpRequest::max_body_bytes.
  bool body_truncated = false;
  // The final answer's header fields in arrival order, names as sent, values
  // without surrounding white space.
  std::vector<std::pair<std::string, std::string>> headers = {};

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// While one of these lives on a thread, HttpDo on that thread fails at once
// with "network call while holding the state lock" instead of calling out:
// the daemon holds its state lock only for local work, and a slow peer
// must never stall every other request behind it. Nests.
class NoNetworkScope {
 public:
  NoNetworkScope();
  ~NoNetworkScope();
  NoNetworkScope(const NoNetworkScope&) = delete;
  NoNetworkScope& operator=(const NoNetworkScope&) = delete;
};

// Performs the request. An error means no answer was received (connection
// refused, time-out, TLS failure); any HTTP status is a response.
Result<HttpResponse> HttpDo(const HttpRequest& request);

// Checks that url parses as an absolute URL, as HttpDo will need it.
Status CheckURL(const std::string& url);

// The standard reason phrase of an HTTP status code ("Bad Request").
std::string StatusText(int status);

}  // namespace meshkeep::base
