// The diag report as JSON and as text.
#include <algorithm>
#include <limits>

#include "base/json.h"
#include "base/strings.h"
#include "cli/diag.h"

namespace meshkeep::cli {
namespace {

// Times as the text report prints them: whole seconds, UTC.
std::string TimeText(const base::Time& t) {
  return t.UTC().FormatRFC3339();
}

// Seconds as an age text, saturating where the nanoseconds would not fit.
std::string AgeText(int64_t seconds) {
  // kMaxSeconds is the largest second count whose product with base::kSecond still fits in
  // int64_t. With nanosecond units (kSecond = 1e9) it is 9223372036, about 292 years.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / base::kSecond;
  // Clamping to ±kMaxSeconds keeps the multiplication below from overflowing. The bounds are
  // symmetric, so an age of -1e12 becomes -9223372036 rather than wrapping around.
  const int64_t s = std::clamp(seconds, -kMaxSeconds, kMaxSeconds);
  return base::FormatDurationText(s * base::kSecond);
}

const char* BoolText(bool b) {
  return b ? "true" : "false";
}

// The separator goes only between elements. An empty vector gives "", one element comes back
// unchanged, and {"a","b","c"} joined with " " gives "a b c".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out += parts[i];
  }
  return out;
}

// The JSON form of the report's records, keys in their fixed order.
class ReportWriter {
 public:
  // Only a reference to the JsonWriter is kept, so that writer must outlive this object. Every
  // method appends key/value pairs to whatever object is open in it, so callers must have begun an
  // object first.
  explicit ReportWriter(base::JsonWriter& w) : w_(w) {}

  void Str(std::string_view key, std::string_view v) {
    w_.Key(key);
    w_.String(v);
  }
  // Each *Omit variant drops the key entirely when the value is its zero value (empty string, 0,
  // false or an empty list). In the JSON, an unset field and a zero field therefore look the same.
  void StrOmit(std::string_view key, std::string_view v) {
    if (!v.empty()) Str(key, v);
  }
  void Int(std::string_view key, int64_t v) {
    w_.Key(key);
    w_.Int(v);
  }
  void IntOmit(std::string_view key, int64_t v) {
    if (v != 0) Int(key, v);
  }
  void Bool(std::string_view key, bool v) {
    w_.Key(key);
    w_.Bool(v);
  }
  void BoolOmit(std::string_view key, bool v) {
    if (v) Bool(key, v);
  }
  void Time(std::string_view key, const base::Time& t) {
    w_.Key(key);
    w_.Time(t);
  }
  // The key is always written, even for an empty vector, which gives [].
  void StrList(std::string_view key, const std::vector<std::string>& v) {
    w_.Key(key);
    w_.BeginArray();
    for (const std::string& s : v) w_.String(s);
    w_.EndArray();
  }
  void StrListOmit(std::string_view key, const std::vector<std::string>& v) {
    if (!v.empty()) StrList(key, v);
  }

  // toolchain_version is written even when empty. The remaining build fields appear only when
  // non-empty.
  void Build(const DiagBuildInfo& b) {
    w_.Key("build");
    w_.BeginObject();
    Str("toolchain_version", b.toolchain_version);
    StrOmit("module_path", b.module_path);
    StrOmit("module_version", b.module_version);
    StrOmit("vcs_revision", b.vcs_revision);
    StrOmit("vcs_time", b.vcs_time);
    StrOmit("vcs_modified", b.vcs_modified);
    w_.EndObject();
  }

  void Runtime(const DiagRuntimeInfo& r) {
    w_.Key("runtime");
    w_.BeginObject();
    Str("os", r.os);
    Str("arch", r.arch);
    w_.EndObject();
  }

  // The paths record has no JSON names of its own: its keys are its fields.
  void Paths(const config::Paths& p) {
    w_.Key("paths");
    w_.BeginObject();
    Str("BaseDir", p.base_dir);
    Str("Config", p.config);
    Str("Node", p.node);
    Str("State", p.state);
    w_.EndObject();
  }

  // The files array is always present, even when empty. exists and mod_time are written for every
  // entry, so missing files still carry a mod_time.
  void Files(const std::vector<DiagFile>& files) {
    w_.Key("files");
    w_.BeginArray();
    for (const DiagFile& f : files) {
      w_.BeginObject();
      Str("path", f.path);
      Bool("exists", f.exists);
      StrOmit("mode", f.mode);
      IntOmit("size_bytes", f.size_bytes);
      Time("mod_time", f.mod_time);
      StrOmit("error", f.error);
      w_.EndObject();
    }
    w_.EndArray();
  }

  // The config object is always written and can come out as {} when every field is empty or zero.
  // load_error sits alongside whatever other fields are set rather than replacing them.
  void Config(const DiagClusterCfg& c) {
    w_.Key("config");
    w_.BeginObject();
    IntOmit("schema_version", c.schema_version);
    StrOmit("api_listen", c.api_listen);
    StrOmit("interface_name", c.interface_name);
    StrOmit("state_access", c.state_access);
    StrOmit("admin_access", c.admin_access);
    StrOmit("metrics_access", c.metrics_access);
    StrOmit("api_tls_listen", c.api_tls_listen);
    StrOmit("api_tls_cert_file", c.api_tls_cert_file);
    StrOmit("api_tls_key_file", c.api_tls_key_file);
    StrOmit("api_tls_client_ca_file", c.api_tls_client_ca_file);
    StrOmit("admin_auth", c.admin_auth);
    StrOmit("gossip_interval", c.gossip_interval);
    StrListOmit("problems", c.problems);
    StrOmit("load_error", c.load_error);
    w_.EndObject();
  }

  void Node(const DiagNodeCfg& n) {
    w_.Key("node");
    w_.BeginObject();
    IntOmit("schema_version", n.schema_version);
    StrOmit("node_id", n.node_id);
    StrOmit("wg_address", n.wg_address);
    IntOmit("wg_listen_port", n.wg_listen_port);
    StrOmit("public_endpoint", n.public_endpoint);
    BoolOmit("gateway_forwarding", n.gateway_forwarding);
    BoolOmit("gateway_nat", n.gateway_nat);
    StrOmit("gateway_nat_interface", n.gateway_nat_interface);
    StrOmit("load_error", n.load_error);
    w_.EndObject();
  }

  // The counts object is always written with all three numbers, zeros included. The nodes array is
  // dropped when empty.
  void State(const DiagStateSummary& s) {
    w_.Key("state");
    w_.BeginObject();
    IntOmit("schema_version", s.schema_version);
    StrOmit("cluster_id", s.cluster_id);
    StrOmit("cluster_name", s.cluster_name);
    StrOmit("network_cidr", s.network_cidr);
    IntOmit("version", s.version);
    w_.Key("counts");
    w_.BeginObject();
    Int("nodes", s.counts.nodes);
    Int("clients", s.counts.clients);
    Int("tokens", s.counts.tokens);
    w_.EndObject();
    StrOmit("last_seen_source", s.last_seen_source);
    StrOmit("last_seen_fallback", s.last_seen_fallback);
    if (!s.nodes.empty()) {
      w_.Key("nodes");
      w_.BeginArray();
      for (const DiagStateNode& n : s.nodes) {
        w_.BeginObject();
        Str("id", n.id);
        StrOmit("hostname", n.hostname);
        StrOmit("wg_address", n.wg_address);
        StrOmit("public_endpoint", n.public_endpoint);
        StrListOmit("advertised_subnets", n.advertised_subnets);
        // last_seen is written for every node, but its age is dropped when it is 0.
        Time("last_seen", n.last_seen);
        IntOmit("last_seen_age_sec", n.last_seen_age_sec);
        StrOmit("health", n.health);
        w_.EndObject();
      }
      w_.EndArray();
    }
    StrOmit("load_error", s.load_error);
    w_.EndObject();
  }

  void Health(const DiagHealthCheck& h) {
    w_.Key("health");
    w_.BeginObject();
    Str("url", h.url);
    IntOmit("status_code", h.status_code);
    StrOmit("body", h.body);
    StrOmit("error", h.error);
    w_.EndObject();
  }

  // Unlike the text form, the commands key is left out entirely when there are none. exit_code and
  // duration_ms use Int, not IntOmit, so a 0 exit code is still reported.
  void Commands(const std::vector<DiagCommand>& commands) {
    if (commands.empty()) return;
    w_.Key("commands");
    w_.BeginArray();
    for (const DiagCommand& c : commands) {
      w_.BeginObject();
      Str("name", c.name);
      StrList("args", c.args);
      Int("exit_code", c.exit_code);
      Int("duration_ms", c.duration_ms);
      StrOmit("stdout", c.stdout_text);
      StrOmit("stderr", c.stderr_text);
      StrOmit("error", c.error);
      BoolOmit("not_found", c.not_found);
      BoolOmit("timed_out", c.timed_out);
      BoolOmit("truncated_out", c.truncated_out);
      BoolOmit("truncated_err", c.truncated_err);
      w_.EndObject();
    }
    w_.EndArray();
  }

 private:
  base::JsonWriter& w_;
};

}  // namespace

// The call sequence fixes the top-level key order, and health appears only when the report holds
// one. A newline is appended to the writer's output so the JSON ends with a line break.
std::string DiagReportJson(const DiagReport& r) {
  base::JsonWriter w(/*indent=*/true);
  ReportWriter rw(w);
  w.BeginObject();
  rw.Time("generated_at", r.generated_at);
  rw.Build(r.build);
  rw.Runtime(r.runtime);
  rw.Paths(r.paths);
  rw.Files(r.files);
  rw.Config(r.config);
  rw.Node(r.node);
  rw.State(r.state);
  if (r.health) rw.Health(*r.health);
  rw.Commands(r.commands);
  rw.StrListOmit("warnings", r.warnings);
  rw.StrListOmit("errors", r.errors);
  w.EndObject();
  std::string out = w.Take();
  out += '\n';
  return out;
}

// Section headers for paths, files, config, node, state and commands always print. For config,
// node and state, a load_error replaces all of that section's fields.
void PrintDiagText(std::ostream& out, const DiagReport& r) {
  out << "meshkeep diag\n";
  out << "generated_at: " << TimeText(r.generated_at) << "\n";
  out << "build.toolchain_version: " << r.build.toolchain_version << "\n";
  if (!r.build.module_path.empty()) {
    // Module path and version share one line. The version is printed even when empty, which leaves
    // a trailing space.
    out << "build.module: " << r.build.module_path << " " << r.build.module_version << "\n";
  }
  if (!r.build.vcs_revision.empty()) out << "build.vcs_revision: " << r.build.vcs_revision << "\n";
  if (!r.build.vcs_time.empty()) out << "build.vcs_time: " << r.build.vcs_time << "\n";
  if (!r.build.vcs_modified.empty()) out << "build.vcs_modified: " << r.build.vcs_modified << "\n";
  out << "runtime: " << r.runtime.os << "/" << r.runtime.arch << "\n";

  out << "\npaths:\n";
  out << "  base_dir: " << r.paths.base_dir << "\n";
  out << "  config:   " << r.paths.config << "\n";
  out << "  node:     " << r.paths.node << "\n";
  out << "  state:    " << r.paths.state << "\n";

  out << "\nfiles:\n";
  for (const DiagFile& f : r.files) {
    // exists takes precedence. An error text is shown only for files reported as missing.
    if (f.exists) {
      out << "  " << f.path << ": exists mode=" << f.mode << " size=" << f.size_bytes
          << " mtime=" << TimeText(f.mod_time) << "\n";
    } else if (!f.error.empty()) {
      out << "  " << f.path << ": missing (error=" << f.error << ")\n";
    } else {
      out << "  " << f.path << ": missing\n";
    }
  }

  out << "\nconfig (redacted):\n";
  // A load_error hides every other config line, including the problems list.
  if (!r.config.load_error.empty()) {
    out << "  load_error: " << r.config.load_error << "\n";
  } else {
    out << "  api_listen: " << r.config.api_listen << "\n";
    out << "  interface_name: " << r.config.interface_name << "\n";
    out << "  state_access: " << r.config.state_access << "\n";
    out << "  admin_access: " << r.config.admin_access << "\n";
    // The rest only when set, so a plain config reads as it always did.
    const std::pair<const char*, const std::string*> extra[] = {
        {"metrics_access", &r.config.metrics_access},
        {"api_tls_listen", &r.config.api_tls_listen},
        {"api_tls_cert_file", &r.config.api_tls_cert_file},
        {"api_tls_key_file", &r.config.api_tls_key_file},
        {"api_tls_client_ca_file", &r.config.api_tls_client_ca_file},
        {"admin_auth", &r.config.admin_auth},
        {"gossip_interval", &r.config.gossip_interval},
    };
    for (const auto& [key, value] : extra) {
      if (!value->empty()) out << "  " << key << ": " << *value << "\n";
    }
    // Each problem gets its own "invalid:" line after the settings.
    for (const std::string& p : r.config.problems) out << "  invalid: " << p << "\n";
  }

  out << "\nnode (redacted):\n";
  if (!r.node.load_error.empty()) {
    out << "  load_error: " << r.node.load_error << "\n";
  } else {
    out << "  node_id: " << r.node.node_id << "\n";
    out << "  wg_address: " << r.node.wg_address << "\n";
    // Unlike the JSON form, empty and zero node fields are printed, and booleans appear as the
    // words true/false.
    out << "  wg_listen_port: " << r.node.wg_listen_port << "\n";
    out << "  public_endpoint: " << r.node.public_endpoint << "\n";
    out << "  gateway_forwarding: " << BoolText(r.node.gateway_forwarding) << "\n";
    out << "  gateway_nat: " << BoolText(r.node.gateway_nat) << "\n";
    out << "  gateway_nat_interface: " << r.node.gateway_nat_interface << "\n";
  }

  out << "\nstate (summary):\n";
  if (!r.state.load_error.empty()) {
    out << "  load_error: " << r.state.load_error << "\n";
  } else {
    const DiagStateSummary& s = r.state;
    out << "  cluster: " << s.cluster_id << " (" << s.cluster_name << ")\n";
    out << "  network_cidr: " << s.network_cidr << "\n";
    out << "  version: " << s.version << "\n";
    out << "  counts: nodes=" << s.counts.nodes << " clients=" << s.counts.clients
        << " tokens=" << s.counts.tokens << "\n";
    if (!s.last_seen_source.empty()) {
      out << "  last_seen_source: " << s.last_seen_source;
      // The fallback is shown in parentheses only after a non-empty source. A fallback without a
      // source is not printed.
      if (!s.last_seen_fallback.empty()) out << " (" << s.last_seen_fallback << ")";
      out << "\n";
    }
    // The nodes header prints even when the list is empty.
    out << "  nodes:\n";
    for (const DiagStateNode& n : s.nodes) {
      // A zero last_seen means the time is unknown. Both the time and the age then print "unknown"
      // instead of an age computed from a zero time. Columns are tab-separated.
      const bool seen = !n.last_seen.IsZero();
      out << "    - " << n.id << "\t" << n.hostname << "\t" << n.wg_address << "\t" << n.public_endpoint
          << "\tlast_seen=" << (seen ? TimeText(n.last_seen) : "unknown")
          << "\tage=" << (seen ? AgeText(n.last_seen_age_sec) : "unknown") << "\thealth=" << n.health << "\n";
    }
  }

  if (r.health) {
    const DiagHealthCheck& h = *r.health;
    out << "\nhealth:\n";
    out << "  url: " << h.url << "\n";
    // An error replaces both status_code and body.
    if (!h.error.empty()) {
      out << "  error: " << h.error << "\n";
    } else {
      out << "  status_code: " << h.status_code << "\n";
      if (!h.body.empty()) out << "  body: " << h.body << "\n";
    }
  }

  // The header prints even with no commands. The truncated_out and truncated_err flags appear only
  // in the JSON form.
  out << "\ncommands (best-effort):\n";
  for (const DiagCommand& c : r.commands) {
    out << "  - " << c.name << " " << Join(c.args, " ") << " (exit=" << c.exit_code << ", " << c.duration_ms
        << "ms)\n";
    if (c.not_found) out << "    not_found: true\n";
    if (c.timed_out) out << "    timed_out: true\n";
    if (!c.error.empty()) out << "    error: " << c.error << "\n";
    // Output is passed to IndentLines with a six-space prefix so it sits under the stdout:/stderr:
    // labels.
    if (!c.stdout_text.empty()) out << "    stdout:\n" << IndentLines(c.stdout_text, "      ") << "\n";
    if (!c.stderr_text.empty()) out << "    stderr:\n" << IndentLines(c.stderr_text, "      ") << "\n";
  }

  // Warnings and errors appear only when non-empty, with errors last.
  if (!r.warnings.empty()) {
    out << "\nwarnings:\n";
    for (const std::string& w : r.warnings) out << "  - " << w << "\n";
  }
  if (!r.errors.empty()) {
    out << "\nerrors:\n";
    for (const std::string& e : r.errors) out << "  - " << e << "\n";
  }
}

}  // namespace meshkeep::cli
