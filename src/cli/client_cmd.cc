#include "cli/client_cmd.h"

#include <iostream>

#include "base/json.h"
#include "cli/admin_conn.h"
#include "cli/qr.h"
#include "cli/run.h"
#include "cluster/state.h"

namespace meshkeep::cli {
namespace {

constexpr std::string_view kQRHelp =
    "Also print the configuration as a QR code (for a phone's WireGuard app)";

base::Result<base::Json> ParseObject(std::string_view body, std::string_view record) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, record));
  return j;
}

int CmdClientCreate(const std::vector<std::string>& args) {
  AdminCommand cmd("client create");
  std::string name, attached_node;
  bool qr = false;
  cmd.flags().String("name", &name, "", "Client name");
  cmd.flags().String("attached-node", &attached_node, "", "Attach client to node id (default: current node)");
  cmd.flags().Bool("qr", &qr, false, std::string(kQRHelp));
  cmd.Parse(args);
  base::JsonWriter w;
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("attached_node_id");
  w.String(attached_node);
  w.EndObject();
  return cmd.Send(
      {.method = "POST",
       .path = "/api/v1/clients",
       .body = w.Take(),
       .success_status = 200,
       .failure = "client create failed",
       .render = [qr](std::string_view body) { return RenderClientConfig(body, qr, std::cerr); }});
}

int CmdClientList(const std::vector<std::string>& args) {
  AdminCommand cmd("client list");
  std::string attached_node;
  cmd.flags().String("attached-node", &attached_node, "", "Filter by attached node id");
  cmd.Parse(args);
  std::string path = "/api/v1/clients";
  if (!attached_node.empty()) path += "?attached_node_id=" + attached_node;
  return cmd.Send({.method = "GET",
                   .path = path,
                   .success_status = 200,
                   .failure = "client list failed",
                   .render = &RenderClientList});
}

int CmdClientDelete(const std::vector<std::string>& args) {
  AdminCommand cmd("client delete");
  cmd.Parse(args);
  if (cmd.args().empty()) return cmd.Fail("client id is required");
  return cmd.Send({.method = "DELETE",
                   .path = "/api/v1/clients/" + cmd.args()[0],
                   .success_status = 204,
                   .failure = "client delete failed"});
}

int CmdClientMove(const std::vector<std::string>& args) {
  AdminCommand cmd("client move");
  std::string to_node;
  bool qr = false;
  cmd.flags().String("to-node", &to_node, "", "Target node id to attach client to");
  cmd.flags().Bool("qr", &qr, false, std::string(kQRHelp));
  cmd.Parse(args);
  if (cmd.args().empty()) return cmd.Fail("client id is required");
  if (to_node.empty()) return cmd.Fail("--to-node is required");
  base::JsonWriter w;
  w.BeginObject();
  w.Key("to_node_id");
  w.String(to_node);
  w.EndObject();
  return cmd.Send(
      {.method = "POST",
       .path = "/api/v1/clients/" + cmd.args()[0] + "/move",
       .body = w.Take(),
       .success_status = 200,
       .failure = "client move failed",
       .render = [qr](std::string_view body) { return RenderClientConfig(body, qr, std::cerr); }});
}

}  // namespace

base::Result<std::string> RenderClientConfig(std::string_view body, bool qr, std::ostream& err) {
  auto j = ParseObject(body, "ClientCreateResponse");
  if (!j) return base::Fail(j.error());
  const base::JsonFields f(*j, "ClientCreateResponse");
  if (const base::Json* c = f.Get("client")) {
    cluster::ClientPeer client;
    MK_TRY(cluster::ReadJson(*c, client, "ClientCreateResponse.client"));
  }
  std::string config;
  MK_TRY(f.Str("config", config));
  if (!qr) return config;
  auto code = RenderQR(config);
  if (!code) {
    // The private key exists only in this answer: the text is shown whatever
    // happens to its picture.
    err << "qr code failed: " << code.error().message() << "\n";
    return config;
  }
  return config + *code;
}

base::Result<std::string> RenderClientList(std::string_view body) {
  auto j = ParseObject(body, "ClientListResponse");
  if (!j) return base::Fail(j.error());
  std::string out;
  const base::Json* clients = base::JsonFields(*j, "ClientListResponse").Get("clients");
  if (!clients) return out;
  if (!clients->is_array()) {
    return base::Fail("json: cannot unmarshal " + base::JsonTypeName(*clients) +
                      " into ClientListResponse.clients of type []ClientPeer");
  }
  for (const base::Json& c : *clients) {
    cluster::ClientPeer client;
    MK_TRY(cluster::ReadJson(c, client, "ClientListResponse.clients"));
    out += client.id + "\t" + client.name + "\t" + client.assigned_ip + "\t" + client.attached_node_id +
           "\t" + client.created_at.FormatRFC3339() + "\n";
  }
  return out;
}

int CmdClient(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << "client subcommand required: create|list|delete|move\n";
    return 1;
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
