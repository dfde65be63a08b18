// Handlers of the route table and the table itself.
#pragma once

#include <vector>

#include "api/http.h"

namespace meshkeep::api {

std::vector<Route> BuildRoutes();

void HandleHealth(Server& srv, const Request& req, httplib::Response& res);
void HandleState(Server& srv, const Request& req, httplib::Response& res);
void HandleControlPubKey(Server& srv, const Request& req, httplib::Response& res);
void HandleMetrics(Server& srv, const Request& req, httplib::Response& res);
void HandleJoin(Server& srv, const Request& req, httplib::Response& res);

}  // namespace meshkeep::api
