/*
 * Implements the join checks that the header declares: token lookup and spent state, token expiry,
 * the joiner's own WireGuard key, endpoint and subnets, and the control key.
 * CheckSecureJoinProposal runs these against a head state in a fixed order and stops at the first
 * failure. It returns a trimmed and normalised copy of the proposal, or a refusal marked internal
 * when the member's own state is at fault. Nothing here reads a clock or changes the state it is
 * given.
 */
#include "cluster/join_rules.h"

#include "base/netaddr.h"
#include "base/strings.h"
#include "cluster/secure.h"
#include "cluster/validate.h"

namespace meshkeep::cluster {

base::Result<JoinToken> CheckJoinTokenUnspent(const State& state, std::string_view token) {
  // Lookup uses the exact token text with no trimming, so a token with surrounding blanks is not
  // found and reads as "invalid join token".
  auto it = state.tokens.find(std::string(token));
  if (it == state.tokens.end()) return base::Fail("invalid join token");
  // A zero time means the field is unset; either timestamp being set refuses the token, whatever
  // its expiry.
  if (!it->second.used_at.IsZero() || !it->second.revoked_at.IsZero()) {
    return base::Fail("token already used or revoked");
  }
  return it->second;
}

base::Status CheckJoinTokenUnexpired(const JoinToken& token, base::Time at) {
  // A zero expires_at never expires, and only a time strictly after expires_at fails, so a check
  // at exactly the expiry instant passes.
  if (!token.expires_at.IsZero() && at > token.expires_at) return base::Fail("token expired");
  return {};
}

base::Result<StringList> CheckJoinCandidate(const JoinCandidate& candidate) {
  MK_TRY(ValidateWGPublicKey(candidate.wg_public_key));
  if (!candidate.public_endpoint.empty()) {
    // Only the split into host and port is checked here, not the port's range; an empty endpoint
    // skips the check entirely.
    if (auto hp = base::SplitHostPort(candidate.public_endpoint); !hp) {
      return base::Wrap("invalid public_endpoint", hp.error());
    }
  }
  // The subnets are checked last, so a bad key or endpoint is reported before any subnet fault;
  // the list returned here replaces the proposal's own.
  return NormalizeAdvertisedSubnets(candidate.advertised_subnets);
}

base::Result<std::string> CheckJoinControlKey(std::string_view text, ControlKeyContext context) {
  std::string key(base::TrimSpace(text));
  if (key.empty()) {
    return base::Fail(context == ControlKeyContext::kJoinRequest
                          ? "control_public_key is required in secure mode"
                          : "control_public_key is required");
  }
  if (!IsBase64Key32(key)) return base::Fail("invalid control_public_key");
  return key;
}

std::expected<SecureJoinProposal, JoinProposalRefusal> CheckSecureJoinProposal(const State& head,
                                                                               const SecureJoinProposal& p) {
  auto refuse = [](std::string message, bool internal = false) {
    return std::unexpected(JoinProposalRefusal{internal, std::move(message)});
  };
  auto token = CheckJoinTokenUnspent(head, p.join_token);
  if (!token) return refuse(token.error().message());
  // The coordinator's clock is judged, not ours.
  if (auto s = CheckJoinTokenUnexpired(*token, p.used_at); !s) return refuse(s.error().message());
  // Allocation failing is the member's fault, not the proposal's, hence the internal flag; the
  // proposal's address must equal exactly what this head hands out next.
  auto ip = AllocateNextIP(head);
  if (!ip) return refuse("allocate ip: " + ip.error().message(), true);
  // Only surrounding blanks are forgiven; any other difference in text refuses the proposal.
  if (base::TrimSpace(p.assigned_wg_ip) != *ip) return refuse("assigned_wg_ip mismatch");
  if (head.nodes.contains(p.node_id)) return refuse("node_id already exists");
  auto subnets = CheckJoinCandidate({p.wg_public_key, p.public_endpoint, p.advertised_subnets});
  if (!subnets) return refuse(subnets.error().message());
  auto control_key = CheckJoinControlKey(p.control_public_key, ControlKeyContext::kProposal);
  if (!control_key) return refuse(control_key.error().message());

  // Every field not reassigned below is kept exactly as the coordinator sent it.
  SecureJoinProposal normalised = p;
  normalised.hostname = std::string(base::TrimSpace(p.hostname));
  normalised.assigned_wg_ip = std::string(base::TrimSpace(p.assigned_wg_ip));
  normalised.control_public_key = std::move(*control_key);
  normalised.advertised_subnets = std::move(*subnets);
  return normalised;
}

}  // namespace meshkeep::cluster
