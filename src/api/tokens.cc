// Join tokens: GET/POST /api/v1/tokens lists and creates them, DELETE
// /api/v1/tokens/{id} revokes one. Tokens play no part in the WireGuard plan,
// so changes are saved without touching the host.

#include <mutex>
#include <shared_mutex>

#include "api/handlers.h"
#include "base/json.h"
#include "cluster/ids.h"
#include "cluster/tokens.h"
#include "daemon/server.h"

namespace meshkeep::api {
namespace {

constexpr std::string_view kTokenPrefix = "/api/v1/tokens/";

// Only ttl_seconds is read; whether its value is acceptable is left to NewJoinToken.
base::Status DecodeTokenCreateRequest(std::string_view body, int64_t& ttl_seconds) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "TokenCreateRequest"));
  return base::JsonFields(*j, "TokenCreateRequest").Int("ttl_seconds", ttl_seconds);
}

// Tokens are copied under the read, and encoding happens after it returns.
void ListTokens(Server& srv, Response& res) {
  const std::vector<cluster::JoinToken> tokens = srv.Read([](const Server::View& v) {
    std::vector<cluster::JoinToken> out;
    out.reserve(v.state().tokens.size());
    for (const auto& [id, t] : v.state().tokens) out.push_back(t);
    return out;
  });
  base::JsonWriter w;
  w.BeginObject();
  w.Key("tokens");
  w.BeginArray();
  for (const cluster::JoinToken& t : tokens) cluster::WriteJson(w, t);
  w.EndArray();
  w.EndObject();
  ReplyJson(res, w.Take());
}

void CreateToken(Server& srv, const Request& req, Response& res) {
  int64_t ttl_seconds = 0;
  if (auto s = DecodeTokenCreateRequest(req.Body(), ttl_seconds); !s) {
    return ReplyError(res, 400, "invalid json: " + s.error().message());
  }
  // The token's id, creation time and creator are fixed before the transaction starts.
  auto token = cluster::NewJoinToken(cluster::NewRandomID(), srv.clock().Now(), ttl_seconds,
                                     srv.node_config().node_id);
  // A refusal from NewJoinToken, such as one about the ttl, is answered as 400.
  if (!token) return ReplyError(res, 400, token.error().message());
  // The lambda writes the reply itself on every failure and returns whether the success answer
  // should follow.
  const bool committed = srv.Mutate([&](Server::Txn& txn) {
    const cluster::State& current = txn.state();
    // Secure mode may have been enabled since the early check.
    if (current.IsSecureMode()) {
      ReplyError(res, 409, kSecureModeRefusal);
      return false;
    }
    // The new version is stamped from the clock at commit time.
    if (auto s = txn.Commit(cluster::StateWithToken(current, *token, cluster::NewVersion(srv.clock().Now())));
        !s) {
      ReplyError(res, 500, s.error().message());
      return false;
    }
    return true;
  });
  // The error reply has already been written inside the transaction.
  if (!committed) return;
  base::JsonWriter w;
  w.BeginObject();
  w.Key("token");
  cluster::WriteJson(w, *token);
  w.EndObject();
  ReplyJson(res, w.Take());
}

}  // namespace

void HandleTokens(Server& srv, const Request& req, Response& res) {
  // Only non-GET methods are refused in secure mode, before dispatch, so a PUT there gets 409
  // rather than 405, while GET still lists.
  if (req.method != "GET" && srv.IsSecureModeShared()) return ReplyError(res, 409, kSecureModeRefusal);
  if (req.method == "GET") return ListTokens(srv, res);
  if (req.method == "POST") return CreateToken(srv, req, res);
  ReplyEmpty(res, 405);
}

void HandleTokenByID(Server& srv, const Request& req, Response& res) {
  // The secure-mode check comes before the method check, so any method gets 409 in secure mode.
  if (srv.IsSecureModeShared()) return ReplyError(res, 409, kSecureModeRefusal);
  if (req.method != "DELETE") return ReplyEmpty(res, 405);
  // Used as it comes: an id with further slashes simply matches no token.
  const std::string id = req.path.size() > kTokenPrefix.size() ? req.path.substr(kTokenPrefix.size()) : "";
  if (id.empty()) return ReplyError(res, 400, "missing token id");

  // Mutate's result is not used: the lambda writes a reply on every path.
  srv.Mutate([&](Server::Txn& txn) {
    const cluster::State& current = txn.state();
    if (current.IsSecureMode()) return ReplyError(res, 409, kSecureModeRefusal);
    auto it = current.tokens.find(id);
    if (it == current.tokens.end()) return ReplyError(res, 404, "token not found");
    // A second revocation changes nothing, not even the version.
    if (!it->second.revoked_at.IsZero()) return ReplyEmpty(res, 204);
    cluster::JoinToken revoked = it->second;
    // The revocation time marks the token; a non-zero revoked_at is what the check above treats as
    // already revoked.
    revoked.revoked_at = srv.clock().Now();
    if (auto s = txn.Commit(
            cluster::StateWithToken(current, std::move(revoked), cluster::NewVersion(srv.clock().Now())));
        !s) {
      return ReplyError(res, 500, s.error().message());
    }
    ReplyEmpty(res, 204);
  });
}

}  // namespace meshkeep::api
