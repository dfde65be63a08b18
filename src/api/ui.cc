// The status page: GET /ui/ and its files, and GET /api/v1/ui/summary, the
// one data request the page repeats. The files carry no cluster data, so they
// pass the admin address rule alone; the page then authenticates its data
// requests like any admin client (token header, or the browser's client
// certificate).

#include <map>
#include <shared_mutex>

#include "api/access.h"
#include "api/handlers.h"
#include "api/ui_assets.h"
#include "base/json.h"
#include "daemon/reachability.h"
#include "daemon/server.h"
#include "daemon/ui_summary.h"
#include "wg/peer_status.h"

namespace meshkeep::api {

namespace {

// Scripts, styles and data only from the page's own origin: state values are
// written by any member through gossip, so even a rendering bug must not be
// able to run markup from them. No framing, no plugins, no forms elsewhere.
constexpr std::string_view kUiContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void AddUiHeaders(Response& res) {
  res.headers.emplace_back("Content-Security-Policy", std::string(kUiContentSecurityPolicy));
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.headers.emplace_back("Referrer-Policy", "no-referrer");
  res.headers.emplace_back("X-Frame-Options", "DENY");
  // A new executable may bring a new page: never run yesterday's script
  // against today's data.
  res.headers.emplace_back("Cache-Control", "no-cache");
}

}  // namespace

void HandleUiRedirect(Server& srv, const Request& req, Response& res) {
  AddUiHeaders(res);
  if (!RequireAdminAddress(srv, req, res)) return;
  if (req.method != "GET") return ReplyEmpty(res, 405);
  res.status = 301;
  res.headers.emplace_back("Location", "/ui/");
}

void HandleUiAsset(Server& srv, const Request& req, Response& res) {
  AddUiHeaders(res);
  if (!RequireAdminAddress(srv, req, res)) return;
  if (req.method != "GET") return ReplyEmpty(res, 405);
  for (const UiAsset& asset : UiAssets()) {
    if (asset.path != req.path) continue;
    res.status = 200;
    res.content_type = std::string(asset.content_type);
    res.body = std::string(asset.body);
    return;
  }
  ReplyError(res, 404, "404 page not found");
}

void HandleUiSummary(Server& srv, const Request& req, Response& res) {
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.headers.emplace_back("Referrer-Policy", "no-referrer");
  res.headers.emplace_back("Cache-Control", "no-store");
  if (req.method != "GET") return ReplyEmpty(res, 405);
  if (!RequireAdmin(srv, req, res)) return;
  const base::Time now = srv.clock().Now();
  const LocalReachability local = ReadLocalReachability(srv, now);
  base::JsonWriter w;
  daemon::WriteJson(w, daemon::BuildUiSummary(now, local.state, local.local_id, local.report));
  ReplyJson(res, w.Take());
}

}  // namespace meshkeep::api
