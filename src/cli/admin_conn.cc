/*
 * Turns the connection flags and the local cluster config into an endpoint, credentials and an
 * HTTP client, then sends one admin request and maps its outcome to an exit code and one report.
 * LoadAdminConn validates --auth, picks the endpoint, picks token or mTLS, builds the client
 * through BuildAdminHTTPClient, and pins the cluster authority when the endpoint is this node's
 * own TLS listener. RunAdminCall builds the request and AdminHttpClient::Do stamps the client's
 * settings onto it. AdminCommand wires this together around a FlagSet bound to its own AdminFlags
 * member.
 */
#include "cli/admin_conn.h"

#include "base/pem.h"
#include "base/quote.h"
#include "base/strings.h"
#include "config/authority.h"
#include "config/store.h"

namespace meshkeep::cli {
namespace {

constexpr std::string_view kDefaultAPIListen = ":51821";

// "host:port" stays as it is; ":port" means this machine.
std::string EndpointFor(std::string_view scheme, std::string_view listen) {
  if (listen.starts_with(':')) return std::string(scheme) + "://127.0.0.1" + std::string(listen);
  return std::string(scheme) + "://" + std::string(listen);
}

}  // namespace

void AddAdminRequestFlags(FlagSet& fs, AdminFlags* flags, std::string_view endpoint_help,
                          std::string_view token_help) {
  fs.String("api-endpoint", &flags->api_endpoint, "", std::string(endpoint_help));
  fs.String("admin-token", &flags->admin_token, "", std::string(token_help));
  fs.String("auth", &flags->auth, "auto", "Admin auth: auto|token|mtls");
  fs.String("tls-ca", &flags->tls_ca_file, "", "CA bundle for server TLS verification (PEM)");
  fs.String("tls-cert", &flags->tls_cert_file, "", "Client certificate for mTLS (PEM)");
  fs.String("tls-key", &flags->tls_key_file, "", "Client key for mTLS (PEM)");
  fs.Bool("tls-insecure-skip-verify", &flags->tls_insecure_skip_verify, false,
          "Skip TLS certificate verification (INSECURE)");
}

base::Result<base::HttpResponse> AdminHttpClient::Do(base::HttpRequest req) const {
  // These fields overwrite whatever the request carried, so every request uses the client's
  // settings.
  req.timeout = timeout;
  req.max_response_bytes = kMaxAdminResponseBytes;
  req.ca_file = ca_file;
  req.client_cert_file = cert_file;
  req.client_key_file = key_file;
  req.insecure_skip_verify = insecure_skip_verify;
  req.pin_sha256 = pin_sha256;
  req.tls_server_name = server_name;
  auto resp = transport(req);
  // A transport success whose body exceeded the limit is still turned into an error, e.g. "GET
  // \"…\": response body larger than 67108864 bytes".
  if (resp && resp->body_too_large) {
    return base::Fail(req.method + " " + base::Quote(req.url) + ": response body larger than " +
                      std::to_string(req.max_response_bytes) + " bytes");
  }
  return resp;
}

base::Result<AdminHttpClient> BuildAdminHTTPClient(const AdminFlags& flags) {
  AdminHttpClient client;
  // With no TLS flag at all, the default client is returned with no checks.
  if (flags.tls_ca_file.empty() && flags.tls_cert_file.empty() && flags.tls_key_file.empty() &&
      !flags.tls_insecure_skip_verify) {
    return client;
  }
  client.insecure_skip_verify = flags.tls_insecure_skip_verify;
  if (!flags.tls_ca_file.empty()) {
    // The CA file is loaded only to validate it; the client keeps just the path.
    if (auto s = base::LoadCertPoolFromFile(flags.tls_ca_file); !s) {
      return base::Wrap("load --tls-ca", s.error());
    }
    client.ca_file = flags.tls_ca_file;
  }
  // Exactly one of the two set is an error; both empty skips the pair loading.
  if (flags.tls_cert_file.empty() != flags.tls_key_file.empty()) {
    return base::Fail("--tls-cert and --tls-key must be provided together");
  }
  if (!flags.tls_cert_file.empty()) {
    if (auto s = base::LoadX509KeyPair(flags.tls_cert_file, flags.tls_key_file); !s) {
      return base::Wrap("load mTLS keypair", s.error());
    }
    client.cert_file = flags.tls_cert_file;
    client.key_file = flags.tls_key_file;
  }
  return client;
}

base::Result<AdminConn> LoadAdminConn(const AdminFlags& flags, const config::Paths& paths) {
  auto cfg = config::LoadClusterConfigWithMigrations(paths);
  if (!cfg) return base::Wrap("load cluster config", cfg.error());
  const config::ClusterConfig& c = cfg->value;

  // The mode is trimmed and lower-cased, so " MTLS " is accepted, and an empty value means auto.
  std::string mode = base::ToLower(base::TrimSpace(flags.auth));
  if (mode.empty()) mode = "auto";
  if (mode != "auto" && mode != "token" && mode != "mtls") {
    return base::Fail("invalid --auth " + base::Quote(flags.auth) + " (expected auto|token|mtls)");
  }

  AdminConn conn;
  // An explicit --api-endpoint wins over both listeners in the config.
  if (std::string_view ep = base::TrimSpace(flags.api_endpoint); !ep.empty()) {
    conn.endpoint = std::string(ep);
  } else {
    const std::string_view tls_listen = base::TrimSpace(c.api_tls_listen);
    // In auto mode the TLS listener is preferred whenever it is configured.
    if (mode == "mtls" || (mode == "auto" && !tls_listen.empty())) {
      if (tls_listen.empty()) return base::Fail("api_tls_listen is not configured; pass --api-endpoint");
      conn.endpoint = EndpointFor("https", tls_listen);
    } else {
      std::string_view listen = base::TrimSpace(c.api_listen);
      if (listen.empty()) listen = kDefaultAPIListen;
      conn.endpoint = EndpointFor("http", listen);
    }
  }

  // A token from the flag wins over the one in config.json.
  conn.token = std::string(base::TrimSpace(flags.admin_token));
  if (conn.token.empty()) conn.token = std::string(base::TrimSpace(c.admin_token));
  const bool has_cert = !base::TrimSpace(flags.tls_cert_file).empty();
  const bool has_key = !base::TrimSpace(flags.tls_key_file).empty();

  if (mode == "token") {
    if (conn.token.empty()) return base::Fail("admin token is not set; pass --admin-token");
    conn.use_token = true;
  } else if (mode == "auto") {
    if (!conn.token.empty()) {
      conn.use_token = true;
    } else if (!has_cert && !has_key) {
      return base::Fail(
          "admin auth is not configured; pass --admin-token or use --auth mtls with --tls-cert/--tls-key");
    } else if (has_cert != has_key) {
      return base::Fail("mTLS requires --tls-cert and --tls-key");
    }
  } else if (!has_cert || !has_key) {
    return base::Fail("--auth mtls requires --tls-cert and --tls-key");
  }

  auto client = BuildAdminHTTPClient(flags);
  if (!client) return base::Fail(client.error());
  conn.client = std::move(*client);
  // This node's own TLS listener is vouched for by the cluster authority in
  // the base directory; an explicit --tls-ca (or skipping verification) wins.
  const std::string_view tls_listen = base::TrimSpace(c.api_tls_listen);
  // The pin applies only when the endpoint equals the one derived from api_tls_listen, whether
  // chosen here or typed identically.
  if (!tls_listen.empty() && conn.endpoint == EndpointFor("https", tls_listen) &&
      base::TrimSpace(flags.tls_ca_file).empty() && !flags.tls_insecure_skip_verify) {
    auto pin = config::LoadAuthorityPin(paths);
    if (!pin) return base::Fail(pin.error());
    // An absent pin leaves the client without pinning.
    if (*pin) {
      conn.client.pin_sha256 = **pin;
      conn.client.server_name = std::string(config::kAuthorityServerName);
    }
  }
  return conn;
}

int RunAdminCall(const AdminConn& conn, const AdminCall& call, std::ostream& out, std::ostream& err) {
  base::HttpRequest req;
  req.method = call.method;
  req.url = conn.endpoint + call.path;
  // The path is appended unescaped, so a malformed id surfaces here as a build failure.
  if (auto s = base::CheckURL(req.url); !s) {
    err << "build request failed: " << s.error().message() << "\n";
    return 1;
  }
  if (call.body) {
    req.body = *call.body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (conn.use_token) req.headers.emplace_back("X-Admin-Token", conn.token);

  auto resp = conn.client.Do(std::move(req));
  if (!resp) {
    err << "request failed: " << resp.error().message() << "\n";
    return 1;
  }
  if (resp->status != call.success_status) {
    err << call.failure << ": " << resp->status_line << ": " << resp->body << "\n";
    return 1;
  }
  // A 204 answer has no body to render, so success ends here.
  if (!call.render || resp->status == 204) return 0;
  auto text = call.render(resp->body);
  if (!text) {
    err << "decode response failed: " << text.error().message() << "\n";
    return 1;
  }
  out << *text;
  return 0;
}

AdminCommand::AdminCommand(std::string name, bool long_help, std::ostream& out, std::ostream& err)
    : flags_(std::move(name)), out_(out), err_(err) {
  // The connection flags are registered at construction, so they come before any flags the
  // subcommand adds through flags().
  AddAdminRequestFlags(flags_, &admin_, long_help ? kEndpointHelpLong : kEndpointHelp,
                       long_help ? kTokenHelpLong : kTokenHelp);
}

void AdminCommand::Parse(const std::vector<std::string>& args, size_t max_args) {
  flags_.ParseMaxArgsOrExit(args, max_args);
}

int AdminCommand::Fail(std::string_view message) {
  err_ << message << "\n";
  return 1;
}

int AdminCommand::Send(const AdminCall& call, const config::Paths& paths) {
  auto conn = LoadAdminConn(admin_, paths);
  if (!conn) return Fail(conn.error().message());
  return RunAdminCall(*conn, call, out_, err_);
}

}  // namespace meshkeep::cli
