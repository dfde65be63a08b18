// POST /api/v1/join: a new machine presents a join token and becomes a node.

#include "api/handlers.h"
#include "base/log.h"
#include "base/quote.h"
#include "cluster/ids.h"
#include "cluster/join_rules.h"
#include "cluster/validate.h"
#include "config/authority.h"
#include "daemon/server.h"

namespace meshkeep::api {

namespace {

struct Refusal {
  int status;
  std::string message;
};

// Who asked, for the log: the TCP peer as the listener saw it.
std::string Peer(const Request& req) {
  return req.remote_ip ? req.remote_ip->String() : base::Quote(req.remote_addr);
}

// The token is the credential: no line about a join ever carries it, and a
// refusal logs our own reason, never the request's text.
void LogRefusal(const Request& req, const Refusal& r) {
  if (r.status >= 500) {
    base::LogErrorf("join from {} failed: {}", Peer(req), r.message);
  } else {
    base::LogWarnf("join from {} refused: {}", Peer(req), r.message);
  }
}

}  // namespace

base::Status AttachAuthority(Server& srv, JoinResponse& answer) {
  auto authority = config::LoadAuthority(srv.paths());
  if (!authority) return base::Fail(authority.error());
  if (*authority) {
    answer.cluster_ca_cert = (*authority)->cert_pem;
    answer.cluster_ca_key = (*authority)->key_pem;
  }
  return {};
}

void HandleJoin(Server& srv, const Request& req, Response& res) {
  if (req.method != "POST") return ReplyEmpty(res, 405);
  // The answer carries the admin token and the authority's key: over plain
  // HTTP anyone on the path would take them.
  if (!req.tls && !srv.cluster_config().plain_join) {
    auto pin = config::LoadAuthorityPin(srv.paths());
    if (!pin || *pin) {
      LogRefusal(req, {403, "join over plain HTTP"});
      return ReplyError(res, 403, std::string(kPlainJoinRefusal));
    }
  }
  JoinRequest jr;
  if (auto s = cluster::DecodeJoinRequest(req.Body(), jr); !s) {
    LogRefusal(req, {400, "invalid json"});
    return ReplyError(res, 400, "invalid json: " + s.error().message());
  }

  // Read before anything is committed: a node admitted without the
  // authority could not serve the next join.
  JoinResponse authority;
  if (auto a = AttachAuthority(srv, authority); !a) {
    LogRefusal(req, {500, a.error().message()});
    return ReplyError(res, 500, a.error().message());
  }
  struct Outcome {
    std::optional<Refusal> refusal;
    bool secure = false;  // the join belongs to the secure flow
    JoinResponse answer;
  };
  auto refused = [](int status, std::string message) {
    Outcome o;
    o.refusal = Refusal{status, std::move(message)};
    return o;
  };
  Outcome out = srv.Mutate([&](Server::Txn& txn) -> Outcome {
    const cluster::State& current = txn.state();
    if (current.IsSecureMode()) {
      Outcome secure;
      secure.secure = true;
      return secure;
    }
    auto token = cluster::CheckJoinTokenUnspent(current, jr.token);
    if (!token) return refused(400, token.error().message());
    const base::Time now = srv.clock().Now();
    if (auto s = cluster::CheckJoinTokenUnexpired(*token, now); !s) return refused(400, s.error().message());
    auto subnets = cluster::CheckJoinCandidate({jr.wg_public_key, jr.public_endpoint, jr.advertised_subnets});
    if (!subnets) return refused(400, subnets.error().message());
    auto routing = cluster::CheckJoinCandidateRouting(current, {jr.wg_public_key, jr.public_endpoint, *subnets});
    if (!routing) return refused(400, routing.error().message());
    for (const std::string& w : routing->warnings) base::LogWarnf("join from {}: {}", Peer(req), w);
    auto ip = cluster::AllocateNextIP(current);
    if (!ip) return refused(500, "allocate ip: " + ip.error().message());

    cluster::State next = current;  // new maps: the committed value is never touched
    const std::string node_id = cluster::NewRandomID();
    cluster::Node node;
    node.id = node_id;
    node.hostname = jr.hostname.empty() ? node_id : jr.hostname;
    node.wg_address = *ip;
    node.public_endpoint = jr.public_endpoint;
    node.wg_public_key = jr.wg_public_key;
    node.advertised_subnets = std::move(*subnets);
    node.last_seen = now;
    next.nodes.set_present();
    next.nodes.insert_or_assign(node_id, std::move(node));
    cluster::JoinToken used = std::move(*token);
    used.used_at = now;
    next.tokens.set_present();
    next.tokens.insert_or_assign(jr.token, std::move(used));
    next.version = cluster::NewVersion(srv.clock().Now());
    Outcome accepted;
    accepted.answer = {node_id,
                       *ip,
                       next,
                       srv.cluster_config().admin_token,
                       srv.cluster_config().api_listen,
                       srv.cluster_config().interface_name,
                       /*cluster_ca_cert=*/"",
                       /*cluster_ca_key=*/""};
    if (auto s = txn.CommitWithWireGuard(std::move(next)); !s) return refused(500, s.error().message());
    return accepted;
  });
  if (out.secure) return HandleJoinSecure(srv, jr, res);
  if (out.refusal) {
    LogRefusal(req, *out.refusal);
    return ReplyError(res, out.refusal->status, out.refusal->message);
  }
  JoinResponse& answer = out.answer;
  answer.cluster_ca_cert = std::move(authority.cluster_ca_cert);
  answer.cluster_ca_key = std::move(authority.cluster_ca_key);
  base::Logf("join from {} accepted: node {} hostname {} address {}", Peer(req), answer.node_id,
             base::Quote(answer.state.nodes.at(answer.node_id).hostname), answer.assigned_wg_ip);
  // The answer is encoded after the lock is released, from our own copy of
  // the committed state.
  ReplyJson(res, cluster::EncodeJoinResponse(answer));
}

}  // namespace meshkeep::api
