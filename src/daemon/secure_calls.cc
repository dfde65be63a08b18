/*
 * Carries a secure-mode coordinator's calls to other members over plain HTTP. Each member is
 * reached at its overlay address on the port this caller was built with. Post sends a JSON body
 * with the caller's headers, the configured timeout and, when one is given, the configured source
 * address. FetchControlPubKey asks a node for its control key and returns it only from a
 * well-formed, successful answer.
 */
#include "daemon/secure_calls.h"

#include "base/json.h"
#include "base/netaddr.h"
#include "base/strings.h"

namespace meshkeep::daemon {

std::string HttpMemberCaller::URL(const cluster::Node& member, std::string_view path) const {
  return "http://" + base::JoinHostPort(member.wg_address, std::to_string(port_)) + std::string(path);
}

base::Result<base::HttpResponse> HttpMemberCaller::Post(const cluster::Node& member, std::string_view path,
                                                        const std::string& body, const Headers& headers) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = URL(member, path);
  req.body = body;
  req.headers = headers;
  // Content-Type is added after the caller's headers, so a caller never has to supply it.
  req.headers.emplace_back("Content-Type", "application/json");
  req.timeout = timeout_;
  req.source_address = source_address_;
  return base::HttpDo(req);
}

base::Result<std::string> HttpMemberCaller::ControlPubKey(const cluster::Node& member) {
  return FetchControlPubKey(member.wg_address, port_, timeout_);
}

base::Result<std::string> FetchControlPubKey(const std::string& host, int port, base::Duration timeout) {
  base::HttpRequest req;
  req.url = "http://" + base::JoinHostPort(host, std::to_string(port)) + "/api/v1/control_pubkey";
  req.timeout = timeout;
  auto resp = base::HttpDo(req);
  if (!resp) return base::Fail(resp.error());
  // Any status other than 200 fails with its status line, so the error says what the member
  // answered.
  if (resp->status != 200) return base::Fail(resp->status_line);
  auto j = base::ParseJson(resp->body);
  if (!j) return base::Fail(j.error());
  // The body must decode as a JSON object before its fields are read.
  MK_TRY(base::JsonFields::CheckObject(*j, "ControlPubKeyResponse"));
  base::JsonFields f(*j, "ControlPubKeyResponse");
  std::string key;
  MK_TRY(f.Str("public_key", key));
  // Surrounding whitespace is dropped, so callers can compare keys directly.
  return std::string(base::TrimSpace(key));
}

}  // namespace meshkeep::daemon
