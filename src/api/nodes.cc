// /api/v1/nodes and /api/v1/nodes/{id}: list, change and remove members.

#include <shared_mutex>

#include "api/access.h"
#include "api/handlers.h"
#include "base/json.h"
#include "daemon/nodes.h"
#include "daemon/server.h"

namespace meshkeep::api {

namespace {

constexpr std::string_view kNodesPrefix = "/api/v1/nodes/";

// Maps the daemon's node-change failures to HTTP statuses: secure mode is a conflict (409), an
// unknown id 404, refusals about the request itself 400, and a failed commit 500.
int StatusOf(daemon::NodeChangeError::Kind kind) {
  using Kind = daemon::NodeChangeError::Kind;
  switch (kind) {
    case Kind::kSecureMode:
      return 409;
    case Kind::kNotFound:
      return 404;
    case Kind::kLocalNode:
    case Kind::kAttachedClients:
    case Kind::kInvalidRequest:
      return 400;
    case Kind::kCommit:
      return 500;
  }
  // Reached only for a kind outside the cases above, which is answered as a server failure.
  return 500;
}

}  // namespace

void HandleNodes(Server& srv, const Request& req, Response& res) {
  // Only GET lists; changes go through HandleNodeByID.
  if (req.method != "GET") return ReplyEmpty(res, 405);
  if (!RequireAdmin(srv, req, res)) return;
  base::JsonWriter w;
  w.BeginObject();
  w.Key("nodes");
  w.BeginArray();
  // Encoding the records is a copy of them; it is done under the lock
  // instead of copying the records first and encoding them afterwards.
  srv.Read([&](const Server::View& v) {
    for (const auto& [id, node] : v.state().nodes) cluster::WriteJson(w, node);
  });
  w.EndArray();
  w.EndObject();
  ReplyJson(res, w.Take());
}

void HandleNodeByID(Server& srv, const Request& req, Response& res) {
  const bool patch = req.method == "PATCH";
  if (!patch && req.method != "DELETE") return ReplyEmpty(res, 405);
  if (!RequireAdmin(srv, req, res)) return;
  // Refused before the id or the body is read; the daemon may still report kSecureMode through
  // StatusOf if secure mode arrives in between.
  if (srv.IsSecureModeShared()) return ReplyError(res, 409, daemon::kSecureModeNodeChangeMessage);
  // The id is whatever follows the prefix's length: "/api/v1/nodes/abc" gives "abc", and a path no
  // longer than the prefix gives "" (std::min keeps substr in range), which is refused below.
  const std::string id = req.path.substr(std::min(req.path.size(), kNodesPrefix.size()));
  if (id.empty()) return ReplyError(res, 400, "missing node id");

  if (patch) {
    auto changed = daemon::UpdateNode(srv, id, req.Body());
    if (!changed) return ReplyError(res, StatusOf(changed.error().kind), changed.error().message);
    return ReplyJson(res, cluster::EncodeJson(*changed));
  }
  // Any method other than PATCH that got this far is DELETE; success answers 204 with no body.
  auto deleted = daemon::DeleteNode(srv, id);
  if (!deleted) return ReplyError(res, StatusOf(deleted.error().kind), deleted.error().message);
  ReplyEmpty(res, 204);
}

}  // namespace meshkeep::api
