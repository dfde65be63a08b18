// The coordinator side of secure mode: the node that an admin (enablement)
// or a joining machine (secure join) talks to gathers the committee's
// signatures and commits the certified state.
//
// A coordinator copies the state under the shared lock, gathers signatures
// with no lock held, and takes the exclusive lock only to check that the
// head has not moved and to commit. For enablement its own signature is
// promised through the node's signing lease like any member's; a join runs
// through the committee's agreement (daemon/secure_agreement).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cluster/join_messages.h"
#include "cluster/state.h"
#include "daemon/secure_calls.h"

namespace meshkeep::daemon {

class Server;

struct SecureEnableResult {
  std::string admin_spki_sha256;
  cluster::Committee committee;
  cluster::State state;  // the committed genesis
};

// Turns an open cluster into a secure one: selects the committee, fetches
// the members' control keys, gathers every member's signature on the
// genesis (proposed with admin_token, which members check themselves) and
// commits it. admin_spki_sha256 is already normalised and checked.
SecureResult<SecureEnableResult> EnableSecureMode(Server& srv, MemberCaller& members,
                                                  std::string_view admin_token,
                                                  const std::string& admin_spki_sha256);

// Admits a machine into a secure cluster: checks the request, runs the
// join through the committee's agreement, and commits once the threshold
// has signed. One agreement at a time per coordinator.
SecureResult<cluster::JoinResponse> AdmitSecureJoin(Server& srv, const std::shared_ptr<MemberCaller>& members,
                                                    const cluster::JoinRequest& request);

}  // namespace meshkeep::daemon
