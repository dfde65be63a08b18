// POST /api/v1/join: a new machine presents a join token and becomes a node.

#include <shared_mutex>

#include "api/handlers.h"
#include "base/log.h"
#include "base/quote.h"
#include "cluster/ids.h"
#include "config/authority.h"
#include "daemon/server.h"
#include "daemon/validate.h"

namespace meshkeep::api {

using daemon::AllocateNextIP;
using daemon::NormalizeAdvertisedSubnets;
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
  if (!req.tls) {
    // The answer carries the admin token and the authority's key: over plain
    // HTTP anyone on the path would take them.
    bool plain_join = false;
    {
      std::shared_lock lock(srv.mu);
      plain_join = srv.cluster_config().plain_join;
    }
    if (!plain_join) {
      auto pin = config::LoadAuthorityPin(srv.paths());
      if (!pin || *pin) {
        LogRefusal(req, {403, "join over plain HTTP"});
        return ReplyError(res, 403, std::string(kPlainJoinRefusal));
      }
    }
  }
  JoinRequest jr;
  if (auto s = cluster::DecodeJoinRequest(req.Body(), jr); !s) {
    LogRefusal(req, {400, "invalid json"});
    return ReplyError(res, 400, "invalid json: " + s.error().message());
  }

  // Read before anything is committed: a node admitted without the
  // authority could not serve the next join.
  JoinResponse answer;
  if (auto a = AttachAuthority(srv, answer); !a) {
    LogRefusal(req, {500, a.error().message()});
    return ReplyError(res, 500, a.error().message());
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
        if (auto hp = base::SplitHostPort(jr.public_endpoint); !hp) {
          return Refusal{400, "invalid public_endpoint: " + hp.error().message()};
        }
      }
      auto subnets = NormalizeAdvertisedSubnets(jr.advertised_subnets);
      if (!subnets) return Refusal{400, subnets.error().message()};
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
      node.advertised_subnets = std::move(*subnets);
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
  answer.node_id = node_id;
  answer.assigned_wg_ip = address;
  answer.state = std::move(committed);
  answer.admin_token = admin_token;
  answer.api_listen = api_listen;
  answer.interface_name = interface_name;
  ReplyJson(res, cluster::EncodeJoinResponse(answer));
}

}  // namespace meshkeep::api
