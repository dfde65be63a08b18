// Quorum-certified admin operations: the operation records, their shape
// check and the deterministic transition every member and the committing
// node compute from (operation, head) alone. Pure; no lock, no I/O.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "cluster/state.h"

namespace meshkeep::cluster {

// Token ids this long must be hex: a long free-form id is more likely a
// mistake (or an attempt to bloat every node's state) than a secret.
inline constexpr size_t kMaxFreeFormTokenIDBytes = 128;

struct SecureQCTokenCreateOp {
  std::string token_id;
  int64_t ttl_seconds = 0;
  base::Time created_at;
};
struct SecureQCTokenRevokeOp {
  std::string token_id;
  base::Time revoked_at;
};
struct SecureQCClientCreateOp {
  std::string client_id;
  std::string name;
  std::string attached_node_id;
  std::string wg_public_key;
  base::Time created_at;
};
struct SecureQCClientDeleteOp {
  std::string client_id;
};

struct SecureQCOperation {
  std::string type;
  std::optional<SecureQCTokenCreateOp> token_create;
  std::optional<SecureQCTokenRevokeOp> token_revoke;
  std::optional<SecureQCClientCreateOp> client_create;
  std::optional<SecureQCClientDeleteOp> client_delete;
};

// The type trimmed and lower-cased.
std::string SecureQCOpType(const SecureQCOperation& op);

// The shape check: a known type and exactly its one payload.
base::Status ValidateSecureQCOperation(const SecureQCOperation& op);

struct SecureQCResult {
  std::optional<cluster::JoinToken> token;
  std::optional<cluster::ClientPeer> client;
  bool empty() const { return !token && !client; }
};

struct SecureQCTransition {
  cluster::State next;  // the chain fields are left to the caller
  SecureQCResult result;
};

// The next state of op on base, built on a deep copy; base is never changed.
base::Result<SecureQCTransition> ApplySecureQCOperation(const SecureQCOperation& op,
                                                        const cluster::State& base);

// The head an operation applies to, and the operation; plus the collected
// signatures for a commit.
struct SecureQCRequest {
  uint64_t parent_epoch = 0;
  uint64_t parent_seq = 0;
  std::string parent_state_hash;
  SecureQCOperation op;
  std::map<std::string, std::string> signatures;  // commit only
};

base::Status DecodeSecureQCRequest(std::string_view body, SecureQCRequest& out);
std::string EncodeSecureQCRequest(const SecureQCRequest& r, bool with_signatures);
void WriteJson(base::JsonWriter& w, const SecureQCResult& r);

}  // namespace meshkeep::cluster
