// Operator changes of cluster members: a node's endpoint, advertised subnets
// and relay flag, and the removal of a node.
//
// The pure half (decoding and applying an update) works on values; the
// change operations take the Server's write lock themselves, from the node
// lookup through the commit with its WireGuard apply. None of them is
// allowed on a state in secure mode.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cluster/state.h"

namespace meshkeep::daemon {

class Server;

// The fields an operator wants changed. A field without value was not given
// (its key absent or null) and leaves the node as it is; an empty text or an
// empty list is a given value that clears.
struct NodeUpdateRequest {
  std::optional<std::string> public_endpoint;
  cluster::StringList advertised_subnets;
  std::optional<bool> relay;
};

// Decodes the first JSON value of body; the error is the decoder's text.
base::Result<NodeUpdateRequest> DecodeNodeUpdateRequest(std::string_view body);

// The node with the given fields applied: the endpoint trimmed (it must
// split into host and port unless empty: "invalid public_endpoint: ..."), the
// subnets normalised (an empty list clears them), the relay flag as given.
// Nothing else of the node changes. Fails on the first invalid field.
base::Result<cluster::Node> ApplyNodeUpdate(const cluster::Node& node, const NodeUpdateRequest& update);

// Why a node change was refused; the HTTP layer turns the kind into a status.
struct NodeChangeError {
  enum class Kind {
    kSecureMode,       // node changes need a certificate the cluster cannot make yet
    kNotFound,         // no node with that id
    kLocalNode,        // the answering node cannot remove itself
    kAttachedClients,  // clients still use the node
    kInvalidRequest,   // a malformed body or an invalid field
    kCommit,           // WireGuard apply or save failed; nothing changed
  };
  Kind kind;
  std::string message;
};

inline constexpr std::string_view kSecureModeNodeChangeMessage =
    "secure mode: node mutations are not implemented yet";

// Updates node `id` from the raw request body and commits with WireGuard.
// The body is decoded before the lock is taken, but a decoding failure is
// reported only after the node was found. Returns the changed node.
std::expected<cluster::Node, NodeChangeError> UpdateNode(Server& srv, const std::string& id,
                                                         std::string_view body);

// Removes node `id` and commits with WireGuard; refuses the local node and a
// node that clients are attached to. Nothing else that names the node (the
// tokens it issued) is touched.
std::expected<void, NodeChangeError> DeleteNode(Server& srv, const std::string& id);

}  // namespace meshkeep::daemon
