#include "cli/token_cmd.h"

#include <cstdint>

#include "base/json.h"
#include "cli/admin_conn.h"
#include "cli/join_hint.h"
#include "cli/run.h"

namespace meshkeep::cli {
namespace {

base::Result<base::Json> ParseObject(std::string_view body, std::string_view record) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, record));
  return j;
}

int CmdTokenCreate(const std::vector<std::string>& args) {
  AdminCommand cmd("token create", /*long_help=*/true);
  int64_t ttl = 0;
  cmd.flags().Int64("ttl", &ttl, 0, "Token TTL in seconds (0 = no expiry)");
  cmd.Parse(args);
  base::JsonWriter w;
  w.BeginObject();
  w.Key("ttl_seconds");
  w.Int(ttl);
  w.EndObject();
  return cmd.Send({.method = "POST",
                   .path = "/api/v1/tokens",
                   .body = w.Take(),
                   .success_status = 200,
                   .failure = "token create failed",
                   .render = [](std::string_view body) -> base::Result<std::string> {
                     auto text = RenderTokenCreate(body);
                     if (!text) return text;
                     // RenderTokenCreate's first line is "Token ID: <id>".
                     const std::string_view first = std::string_view(*text).substr(0, text->find('\n'));
                     return *text + JoinHintLines(config::DefaultPaths(), first.substr(first.find(": ") + 2));
                   }});
}

int CmdTokenList(const std::vector<std::string>& args) {
  AdminCommand cmd("token list");
  cmd.Parse(args);
  return cmd.Send({.method = "GET",
                   .path = "/api/v1/tokens",
                   .success_status = 200,
                   .failure = "token list failed",
                   .render = &RenderTokenList});
}

int CmdTokenRevoke(const std::vector<std::string>& args) {
  AdminCommand cmd("token revoke");
  cmd.Parse(args);
  if (cmd.args().empty()) return cmd.Fail("token id is required");
  return cmd.Send({.method = "DELETE",
                   .path = "/api/v1/tokens/" + cmd.args()[0],
                   .success_status = 204,
                   .failure = "token revoke failed"});
}

}  // namespace

std::string_view TokenStatusWord(const cluster::JoinToken& token) {
  if (!token.revoked_at.IsZero()) return "revoked";
  if (!token.used_at.IsZero()) return "used";
  return "active";
}

base::Result<std::string> RenderTokenCreate(std::string_view body) {
  auto j = ParseObject(body, "TokenCreateResponse");
  if (!j) return base::Fail(j.error());
  cluster::JoinToken token;
  if (const base::Json* t = base::JsonFields(*j, "TokenCreateResponse").Get("token")) {
    MK_TRY(cluster::ReadJson(*t, token, "TokenCreateResponse.token"));
  }
  std::string out = "Token ID: " + token.id + "\n";
  if (!token.expires_at.IsZero()) out += "Expires at: " + token.expires_at.FormatRFC3339() + "\n";
  return out;
}

base::Result<std::string> RenderTokenList(std::string_view body) {
  auto j = ParseObject(body, "TokenListResponse");
  if (!j) return base::Fail(j.error());
  std::string out;
  const base::Json* tokens = base::JsonFields(*j, "TokenListResponse").Get("tokens");
  if (!tokens) return out;
  if (!tokens->is_array()) {
    return base::Fail("json: cannot unmarshal " + base::JsonTypeName(*tokens) +
                      " into TokenListResponse.tokens of type []JoinToken");
  }
  for (const base::Json& t : *tokens) {
    cluster::JoinToken token;
    MK_TRY(cluster::ReadJson(t, token, "TokenListResponse.tokens"));
    out += token.id + "\t" + token.created_at.FormatRFC3339() + "\t" + std::string(TokenStatusWord(token)) +
           "\n";
  }
  return out;
}

int CmdToken(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << "token subcommand required: create|list|revoke\n";
    return 1;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "create") return CmdTokenCreate(rest);
  if (args[0] == "list") return CmdTokenList(rest);
  if (args[0] == "revoke") return CmdTokenRevoke(rest);
  std::cerr << "unknown token subcommand: " << args[0] << "\n";
  return 1;
}

}  // namespace meshkeep::cli
