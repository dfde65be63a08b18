// The daemon's HTTP side: listeners, the route table shared by both
// listeners, answer conventions and access checks.
//
// Answer conventions: an error is a status code with the bare message (no
// trailing newline); a success is one compact JSON value and a newline with
// Content-Type application/json; a wrong method is 405 with an empty body.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netaddr.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace meshkeep::api {

class Server;

// What the handlers know about one request.
struct Request {
  const httplib::Request& raw;
  std::string method;
  std::string path;
  // The TCP peer's address; absent when it does not parse.
  std::optional<base::IP> remote_ip;
  bool tls = false;
  // A client certificate that chains to the configured client CA pool and is
  // valid for client authentication.
  bool client_cert_verified = false;
  // SHA-256 (hex) of the leaf certificate's public key, verified or not;
  // empty when no certificate was presented.
  std::string client_spki_sha256;

  std::string Header(const std::string& name) const;
  const std::string& Body() const;
};

// Writing answers.
void ReplyError(httplib::Response& res, int status, std::string_view message);
void ReplyJson(httplib::Response& res, std::string json, int status = 200);
void ReplyEmpty(httplib::Response& res, int status);

// Access modes and admin authentication modes.
std::string NormalizeAccessMode(std::string_view mode);
std::string NormalizeAdminAuthMode(std::string_view mode);
bool IsAllowedByMode(std::string_view mode, const std::optional<base::IP>& ip, const std::optional<base::IPNet>& overlay);
std::optional<base::IPNet> OverlayNetwork(std::string_view network_cidr);
std::optional<base::IP> RemoteIPFromAddress(std::string_view remote_addr);

// Port of a listen address ("host:port", ":port", or a bare number).
base::Result<int> ParseListenPort(std::string_view addr);

// Certificates (PEM): the number of certificates a file holds, or an error
// ("no certificates found in %s").
base::Status LoadCertPoolFromFile(const std::string& path);

// The two access checks: true when the request may go on; otherwise the
// error answer has been written.
bool RequireAdmin(Server& srv, const Request& req, httplib::Response& res);
bool RequireMetrics(Server& srv, const Request& req, httplib::Response& res);

using Handler = std::function<void(Server&, const Request&, httplib::Response&)>;

struct Route {
  std::string path;  // a path ending in "/" matches every path below it
  Handler handler;
};

// Owns the listeners of one Server.
class HttpFrontend {
 public:
  explicit HttpFrontend(Server& srv);
  ~HttpFrontend();
  // Listens on the configured addresses and serves until either listener
  // stops; returns why.
  base::Status Serve();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace meshkeep::api
