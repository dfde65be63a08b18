/*
 * Implements the `client` command group against the admin API. CmdClient picks create, list,
 * delete or move from the first word and passes the remaining words to that subcommand. Each
 * subcommand parses its own flags, loads the admin connection, resolves any node reference to an
 * id and sends one request. Answers to create and move are rendered by RenderClientConfig, and
 * list answers by RenderClientListAs; both first require the body to be a JSON object. Rendered
 * text goes to standard output, while failures and notices go to standard error.
 */
#include "cli/client_cmd.h"

#include <iostream>

#include "base/json.h"
#include "cli/admin_conn.h"
#include "cli/node_ref.h"
#include "cli/qr.h"
#include "cli/run.h"
#include "cluster/state.h"

namespace meshkeep::cli {
namespace {

// Shared by the create and move flags, so both describe --qr the same way.
constexpr std::string_view kQRHelp =
    "Also print the configuration as a QR code (for a phone's WireGuard app)";

// A body that is valid JSON but not an object, such as an array, is rejected by CheckObject with
// an error naming `record`. Callers can then read fields through JsonFields without checking the
// type again.
base::Result<base::Json> ParseObject(std::string_view body, std::string_view record) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, record));
  return j;
}

// The name is sent as typed, even when empty; nothing here checks it. An empty --attached-node is
// still passed to LookupNodeRef, and the id it returns is what goes into the body.
int CmdClientCreate(const std::vector<std::string>& args) {
  AdminCommand cmd("client create");
  std::string name, attached_node;
  bool qr = false;
  cmd.flags().String("name", &name, "", "Client name");
  cmd.flags().String("attached-node", &attached_node, "", "Attach client to node id (default: current node)");
  cmd.flags().Bool("qr", &qr, false, std::string(kQRHelp));
  cmd.Parse(args);
  auto conn = LoadAdminConn(cmd.admin_flags());
  if (!conn) return cmd.Fail(conn.error().message());
  auto node_id = LookupNodeRef(*conn, attached_node);
  if (!node_id) return cmd.Fail(node_id.error().message());
  base::JsonWriter w;
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("attached_node_id");
  w.String(*node_id);
  w.EndObject();
  // Success means status 200. The renderer is called with announce set, so the new client's id
  // goes to standard error while the configuration alone goes to standard output.
  return RunAdminCall(
      *conn,
      {.method = "POST",
       .path = "/api/v1/clients",
       .body = w.Take(),
       .success_status = 200,
       .failure = "client create failed",
       .render = [qr](std::string_view body) { return RenderClientConfig(body, qr, std::cerr, true); }},
      std::cout, std::cerr);
}

// The output style is fixed from --output and from whether standard output is a terminal, before
// any connection is made. The lambda captures it by value.
int CmdClientList(const std::vector<std::string>& args) {
  AdminCommand cmd("client list");
  std::string attached_node;
  cmd.flags().String("attached-node", &attached_node, "", "Filter by attached node id");
  std::string format;
  AddOutputFlag(cmd.flags(), &format);
  cmd.Parse(args);
  const OutputStyle style = ChooseOutputStyle(format, StdoutIsTerminal());
  auto conn = LoadAdminConn(cmd.admin_flags());
  if (!conn) return cmd.Fail(conn.error().message());
  auto node_id = LookupNodeRef(*conn, attached_node);
  if (!node_id) return cmd.Fail(node_id.error().message());
  std::string path = "/api/v1/clients";
  // The filter is added only when the lookup yields a non-empty id; otherwise the request asks for
  // every client.
  if (!node_id->empty()) path += "?attached_node_id=" + *node_id;
  return RunAdminCall(*conn,
                      {.method = "GET",
                       .path = path,
                       .success_status = 200,
                       .failure = "client list failed",
                       .render = [style](std::string_view body) { return RenderClientListAs(body, style); }},
                      std::cout, std::cerr);
}

// The id is taken from the first positional argument and used as given, without being resolved.
// Success is 204 with no body, so no renderer is set, and cmd.Send is used instead of loading a
// connection here.
int CmdClientDelete(const std::vector<std::string>& args) {
  AdminCommand cmd("client delete");
  cmd.Parse(args, 1);
  if (cmd.args().empty()) return cmd.Fail("client id is required");
  return cmd.Send({.method = "DELETE",
                   .path = "/api/v1/clients/" + cmd.args()[0],
                   .success_status = 204,
                   .failure = "client delete failed"});
}

// Both the client id and --to-node are checked before LoadAdminConn, so missing input fails
// without reading any connection settings.
int CmdClientMove(const std::vector<std::string>& args) {
  AdminCommand cmd("client move");
  std::string to_node;
  bool qr = false;
  cmd.flags().String("to-node", &to_node, "", "Target node id to attach client to");
  cmd.flags().Bool("qr", &qr, false, std::string(kQRHelp));
  cmd.Parse(args, 1);
  if (cmd.args().empty()) return cmd.Fail("client id is required");
  if (to_node.empty()) return cmd.Fail("--to-node is required");
  auto conn = LoadAdminConn(cmd.admin_flags());
  if (!conn) return cmd.Fail(conn.error().message());
  auto node_id = LookupNodeRef(*conn, to_node);
  if (!node_id) return cmd.Fail(node_id.error().message());
  base::JsonWriter w;
  w.BeginObject();
  w.Key("to_node_id");
  w.String(*node_id);
  w.EndObject();
  // Unlike create, the renderer is called without announce, so no "Client ID" line is printed for
  // a move.
  return RunAdminCall(
      *conn,
      {.method = "POST",
       .path = "/api/v1/clients/" + cmd.args()[0] + "/move",
       .body = w.Take(),
       .success_status = 200,
       .failure = "client move failed",
       .render = [qr](std::string_view body) { return RenderClientConfig(body, qr, std::cerr); }},
      std::cout, std::cerr);
}

}  // namespace

// The "client" field is optional. When it is absent, `client` keeps an empty id and no announce
// line is written. The "config" field is required, and its absence fails the whole call.
base::Result<std::string> RenderClientConfig(std::string_view body, bool qr, std::ostream& err,
                                             bool announce) {
  auto j = ParseObject(body, "ClientCreateResponse");
  if (!j) return base::Fail(j.error());
  const base::JsonFields f(*j, "ClientCreateResponse");
  cluster::ClientPeer client;
  if (const base::Json* c = f.Get("client")) {
    MK_TRY(cluster::ReadJson(*c, client, "ClientCreateResponse.client"));
  }
  std::string config;
  MK_TRY(f.Str("config", config));
  // Standard error, so that the configuration can go straight into a file
  // while the operator still learns which id to delete or move later.
  if (announce && !client.id.empty()) err << "Client ID: " << client.id << "\n";
  if (!qr) return config;
  // With qr, a failure to draw the code does not fail the call: the error goes to `err` and the
  // plain text is returned.
  auto code = RenderQR(config);
  if (!code) {
    // The private key exists only in this answer: the text is shown whatever
    // happens to its picture.
    err << "qr code failed: " << code.error().message() << "\n";
    return config;
  }
  // The QR text is appended directly after the configuration, with no separator added here.
  return config + *code;
}

// Kept for callers wanting the plain form; it is RenderClientListAs with OutputStyle::kTabs.
base::Result<std::string> RenderClientList(std::string_view body) {
  return RenderClientListAs(body, OutputStyle::kTabs);
}

base::Result<std::string> RenderClientListAs(std::string_view body, OutputStyle style) {
  auto j = ParseObject(body, "ClientListResponse");
  if (!j) return base::Fail(j.error());
  std::vector<cluster::ClientPeer> clients;
  // A missing "clients" key gives an empty list. A non-array value is refused with an error worded
  // like the decoder's own type mismatches.
  if (const base::Json* list = base::JsonFields(*j, "ClientListResponse").Get("clients")) {
    if (!list->is_array()) {
      return base::Fail("json: cannot unmarshal " + base::JsonTypeName(*list) +
                        " into ClientListResponse.clients of type []ClientPeer");
    }
    for (const base::Json& c : *list) {
      // Each element is decoded into a freshly appended ClientPeer. The first element that fails
      // ends the call with its error, and nothing is rendered.
      MK_TRY(cluster::ReadJson(c, clients.emplace_back(), "ClientListResponse.clients"));
    }
  }
  // JSON output re-encodes the decoded clients, indented and ending in a newline, instead of
  // echoing the received body.
  if (style == OutputStyle::kJson) {
    base::JsonWriter w(/*indent=*/true);
    w.BeginObject();
    w.Key("clients");
    w.BeginArray();
    for (const cluster::ClientPeer& c : clients) cluster::WriteJson(w, c);
    w.EndArray();
    w.EndObject();
    return w.Take() + "\n";
  }
  // Row cells follow the header order; created_at is written as RFC 3339.
  Table table{.header = {"ID", "NAME", "ADDRESS", "NODE", "CREATED"}};
  for (const cluster::ClientPeer& c : clients) {
    table.rows.push_back({c.id, c.name, c.assigned_ip, c.attached_node_id, c.created_at.FormatRFC3339()});
  }
  return RenderTable(table, style);
}

// The clock is unused here. No words exits 1, a help word prints the group usage on standard
// output and exits 0, and an unknown word exits 1.
int CmdClient(const std::vector<std::string>& args, const base::Clock& /*clock*/) {
  if (args.empty()) {
    std::cerr << "client subcommand required: create|list|delete|move\n";
    return 1;
  }
  if (IsHelpWord(args[0])) {
    PrintGroupUsage(std::cout, "client",
                    {{"create", "Create a client and print its WireGuard configuration"},
                     {"list", "List clients"},
                     {"delete", "Delete a client: delete CLIENT-ID"},
                     {"move", "Attach a client to another node: move CLIENT-ID --to-node NODE"}});
    return 0;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "create") return CmdClientCreate(rest);
  if (args[0] == "list") return CmdClientList(rest);
  if (args[0] == "delete") return CmdClientDelete(rest);
  if (args[0] == "move") return CmdClientMove(rest);
  std::cerr << "unknown client subcommand: " << args[0] << "\n";
  return 1;
}

}  // namespace meshkeep::cli
