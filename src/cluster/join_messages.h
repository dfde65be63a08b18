// The two bodies of POST /api/v1/join: what a joining machine sends and what
// the node that admits it answers. Both sides encode and decode them here,
// so the wire form has one definition.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cluster/state.h"

namespace meshkeep::cluster {

struct JoinRequest {
  std::string token;
  std::string hostname;
  std::string public_endpoint;
  std::string wg_public_key;
  StringList advertised_subnets;  // absent when the joiner advertises nothing
  std::string control_public_key;
};

struct JoinResponse {
  std::string node_id;
  std::string assigned_wg_ip;
  State state;
  std::string admin_token;
  std::string api_listen;
  std::string interface_name;
  // The cluster authority's certificate and key (PEM), so that the new node
  // serves TLS itself and can admit the next one; absent from a node that
  // has no authority.
  std::string cluster_ca_cert;
  std::string cluster_ca_key;
};

std::string EncodeJoinRequest(const JoinRequest& r);
base::Status DecodeJoinRequest(std::string_view body, JoinRequest& out);
std::string EncodeJoinResponse(const JoinResponse& r);
base::Status DecodeJoinResponse(std::string_view body, JoinResponse& out);

}  // namespace meshkeep::cluster
