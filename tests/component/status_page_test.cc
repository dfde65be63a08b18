// The status page of one daemon over HTTP: its files, their headers and
// address rule, and the admin-only data request.

#include <gmock/gmock.h>

#include "base/json.h"
#include "base/strings.h"
#include "component/daemon_fixture.h"

namespace meshkeep::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Compares each header key lowercased against name, so callers must pass name in lowercase;
// returns an empty string when the header is absent.
std::string HeaderOf(const base::HttpResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (base::ToLower(k) == name) return v;
  }
  return "";
}

TEST(StatusPageTest, FilesCarryThePolicyAndTheDataNeedsTheAdmin) {
  auto node = TestNode::InitFirst("127.0.0.171");
  node->Start();
  const std::string token = node->AdminToken();

  struct Row {
    const char* method;
    const char* path;
    int status;
    const char* type;  // prefix of Content-Type
  };
  // An empty type accepts any Content-Type, because every string starts with the empty prefix; the
  // 405 and 301 rows use this.
  const Row rows[] = {
      {"GET", "/ui/", 200, "text/html"},
      {"GET", "/ui/app.js", 200, "text/javascript"},
      {"GET", "/ui/app.css", 200, "text/css"},
      {"GET", "/ui/index.html", 404, "text/plain"},
      {"POST", "/ui/", 405, ""},
      {"GET", "/ui", 301, ""},
  };
  // The security headers are checked on every row, so error and redirect responses must carry the
  // same policy as the files.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    auto resp = node->Call(r.method, r.path);
    EXPECT_EQ(resp.status, r.status);
    EXPECT_TRUE(HeaderOf(resp, "content-type").starts_with(r.type)) << HeaderOf(resp, "content-type");
    const std::string csp = HeaderOf(resp, "content-security-policy");
    EXPECT_THAT(csp, HasSubstr("script-src 'self'"));
    EXPECT_THAT(csp, HasSubstr("style-src 'self'"));
    EXPECT_THAT(csp, HasSubstr("frame-ancestors 'none'"));
    EXPECT_THAT(csp, Not(HasSubstr("unsafe")));
    EXPECT_EQ(HeaderOf(resp, "x-content-type-options"), "nosniff");
    EXPECT_EQ(HeaderOf(resp, "referrer-policy"), "no-referrer");
  }
  // The 301 for "/ui" must point at the slash-terminated path that serves the page.
  EXPECT_EQ(HeaderOf(node->Call("GET", "/ui"), "location"), "/ui/");
  // The page loads its script and style from its own origin only.
  const std::string page = node->Call("GET", "/ui/").body;
  EXPECT_THAT(page, HasSubstr(R"(<script src="/ui/app.js" defer></script>)"));
  EXPECT_THAT(page, Not(HasSubstr("<script>")));
  EXPECT_THAT(page, Not(HasSubstr("style=")));
  EXPECT_THAT(node->Call("GET", "/ui/app.js").body, Not(HasSubstr("innerHTML")));

  // With no token the request gets 401 and this exact text; a present but non-matching token gets
  // 403 instead.
  auto refused = node->Call("GET", "/api/v1/ui/summary");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "missing admin token");
  auto wrong = node->Call("GET", "/api/v1/ui/summary", "", {{"X-Admin-Token", std::string(64, 'a')}});
  EXPECT_EQ(wrong.status, 403);
  auto ok = node->Call("GET", "/api/v1/ui/summary", "", {{"X-Admin-Token", token}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(HeaderOf(ok, "cache-control"), "no-store");
  auto j = base::ParseJson(ok.body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["cluster"]["name"].get<std::string>(), "test");
  ASSERT_EQ((*j)["nodes"].size(), 1u);
  EXPECT_EQ((*j)["nodes"][0]["reach"].get<std::string>(), "self");
  EXPECT_EQ((*j)["self"].get<int>(), 0);
  // The first join token is in the state; only its last four characters
  // may leave the node.
  ASSERT_EQ((*j)["tokens"].size(), 1u);
  // The tail is compared with the last four characters of the join token, e.g. "…wxyz" gives
  // "wxyz"; substr assumes the token has at least four characters.
  EXPECT_EQ((*j)["tokens"][0]["id_tail"].get<std::string>(),
            node->first_token.substr(node->first_token.size() - 4));
  // Neither the full join token nor the admin token may appear anywhere in the body, not just in
  // the fields checked above.
  EXPECT_THAT(ok.body, Not(HasSubstr(node->first_token)));
  EXPECT_THAT(ok.body, Not(HasSubstr(token)));
}

TEST(StatusPageTest, FilesFollowTheAdminAddressRule) {
  auto node = TestNode::InitFirst("127.0.0.172");
  // Loopback is neither in the overlay (10.99.0.0/24) nor allowed by it.
  node->EditConfig([](config::ClusterConfig& c) { c.admin_access = "overlay"; });
  node->Start();
  for (const char* path : {"/ui/", "/ui/app.js", "/ui", "/api/v1/ui/summary"}) {
    SCOPED_TRACE(path);
    // The valid admin token is sent, so the 403 shows that the address rule is checked even when
    // the token matches, for the files and the redirect as well as the data request.
    auto resp = node->Call("GET", path, "", {{"X-Admin-Token", node->AdminToken()}});
    EXPECT_EQ(resp.status, 403);
    EXPECT_EQ(resp.body, "admin endpoints are restricted");
  }
}

}  // namespace
}  // namespace meshkeep::testing
