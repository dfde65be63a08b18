/*
 * Turns operator requests into committed changes of the cluster's node map.
 * DecodeNodeUpdateRequest and ApplyNodeUpdate work on values alone. UpdateNode and DeleteNode run
 * every check and the commit inside one Server::Mutate callback, so the state they check is the
 * state they replace. Each refusal becomes a NodeChangeError whose kind tells why. An accepted
 * change copies the current state, edits the copy, stamps a new version from the server clock and
 * hands it to CommitWithWireGuard.
 */
#include "daemon/nodes.h"

#include <mutex>
#include <shared_mutex>

#include "base/json.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "cluster/network_rules.h"
#include "cluster/validate.h"
#include "daemon/server.h"

namespace meshkeep::daemon {

using Kind = NodeChangeError::Kind;

// CheckObject runs before any field is read, so a body that parses to a non-object fails without
// touching the request; each field helper's failure is returned as is through MK_TRY.
base::Result<NodeUpdateRequest> DecodeNodeUpdateRequest(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j) return std::unexpected(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "NodeUpdateRequest"));
  base::JsonFields f(*j, "NodeUpdateRequest");
  NodeUpdateRequest req;
  MK_TRY(f.OptStr("public_endpoint", req.public_endpoint));
  MK_TRY(f.StrList("advertised_subnets", req.advertised_subnets));
  MK_TRY(f.OptBool("relay", req.relay));
  return req;
}

// Works on a copy, so the caller's node is untouched even when a later field fails: a valid
// endpoint followed by invalid subnets returns only the error.
base::Result<cluster::Node> ApplyNodeUpdate(const cluster::Node& node, const NodeUpdateRequest& update) {
  cluster::Node out = node;
  if (update.public_endpoint) {
    // Trimming comes first, so an endpoint of only spaces counts as empty: it skips the endpoint
    // check and clears the stored endpoint.
    const std::string endpoint(base::TrimSpace(*update.public_endpoint));
    if (!endpoint.empty()) MK_TRY(cluster::CheckEndpoint("public_endpoint", endpoint));
    out.public_endpoint = endpoint;
  }
  if (update.advertised_subnets) {
    auto subnets = cluster::NormalizeAdvertisedSubnets(update.advertised_subnets);
    if (!subnets) return std::unexpected(subnets.error());
    out.advertised_subnets = std::move(*subnets);  // no list when the given one was empty
  }
  if (update.relay) out.relay = *update.relay;
  return out;
}

namespace {

// Wraps a kind and message in the error type the Mutate callbacks return, so each refusal is a
// single return.
std::unexpected<NodeChangeError> Refuse(Kind kind, std::string message) {
  return std::unexpected(NodeChangeError{kind, std::move(message)});
}

}  // namespace

// The order of checks in the callback decides which error the caller sees: secure mode, then
// unknown node, then the decode error, then field and subnet errors, then the commit.
std::expected<cluster::Node, NodeChangeError> UpdateNode(Server& srv, const std::string& id,
                                                         std::string_view body) {
  // Decoded outside the lock; a malformed body still answers 404 for an
  // unknown node, because the lookup is reported first.
  auto update = DecodeNodeUpdateRequest(body);

  return srv.Mutate([&](Server::Txn& txn) -> std::expected<cluster::Node, NodeChangeError> {
    const cluster::State& current = txn.state();
    // Secure mode may have been enabled since the caller's early check; a
    // change must never be committed over a certified state.
    if (current.IsSecureMode()) return Refuse(Kind::kSecureMode, std::string(kSecureModeNodeChangeMessage));
    auto it = current.nodes.find(id);
    if (it == current.nodes.end()) return Refuse(Kind::kNotFound, "node not found");
    if (!update) return Refuse(Kind::kInvalidRequest, "invalid json: " + update.error().message());
    auto changed = ApplyNodeUpdate(it->second, *update);
    if (!changed) return Refuse(Kind::kInvalidRequest, changed.error().message());
    // Only a request that names subnets is checked against the other nodes; an endpoint-only or
    // relay-only change skips this check.
    if (update->advertised_subnets) {
      // Checked against the state it will be committed over: a subnet that
      // another node took since the caller looked is refused here.
      auto checked =
          cluster::CheckAdvertisedSubnets(current, id, changed->public_endpoint, changed->advertised_subnets);
      if (!checked) return Refuse(Kind::kInvalidRequest, checked.error().message());
      // Warnings never refuse the change; they are only logged under the node id.
      for (const std::string& w : checked->warnings) base::LogWarnf("node set {}: {}", id, w);
    }

    // The state seen through txn is never edited in place; the whole edited copy is what gets
    // committed.
    cluster::State next = current;
    next.nodes.insert_or_assign(id, *changed);
    // Every accepted change gets a fresh version, even when the applied fields equal the old ones.
    next.version = cluster::NewVersion(srv.clock().Now());
    if (auto s = txn.CommitWithWireGuard(std::move(next)); !s)
      return Refuse(Kind::kCommit, s.error().message());
    // Returns the node as committed, with the trimmed endpoint and normalised subnets rather than
    // the request's raw text.
    return std::move(*changed);
  });
}

std::expected<void, NodeChangeError> DeleteNode(Server& srv, const std::string& id) {
  return srv.Mutate([&](Server::Txn& txn) -> std::expected<void, NodeChangeError> {
    const cluster::State& current = txn.state();
    if (current.IsSecureMode()) return Refuse(Kind::kSecureMode, std::string(kSecureModeNodeChangeMessage));
    if (!current.nodes.contains(id)) return Refuse(Kind::kNotFound, "node not found");
    // Compared with the transaction's own node id, so the node answering the request cannot remove
    // itself.
    if (id == txn.local_node_id()) return Refuse(Kind::kLocalNode, "cannot delete local node");
    // Every client attached to the node is counted so the message can name them all, e.g. two
    // attached clients give "it has 2 attached clients".
    int attached = 0;
    for (const auto& [client_id, c] : current.clients) {
      if (c.attached_node_id == id) ++attached;
    }
    if (attached > 0) {
      return Refuse(Kind::kAttachedClients,
                    "cannot delete node: it has " + std::to_string(attached) + " attached clients");
    }

    cluster::State next = current;
    next.nodes.erase(id);
    next.nodes.set_present();  // a cluster emptied of nodes still has a map: {}
    next.version = cluster::NewVersion(srv.clock().Now());
    if (auto s = txn.CommitWithWireGuard(std::move(next)); !s)
      return Refuse(Kind::kCommit, s.error().message());
    return {};
  });
}

}  // namespace meshkeep::daemon
