/*
 * Loads the node, cluster and state configuration, reuses the cluster authority found on disk or
 * creates one named after the cluster, issues this node's certificate bundle from it, and saves
 * the bundle. It then fills in the default TLS listen address when none is set and returns the
 * authority's pin. CmdTls accepts only the "init" word with no further arguments, runs this at the
 * clock's current time and prints the pin with a restart reminder.
 */
#include "cli/tls_cmd.h"

#include <iostream>

#include "base/host.h"
#include "base/strings.h"
#include "base/x509.h"
#include "cli/flags.h"
#include "cli/run.h"
#include "config/authority.h"
#include "config/store.h"

namespace meshkeep::cli {

base::Result<std::string> InitNodeTLS(const config::Paths& paths, base::Time now) {
  auto node = config::LoadNodeConfigWithMigrations(paths);
  if (!node) return base::Wrap("load node config", node.error());
  // Without a found node config carrying a node id, this fails before any file is read further or
  // written.
  if (!node->found || node->value.node_id.empty())
    return base::Fail("not a node: " + paths.node + " is missing");
  auto cfg = config::LoadClusterConfigWithMigrations(paths);
  if (!cfg) return base::Wrap("load cluster config", cfg.error());
  auto state = config::LoadStateWithMigrations(paths);
  if (!state) return base::Wrap("load state", state.error());

  // The loaded value is an optional: present means an authority already exists and is reused;
  // empty means this is the first node, so a new authority is created.
  auto existing = config::LoadAuthority(paths);
  if (!existing) return base::Fail(existing.error());
  base::CertAndKey authority;
  if (*existing) {
    authority = std::move(**existing);
  } else {
    auto ca = base::CreateAuthority("meshkeep cluster " + state->value.cluster.name, now,
                                    config::kAuthorityValidity);
    if (!ca) return base::Wrap("create cluster authority", ca.error());
    authority = std::move(*ca);
  }
  // The certificate names use the hostname recorded for this node in the cluster state when there
  // is one, and the machine's own host name otherwise.
  std::string hostname = base::HostName();
  if (auto self = state->value.nodes.find(node->value.node_id); self != state->value.nodes.end()) {
    hostname = self->second.hostname;
  }
  auto bundle = config::IssueNodeBundle(
      authority, node->value.node_id,
      config::NodeCertNames(node->value.wg_address, node->value.public_endpoint, hostname), now);
  if (!bundle) return base::Fail(bundle.error());
  // The bundle is written before config.json is touched, so a failure here leaves the listener
  // setting unchanged.
  if (auto s = config::SaveAuthorityBundle(paths, *bundle); !s)
    return base::Wrap("save cluster authority", s.error());
  // Only an empty or whitespace-only listen address is replaced with the default; an address
  // already configured is kept and the file is not rewritten.
  if (base::TrimSpace(cfg->value.api_tls_listen).empty()) {
    cfg->value.api_tls_listen = config::kDefaultAPITLSListen;
    if (auto s = config::SaveClusterConfig(paths, cfg->value); !s)
      return base::Wrap("save cluster config", s.error());
  }
  auto pin = base::PinOfPem(bundle->authority.cert_pem);
  if (!pin) return base::Wrap("cluster authority", pin.error());
  return *pin;
}

int CmdTls(const std::vector<std::string>& args, const base::Clock& clock) {
  if (args.empty() || args[0] != "init") {
    std::cerr << "tls subcommand required: init\n";
    return 1;
  }
  FlagSet fs("tls init");
  // Everything after "init" goes to the flag parser, which takes no positional arguments.
  fs.ParseNoArgsOrExit(std::vector<std::string>(args.begin() + 1, args.end()));
  auto pin = InitNodeTLS(config::DefaultPaths(), clock.Now());
  if (!pin) {
    std::cerr << "tls init failed: " << pin.error().message() << "\n";
    return 1;
  }
  std::cout << "Cluster-CA-SHA256: " << *pin << "\n"
            << "Restart the daemon to serve TLS on its api_tls_listen address.\n";
  return 0;
}

}  // namespace meshkeep::cli
