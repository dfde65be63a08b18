// POST /api/v1/join: a new machine presents a join token and becomes a node.

#include "api/handlers.h"
#include "base/log.h"
#include "base/quote.h"
#include "cluster/ids.h"
#include "cluster/network_rules.h"
#include "daemon/server.h"
#include "daemon/validate.h"

namespace meshkeep::api {

using daemon::AllocateNextIP;
using daemon::ValidateWGPublicKey;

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

void HandleJoin(Server& srv, const Request& req, Response& res) {
  if (req.method != "POST") return ReplyEmpty(res, 405);
  JoinRequest jr;
  if (auto s = cluster::DecodeJoinRequest(req.Body(), jr); !s) {
    LogRefusal(req, {400, "invalid json"});
    return ReplyError(res, 400, "invalid json: " + s.error().message());
  }

  std::string node_id, address, admin_token, api_listen, interface_name;
  cluster::State committed;
  std::optional<Refusal> refusal;
  {
    std::unique_lock lock(srv.mu);
    const cluster::State& current = srv.state_locked();
    if (current.IsSecureMode()) {
      lock.unlock();
      return HandleJoinSecure(srv, jr, res);
    }
    refusal = [&]() -> std::optional<Refusal> {
      auto tok = current.tokens.find(jr.token);
      if (tok == current.tokens.end()) return Refusal{400, "invalid join token"};
      if (!tok->second.used_at.IsZero() || !tok->second.revoked_at.IsZero()) {
        return Refusal{400, "token already used or revoked"};
      }
      const base::Time now = base::Time::Now();
      if (!tok->second.expires_at.IsZero() && now > tok->second.expires_at) return Refusal{400, "token expired"};
      if (auto s = ValidateWGPublicKey(jr.wg_public_key); !s) return Refusal{400, s.error().message()};
      if (!jr.public_endpoint.empty()) {
        if (auto s = cluster::CheckEndpoint("public_endpoint", jr.public_endpoint); !s) {
          return Refusal{400, s.error().message()};
        }
      }
      auto checked = cluster::CheckAdvertisedSubnets(current, "", jr.public_endpoint, jr.advertised_subnets);
      if (!checked) return Refusal{400, checked.error().message()};
      for (const std::string& w : checked->warnings) base::LogWarnf("join from {}: {}", Peer(req), w);
      auto subnets = std::move(checked->subnets);
      auto ip = AllocateNextIP(current);
      if (!ip) return Refusal{500, "allocate ip: " + ip.error().message()};

      cluster::State next = current;  // new maps: the committed value is never touched
      node_id = cluster::NewRandomID();
      address = *ip;
      cluster::Node node;
      node.id = node_id;
      node.hostname = jr.hostname.empty() ? node_id : jr.hostname;
      node.wg_address = address;
      node.public_endpoint = jr.public_endpoint;
      node.wg_public_key = jr.wg_public_key;
      node.advertised_subnets = std::move(subnets);
      node.last_seen = now;
      next.nodes.set_present();
      next.nodes.insert_or_assign(node_id, std::move(node));
      cluster::JoinToken used = tok->second;
      used.used_at = now;
      next.tokens.set_present();
      next.tokens.insert_or_assign(jr.token, std::move(used));
      next.version = cluster::NewVersionNow();
      committed = next;
      if (auto s = srv.CommitStateWithWireGuardLocked(std::move(next)); !s) return Refusal{500, s.error().message()};
      admin_token = srv.cluster_config().admin_token;
      api_listen = srv.cluster_config().api_listen;
      interface_name = srv.cluster_config().interface_name;
      return std::nullopt;
    }();
  }
  if (refusal) {
    LogRefusal(req, *refusal);
    return ReplyError(res, refusal->status, refusal->message);
  }
  base::Logf("join from {} accepted: node {} hostname {} address {}", Peer(req), node_id,
             base::Quote(committed.nodes.at(node_id).hostname), address);

  // The answer is encoded after the lock is released, from our own copy of
  // the committed state.
  ReplyJson(res, cluster::EncodeJoinResponse({node_id, address, std::move(committed), admin_token, api_listen,
                                     interface_name}));
}

}  // namespace meshkeep::api
