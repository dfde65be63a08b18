// `meshkeep node`: list, inspect, change and remove cluster members through
// the admin API.
#include <iostream>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/admin_conn.h"
#include "cli/node_ref.h"
#include "cli/node_view.h"
#include "cli/run.h"
#include "cluster/network_rules.h"

namespace meshkeep::cli {
namespace {

int CmdNodeList(const std::vector<std::string>& args) {
  // The style is fixed once, before the request, so the render callback only captures a value.
  // --output json wins; otherwise a terminal gets the aligned table and a pipe gets tab lines.
  AdminCommand cmd("node list");
  std::string format;
  AddOutputFlag(cmd.flags(), &format);
  cmd.Parse(args);
  const OutputStyle style = ChooseOutputStyle(format, StdoutIsTerminal());
  return cmd.Send({.method = "GET",
                   .path = "/api/v1/nodes",
                   .success_status = 200,
                   .failure = "node list failed",
                   .render = [style](std::string_view body) -> base::Result<std::string> {
                     auto nodes = DecodeNodeList(body);
                     if (!nodes) return std::unexpected(nodes.error());
                     return FormatNodeList(*nodes, style);
                   }});
}

int CmdNodeStatus(const std::vector<std::string>& args, const base::Clock& clock) {
  AdminCommand cmd("node status");
  base::Duration stale_after = 0;
  // The default is two minutes. A value of zero or less turns the stale check off, so every node
  // that was ever seen reads ok.
  cmd.flags().Duration("stale-after", &stale_after, 2 * base::kMinute,
                       "Mark node as stale if last_seen older than this");
  std::string format;
  AddOutputFlag(cmd.flags(), &format);
  cmd.Parse(args);
  const OutputStyle style = ChooseOutputStyle(format, StdoutIsTerminal());
  return cmd.Send(
      {.method = "GET",
       .path = "/api/v1/nodes",
       .success_status = 200,
       .failure = "node status failed",
       .render = [stale_after, style, &clock](std::string_view body) -> base::Result<std::string> {
         auto nodes = DecodeNodeList(body);
         if (!nodes) return std::unexpected(nodes.error());
         return FormatNodeStatus(std::move(*nodes), clock.Now(), stale_after, style);
       }});
}

int CmdNodeReachability(const std::vector<std::string>& args, const base::Clock& clock) {
  AdminCommand cmd("node reachability");
  std::string format;
  AddOutputFlag(cmd.flags(), &format);
  cmd.Parse(args);
  const OutputStyle style = ChooseOutputStyle(format, StdoutIsTerminal());
  // Filled by the render callback, so it stays empty unless a report was decoded. It is read only
  // after Send returns.
  std::string wg_status_error;
  const int code = cmd.Send({.method = "GET",
                             .path = "/api/v1/reachability",
                             .success_status = 200,
                             .failure = "reachability request failed",
                             .render = [&](std::string_view body) -> base::Result<std::string> {
                               auto report = DecodeReachability(body);
                               if (!report) return std::unexpected(report.error());
                               wg_status_error = report->wg_status_error;
                               return FormatReachability(*report, clock.Now(), style);
                             }});
  // The peer lines are still worth reading without the kernel's handshakes.
  if (code == 0 && !wg_status_error.empty()) {
    // The warning goes to stderr after the table, so a script reading stdout still gets only the
    // peer lines.
    std::cerr << "warning: wg status unavailable: " << wg_status_error << "\n";
  }
  return code;
}

int CmdNodeSet(const std::vector<std::string>& args) {
  AdminCommand cmd("node set");
  std::string id, public_endpoint, subnets, relay;
  cmd.flags().String("id", &id, "", "Node ID to update");
  cmd.flags().String("public-endpoint", &public_endpoint, "", "New public endpoint (host:port)");
  cmd.flags().String("advertised-subnets", &subnets, "",
                     "Comma-separated list of advertised subnets (e.g. 10.0.0.0/24,10.0.1.0/24)");
  cmd.flags().String("relay", &relay, "", "Set/unset relay mode for node (true/false)");
  cmd.Parse(args);
  // --id may be a node id or a unique host name. It is resolved only after the values pass their
  // own checks.
  if (id.empty()) return cmd.Fail("--id is required");

  // The connection settings come first, so a broken config.json is reported
  // before any complaint about the values.
  auto conn = LoadAdminConn(cmd.admin_flags());
  if (!conn) return cmd.Fail(conn.error().message());

  // Each field stays nullopt when its flag was empty, and EncodeNodeUpdate leaves nullopt fields
  // out of the PATCH body.
  std::optional<std::string> endpoint;
  if (!public_endpoint.empty()) endpoint = public_endpoint;  // the daemon trims and checks it
  std::optional<bool> relay_value;
  if (!relay.empty()) {
    // Only the words ParseBoolWord knows are accepted; for example "yes" fails here, with the
    // value quoted in the message.
    auto b = ParseBoolWord(relay);
    if (!b) {
      return cmd.Fail("invalid --relay value " + base::Quote(relay) + " (expected true/false): " + b.error().message());
    }
    relay_value = *b;
  }
  std::optional<std::vector<std::string>> subnet_list;
  // A list that ParseCommaSeparated refuses becomes empty rather than an error. An empty list
  // skips NormalizeSubnets below but is still sent, as an empty array.
  if (!subnets.empty()) subnet_list = ParseCommaSeparated(subnets).value_or(std::vector<std::string>{});
  // Values wrong on their face are usage errors (exit 2) before any request;
  // overlaps with the cluster are the daemon's to refuse.
  if (endpoint && !base::TrimSpace(*endpoint).empty()) {
    if (auto s = cluster::CheckEndpoint("public_endpoint", *endpoint); !s) {
      std::cerr << "node set failed: " << s.error().message() << "\n";
      return 2;
    }
  }
  if (subnet_list && !subnet_list->empty()) {
    auto checked = cluster::NormalizeSubnets(subnet_list);
    if (!checked) {
      std::cerr << "node set failed: " << checked.error().message() << "\n";
      return 2;
    }
    for (const std::string& w : checked->warnings) std::cerr << "warning: " << w << "\n";
    // The normalized subnets replace the typed ones, so the daemon receives the checked form.
    // Warnings are printed but do not stop the request.
    subnet_list = std::move(checked->subnets);
  }
  // This test comes after LoadAdminConn, so when no flags are given at all, a broken connection
  // config is still the first thing reported.
  if (!endpoint && !relay_value && !subnet_list) {
    return cmd.Fail("nothing to update: specify --public-endpoint and/or --advertised-subnets and/or --relay");
  }
  // Resolving a host name costs a request to the daemon, so it runs only once the update is known
  // to be worth sending.
  auto node_id = LookupNodeRef(*conn, id);
  if (!node_id) return cmd.Fail(node_id.error().message());
  return RunAdminCall(*conn,
                      {.method = "PATCH",
                       .path = "/api/v1/nodes/" + *node_id,
                       .body = EncodeNodeUpdate(endpoint, subnet_list, relay_value),
                       .success_status = 200,
                       .failure = "node set failed"},
                      std::cout, std::cerr);
}

int CmdNodeDelete(const std::vector<std::string>& args) {
  AdminCommand cmd("node delete");
  cmd.Parse(args, 1);
  // The node is the one positional argument, either an id or a unique host name.
  if (cmd.args().empty()) return cmd.Fail("node id is required");
  auto conn = LoadAdminConn(cmd.admin_flags());
  if (!conn) return cmd.Fail(conn.error().message());
  auto id = LookupNodeRef(*conn, cmd.args()[0]);
  if (!id) return cmd.Fail(id.error().message());
  // Success here is 204 No Content, not 200 as for the other node commands.
  return RunAdminCall(*conn,
                      {.method = "DELETE",
                       .path = "/api/v1/nodes/" + *id,
                       .success_status = 204,
                       .failure = "node delete failed"},
                      std::cout, std::cerr);
}

}  // namespace

// Dispatches on the first word and hands the rest on. An empty or unknown subcommand exits 1 with
// a message on stderr; a help word prints the group usage and exits 0.
int CmdNode(const std::vector<std::string>& args, const base::Clock& clock) {
  if (args.empty()) {
    std::cerr << "node subcommand required: list|status|reachability|set|delete\n";
    return 1;
  }
  if (IsHelpWord(args[0])) {
    PrintGroupUsage(std::cout, "node",
                    {{"list", "List nodes"},
                     {"status", "List nodes with last-seen age and health"},
                     {"reachability", "Show how this node reaches each peer"},
                     {"set", "Change a node: set --id NODE ..."},
                     {"delete", "Remove a node from the cluster: delete NODE"}});
    return 0;
  }
  // Copied so each subcommand parses its flags starting from its own first argument.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const std::string& sub = args[0];
  if (sub == "list") return CmdNodeList(rest);
  if (sub == "status") return CmdNodeStatus(rest, clock);
  if (sub == "reachability") return CmdNodeReachability(rest, clock);
  if (sub == "set") return CmdNodeSet(rest);
  if (sub == "delete") return CmdNodeDelete(rest);
  std::cerr << "unknown node subcommand: " << sub << "\n";
  return 1;
}

}  // namespace meshkeep::cli
