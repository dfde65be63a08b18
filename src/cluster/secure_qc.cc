/*
 * Checks and applies the quorum-certified admin operations and carries them in JSON.
 * ApplySecureQCOperation deep-copies the head with CloneState and hands the copy to one handler
 * per operation type. Each handler checks its input against the unchanged head and writes only to
 * the copy, then returns the next state together with the token or client it made or changed.
 * DecodeSecureQCRequest and EncodeSecureQCRequest move a request through ReadOperation and
 * WriteOperation; the signatures map is written only when asked for.
 */
#include "cluster/secure_qc.h"

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "cluster/state.h"
#include "cluster/tokens.h"
#include "cluster/validate.h"

namespace meshkeep::cluster {

using cluster::State;

// For example " Token_Create " becomes "token_create".
std::string SecureQCOpType(const SecureQCOperation& op) {
  return base::ToLower(base::TrimSpace(op.type));
}

base::Status ValidateSecureQCOperation(const SecureQCOperation& op) {
  const std::string t = SecureQCOpType(op);
  if (t.empty()) return base::Fail("missing op.type");
  // Counts every payload whatever the type says; zero or two payloads fail here first.
  const int payloads = (op.token_create ? 1 : 0) + (op.token_revoke ? 1 : 0) + (op.client_create ? 1 : 0) +
                       (op.client_delete ? 1 : 0);
  if (payloads != 1) return base::Fail("op must contain exactly one payload");
  // With exactly one payload, that payload must belong to the type; type token_create carrying
  // only client_delete fails with "missing token_create".
  if (t == "token_create") return op.token_create ? base::Status() : base::Fail("missing token_create");
  if (t == "token_revoke") return op.token_revoke ? base::Status() : base::Fail("missing token_revoke");
  if (t == "client_create") return op.client_create ? base::Status() : base::Fail("missing client_create");
  if (t == "client_delete") return op.client_delete ? base::Status() : base::Fail("missing client_delete");
  return base::Fail("unknown op.type");
}

namespace {

// Accepts both letter cases. An empty string passes, but callers reject empty ids before calling
// this.
bool IsHexOfEvenLength(std::string_view s) {
  return s.size() % 2 == 0 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The checks read the head b and the writes go to its copy n, so a failed check leaves nothing
// half applied.
base::Result<SecureQCTransition> TokenCreate(const SecureQCTokenCreateOp& p, const State& b, State n) {
  const std::string id(base::TrimSpace(p.token_id));
  if (id.empty()) return base::Fail("token_id is required");
  // Ids up to 128 bytes are free-form; a longer id must be even-length hex, so a 130-character hex
  // id passes while a 129-character one fails.
  if (id.size() > kMaxFreeFormTokenIDBytes && !IsHexOfEvenLength(id)) return base::Fail("token_id too long");
  if (b.tokens.contains(id)) return base::Fail("token already exists");
  if (p.created_at.IsZero()) return base::Fail("created_at is required");
  // The open-mode rules for the expiry, so both modes refuse the same ttl.
  auto made = NewJoinToken(id, p.created_at, p.ttl_seconds, "");
  if (!made) return base::Fail(made.error());
  const cluster::JoinToken t = std::move(*made);
  // Marks the token map present, so a head whose map was null encodes the new token inside an
  // object instead of null.
  n.tokens.set_present();
  n.tokens.insert_or_assign(id, t);
  return SecureQCTransition{std::move(n), {t, std::nullopt}};
}

// Fails when the token is missing or already revoked; otherwise a copy of the stored token gets
// revoked_at in UTC and replaces the stored one.
base::Result<SecureQCTransition> TokenRevoke(const SecureQCTokenRevokeOp& p, const State& b, State n) {
  const std::string id(base::TrimSpace(p.token_id));
  if (id.empty()) return base::Fail("token_id is required");
  auto it = b.tokens.find(id);
  if (it == b.tokens.end()) return base::Fail("token not found");
  if (!it->second.revoked_at.IsZero()) return base::Fail("token already revoked");
  if (p.revoked_at.IsZero()) return base::Fail("revoked_at is required");
  cluster::JoinToken t = it->second;
  t.revoked_at = p.revoked_at.UTC();
  n.tokens.insert_or_assign(id, t);
  return SecureQCTransition{std::move(n), {t, std::nullopt}};
}

// Checks run in order: id, uniqueness, attached node present with a WireGuard key, client key,
// created_at; an address is allocated only after all of them pass.
base::Result<SecureQCTransition> ClientCreate(const SecureQCClientCreateOp& p, const State& b, State n) {
  const std::string id(base::TrimSpace(p.client_id));
  if (id.empty()) return base::Fail("client_id is required");
  if (b.clients.contains(id)) return base::Fail("client already exists");
  const std::string attached(base::TrimSpace(p.attached_node_id));
  if (attached.empty()) return base::Fail("attached_node_id is required");
  auto node = b.nodes.find(attached);
  if (node == b.nodes.end()) return base::Fail("attached node not found");
  if (node->second.wg_public_key.empty()) return base::Fail("attached node has no WireGuard public key");
  const std::string key(base::TrimSpace(p.wg_public_key));
  MK_TRY(ValidateWGPublicKey(key));
  if (p.created_at.IsZero()) return base::Fail("created_at is required");
  // The address is allocated from the copy n, which so far holds the same clients as the head.
  auto ip = AllocateNextIP(n);
  if (!ip) return base::Wrap("allocate ip", ip.error());
  cluster::ClientPeer c;
  c.id = id;
  c.name = std::string(base::TrimSpace(p.name));
  c.wg_public_key = key;
  c.assigned_ip = *ip;
  c.allowed_ips = std::vector<std::string>{*ip + "/32"};
  c.created_at = p.created_at.UTC();
  c.attached_node_id = attached;
  n.clients.set_present();
  n.clients.insert_or_assign(id, c);
  return SecureQCTransition{std::move(n), {std::nullopt, c}};
}

base::Result<SecureQCTransition> ClientDelete(const SecureQCClientDeleteOp& p, const State& b, State n) {
  const std::string id(base::TrimSpace(p.client_id));
  if (id.empty()) return base::Fail("client_id is required");
  if (!b.clients.contains(id)) return base::Fail("client not found");
  n.clients.erase(id);
  // A delete returns an empty result: no token and no client.
  return SecureQCTransition{std::move(n), {}};
}

}  // namespace

// Only the payload that matches the normalised type is read, and any others are ignored;
// ValidateSecureQCOperation is the check that demands exactly one.
base::Result<SecureQCTransition> ApplySecureQCOperation(const SecureQCOperation& op, const State& base) {
  const std::string t = SecureQCOpType(op);
  State n = CloneState(base);
  if (t == "token_create" && op.token_create) return TokenCreate(*op.token_create, base, std::move(n));
  if (t == "token_revoke" && op.token_revoke) return TokenRevoke(*op.token_revoke, base, std::move(n));
  if (t == "client_create" && op.client_create) return ClientCreate(*op.client_create, base, std::move(n));
  if (t == "client_delete" && op.client_delete) return ClientDelete(*op.client_delete, base, std::move(n));
  return base::Fail("unknown op.type");
}

// ---- wire form ----

namespace {

// A payload is present when its key holds an object; a missing key or null
// is absent.
template <typename T, typename F>
base::Status ReadPayload(const base::JsonFields& f, std::string_view key, std::optional<T>& out, F read) {
  // A missing key or null leaves out unchanged and succeeds; a value that is not an object fails
  // with a path such as "secureQCOperation.token_create".
  const base::Json* v = f.Get(key);
  if (!v || v->is_null()) return {};
  const std::string where = f.where() + "." + std::string(key);
  MK_TRY(base::JsonFields::CheckObject(*v, where));
  base::JsonFields pf(*v, where);
  T payload;
  MK_TRY(read(pf, payload));
  out = std::move(payload);
  return {};
}

// Fields are read in a fixed order and the first failure is returned; payloads read before it stay
// set in op.
base::Status ReadOperation(const base::Json& j, SecureQCOperation& op) {
  MK_TRY(base::JsonFields::CheckObject(j, "secureQCOperation"));
  base::JsonFields f(j, "secureQCOperation");
  MK_TRY(f.Str("type", op.type));
  MK_TRY(ReadPayload(f, "token_create", op.token_create,
                     [](const base::JsonFields& p, SecureQCTokenCreateOp& o) -> base::Status {
                       MK_TRY(p.Str("token_id", o.token_id));
                       MK_TRY(p.Int("ttl_seconds", o.ttl_seconds));
                       return p.Time("created_at", o.created_at);
                     }));
  MK_TRY(ReadPayload(f, "token_revoke", op.token_revoke,
                     [](const base::JsonFields& p, SecureQCTokenRevokeOp& o) -> base::Status {
                       MK_TRY(p.Str("token_id", o.token_id));
                       return p.Time("revoked_at", o.revoked_at);
                     }));
  MK_TRY(ReadPayload(f, "client_create", op.client_create,
                     [](const base::JsonFields& p, SecureQCClientCreateOp& o) -> base::Status {
                       MK_TRY(p.Str("client_id", o.client_id));
                       MK_TRY(p.Str("name", o.name));
                       MK_TRY(p.Str("attached_node_id", o.attached_node_id));
                       MK_TRY(p.Str("wg_public_key", o.wg_public_key));
                       return p.Time("created_at", o.created_at);
                     }));
  MK_TRY(ReadPayload(f, "client_delete", op.client_delete,
                     [](const base::JsonFields& p, SecureQCClientDeleteOp& o) -> base::Status {
                       return p.Str("client_id", o.client_id);
                     }));
  return {};
}

// Absent payloads are left out rather than written as null, which ReadPayload reads back as
// absent, so an operation survives a round trip. Keys come out in a fixed order.
void WriteOperation(base::JsonWriter& w, const SecureQCOperation& op) {
  w.BeginObject();
  w.Key("type");
  w.String(op.type);
  if (op.token_create) {
    w.Key("token_create");
    w.BeginObject();
    w.Key("token_id");
    w.String(op.token_create->token_id);
    w.Key("ttl_seconds");
    w.Int(op.token_create->ttl_seconds);
    w.Key("created_at");
    w.Time(op.token_create->created_at);
    w.EndObject();
  }
  if (op.token_revoke) {
    w.Key("token_revoke");
    w.BeginObject();
    w.Key("token_id");
    w.String(op.token_revoke->token_id);
    w.Key("revoked_at");
    w.Time(op.token_revoke->revoked_at);
    w.EndObject();
  }
  if (op.client_create) {
    const auto& c = *op.client_create;
    w.Key("client_create");
    w.BeginObject();
    w.Key("client_id");
    w.String(c.client_id);
    w.Key("name");
    w.String(c.name);
    w.Key("attached_node_id");
    w.String(c.attached_node_id);
    w.Key("wg_public_key");
    w.String(c.wg_public_key);
    w.Key("created_at");
    w.Time(c.created_at);
    w.EndObject();
  }
  if (op.client_delete) {
    w.Key("client_delete");
    w.BeginObject();
    w.Key("client_id");
    w.String(op.client_delete->client_id);
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace

base::Status DecodeSecureQCRequest(std::string_view body, SecureQCRequest& out) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "secureQCRequest"));
  base::JsonFields f(*j, "secureQCRequest");
  // The parent fields name the head the operation must apply to.
  MK_TRY(f.Uint("parent_epoch", out.parent_epoch));
  MK_TRY(f.Uint("parent_seq", out.parent_seq));
  MK_TRY(f.Str("parent_state_hash", out.parent_state_hash));
  // A request without "op" leaves out.op as it was.
  if (const base::Json* op = f.Get("op")) MK_TRY(ReadOperation(*op, out.op));
  MK_TRY(f.StrMap("signatures", out.signatures));
  return {};
}

// Keys are written in a fixed order and signatures in ascending node-id order of the std::map, so
// equal requests encode to equal text. With with_signatures false the "signatures" key is left out
// entirely.
std::string EncodeSecureQCRequest(const SecureQCRequest& r, bool with_signatures) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("parent_epoch");
  w.Uint(r.parent_epoch);
  w.Key("parent_seq");
  w.Uint(r.parent_seq);
  w.Key("parent_state_hash");
  w.String(r.parent_state_hash);
  w.Key("op");
  WriteOperation(w, r.op);
  if (with_signatures) {
    w.Key("signatures");
    w.BeginObject();
    for (const auto& [id, sig] : r.signatures) {
      w.Key(id);
      w.String(sig);
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

// Writes only the parts that are set, so an empty result writes {}.
void WriteJson(base::JsonWriter& w, const SecureQCResult& r) {
  w.BeginObject();
  if (r.token) {
    w.Key("token");
    cluster::WriteJson(w, *r.token);
  }
  if (r.client) {
    w.Key("client");
    cluster::WriteJson(w, *r.client);
  }
  w.EndObject();
}

}  // namespace meshkeep::cluster
