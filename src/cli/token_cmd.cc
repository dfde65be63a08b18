/*
 * Implements the `token` command group: CmdToken dispatches create, list and revoke to admin API
 * requests sent through AdminCommand. Each answer body is parsed as a JSON object, read into
 * cluster::JoinToken records, then rendered. A created token's text is followed by join hint lines
 * for its id. A list is printed as tab-separated rows, a table or indented JSON, chosen from the
 * output flag and whether stdout is a terminal. List rows can show both the stored status word and
 * the state at the current time.
 */
#include "cli/token_cmd.h"

#include <cstdint>

#include "base/json.h"
#include "cli/admin_conn.h"
#include "cli/join_hint.h"
#include "cli/run.h"
#include "cluster/tokens.h"

namespace meshkeep::cli {
namespace {

// Fails on unparsable JSON or a non-object; `record` is the response type's name handed to the
// object check.
base::Result<base::Json> ParseObject(std::string_view body, std::string_view record) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, record));
  return j;
}

int CmdTokenCreate(const std::vector<std::string>& args) {
  AdminCommand cmd("token create", /*long_help=*/true);
  int64_t ttl = 0;
  // A TTL of 0 is sent unchanged as ttl_seconds and means no expiry.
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

int CmdTokenList(const std::vector<std::string>& args, const base::Clock& clock) {
  AdminCommand cmd("token list");
  std::string format;
  AddOutputFlag(cmd.flags(), &format);
  cmd.Parse(args);
  // The output flag is weighed together with whether stdout is a terminal.
  const OutputStyle style = ChooseOutputStyle(format, StdoutIsTerminal());
  return cmd.Send({.method = "GET",
                   .path = "/api/v1/tokens",
                   .success_status = 200,
                   .failure = "token list failed",
                   .render = [style, &clock](std::string_view body) {
                     return RenderTokenListAs(body, style, clock.Now());
                   }});
}

int CmdTokenRevoke(const std::vector<std::string>& args) {
  AdminCommand cmd("token revoke");
  cmd.Parse(args, 1);
  // The id is appended to the path as typed.
  if (cmd.args().empty()) return cmd.Fail("token id is required");
  return cmd.Send({.method = "DELETE",
                   .path = "/api/v1/tokens/" + cmd.args()[0],
                   .success_status = 204,
                   .failure = "token revoke failed"});
}

}  // namespace

// Revocation outranks use: a token both used and revoked reads "revoked". Expiry is not checked,
// so an expired unused token reads "active".
std::string_view TokenStatusWord(const cluster::JoinToken& token) {
  if (!token.revoked_at.IsZero()) return "revoked";
  if (!token.used_at.IsZero()) return "used";
  return "active";
}

base::Result<std::string> RenderTokenCreate(std::string_view body) {
  auto j = ParseObject(body, "TokenCreateResponse");
  if (!j) return base::Fail(j.error());
  cluster::JoinToken token;
  // A body without a "token" field is not an error; it renders "Token ID: " with an empty id.
  if (const base::Json* t = base::JsonFields(*j, "TokenCreateResponse").Get("token")) {
    MK_TRY(cluster::ReadJson(*t, token, "TokenCreateResponse.token"));
  }
  std::string out = "Token ID: " + token.id + "\n";
  // A zero expiry means the token never expires, so no expiry line is printed.
  if (!token.expires_at.IsZero()) out += "Expires at: " + token.expires_at.FormatRFC3339() + "\n";
  return out;
}

base::Result<std::string> RenderTokenList(std::string_view body) {
  // The kTabs branch of RenderTokenListAs never reads `now`, so a zero time is harmless here.
  return RenderTokenListAs(body, OutputStyle::kTabs, base::Time());
}

base::Result<std::string> RenderTokenListAs(std::string_view body, OutputStyle style, base::Time now) {
  auto j = ParseObject(body, "TokenListResponse");
  if (!j) return base::Fail(j.error());
  std::vector<cluster::JoinToken> tokens;
  if (const base::Json* list = base::JsonFields(*j, "TokenListResponse").Get("tokens")) {
    // An absent "tokens" field gives an empty list; a present non-array field is rejected with an
    // unmarshal-style message.
    if (!list->is_array()) {
      return base::Fail("json: cannot unmarshal " + base::JsonTypeName(*list) +
                        " into TokenListResponse.tokens of type []JoinToken");
    }
    for (const base::Json& t : *list) {
      // Each element is read in place into a new vector slot; the first element that fails returns
      // its error, and no partial list is rendered.
      MK_TRY(cluster::ReadJson(t, tokens.emplace_back(), "TokenListResponse.tokens"));
    }
  }
  // The JSON form carries every timestamp, plus both the stored status word and the state at
  // `now`.
  if (style == OutputStyle::kJson) {
    base::JsonWriter w(/*indent=*/true);
    w.BeginObject();
    w.Key("tokens");
    w.BeginArray();
    for (const cluster::JoinToken& t : tokens) {
      w.BeginObject();
      w.Key("id");
      w.String(t.id);
      w.Key("created_at");
      w.Time(t.created_at);
      w.Key("expires_at");
      w.Time(t.expires_at);
      w.Key("used_at");
      w.Time(t.used_at);
      w.Key("revoked_at");
      w.Time(t.revoked_at);
      w.Key("issued_by_node_id");
      w.String(t.issued_by_node_id);
      w.Key("status");
      w.String(TokenStatusWord(t));
      w.Key("state");
      w.String(TokenStateAt(t, now));
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return w.Take() + "\n";
  }
  Table table{.header = {"ID", "CREATED", "EXPIRES", "STATE"}};
  for (const cluster::JoinToken& t : tokens) {
    // kTabs rows have three cells (id, creation time, status word) against the four-column header;
    // the other styles fill all four, showing a zero expiry as "never".
    if (style == OutputStyle::kTabs) {
      table.rows.push_back({t.id, t.created_at.FormatRFC3339(), std::string(TokenStatusWord(t))});
    } else {
      table.rows.push_back({t.id, t.created_at.FormatRFC3339(),
                            t.expires_at.IsZero() ? "never" : t.expires_at.FormatRFC3339(),
                            std::string(TokenStateAt(t, now))});
    }
  }
  return RenderTable(table, style);
}

int CmdToken(const std::vector<std::string>& args, const base::Clock& clock) {
  if (args.empty()) {
    std::cerr << "token subcommand required: create|list|revoke\n";
    return 1;
  }
  // A help word prints the subcommand list and succeeds with status 0.
  if (IsHelpWord(args[0])) {
    PrintGroupUsage(std::cout, "token",
                    {{"create", "Create a join token (--ttl seconds)"},
                     {"list", "List join tokens"},
                     {"revoke", "Revoke a join token: revoke TOKEN-ID"}});
    return 0;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "create") return CmdTokenCreate(rest);
  if (args[0] == "list") return CmdTokenList(rest, clock);
  if (args[0] == "revoke") return CmdTokenRevoke(rest);
  std::cerr << "unknown token subcommand: " << args[0] << "\n";
  return 1;
}

}  // namespace meshkeep::cli
