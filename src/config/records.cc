/*
 * Derives the effective WireGuard port and gossip period from settings, and maps ClusterConfig and
 * NodeConfig to and from JSON. The writers leave out empty optional strings, false flags and a
 * zero schema_version. The readers take each key through JsonFields. wg_listen_port is always
 * written, even when it is 0.
 */
#include "config/records.h"

#include "base/netaddr.h"
#include "base/quote.h"
#include "base/strings.h"

namespace meshkeep::config {

int64_t EffectiveWGListenPort(int64_t configured, std::string_view public_endpoint) {
  if (configured != 0) return configured;
  if (auto hp = base::SplitHostPort(public_endpoint)) {
    int64_t port = 0;
    if (base::ParseDecimal(hp->second, port) && port > 0) return port;
  }
  return kDefaultWGListenPort;
}

base::Result<base::Duration> GossipInterval(const ClusterConfig& cfg) {
  // Surrounding whitespace is trimmed first, so a blank value also means the 30-second default.
  const std::string_view text = base::TrimSpace(cfg.gossip_interval);
  if (text.empty()) return kDefaultGossipInterval;
  const std::string where = "invalid gossip_interval " + base::Quote(text) + " in config.json";
  auto d = base::ParseDuration(text);
  if (!d) return base::Wrap(where, d.error());
  // A duration below kMinGossipInterval fails rather than being raised to it.
  if (*d < kMinGossipInterval) return base::Fail(where + ": must be at least " + base::FormatDuration(kMinGossipInterval));
  return *d;
}

using base::JsonFields;
using base::JsonWriter;

namespace {

// The key is written only for a non-empty value, so an optional setting stays out of the file
// until it is set.
void OptString(JsonWriter& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

// The key is written even for an empty value, so required fields appear in every file.
void PlainString(JsonWriter& w, std::string_view key, const std::string& v) {
  w.Key(key);
  w.String(v);
}

}  // namespace

void WriteJson(JsonWriter& w, const ClusterConfig& v) {
  w.BeginObject();
  // A zero schema_version is left out. SaveRecord stamps the current version before writing, so
  // only records that were never saved lack it.
  if (v.schema_version != 0) {
    w.Key("schema_version");
    w.Int(v.schema_version);
  }
  PlainString(w, "admin_token", v.admin_token);
  PlainString(w, "api_listen", v.api_listen);
  PlainString(w, "interface_name", v.interface_name);
  OptString(w, "state_access", v.state_access);
  OptString(w, "admin_access", v.admin_access);
  OptString(w, "metrics_access", v.metrics_access);
  OptString(w, "api_tls_listen", v.api_tls_listen);
  OptString(w, "api_tls_cert_file", v.api_tls_cert_file);
  OptString(w, "api_tls_key_file", v.api_tls_key_file);
  OptString(w, "api_tls_client_ca_file", v.api_tls_client_ca_file);
  OptString(w, "admin_auth", v.admin_auth);
  OptString(w, "gossip_interval", v.gossip_interval);
  if (v.plain_join) {
    w.Key("plain_join");
    w.Bool(true);
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const NodeConfig& v) {
  w.BeginObject();
  if (v.schema_version != 0) {
    w.Key("schema_version");
    w.Int(v.schema_version);
  }
  PlainString(w, "node_id", v.node_id);
  PlainString(w, "wg_private_key", v.wg_private_key);
  PlainString(w, "wg_address", v.wg_address);
  // The port is written even when it is 0. EffectiveWGListenPort then replaces that 0 with the
  // endpoint's port or the default.
  w.Key("wg_listen_port");
  w.Int(v.wg_listen_port);
  PlainString(w, "public_endpoint", v.public_endpoint);
  OptString(w, "control_key_seed", v.control_key_seed);
  OptString(w, "control_public_key", v.control_public_key);
  if (v.gateway_forwarding) {
    w.Key("gateway_forwarding");
    w.Bool(true);
  }
  if (v.gateway_nat) {
    w.Key("gateway_nat");
    w.Bool(true);
  }
  OptString(w, "gateway_nat_interface", v.gateway_nat_interface);
  w.EndObject();
}

// Each MK_TRY returns at the first field that fails. On error, out may already hold the fields
// read before that one.
base::Status ReadJson(const base::Json& j, ClusterConfig& out, std::string_view where) {
  MK_TRY(JsonFields::CheckObject(j, where));
  JsonFields f(j, std::string(where));
  MK_TRY(f.Int("schema_version", out.schema_version));
  MK_TRY(f.Str("admin_token", out.admin_token));
  MK_TRY(f.Str("api_listen", out.api_listen));
  MK_TRY(f.Str("interface_name", out.interface_name));
  MK_TRY(f.Str("state_access", out.state_access));
  MK_TRY(f.Str("admin_access", out.admin_access));
  MK_TRY(f.Str("metrics_access", out.metrics_access));
  MK_TRY(f.Str("api_tls_listen", out.api_tls_listen));
  MK_TRY(f.Str("api_tls_cert_file", out.api_tls_cert_file));
  MK_TRY(f.Str("api_tls_key_file", out.api_tls_key_file));
  MK_TRY(f.Str("api_tls_client_ca_file", out.api_tls_client_ca_file));
  MK_TRY(f.Str("admin_auth", out.admin_auth));
  MK_TRY(f.Str("gossip_interval", out.gossip_interval));
  MK_TRY(f.Bool("plain_join", out.plain_join));
  return {};
}

// Reads the same keys that the NodeConfig WriteJson emits, so a saved file reads back into the
// same fields.
base::Status ReadJson(const base::Json& j, NodeConfig& out, std::string_view where) {
  MK_TRY(JsonFields::CheckObject(j, where));
  JsonFields f(j, std::string(where));
  MK_TRY(f.Int("schema_version", out.schema_version));
  MK_TRY(f.Str("node_id", out.node_id));
  MK_TRY(f.Str("wg_private_key", out.wg_private_key));
  MK_TRY(f.Str("wg_address", out.wg_address));
  MK_TRY(f.Int("wg_listen_port", out.wg_listen_port));
  MK_TRY(f.Str("public_endpoint", out.public_endpoint));
  MK_TRY(f.Str("control_key_seed", out.control_key_seed));
  MK_TRY(f.Str("control_public_key", out.control_public_key));
  MK_TRY(f.Bool("gateway_forwarding", out.gateway_forwarding));
  MK_TRY(f.Bool("gateway_nat", out.gateway_nat));
  MK_TRY(f.Str("gateway_nat_interface", out.gateway_nat_interface));
  return {};
}

}  // namespace meshkeep::config
