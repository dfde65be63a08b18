/*
 * Turns what the user typed for a node into a node id. An id-shaped reference is used unchanged.
 * Anything else is matched against the daemon's node list, first by id and then by host name.
 * LookupNodeRef fetches that list over the admin connection and hands it to ResolveNodeRef, which
 * does the matching without any I/O.
 */
#include "cli/node_ref.h"

#include "base/quote.h"
#include "cli/node_view.h"

namespace meshkeep::cli {

bool LooksLikeNodeID(std::string_view ref) {
  // Exactly 32 characters, each 0-9 or a-f. Upper-case hex fails this test, so such a reference is
  // looked up in the daemon's list instead.
  if (ref.size() != 32) return false;
  for (char c : ref) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<std::string> ResolveNodeRef(const std::vector<cluster::Node>& nodes, std::string_view ref) {
  std::vector<const cluster::Node*> named;
  for (const cluster::Node& n : nodes) {
    // An id match returns at once, even when host names already matched on earlier nodes in the
    // list.
    if (n.id == ref) return n.id;
    if (n.hostname == ref) named.push_back(&n);
  }
  // An unknown reference passes through unchanged, so the daemon rejects it as it would any
  // unknown id.
  if (named.empty()) return std::string(ref);
  if (named.size() == 1) return named.front()->id;
  std::string list;
  for (const cluster::Node* n : named) {
    if (!list.empty()) list += ", ";
    // Each candidate carries its WireGuard address so the user can tell the nodes apart and pick
    // the id.
    list += n->id + " (" + n->wg_address + ")";
  }
  return base::Fail("host name " + base::Quote(ref) + " is ambiguous: " + list + "; use the node id");
}

base::Result<std::string> LookupNodeRef(const AdminConn& conn, std::string_view ref) {
  // An empty reference also skips the lookup; no request is made for it here.
  if (ref.empty() || LooksLikeNodeID(ref)) return std::string(ref);
  base::HttpRequest req;
  req.method = "GET";
  req.url = conn.endpoint + "/api/v1/nodes";
  if (conn.use_token) req.headers.emplace_back("X-Admin-Token", conn.token);
  auto resp = conn.client.Do(std::move(req));
  if (!resp) return base::Wrap("look up node " + base::Quote(ref), resp.error());
  if (resp->status != 200) {
    return base::Fail("look up node " + base::Quote(ref) + ": " + resp->status_line + ": " + resp->body);
  }
  auto nodes = DecodeNodeList(resp->body);
  if (!nodes) return base::Wrap("look up node " + base::Quote(ref), nodes.error());
  return ResolveNodeRef(*nodes, ref);
}

}  // namespace meshkeep::cli
