// How the admin commands (token, client, node, ...) reach a node daemon's
// HTTP API: the connection flags every admin subcommand takes, the choice of
// endpoint and credentials from those flags and the local config.json, the
// HTTP client with its TLS settings, and the one procedure by which every
// admin subcommand sends its request and reports the outcome.
//
// A subcommand is written as
//
//   AdminCommand cmd("token revoke");
//   cmd.Parse(args);                       // connection flags + its own
//   if (cmd.args().empty()) return cmd.Fail("token id is required");
//   return cmd.Send({.method = "DELETE", .path = "/api/v1/tokens/" + id,
//                    .success_status = 204, .failure = "token revoke failed"});
//
// Nothing here is shared between threads; each command runs once.
#pragma once

#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/http_client.h"
#include "cli/flags.h"
#include "config/paths.h"

namespace meshkeep::cli {

// Every admin request is bounded as a whole, so a daemon that accepts the
// connection and then stalls never hangs an operator's shell.
inline constexpr base::Duration kAdminRequestTimeout = 20 * base::kSecond;

// The largest answer an admin command accepts. A list of ten thousand clients
// is about 3 MiB; anything far beyond that is not a daemon's answer.
inline constexpr size_t kMaxAdminResponseBytes = 64 << 20;

// Help texts of the endpoint and token flags: `token create` uses the long
// ones, every other admin subcommand the short ones.
inline constexpr std::string_view kEndpointHelpLong =
    "API endpoint, e.g. http://host:51821 or https://host:51822 (default: from config)";
inline constexpr std::string_view kTokenHelpLong = "Admin token (default: from config)";
inline constexpr std::string_view kEndpointHelp = "API endpoint";
inline constexpr std::string_view kTokenHelp = "Admin token";

// The values of the seven connection flags of one invocation.
struct AdminFlags {
  std::string api_endpoint{};
  std::string admin_token{};
  std::string auth = "auto";
  std::string tls_ca_file{};
  std::string tls_cert_file{};
  std::string tls_key_file{};
  bool tls_insecure_skip_verify = false;
};

// Registers the seven connection flags on fs, bound to *flags (which must
// outlive the parse), with the given help texts for --api-endpoint and
// --admin-token.
void AddAdminRequestFlags(FlagSet& fs, AdminFlags* flags, std::string_view endpoint_help,
                          std::string_view token_help);

// The HTTP client of the admin commands: a fixed overall timeout and the TLS
// settings, applied to every request it sends. The transport is a seam for
// tests; it is base::HttpDo otherwise.
struct AdminHttpClient {
  base::Duration timeout = kAdminRequestTimeout;
  // When set, the only trust anchors for the server's certificate; otherwise
  // the system's roots.
  std::string ca_file;
  // The client certificate chain and key offered to the server (both or none).
  std::string cert_file;
  std::string key_file;
  bool insecure_skip_verify = false;
  // When set, the server must prove a chain to the cluster authority with
  // this pin (and no other root counts); server_name is then the name sent
  // in the handshake so that the listener presents that chain.
  std::string pin_sha256;
  std::string server_name;
  std::function<base::Result<base::HttpResponse>(const base::HttpRequest&)> transport = &base::HttpDo;

  // Sends req with this client's timeout, TLS settings and answer size limit.
  base::Result<base::HttpResponse> Do(base::HttpRequest req) const;
};

// Builds the admin HTTP client from the TLS flags. Checks, in this order: the
// CA file ("load --tls-ca: %w"), the pairing of certificate and key ("--tls-cert
// and --tls-key must be provided together"), loading the pair ("load mTLS
// keypair: %w"). Files are given as typed (not trimmed).
base::Result<AdminHttpClient> BuildAdminHTTPClient(const AdminFlags& flags);

// The result of LoadAdminConn.
struct AdminConn {
  // Base URL (scheme, host, port); request paths are appended as they are.
  std::string endpoint;
  AdminHttpClient client;
  // Whether requests carry the X-Admin-Token header.
  bool use_token = false;
  // The admin token; may be set while use_token is false (never sent then).
  std::string token;
};

// Chooses endpoint and authentication from the flags and config.json under
// paths (the commands pass DefaultPaths()), then builds the HTTP client.
// Errors carry the text the command prints.
base::Result<AdminConn> LoadAdminConn(const AdminFlags& flags,
                                      const config::Paths& paths = config::DefaultPaths());

// One admin request and what a success prints.
struct AdminCall {
  std::string method = "GET";
  // Appended to the endpoint as it is (ids and query values unescaped).
  std::string path{};
  // The JSON request body; none for GET and DELETE.
  std::optional<std::string> body{};
  // 200 or 204; any other status is a failure.
  int success_status = 200;
  // The start of the failure line: "<failure>: <status line>: <body>".
  std::string failure{};
  // Turns a success answer's body into the text for standard output; an
  // error is reported as "decode response failed: %v". Unset: print nothing.
  std::function<base::Result<std::string>(std::string_view body)> render{};
};

// Sends call over conn and reports the outcome: the rendered result on out,
// or one line on err ("build request failed: %v", "request failed: %v",
// "decode response failed: %v", or the call's failure line). Returns the exit
// code, 0 or 1.
int RunAdminCall(const AdminConn& conn, const AdminCall& call, std::ostream& out, std::ostream& err);

// The shared procedure of one admin subcommand: its flag set (named after the
// subcommand) with the connection flags, then its own flags; the parse, which
// ends the process with status 2 on a bad flag and 0 on -h; the connection;
// the request.
class AdminCommand {
 public:
  // long_help selects the long help texts of --api-endpoint and --admin-token.
  explicit AdminCommand(std::string name, bool long_help = false, std::ostream& out = std::cout,
                        std::ostream& err = std::cerr);
  // The flag set holds pointers into this object.
  AdminCommand(const AdminCommand&) = delete;
  AdminCommand& operator=(const AdminCommand&) = delete;

  // For the subcommand's own flags; register them before Parse.
  FlagSet& flags() { return flags_; }
  const AdminFlags& admin_flags() const { return admin_; }

  // Parses the words after the subcommand name, or ends the process; more
  // than max_args words left after the flags is a parse failure.
  void Parse(const std::vector<std::string>& args, size_t max_args = 0);
  // The positional arguments left after the flags.
  const std::vector<std::string>& args() const { return flags_.args(); }

  // Reports a failed check of the subcommand's own: the message and a
  // newline on standard error; returns exit code 1.
  int Fail(std::string_view message);

  // Loads the connection ("%v" of its error on failure) and runs the call.
  // Returns the exit code.
  int Send(const AdminCall& call, const config::Paths& paths = config::DefaultPaths());

 private:
  FlagSet flags_;
  AdminFlags admin_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace meshkeep::cli
