// The HTTP layer's own request and answer types. Handlers see only these, so
// they stay independent of the library that carries the bytes.
//
// Answer conventions: an error is a status code with the bare message (no
// trailing newline, text/plain); a success is one compact JSON value and a
// newline with Content-Type application/json; a wrong method is 405 with an
// empty body.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/netaddr.h"

namespace meshkeep::daemon {
class Server;
}

namespace meshkeep::api {

using daemon::Server;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the handlers know about one request. The body is read whole before a
// handler runs (within the listener's size limit).
struct Request {
  std::string method;
  std::string path;   // the target without its query
  std::string query;  // the raw text after "?", if any
  HeaderList headers;
  std::string body;
  std::string remote_addr;  // "host:port" of the TCP peer
  std::string local_addr;   // "host:port" of this end of the connection
  // The TCP peer's address; absent when it does not parse.
  std::optional<base::IP> remote_ip;
  bool tls = false;
  // A client certificate that chains to the configured client CA pool and is
  // valid for client authentication.
  bool client_cert_verified = false;
  // SHA-256 (hex) of the leaf certificate's public key, verified or not;
  // empty when no certificate was presented.
  std::string client_spki_sha256;

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  const std::string& Body() const { return body; }
  // The first value of a query parameter, percent-decoded, or "".
  std::string QueryParam(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  HeaderList headers;  // extra headers besides Content-Type
  // Instead of body when set: bytes shared with other answers (a published
  // state answer), written from where they are, never copied per request.
  std::shared_ptr<const std::string> shared_body;
};

// Writing answers.
void ReplyError(Response& res, int status, std::string_view message);
void ReplyJson(Response& res, std::string json, int status = 200);
void ReplyEmpty(Response& res, int status);

using Handler = std::function<void(Server&, const Request&, Response&)>;
// Answers on a listener's I/O thread, where nothing may wait: no daemon
// lock, disk or peer, only the published snapshot. Returns false, with res
// untouched, to leave the request to the route's handler on the pool.
using InlineHandler = std::function<bool(Server&, const Request&, Response&)>;

struct Route {
  std::string path;  // a path ending in "/" matches every path below it
  Handler handler;
  InlineHandler inline_handler = nullptr;  // null: always on the pool
};

// The longest route that matches path, or null.
const Route* MatchRoute(const std::vector<Route>& routes, std::string_view path);

}  // namespace meshkeep::api
