// Static clients: GET/POST /api/v1/clients lists and creates them, DELETE
// /api/v1/clients/{id} deletes one and POST /api/v1/clients/{id}/move attaches
// one to another node with a new key pair. Every change reconfigures the
// local WireGuard interface before it is saved, so a client of this node is
// already its peer when the answer goes out.

#include <mutex>
#include <shared_mutex>

#include "api/handlers.h"
#include "base/json.h"
#include "base/secret.h"
#include "cluster/client_config.h"
#include "cluster/clients.h"
#include "cluster/ids.h"
#include "cluster/validate.h"
#include "daemon/server.h"
#include "wg/keys.h"

namespace meshkeep::api {
namespace {

// HandleClientByID strips this prefix, so "/api/v1/clients/abc/move" leaves "abc/move".
constexpr std::string_view kClientPrefix = "/api/v1/clients/";
constexpr std::string_view kMoveSuffix = "/move";

// Either field may be empty: CreateClient then uses a generated name and the node serving the
// request.
struct ClientCreateRequest {
  std::string name;
  std::string attached_node_id;
};

base::Status DecodeClientCreateRequest(std::string_view body, ClientCreateRequest& out) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  // A body that is valid JSON but not an object is refused before any field is read.
  MK_TRY(base::JsonFields::CheckObject(*j, "ClientCreateRequest"));
  base::JsonFields f(*j, "ClientCreateRequest");
  MK_TRY(f.Str("name", out.name));
  MK_TRY(f.Str("attached_node_id", out.attached_node_id));
  return {};
}

// The target id comes back through to_node_id; MoveClient refuses it when empty.
base::Status DecodeClientMoveRequest(std::string_view body, std::string& to_node_id) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "ClientMoveRequest"));
  return base::JsonFields(*j, "ClientMoveRequest").Str("to_node_id", to_node_id);
}

// {"client":{...},"config":"..."}, the answer of create and move.
void ReplyClientCreated(Response& res, const cluster::ClientPeer& client, std::string& config) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("client");
  cluster::WriteJson(w, client);
  w.Key("config");
  w.String(config);
  w.EndObject();
  // The config text carries the client's private key. It is wiped once copied into the writer, so
  // the caller's string must not be used afterwards.
  base::Wipe(config);
  ReplyJson(res, w.Take());
}

void ListClients(Server& srv, const Request& req, Response& res) {
  const std::string attached = req.QueryParam("attached_node_id");
  // Clients are copied out inside the read view; the JSON is written after it returns.
  const std::vector<cluster::ClientPeer> clients = srv.Read([&](const Server::View& v) {
    std::vector<cluster::ClientPeer> out;
    const auto& map = v.state().clients;
    // Space is reserved only when every client will be copied.
    if (attached.empty()) out.reserve(map.size());
    for (const auto& [id, c] : map) {
      if (attached.empty() || c.attached_node_id == attached) out.push_back(c);
    }
    return out;
  });
  base::JsonWriter w;
  w.BeginObject();
  w.Key("clients");
  w.BeginArray();
  for (const cluster::ClientPeer& c : clients) cluster::WriteJson(w, c);
  w.EndArray();
  w.EndObject();
  ReplyJson(res, w.Take());
}

void CreateClient(Server& srv, const Request& req, Response& res) {
  ClientCreateRequest body;
  if (auto s = DecodeClientCreateRequest(req.Body(), body); !s) {
    return ReplyError(res, 400, "invalid json: " + s.error().message());
  }
  // The name and key pair are made before Mutate, outside the transaction.
  const std::string name = body.name.empty() ? cluster::DefaultClientName(srv.clock().Now()) : body.name;
  auto keys = wg::GenerateKeypair();
  if (!keys) return ReplyError(res, 500, "generate keypair: " + keys.error().message());

  // Held through allocation, commit and the answer: two creates never get
  // the same address.
  srv.Mutate([&](Server::Txn& txn) {
    const cluster::State& current = txn.state();
    // Secure mode may have been enabled since the early check.
    if (current.IsSecureMode()) return ReplyError(res, 409, kSecureModeRefusal);
    // With no attached_node_id given, the client attaches to this node.
    const std::string attached_id =
        body.attached_node_id.empty() ? srv.node_config().node_id : body.attached_node_id;
    auto node = current.nodes.find(attached_id);
    if (node == current.nodes.end()) return ReplyError(res, 400, "attached node not found");
    // The client's config needs the node's public key for its peer entry.
    if (node->second.wg_public_key.empty())
      return ReplyError(res, 400, "attached node has no WireGuard public key");
    // The next address is taken from the current state; holding Mutate until commit keeps a second
    // create from seeing the same free address.
    auto ip = cluster::AllocateNextIP(current);
    if (!ip) return ReplyError(res, 500, "allocate ip: " + ip.error().message());

    cluster::ClientPeer client = cluster::NewClientPeer(cluster::NewRandomID(), name, keys->public_key,
                                                        std::move(*ip), srv.clock().Now(), attached_id);
    // Built before the commit: the node record belongs to the state it replaces.
    auto config = cluster::ClientConfigText(keys->private_key, client.assigned_ip, node->second,
                                            current.cluster.network_cidr);
    // From here on, the config text is the only copy of the private key, and every path below
    // wipes or returns it.
    base::Wipe(keys->private_key);
    if (!config) return ReplyError(res, 500, config.error().message());
    // On a failed commit the config is wiped and a 500 sent, so the caller never receives a key
    // for a client that was not saved.
    if (auto s = txn.CommitWithWireGuard(
            cluster::StateWithClient(current, client, cluster::NewVersion(srv.clock().Now())));
        !s) {
      base::Wipe(*config);
      return ReplyError(res, 500, s.error().message());
    }
    // The answer is written inside the transaction, after the commit.
    ReplyClientCreated(res, client, *config);
  });
}

void MoveClient(Server& srv, const Request& req, const std::string& id, Response& res) {
  std::string to_node_id;
  if (auto s = DecodeClientMoveRequest(req.Body(), to_node_id); !s) {
    return ReplyError(res, 400, "invalid json: " + s.error().message());
  }
  // Unlike create's attached_node_id, the target must be named.
  if (to_node_id.empty()) return ReplyError(res, 400, "to_node_id is required");

  srv.Mutate([&](Server::Txn& txn) {
    const cluster::State& current = txn.state();
    // Rechecked inside the transaction, as in CreateClient.
    if (current.IsSecureMode()) return ReplyError(res, 409, kSecureModeRefusal);
    auto client = current.clients.find(id);
    if (client == current.clients.end()) return ReplyError(res, 404, "client not found");
    auto node = current.nodes.find(to_node_id);
    if (node == current.nodes.end()) return ReplyError(res, 400, "target node not found");
    if (node->second.wg_public_key.empty())
      return ReplyError(res, 400, "target node has no WireGuard public key");
    // Each move gets a fresh key pair; the state then holds only the new public key.
    auto keys = wg::GenerateKeypair();
    if (!keys) return ReplyError(res, 500, "generate keypair: " + keys.error().message());

    // Only the attachment and the key change; the address stays.
    cluster::ClientPeer moved = client->second;
    // Edits a copy; assigned_ip is carried over unchanged.
    moved.attached_node_id = to_node_id;
    moved.wg_public_key = keys->public_key;
    auto config = cluster::ClientConfigText(keys->private_key, moved.assigned_ip, node->second,
                                            current.cluster.network_cidr);
    base::Wipe(keys->private_key);
    if (!config) return ReplyError(res, 500, config.error().message());
    if (auto s = txn.CommitWithWireGuard(
            cluster::StateWithClient(current, moved, cluster::NewVersion(srv.clock().Now())));
        !s) {
      base::Wipe(*config);
      return ReplyError(res, 500, s.error().message());
    }
    ReplyClientCreated(res, moved, *config);
  });
}

void DeleteClient(Server& srv, const std::string& id, Response& res) {
  srv.Mutate([&](Server::Txn& txn) {
    const cluster::State& current = txn.state();
    if (current.IsSecureMode()) return ReplyError(res, 409, kSecureModeRefusal);
    // An unknown id gets 404 and no commit.
    if (!current.clients.contains(id)) return ReplyError(res, 404, "client not found");
    if (auto s = txn.CommitWithWireGuard(
            cluster::StateWithoutClient(current, id, cluster::NewVersion(srv.clock().Now())));
        !s) {
      return ReplyError(res, 500, s.error().message());
    }
    ReplyEmpty(res, 204);
  });
}

}  // namespace

void HandleClients(Server& srv, const Request& req, Response& res) {
  // Only changes are refused early in secure mode, using the shared flag; GET still lists. The
  // mutating paths check again inside their transactions.
  if (req.method != "GET" && srv.IsSecureModeShared()) return ReplyError(res, 409, kSecureModeRefusal);
  if (req.method == "GET") return ListClients(srv, req, res);
  if (req.method == "POST") return CreateClient(srv, req, res);
  ReplyEmpty(res, 405);
}

void HandleClientByID(Server& srv, const Request& req, Response& res) {
  // Every method on the per-client path is refused in secure mode.
  if (srv.IsSecureModeShared()) return ReplyError(res, 409, kSecureModeRefusal);
  // A path equal to the prefix gives "", which is refused just below.
  const std::string rest =
      req.path.size() > kClientPrefix.size() ? req.path.substr(kClientPrefix.size()) : "";
  if (rest.empty()) return ReplyError(res, 400, "missing client id");
  // "abc/move" gives id "abc"; "/move" gives an empty id and "a/b/move" an id with a slash, and
  // both get 400.
  if (rest.ends_with(kMoveSuffix)) {
    if (req.method != "POST") return ReplyEmpty(res, 405);
    const std::string id = rest.substr(0, rest.size() - kMoveSuffix.size());
    if (id.empty() || id.find('/') != std::string::npos) return ReplyError(res, 400, "invalid client id");
    return MoveClient(srv, req, id, res);
  }
  // Any other method is refused; the path tail is the id.
  if (req.method != "DELETE") return ReplyEmpty(res, 405);
  // Used as it comes: an id with slashes simply matches no client.
  DeleteClient(srv, rest, res);
}

}  // namespace meshkeep::api
