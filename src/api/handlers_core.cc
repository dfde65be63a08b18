// Health, state, control key and metrics: the daemon core's own endpoints.

#include "api/handlers.h"

#include <shared_mutex>

#include "api/access.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "cluster/clients.h"
#include "daemon/gossip.h"
#include "daemon/notifier.h"
#include "daemon/own_address.h"
#include "daemon/server.h"

namespace meshkeep::api {

void HandleHealth(Server& srv, const Request& req, Response& res) {
  if (req.method != "GET") return ReplyEmpty(res, 405);
  const cluster::Version version = srv.SnapshotShared()->state().version;
  base::JsonWriter w;
  w.BeginObject();
  w.Key("status");
  w.String("ok");
  w.Key("node_id");
  w.String(srv.node_config().node_id);
  w.Key("version");
  w.Int(version);
  w.Key("time");
  w.Time(srv.clock().Now());
  w.EndObject();
  ReplyJson(res, w.Take());
}

namespace {

// The state answer from one snapshot. Without may_encode it gives up (false)
// where the snapshot's answer would have to be encoded first.
bool AnswerState(Server& srv, const Request& req, Response& res, bool may_encode) {
  if (req.method != "GET") {
    ReplyEmpty(res, 405);
    return true;
  }
  const std::shared_ptr<const Server::Snapshot> snap = srv.SnapshotShared();
  const std::string mode = NormalizeAccessMode(srv.cluster_config().state_access);
  if (mode != "any") {
    // The state holds every join token id: a phone or laptop inside the
    // overlay must not read a secret that makes a machine a node.
    const bool from_static_client =
        req.remote_ip && cluster::IsStaticClientAddress(snap->state(), *req.remote_ip);
    if (from_static_client ||
        !IsAllowedByMode(mode, req.remote_ip, OverlayNetwork(snap->state().cluster.network_cidr)) ||
        !StatePeerMayRead(req)) {
      ReplyError(res, 403, "state endpoint is restricted");
      return true;
    }
  }
  // Conditional fetch: a peer that already holds this state learns so
  // without the document. The tag follows commits, not the bytes (see
  // StateETagShared), and is checked before anything is encoded.
  const std::string if_none_match = req.Header("If-None-Match");
  if (!if_none_match.empty() && daemon::IfNoneMatchMatches(if_none_match, snap->etag())) {
    res.headers.emplace_back("Vary", "Accept-Encoding");
    res.headers.emplace_back("ETag", snap->etag());
    ReplyEmpty(res, 304);
    return true;
  }
  std::shared_ptr<const Server::EncodedState> encoded = may_encode ? snap->Encoded() : snap->EncodedIfBuilt();
  if (!encoded) return false;
  // Both forms of the answer are built once per state; every request
  // shares them.
  res.headers.emplace_back("Vary", "Accept-Encoding");
  res.headers.emplace_back("ETag", encoded->etag);
  res.status = 200;
  res.content_type = "application/json";
  if (!encoded->response_gzip.empty() && daemon::AcceptsGzip(req.Header("Accept-Encoding"))) {
    res.headers.emplace_back("Content-Encoding", "gzip");
    res.shared_body = std::shared_ptr<const std::string>(encoded, &encoded->response_gzip);
    return true;
  }
  res.shared_body = std::shared_ptr<const std::string>(encoded, &encoded->response);
  return true;
}

}  // namespace

void HandleState(Server& srv, const Request& req, Response& res) {
  AnswerState(srv, req, res, /*may_encode=*/true);
}

bool HandleStateInline(Server& srv, const Request& req, Response& res) {
  return AnswerState(srv, req, res, /*may_encode=*/false);
}

void HandleControlPubKey(Server& srv, const Request& req, Response& res) {
  if (req.method != "GET") return ReplyEmpty(res, 405);
  std::string node_id, public_key, network_cidr;
  srv.Read([&](const Server::View& v) {
    node_id = srv.node_config().node_id;
    public_key = srv.node_config().control_public_key;
    network_cidr = v.state().cluster.network_cidr;
  });
  if (!IsAllowedByMode("local_or_overlay", req.remote_ip, OverlayNetwork(network_cidr))) {
    return ReplyError(res, 403, "control_pubkey endpoint is restricted");
  }
  if (node_id.empty() || public_key.empty()) return ReplyError(res, 500, "control key not configured");
  base::JsonWriter w;
  w.BeginObject();
  w.Key("node_id");
  w.String(node_id);
  w.Key("public_key");
  w.String(public_key);
  w.EndObject();
  ReplyJson(res, w.Take());
}

void HandleGossipNotify(Server& srv, const Request& req, Response& res) {
  std::string sender;
  srv.Read([&](const Server::View& v) {
    sender = ClusterNodeAtAddress(v.state(), req.remote_ip);
    // This node telling itself would only cost it a fetch from itself.
    if (sender == v.local_node_id()) sender.clear();
  });
  // Only a node may make this node fetch, and only from itself: anyone else
  // could aim this node's fetches at whatever it likes.
  if (sender.empty()) {
    srv.metrics()->IncGossipNotifyRefused();
    return ReplyError(res, 403, kGossipNotifyForNodes);
  }
  if (req.method != "POST") return ReplyEmpty(res, 405);
  auto notice = daemon::DecodeGossipNotice(req.body);
  if (!notice) {
    srv.metrics()->IncGossipNotifyRefused();
    return ReplyError(res, 400, "invalid notification: " + notice.error().message());
  }
  if (notice->node_id != sender) {
    srv.metrics()->IncGossipNotifyRefused();
    base::LogWarnf("gossip: node {} sent a notification naming node {}; refused", base::Quote(sender),
                   base::Quote(notice->node_id));
    return ReplyError(res, 400, "notification must name the node that sends it");
  }
  srv.metrics()->IncGossipNotifyReceived();
  srv.notifier().Notified(*notice);
  ReplyEmpty(res, 202);
}

void HandleOwnAddress(Server& srv, const Request& req, Response& res) {
  if (req.method != "POST") return ReplyEmpty(res, 405);
  daemon::OwnAddressQuery q;
  if (auto s = daemon::DecodeOwnAddressQuery(req.body, q); !s) {
    return ReplyError(res, 400, "invalid own address question: " + s.error().message());
  }
  std::optional<std::string> address, wg_public_key;
  srv.Read([&](const Server::View& v) {
    if (auto n = v.state().nodes.find(q.node_id); n != v.state().nodes.end()) {
      address = n->second.wg_address;
      wg_public_key = n->second.wg_public_key;
    }
  });
  // The same answer for an unknown node and a wrong key: the endpoint does
  // not tell which node ids exist.
  std::optional<std::string> refusal =
      wg_public_key ? daemon::RefuseOwnAddressQuery(q, *wg_public_key) : "unknown node";
  if (refusal) {
    // Ids are random and known only to members: a question about an
    // unknown one is noise from anywhere on the underlay and is not logged,
    // a known id with the wrong key is worth a line.
    if (wg_public_key) {
      base::LogWarnf("own address question from {} refused: {}", base::Quote(req.remote_addr), *refusal);
    }
    return ReplyError(res, 403, "own address question refused");
  }
  base::JsonWriter w;
  w.BeginObject();
  w.Key("node_id");
  w.String(q.node_id);
  w.Key("wg_address");
  w.String(*address);
  w.EndObject();
  ReplyJson(res, w.Take());
}

void HandleMetrics(Server& srv, const Request& req, Response& res) {
  if (req.method != "GET") return ReplyEmpty(res, 405);
  if (!RequireMetrics(srv, req, res)) return;
  const base::Time now = srv.clock().Now();
  const std::shared_ptr<const Server::Snapshot> snap = srv.SnapshotShared();
  const size_t nodes = snap->state().nodes.size();
  const size_t clients = snap->state().clients.size();
  const cluster::Version version = snap->state().version;
  metrics::Metrics* m = srv.metrics();
  if (!m) return ReplyError(res, 503, "metrics are not available");
  m->SetClusterCounts(static_cast<int64_t>(nodes), static_cast<int64_t>(clients));
  m->SetStateVersion(version);
  if (version > 0) {
    const double age = static_cast<double>(now.UnixMilli() - version) / 1000.0;
    m->SetStateVersionAgeSeconds(age < 0 ? 0 : age);
  }
  res.status = 200;
  res.content_type = metrics::kExpositionContentType;
  res.body = m->Expose();
}

}  // namespace meshkeep::api
