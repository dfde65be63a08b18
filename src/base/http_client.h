// The one HTTP client every outgoing request goes through (libcurl).
//
// Each call is independent and owns its handle, so calls may run on any
// number of threads at once. The whole exchange (connect, send, receive) is
// bounded by the timeout.
#pragma once

#include <string>
#include <vector>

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
  // Largest answer body accepted; a longer one fails the request. 0 means
  // no limit.
  size_t max_response_bytes = 0;
  // TLS: trusted roots (PEM file; when set, the only roots trusted), client
  // certificate and key, or no verification of the server at all.
  std::string ca_file;
  std::string client_cert_file;
  std::string client_key_file;
  bool insecure_skip_verify = false;
};

struct HttpResponse {
  int status = 0;
  // "400 Bad Request": the code and the standard reason text.
  std::string status_line;
  std::string body;
};

// Performs the request. An error means no answer was received (connection
// refused, time-out, TLS failure); any HTTP status is a response.
Result<HttpResponse> HttpDo(const HttpRequest& request);

// Checks that url parses as an absolute URL, as HttpDo will need it.
Status CheckURL(const std::string& url);

// The standard reason phrase of an HTTP status code ("Bad Request").
std::string StatusText(int status);

}  // namespace meshkeep::base
