/*
 * Both sides of the own-address exchange: a node sends its id and WireGuard public key and is
 * answered with its overlay address. AskOwnAddress encodes the query, posts it over TLS pinned to
 * the given hash under the authority's server name, and accepts the answer only when it names the
 * asking node and holds an address that parses as an IP. On the answering side,
 * DecodeOwnAddressQuery fills the query and RefuseOwnAddressQuery gives the refusal text, if any.
 */
#include "daemon/own_address.h"

#include "base/http_client.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "config/authority.h"

namespace meshkeep::daemon {

std::string EncodeOwnAddressQuery(const OwnAddressQuery& q) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("node_id");
  w.String(q.node_id);
  w.Key("wg_public_key");
  w.String(q.wg_public_key);
  w.EndObject();
  return w.Take();
}

// Fields are written into out as they are read, so on a failure out may already hold part of the
// query.
base::Status DecodeOwnAddressQuery(std::string_view body, OwnAddressQuery& out) {
  auto j = base::ParseJsonDocument(body);
  if (!j) return base::Fail(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "OwnAddressQuery"));
  base::JsonFields f(*j, "OwnAddressQuery");
  MK_TRY(f.Str("node_id", out.node_id));
  MK_TRY(f.Str("wg_public_key", out.wg_public_key));
  return {};
}

// An empty key in the query is refused even when the expected key is empty too.
std::optional<std::string> RefuseOwnAddressQuery(const OwnAddressQuery& q, std::string_view wg_public_key) {
  if (q.wg_public_key.empty() || q.wg_public_key != wg_public_key)
    return "WireGuard public key does not match";
  return std::nullopt;
}

base::Result<std::string> AskOwnAddress(const std::string& host, const std::string& pin,
                                        const OwnAddressQuery& q, base::Duration timeout) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = "https://" + base::JoinHostPort(host, std::to_string(config::kDefaultAPITLSPort)) +
            "/api/v1/own_address";
  req.pin_sha256 = pin;
  req.tls_server_name = std::string(config::kAuthorityServerName);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = EncodeOwnAddressQuery(q);
  req.timeout = timeout;
  req.max_response_bytes = 4096;
  auto resp = base::HttpDo(req);
  if (!resp) return base::Fail(resp.error());
  // Any status other than 200, other 2xx codes included, is a failure carrying the status line.
  if (resp->status != 200) return base::Fail("answer " + resp->status_line);
  auto j = base::ParseJsonDocument(resp->body);
  if (!j) return base::Wrap("decode answer", j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "OwnAddressAnswer"));
  std::string answered_id, address;
  base::JsonFields f(*j, "OwnAddressAnswer");
  MK_TRY(f.Str("node_id", answered_id));
  MK_TRY(f.Str("wg_address", address));
  // The id check guards against an answer meant for another node being taken as this node's
  // address.
  if (answered_id != q.node_id) return base::Fail("answer names another node");
  if (!base::IP::Parse(address)) return base::Fail("answer holds no address");
  return address;
}

}  // namespace meshkeep::daemon
