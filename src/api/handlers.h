// Handlers of the route table and the table itself.
#pragma once

#include <vector>

#include "api/http_types.h"

namespace meshkeep::api {

void HandleHealth(Server& srv, const Request& req, Response& res);
void HandleState(Server& srv, const Request& req, Response& res);
void HandleControlPubKey(Server& srv, const Request& req, Response& res);
void HandleMetrics(Server& srv, const Request& req, Response& res);
void HandleJoin(Server& srv, const Request& req, Response& res);
void HandleNodes(Server& srv, const Request& req, Response& res);
void HandleNodeByID(Server& srv, const Request& req, Response& res);
void HandleReachability(Server& srv, const Request& req, Response& res);
void HandleTopology(Server& srv, const Request& req, Response& res);

}  // namespace meshkeep::api
