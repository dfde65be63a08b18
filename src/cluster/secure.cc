/*
 * Builds and signs the two kinds of secure-mode proposal, a genesis that switches a cluster to
 * secure mode and a join that adds one node, and carries requests and signatures as JSON. A member
 * decodes a request, checks it against its own state, and rebuilds the proposed next state with
 * BuildGenesisProposal or BuildSecureJoinNextState. It then hashes that state with
 * StatePayloadHashHex and signs CommitDigest(epoch, seq, parent hash, that hash) through
 * SignDigest; the resulting SignedProposal is encoded for the reply. No function keeps anything
 * between calls.
 */
#include "cluster/secure.h"

#include <algorithm>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "cluster/join_rules.h"
#include "cluster/protocol_texts.h"
#include "cluster/validate.h"

namespace meshkeep::cluster {

using cluster::State;

std::optional<std::vector<std::string>> SelectCommitteeNodeIDs(int count, const State& state) {
  std::vector<std::string> ids;
  // Only nodes with a non-empty id and a wg_address count, and the map yields them in ascending
  // key order, so the first count kept are the smallest ids: eligible a, b, c, d, e with count 4
  // gives a, b, c, d.
  for (const auto& [id, node] : state.nodes) {  // map order is ascending byte order
    if (!id.empty() && !node.wg_address.empty()) ids.push_back(id);
  }
  // A negative count, or fewer eligible nodes than count, yields none; a count of zero yields an
  // empty list.
  if (count < 0 || ids.size() < static_cast<size_t>(count)) return std::nullopt;
  ids.resize(static_cast<size_t>(count));
  return ids;
}

bool IsLowerHex64(std::string_view text) {
  // Only lower-case hex digits pass, so an upper-case hash fails unless NormalizeSPKIHash ran
  // first.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string NormalizeSPKIHash(std::string_view text) {
  return base::ToLower(base::TrimSpace(text));
}

base::Result<std::string> SignDigest(std::string_view seed, const cluster::Sha256Digest& digest,
                                     std::string_view size_error) {
  // The seed is trimmed before decoding, so whitespace around a configured value is accepted;
  // anything but exactly 32 decoded bytes returns the caller's size_error.
  auto raw = base::Base64Decode(base::TrimSpace(seed));
  if (!raw) return base::Wrap("decode control_key_seed", raw.error());
  if (raw->size() != 32) return base::Fail(std::string(size_error));
  // The raw digest bytes are signed directly as a byte string, and the signature comes back in
  // standard base64.
  auto sig =
      base::Ed25519Sign(*raw, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  if (!sig) return base::Fail(sig.error());
  return base::Base64Encode(*sig);
}

bool IsBase64Key32(std::string_view text) {
  // Unlike SignDigest, the text is not trimmed, so leading or trailing whitespace fails the check.
  auto raw = base::Base64Decode(text);
  return raw && raw->size() == 32;
}

// ---- enablement ----

State BuildGenesisProposal(const State& base, const std::string& admin_spki_sha256, base::Time enrolled_at,
                           const cluster::Committee& committee) {
  State n = CloneState(base);
  n.cluster.admin_token_hash.clear();
  // Replacing the whole security block drops every earlier security field, so the chain hashes and
  // signatures start empty.
  n.security = cluster::SecurityState{};
  n.security.mode = std::string(cluster::kSecureMode);
  n.security.epoch = kGenesisEpoch;
  n.security.seq = kGenesisSeq;
  n.security.committee = committee;
  // The admin map holds exactly this one hash, with role admin, enrolled at enrolled_at.
  n.security.admins[admin_spki_sha256] =
      cluster::IdentityRecord{std::string(kAdminRole), enrolled_at, std::nullopt};
  return n;
}

base::Result<SignedProposal> SignSecureEnableProposal(const std::string& node_id, const std::string& seed,
                                                      const std::string& control_public_key,
                                                      const State& state,
                                                      const SecureEnableSignRequest& request) {
  if (node_id.empty()) return base::Fail("missing node_id");
  if (seed.empty() || control_public_key.empty()) return base::Fail("control key not configured");
  if (state.IsSecureMode()) return base::Fail("already secure");
  // Every committee entry with this node_id is checked, not only the first, so a duplicate entry
  // with another key fails the whole request; keys are compared after trimming both sides.
  bool member = false;
  if (request.committee.members) {
    for (const cluster::CommitteeMember& m : *request.committee.members) {
      if (m.node_id != node_id) continue;
      if (base::TrimSpace(m.public_key) != base::TrimSpace(control_public_key)) {
        return base::Fail("committee pubkey mismatch");
      }
      member = true;
    }
  }
  // An absent member list leaves member false, so the request is refused.
  if (!member) return base::Fail("node is not in committee");
  const std::string spki = NormalizeSPKIHash(request.admin_spki_sha256);
  // The trimmed, lower-cased hash is the one stored in the genesis, so a padded or upper-case hash
  // in the request signs the same state as its lower-case form.
  if (!IsLowerHex64(spki)) return base::Fail("invalid admin_spki_sha256");
  const State genesis = BuildGenesisProposal(state, spki, request.admin_enrolled_at, request.committee);
  const std::string h = cluster::StatePayloadHashHex(genesis);
  // Genesis has no parent, so the digest carries epoch 1, seq 1 and an empty previous hash.
  auto sig = SignDigest(seed, cluster::CommitDigest(kGenesisEpoch, kGenesisSeq, "", h),
                        "invalid control_key_seed size");
  if (!sig) return base::Fail(sig.error());
  return SignedProposal{node_id, h, std::move(*sig)};
}

std::string EncodeSecureEnableSignRequest(const SecureEnableSignRequest& r) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("admin_spki_sha256");
  w.String(r.admin_spki_sha256);
  w.Key("admin_enrolled_at");
  w.Time(r.admin_enrolled_at);
  w.Key("committee");
  cluster::WriteJson(w, r.committee);
  w.EndObject();
  return w.Take();
}

base::Status DecodeSecureEnableSignRequest(std::string_view body, SecureEnableSignRequest& out) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "internalSecureEnableSignRequest"));
  base::JsonFields f(*j, "internalSecureEnableSignRequest");
  MK_TRY(f.Str("admin_spki_sha256", out.admin_spki_sha256));
  MK_TRY(f.Time("admin_enrolled_at", out.admin_enrolled_at));
  // The committee is optional; when absent, out.committee keeps what the caller put there. As in
  // every decoder here, a failing field returns early with the earlier fields already written to
  // out.
  if (const base::Json* c = f.Get("committee")) {
    MK_TRY(cluster::ReadJson(*c, out.committee, "internalSecureEnableSignRequest.committee"));
  }
  return {};
}

std::string EncodeSignedProposal(const SignedProposal& p) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("node_id");
  w.String(p.node_id);
  w.Key("state_hash");
  w.String(p.state_hash);
  w.Key("signature");
  w.String(p.signature);
  w.EndObject();
  return w.Take();
}

base::Status DecodeSignedProposal(std::string_view body, SignedProposal& out) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "signResponse"));
  base::JsonFields f(*j, "signResponse");
  MK_TRY(f.Str("node_id", out.node_id));
  MK_TRY(f.Str("state_hash", out.state_hash));
  MK_TRY(f.Str("signature", out.signature));
  return {};
}

// ---- secure join ----

State BuildSecureJoinNextState(const State& base, const SecureJoinProposal& p) {
  State n = CloneState(base);
  cluster::Node node;
  node.id = p.node_id;
  node.hostname = p.hostname;
  node.wg_address = p.assigned_wg_ip;
  node.public_endpoint = p.public_endpoint;
  node.wg_public_key = p.wg_public_key;
  node.advertised_subnets = p.advertised_subnets;
  // An empty subnet list is stored as absent, so proposals with [] and with null build the same
  // node and hash the same.
  if (node.advertised_subnets && node.advertised_subnets->empty()) node.advertised_subnets.reset();
  node.control_public_key = p.control_public_key;
  node.relay = false;
  node.last_seen = p.used_at;
  n.nodes.set_present();
  n.nodes.insert_or_assign(p.node_id, std::move(node));
  // When no token matches p.join_token, the token map is left as it is and the node is still
  // added.
  if (auto tok = n.tokens.find(p.join_token); tok != n.tokens.end()) tok->second.used_at = p.used_at;
  // Example: a head at seq 5 with hash H gives seq 6 and prev_state_hash H; state_hash and
  // signatures are emptied for the committer to fill.
  n.security.seq = base.security.seq + 1;
  n.security.prev_state_hash = base.security.state_hash;
  n.security.state_hash.clear();
  n.security.signatures.clear();
  return n;
}

base::Result<SignedProposal> SignSecureJoinProposalWithState(const std::string& node_id,
                                                             const std::string& seed,
                                                             const std::string& control_public_key,
                                                             const State& state,
                                                             const SecureJoinProposal& p) {
  if (!state.IsSecureMode()) return base::Fail("not in secure mode");
  // The local head must carry a valid certificate before anything is built on it.
  if (!cluster::VerifyQC(state)) return base::Fail("invalid base QC");
  const auto& sec = state.security;
  // The proposal must name exactly this node's current head; any difference in epoch, seq or hash
  // returns the stale-base message, so a member never signs a child of a head it does not hold.
  if (p.parent_epoch != sec.epoch || p.parent_seq != sec.seq || p.parent_state_hash != sec.state_hash) {
    return base::Fail(std::string(kStaleBaseMessage));
  }
  const cluster::CommitteeMember* self = nullptr;
  if (sec.committee.members) {
    for (const cluster::CommitteeMember& m : *sec.committee.members) {
      if (m.node_id == node_id) {
        self = &m;
        break;
      }
    }
  }
  // Only the first entry with this node_id is considered, and one with an empty public key counts
  // as not a member.
  if (!self || self->public_key.empty()) return base::Fail("node is not in committee");
  if (base::TrimSpace(self->public_key) != base::TrimSpace(control_public_key)) {
    return base::Fail("committee pubkey mismatch");
  }
  // Both callers pass the proposal already normalised; the checks still run
  // here so a signature never covers a proposal a member would refuse.
  if (auto checked = CheckSecureJoinProposal(state, p); !checked) return base::Fail(checked.error().message);
  const State next = BuildSecureJoinNextState(state, p);
  const std::string h = cluster::StatePayloadHashHex(next);
  // Example: a head at epoch 1, seq 5 with hash H signs CommitDigest(1, 6, H, h), matching the seq
  // that BuildSecureJoinNextState wrote into next.
  auto sig = SignDigest(seed, cluster::CommitDigest(sec.epoch, sec.seq + 1, sec.state_hash, h),
                        "invalid control_key_seed size");
  if (!sig) return base::Fail(sig.error());
  return SignedProposal{node_id, h, std::move(*sig)};
}

std::string EncodeSecureJoinProposal(const SecureJoinProposal& p) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("parent_epoch");
  w.Uint(p.parent_epoch);
  w.Key("parent_seq");
  w.Uint(p.parent_seq);
  w.Key("parent_state_hash");
  w.String(p.parent_state_hash);
  w.Key("join_token");
  w.String(p.join_token);
  w.Key("used_at");
  w.Time(p.used_at);
  w.Key("node_id");
  w.String(p.node_id);
  w.Key("hostname");
  w.String(p.hostname);
  w.Key("public_endpoint");
  w.String(p.public_endpoint);
  w.Key("wg_public_key");
  w.String(p.wg_public_key);
  w.Key("advertised_subnets");
  // Absent subnets are written as JSON null rather than an empty array, so absent and empty stay
  // distinct on the wire.
  if (p.advertised_subnets) {
    w.BeginArray();
    for (const std::string& s : *p.advertised_subnets) w.String(s);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("assigned_wg_ip");
  w.String(p.assigned_wg_ip);
  w.Key("control_public_key");
  w.String(p.control_public_key);
  w.EndObject();
  return w.Take();
}

base::Status DecodeSecureJoinProposal(std::string_view body, SecureJoinProposal& out) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "internalSecureJoinSignRequest"));
  base::JsonFields f(*j, "internalSecureJoinSignRequest");
  MK_TRY(f.Uint("parent_epoch", out.parent_epoch));
  MK_TRY(f.Uint("parent_seq", out.parent_seq));
  MK_TRY(f.Str("parent_state_hash", out.parent_state_hash));
  MK_TRY(f.Str("join_token", out.join_token));
  MK_TRY(f.Time("used_at", out.used_at));
  MK_TRY(f.Str("node_id", out.node_id));
  MK_TRY(f.Str("hostname", out.hostname));
  MK_TRY(f.Str("public_endpoint", out.public_endpoint));
  MK_TRY(f.Str("wg_public_key", out.wg_public_key));
  MK_TRY(f.StrList("advertised_subnets", out.advertised_subnets));
  MK_TRY(f.Str("assigned_wg_ip", out.assigned_wg_ip));
  MK_TRY(f.Str("control_public_key", out.control_public_key));
  return {};
}

}  // namespace meshkeep::cluster
