// The admin request procedure of the command line against a real daemon in
// this process.
#include <gmock/gmock.h>

#include <sstream>

#include "base/http_client.h"
#include "cli/admin_conn.h"
#include "cli/client_cmd.h"
#include "cli/token_cmd.h"
#include "component/daemon_fixture.h"

namespace meshkeep::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The exit code of one admin call and the text it wrote to its output and error streams.
struct Outcome {
  int code;
  std::string out, err;
};

// String streams stand in for the console, so a test can compare exactly what the command would
// print.
Outcome Send(const cli::AdminConn& conn, const cli::AdminCall& call) {
  std::ostringstream out, err;
  const int code = cli::RunAdminCall(conn, call, out, err);
  return {code, out.str(), err.str()};
}

TEST(AdminCLI, TokensAndClientsThroughTheProcedure) {
  auto node = TestNode::InitFirst("127.0.0.2");
  node->Start();
  // With use_token set and the node's admin token filled in, every call is authenticated until
  // use_token is cleared further down.
  cli::AdminConn conn{
      .endpoint = node->BaseURL(), .client = {}, .use_token = true, .token = node->AdminToken()};

  auto created = Send(conn, {.method = "POST",
                            .path = "/api/v1/tokens",
                            .body = R"({"ttl_seconds":3600})",
                            .failure = "token create failed",
                            .render = &cli::RenderTokenCreate});
  ASSERT_EQ(created.code, 0) << created.err;
  // The pattern pins the rendered lines: a 32-hex-digit token id, then an expiry timestamp ending
  // in Z.
  EXPECT_THAT(created.out, MatchesRegex("Token ID: [0-9a-f]{32}\nExpires at: [0-9T:-]+Z\n"));

  auto client =
      Send(conn,
          {.method = "POST",
           .path = "/api/v1/clients",
           .body = R"({"name":"","attached_node_id":""})",
           .failure = "client create failed",
           .render = [](std::string_view body) { return cli::RenderClientConfig(body, false, std::cerr); }});
  ASSERT_EQ(client.code, 0) << client.err;
  EXPECT_THAT(client.out, HasSubstr("PersistentKeepalive = 25\n"));
  // The saved state is read back, and its first client entry is taken as the client just created.
  const std::string client_id = config::LoadStateWithMigrations(node->paths)->value.clients.begin()->first;

  // A dot segment in an id is sent as typed: it names no token, and never
  // turns the request into one on another resource.
  auto revoke = Send(conn, {.method = "DELETE",
                           .path = "/api/v1/tokens/../clients/" + client_id,
                           .success_status = 204,
                           .failure = "token revoke failed"});
  EXPECT_EQ(revoke.code, 1);
  // The failure prefix, the status line, and the daemon's message are joined into one error line.
  EXPECT_EQ(revoke.err, "token revoke failed: 404 Not Found: token not found\n");
  // The client still exists in the saved state after the refused request.
  EXPECT_EQ(config::LoadStateWithMigrations(node->paths)->value.clients.count(client_id), 1u);

  // Without the token header the daemon refuses, and the line says so.
  conn.use_token = false;
  auto list = Send(
      conn, {.path = "/api/v1/clients", .failure = "client list failed", .render = &cli::RenderClientList});
  EXPECT_EQ(list.code, 1);
  EXPECT_EQ(list.err, "client list failed: 401 Unauthorized: missing admin token\n");
}

TEST(AdminCLI, AnswersLargerThanTheLimitFail) {
  auto node = TestNode::InitFirst("127.0.0.2");
  node->Start();
  base::HttpRequest req;
  req.url = node->BaseURL() + "/api/v1/health";
  // The test depends on the health answer being longer than ten bytes, so the body is flagged and
  // dropped rather than cut short.
  req.max_response_bytes = 10;
  auto resp = base::HttpDo(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_TRUE(resp->body_too_large);
  EXPECT_EQ(resp->body, "");
  // The admin client turns it into a failure the command reports.
  cli::AdminHttpClient client;
  base::HttpRequest get;
  get.url = req.url;
  // The wrapper forces the small limit onto every request the admin client sends, which exercises
  // the client's handling of an oversized body.
  client.transport = [](const base::HttpRequest& r) {
    base::HttpRequest small = r;
    small.max_response_bytes = 10;
    return base::HttpDo(small);
  };
  auto failed = client.Do(get);
  // HttpDo succeeds and only sets body_too_large, but the admin client turns the same answer into
  // an error.
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), HasSubstr("response body larger than"));
  // Raising the limit on the same request shows that the flag depends on the limit, not on the
  // endpoint.
  req.max_response_bytes = 4096;
  auto ok = base::HttpDo(req);
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->body_too_large);
}

}  // namespace
}  // namespace meshkeep::testing
