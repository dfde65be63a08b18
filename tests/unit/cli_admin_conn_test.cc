/*
 * Tests the command-line tool's admin connection path. BuildAdminHTTPClient checks the TLS files
 * named by flags. LoadAdminConn combines flags with config.json to pick an endpoint and an auth
 * mode, and RunAdminCall sends one request through the client's transport, turning the outcome
 * into an exit code and output lines. AdminCommand wraps flag parsing and Send. A Certs fixture,
 * made once per process with the openssl tool, supplies the files the TLS cases load. The request
 * tests replace the network with FakeServer, which records each request and returns a canned
 * answer, so no socket is opened.
 */
#include "base/clock.h"
#include "cli/admin_conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/process.h"
#include "base/x509.h"
#include "config/authority.h"
#include "config/paths.h"
#include "support/files.h"

namespace meshkeep::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A CA, a certificate it signed with its key, and a second, unrelated key:
// made once with the openssl tool for the whole suite.
class Certs {
 public:
  // The function-local static is initialized on the first call only, so openssl runs once however
  // many tests ask, and every later test sees the same files in the same temporary directory.
  static const Certs& Get() {
    static Certs certs;
    return certs;
  }
  // These are paths under dir_, not file contents; tests must check ok before relying on any but
  // not_pem.
  std::string ca, cert, key, other_key, not_pem;
  // True only when all four openssl runs succeed, because the && chain stops at the first failing
  // step.
  bool ok = false;

 private:
  // The member dir_ is constructed before this body runs, so the paths built from it are usable
  // here. The order of steps matters: the CA and its key must exist before the signing step, and
  // the CSR exists only to feed that step.
  Certs() {
    ca = dir_ / "ca.pem";
    cert = dir_ / "cert.pem";
    key = dir_ / "key.pem";
    other_key = dir_ / "other.pem";
    not_pem = dir_ / "text.pem";
    // Written before any openssl run, so this file exists even when openssl is absent or fails.
    testing::WriteFile(not_pem, "no certificates here\n");
    const std::string ca_key = dir_ / "ca.key", csr = dir_ / "cert.csr";
    // The steps are a self-signed P-256 CA valid two days, then a key and CSR for CN admin, then
    // the CA signing that CSR, then a standalone key that matches no certificate. -nodes leaves
    // the keys unencrypted so loading them needs no passphrase.
    ok = Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                  ca_key, "-out", ca, "-subj", "/CN=test ca", "-days", "2"}) &&
         Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                  "-out", csr, "-subj", "/CN=admin"}) &&
         Openssl({"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
                  "-days", "2"}) &&
         Openssl({"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", other_key});
  }
  // args is taken by value, so prepending the program name leaves the caller's list alone. A
  // process that cannot start and one that exits badly both count as false.
  static bool Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto r = base::RunProcess(args);
    return r && r->ok();
  }
  // Holds every generated file and lives as long as the static Certs, that is until the process
  // exits.
  testing::TempDir dir_;
};

// ---- BuildAdminHTTPClient: the check order ----

TEST(BuildAdminHTTPClientTest, ChecksRunInOrder) {
  const Certs& c = Certs::Get();
  // Stops this test before any case runs against files that were never made.
  ASSERT_TRUE(c.ok) << "openssl could not make the test certificates";
  // A sibling of the CA path that no step creates, so any attempt to open it reports no such file
  // or directory.
  const std::string missing = c.ca + ".missing";
  struct Case {
    std::string name;
    AdminFlags flags;
    std::string want_error;  // empty: success
  };
  // The order of cases mirrors the order of checks. The CA is loaded first, so a missing CA is
  // reported even though the cert also lacks its key. Pairing of cert and key comes next, then the
  // keypair load: open, find a certificate, find a key, match them. Passing the CA file as the key
  // yields "no private key found", because it holds only a certificate.
  const Case cases[] = {
      {"ca missing wins over unpaired cert",
       {.tls_ca_file = missing, .tls_cert_file = c.cert},
       "load --tls-ca: open " + missing + ": no such file or directory"},
      {"ca without certificates",
       {.tls_ca_file = c.not_pem, .tls_cert_file = c.cert},
       "load --tls-ca: no certificates found in " + c.not_pem},
      {"cert without key",
       {.tls_ca_file = c.ca, .tls_cert_file = c.cert},
       "--tls-cert and --tls-key must be provided together"},
      {"key without cert", {.tls_key_file = missing}, "--tls-cert and --tls-key must be provided together"},
      {"unreadable key",
       {.tls_cert_file = c.cert, .tls_key_file = missing},
       "load mTLS keypair: open " + missing + ": no such file or directory"},
      {"cert file holds no certificate",
       {.tls_cert_file = c.not_pem, .tls_key_file = c.key},
       "load mTLS keypair: no certificates found in " + c.not_pem},
      {"key file holds no key",
       {.tls_cert_file = c.cert, .tls_key_file = c.ca},
       "load mTLS keypair: no private key found in " + c.ca},
      {"key of another certificate",
       {.tls_cert_file = c.cert, .tls_key_file = c.other_key},
       "load mTLS keypair: private key does not match certificate"},
      {"full mTLS", {.tls_ca_file = c.ca, .tls_cert_file = c.cert, .tls_key_file = c.key}, ""},
      {"skip verify alone", {.tls_insecure_skip_verify = true}, ""},
      {"nothing at all", {}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Error messages are compared in full, so any change in wording or in which check runs first
    // breaks a case.
    auto client = BuildAdminHTTPClient(tc.flags);
    if (!tc.want_error.empty()) {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().message(), tc.want_error);
      continue;
    }
    // On success the client must carry a fixed 20-second timeout and copy the flag paths and
    // skip-verify unchanged. An empty flag set also succeeds, with every path empty.
    ASSERT_TRUE(client.has_value()) << client.error().message();
    EXPECT_EQ(client->timeout, 20 * base::kSecond);
    EXPECT_EQ(client->ca_file, tc.flags.tls_ca_file);
    EXPECT_EQ(client->cert_file, tc.flags.tls_cert_file);
    EXPECT_EQ(client->key_file, tc.flags.tls_key_file);
    EXPECT_EQ(client->insecure_skip_verify, tc.flags.tls_insecure_skip_verify);
  }
}

// ---- LoadAdminConn: endpoint forms and the auth-choice table ----

TEST(LoadAdminConnTest, EndpointAndAuthChoice) {
  const Certs& c = Certs::Get();
  ASSERT_TRUE(c.ok) << "openssl could not make the test certificates";
  // Sixty-four characters long. with_token below places it between spaces inside the JSON string,
  // while the expected token is bare, so the loader is required to trim it.
  const std::string token = std::string(64, 'a');
  // Default member initializers let each case name only the fields it sets, through designated
  // initializers in declaration order.
  struct Case {
    std::string name = "";
    std::string config = "";  // config.json; empty: no file
    AdminFlags flags = {};
    std::string want_endpoint = "";
    bool want_use_token = false;
    std::string want_token = "";
    std::string want_error = "";
  };
  const std::string with_token = R"({"schema_version":1,"admin_token":" )" + token + R"( "})";
  // Rules the table fixes: the default plain listener is port 51821 on loopback, and a port-only
  // listen value gets the loopback host. In auto mode the TLS listener is preferred. --auth is
  // trimmed and case-folded, but an invalid value is quoted exactly as typed. An explicit endpoint
  // is trimmed and never validated, yet the config is still read. mtls needs api_tls_listen, and
  // it sets use_token false while keeping the token.
  const Case cases[] = {
      {.name = "no config, no flags",
       .want_error =
           "admin auth is not configured; pass --admin-token or use --auth mtls with --tls-cert/--tls-key"},
      {.name = "default listener",
       .config = with_token,
       .want_endpoint = "http://127.0.0.1:51821",
       .want_use_token = true,
       .want_token = token},
      {.name = "host and port",
       .config = R"({"schema_version":1,"admin_token":"t","api_listen":"10.0.0.5:51821"})",
       .want_endpoint = "http://10.0.0.5:51821",
       .want_use_token = true,
       .want_token = "t"},
      {.name = "port only",
       .config = R"({"schema_version":1,"admin_token":"t","api_listen":" :9000 "})",
       .want_endpoint = "http://127.0.0.1:9000",
       .want_use_token = true,
       .want_token = "t"},
      {.name = "auto picks the TLS listener",
       .config = R"({"schema_version":1,"admin_token":"t","api_listen":":1","api_tls_listen":":51822"})",
       .want_endpoint = "https://127.0.0.1:51822",
       .want_use_token = true,
       .want_token = "t"},
      {.name = "TLS listener with a host",
       .config = R"({"schema_version":1,"admin_token":"t","api_tls_listen":"node1:51822"})",
       .want_endpoint = "https://node1:51822",
       .want_use_token = true,
       .want_token = "t"},
      {.name = "token mode keeps the plain listener",
       .config = R"({"schema_version":1,"admin_token":"t","api_listen":":1","api_tls_listen":":2"})",
       .flags = {.auth = " TOKEN "},
       .want_endpoint = "http://127.0.0.1:1",
       .want_use_token = true,
       .want_token = "t"},
      {.name = "token mode without token",
       .flags = {.auth = "token"},
       .want_error = "admin token is not set; pass --admin-token"},
      {.name = "unknown auth mode, as typed",
       .config = with_token,
       .flags = {.auth = " Basic"},
       .want_error = "invalid --auth \" Basic\" (expected auto|token|mtls)"},
      {.name = "empty auth means auto",
       .config = with_token,
       .flags = {.auth = "  "},
       .want_endpoint = "http://127.0.0.1:51821",
       .want_use_token = true,
       .want_token = token},
      {.name = "flag token wins and is trimmed",
       .config = with_token,
       .flags = {.admin_token = " flag "},
       .want_endpoint = "http://127.0.0.1:51821",
       .want_use_token = true,
       .want_token = "flag"},
      {.name = "explicit endpoint, trimmed and unchecked",
       .config = with_token,
       .flags = {.api_endpoint = " not a url "},
       .want_endpoint = "not a url",
       .want_use_token = true,
       .want_token = token},
      {.name = "explicit endpoint still reads a broken config",
       .config = "{",
       .flags = {.api_endpoint = "http://x:1", .admin_token = "t"},
       .want_error =
           "load cluster config: unmarshal config: <config>: line 1, column 2: syntax error while "
           "parsing object key - unexpected end of input; expected string literal"},
      {.name = "unsupported config version",
       .config = R"({"schema_version":2})",
       .want_error = "load cluster config: unsupported config schema_version 2 (current 1)"},
      {.name = "auto with token also presents a certificate",
       .config = with_token,
       .flags = {.tls_cert_file = c.cert, .tls_key_file = c.key},
       .want_endpoint = "http://127.0.0.1:51821",
       .want_use_token = true,
       .want_token = token},
      {.name = "auto without token, certificate only",
       .flags = {.tls_cert_file = c.cert},
       .want_error = "mTLS requires --tls-cert and --tls-key"},
      {.name = "auto without token, blank key counts as none",
       .flags = {.tls_cert_file = c.cert, .tls_key_file = " "},
       .want_error = "mTLS requires --tls-cert and --tls-key"},
      {.name = "auto without token, certificate and key",
       .flags = {.tls_cert_file = c.cert, .tls_key_file = c.key},
       .want_endpoint = "http://127.0.0.1:51821"},
      {.name = "mtls needs the TLS listener",
       .config = with_token,
       .flags = {.auth = "mtls", .tls_cert_file = c.cert, .tls_key_file = c.key},
       .want_error = "api_tls_listen is not configured; pass --api-endpoint"},
      {.name = "mtls needs certificate and key",
       .config = R"({"schema_version":1,"api_tls_listen":":2"})",
       .flags = {.auth = "mtls", .tls_key_file = c.key},
       .want_error = "--auth mtls requires --tls-cert and --tls-key"},
      {.name = "mtls never sends the token",
       .config = R"({"schema_version":1,"admin_token":"t","api_tls_listen":":2"})",
       .flags = {.auth = "MTLS", .tls_cert_file = c.cert, .tls_key_file = c.key},
       .want_endpoint = "https://127.0.0.1:2",
       .want_use_token = false,
       .want_token = "t"},
      {.name = "auth accepted, then the client refuses an unpaired key",
       .config = with_token,
       .flags = {.tls_key_file = c.key},
       .want_error = "--tls-cert and --tls-key must be provided together"},
  };
  // Each case gets a fresh directory. The config is written only when the string is non-empty, so
  // an empty string means no file at all.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::TempDir dir;
    const config::Paths paths = config::PathsIn(dir.path());
    if (!tc.config.empty()) testing::WriteFile(paths.config, tc.config);
    auto conn = LoadAdminConn(tc.flags, paths);
    if (!tc.want_error.empty()) {
      // The streamed endpoint is evaluated only when the assertion fails, which is exactly when
      // conn holds a value.
      ASSERT_FALSE(conn.has_value()) << conn->endpoint;
      std::string want = tc.want_error;  // "<config>" stands for the file's path
      // Replaces the eight characters of the placeholder once. In the broken-config case this
      // turns the expected prefix into the temporary config path that the parser reports.
      if (const size_t at = want.find("<config>"); at != std::string::npos) want.replace(at, 8, paths.config);
      EXPECT_EQ(conn.error().message(), want);
      continue;
    }
    // The error message is printed on failure so an unexpected rejection shows its reason.
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    EXPECT_EQ(conn->endpoint, tc.want_endpoint);
    EXPECT_EQ(conn->use_token, tc.want_use_token);
    EXPECT_EQ(conn->token, tc.want_token);
  }
}

// With no --tls-ca and no skip-verify, connecting to the node's own TLS listener pins the cluster
// authority's certificate. The expected pin is that certificate's digest, and the server name is
// the authority's fixed name. Any other endpoint, an explicit CA, or skip-verify leaves both
// empty.
TEST(LoadAdminConnTest, OwnTLSListenerIsTrustedByTheClusterAuthoritysPin) {
  const Certs& c = Certs::Get();
  ASSERT_TRUE(c.ok) << "openssl could not make the test certificates";
  testing::TempDir dir;
  const config::Paths paths = config::PathsIn(dir.path());
  // Has no schema_version, and the loader must still accept it for every case below to succeed.
  testing::WriteFile(paths.config, R"({"admin_token": "t", "api_tls_listen": ":51822"})");
  // The authority's key and certificate are written where config::AuthorityFilesIn says the loader
  // looks for them.
  auto ca = base::CreateAuthority("c", base::SystemClock().Now(), config::kAuthorityValidity);
  ASSERT_TRUE(ca);
  testing::WriteFile(config::AuthorityFilesIn(paths).ca_cert, ca->cert_pem);
  testing::WriteFile(config::AuthorityFilesIn(paths).ca_key, ca->key_pem);
  const std::string pin = base::PinOfPem(ca->cert_pem).value();

  struct Case {
    const char* name;
    AdminFlags flags;
    std::string want_pin;
  };
  const Case cases[] = {
      {"own listener", {}, pin},
      {"own listener named", {.api_endpoint = "https://127.0.0.1:51822"}, pin},
      {"another endpoint", {.api_endpoint = "https://10.0.0.9:51822"}, ""},
      {"explicit --tls-ca wins", {.tls_ca_file = c.ca}, ""},
      {"skip verify wins", {.tls_insecure_skip_verify = true}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto conn = LoadAdminConn(tc.flags, paths);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(conn->client.pin_sha256, tc.want_pin);
    // Server name and pin are set together: the name is expected exactly when a pin is.
    EXPECT_EQ(conn->client.server_name, tc.want_pin.empty() ? "" : config::kAuthorityServerName);
  }
}

// ---- the shared request procedure, against a fake transport ----

struct FakeServer {
  // seen records every request in order. answer is returned for each one, whether it is a response
  // or a failure.
  std::vector<base::HttpRequest> seen{};
  base::Result<base::HttpResponse> answer{};

  AdminConn Conn(bool use_token) {
    AdminConn conn;
    conn.endpoint = "http://127.0.0.1:51821";
    conn.use_token = use_token;
    conn.token = "secret";
    // The lambda captures this, so the FakeServer must outlive every use of the returned
    // AdminConn. Each test keeps srv on its stack for the whole call.
    conn.client.transport = [this](const base::HttpRequest& r) {
      seen.push_back(r);
      return answer;
    };
    return conn;
  }
};

// Builds the status line from the code, for example 404 becomes "404 Not Found", which the failure
// lines below quote verbatim.
base::HttpResponse Answer(int status, std::string body) {
  return {status, std::to_string(status) + " " + base::StatusText(status), std::move(body)};
}

TEST(RunAdminCallTest, RequestCarriesMethodPathBodyAndHeaders) {
  FakeServer srv{.answer = Answer(200, "{}\n")};
  std::ostringstream out, err;
  const AdminCall call{.method = "POST",
                       .path = "/api/v1/tokens",
                       .body = R"({"ttl_seconds":0})",
                       .failure = "token create failed"};
  EXPECT_EQ(RunAdminCall(srv.Conn(true), call, out, err), 0);
  ASSERT_EQ(srv.seen.size(), 1u);
  const base::HttpRequest& r = srv.seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://127.0.0.1:51821/api/v1/tokens");
  EXPECT_EQ(r.body, R"({"ttl_seconds":0})");
  using H = std::pair<std::string, std::string>;
  // The order is fixed: Content-Type first, because a body is present, then the token header.
  EXPECT_THAT(r.headers,
              ::testing::ElementsAre(H{"Content-Type", "application/json"}, H{"X-Admin-Token", "secret"}));
  EXPECT_EQ(r.timeout, 20 * base::kSecond);
  EXPECT_EQ(r.max_response_bytes, kMaxAdminResponseBytes);
  // A success with no render function writes nothing to either stream.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");

  // Without a body and without the token: no headers at all.
  srv.seen.clear();
  // With no body and use_token false, no header is added. The query string passes into the URL
  // unchanged.
  EXPECT_EQ(RunAdminCall(srv.Conn(false), {.method = "GET", .path = "/api/v1/clients?attached_node_id=x"},
                         out, err),
            0);
  ASSERT_EQ(srv.seen.size(), 1u);
  EXPECT_EQ(srv.seen[0].url, "http://127.0.0.1:51821/api/v1/clients?attached_node_id=x");
  EXPECT_TRUE(srv.seen[0].headers.empty());
}

TEST(RunAdminCallTest, OutcomesAndTheirLines) {
  auto echo = [](std::string_view body) -> base::Result<std::string> {
    if (body.starts_with("bad")) return base::Fail("invalid character 'b' looking for beginning of value");
    return "shown: " + std::string(body);
  };
  struct Case {
    std::string name;
    base::Result<base::HttpResponse> answer;
    int success_status;
    bool render;
    int want_code;
    std::string want_out, want_err;
  };
  // A status that differs from success_status is a failure even when it is 200. The failure line
  // is the failure text, the status line and the body, with a newline appended. So the body "{}\n"
  // ends in two newlines, and "token not found" ends in one. A render error is reported as "decode
  // response failed", and a transport error as "request failed"; both exit with 1.
  const Case cases[] = {
      {"success shown", Answer(200, "{}\n"), 200, true, 0, "shown: {}\n", ""},
      {"success without result", Answer(200, "{}\n"), 200, false, 0, "", ""},
      {"no content", Answer(204, ""), 204, false, 0, "", ""},
      {"error status with body", Answer(404, "token not found"), 204, false, 1, "",
       "thing failed: 404 Not Found: token not found\n"},
      {"success status of another command", Answer(200, "{}\n"), 204, false, 1, "",
       "thing failed: 200 OK: {}\n\n"},
      {"conflict", Answer(409, "secure mode: use /api/v1/admin/secure/qc/* endpoints"), 200, true, 1, "",
       "thing failed: 409 Conflict: secure mode: use /api/v1/admin/secure/qc/* endpoints\n"},
      {"undecodable success", Answer(200, "bad"), 200, true, 1, "",
       "decode response failed: invalid character 'b' looking for beginning of value\n"},
      {"no answer", base::Fail("GET \"http://127.0.0.1:51821/x\": Connection refused"), 200, true, 1, "",
       "request failed: GET \"http://127.0.0.1:51821/x\": Connection refused\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer srv{.answer = tc.answer};
    std::ostringstream out, err;
    AdminCall call{.path = "/x", .success_status = tc.success_status, .failure = "thing failed"};
    if (tc.render) call.render = echo;
    EXPECT_EQ(RunAdminCall(srv.Conn(true), call, out, err), tc.want_code);
    EXPECT_EQ(out.str(), tc.want_out);
    EXPECT_EQ(err.str(), tc.want_err);
  }
}

// The two endpoints fail URL parsing, one for a space and one for an unclosed bracket. The message
// quotes the joined URL, and the transport is never called, which the final check confirms across
// both iterations on the shared srv.
TEST(RunAdminCallTest, EndpointThatIsNotAURLSendsNothing) {
  FakeServer srv{.answer = Answer(200, "{}\n")};
  for (const std::string endpoint : {"not a url", "http://[::1"}) {
    SCOPED_TRACE(endpoint);
    AdminConn conn = srv.Conn(true);
    conn.endpoint = endpoint;
    std::ostringstream out, err;
    EXPECT_EQ(RunAdminCall(conn, {.path = "/api/v1/tokens"}, out, err), 1);
    EXPECT_THAT(err.str(), StartsWith("build request failed: parse \"" + endpoint + "/api/v1/tokens\": "));
  }
  EXPECT_TRUE(srv.seen.empty());
}

// ---- AdminCommand: own checks come before the configuration is read ----

TEST(AdminCommandTest, OwnChecksAndConnectionErrors) {
  // The unparseable config shows which errors come before the config is read and which come after.
  testing::TempDir dir;
  const config::Paths paths = config::PathsIn(dir.path());
  testing::WriteFile(paths.config, "{");  // would fail the connection
  std::ostringstream out, err;
  AdminCommand cmd("token revoke", false, out, err);
  cmd.Parse({});
  // Fail writes the message with a newline and returns 1 without touching the config.
  EXPECT_EQ(cmd.Fail("token id is required"), 1);
  EXPECT_EQ(err.str(), "token id is required\n");

  // Clears the stream so the next check sees only Send's output.
  err.str("");
  // Send loads the cluster config, so here it fails with the unmarshal error and sends nothing.
  EXPECT_EQ(cmd.Send({.path = "/x"}, paths), 1);
  EXPECT_THAT(err.str(), StartsWith("load cluster config: unmarshal config: "));
}

TEST(AdminCommandTest, FlagSetHasTheConnectionFlags) {
  std::ostringstream out, err;
  // The usage text must list all seven connection flags with their help strings, and the -auth
  // default of "auto".
  AdminCommand cmd("token create", /*long_help=*/true, out, err);
  std::ostringstream usage;
  cmd.flags().PrintUsage(usage);
  EXPECT_THAT(usage.str(), StartsWith("Usage of token create:\n"));
  for (const char* want : {"-api-endpoint string\n    \tAPI endpoint, e.g. http://host:51821 or "
                           "https://host:51822 (default: from config)",
                           "-admin-token string\n    \tAdmin token (default: from config)",
                           "-auth string\n    \tAdmin auth: auto|token|mtls (default \"auto\")",
                           "-tls-ca string\n    \tCA bundle for server TLS verification (PEM)",
                           "-tls-cert string\n    \tClient certificate for mTLS (PEM)",
                           "-tls-key string\n    \tClient key for mTLS (PEM)",
                           "-tls-insecure-skip-verify\n    \tSkip TLS certificate verification (INSECURE)"}) {
    EXPECT_THAT(usage.str(), HasSubstr(want));
  }
  // (A subcommand says how many words it takes; more would end the process.)
  cmd.Parse({"--api-endpoint=http://h:1", "-auth", "token", "--tls-insecure-skip-verify", "id",
             "--admin-token", "x"},
            3);
  // Both --name=value and -name value forms are accepted before the first positional word, and the
  // bool flag consumes no value.
  EXPECT_EQ(cmd.admin_flags().api_endpoint, "http://h:1");
  EXPECT_EQ(cmd.admin_flags().auth, "token");
  EXPECT_TRUE(cmd.admin_flags().tls_insecure_skip_verify);
  // Parsing stops at the first positional word: the later flag is only a word.
  EXPECT_EQ(cmd.admin_flags().admin_token, "");
  // Every word from the first positional onward is kept in order as an argument, including
  // flag-like ones.
  EXPECT_THAT(cmd.args(), ::testing::ElementsAre("id", "--admin-token", "x"));
}

}  // namespace
}  // namespace meshkeep::cli
