/*
 * Saves and loads the three local records through two templates shared by the state, config and
 * node files. SaveRecord stamps the current schema version on a copy and replaces the file
 * atomically. LoadRecord parses and decodes the file, then runs the migration for its record type
 * and reports whether the record changed. Migrations upgrade only version 0 and refuse newer
 * versions.
 */
#include "config/store.h"

#include "base/strings.h"
#include "config/atomic.h"

namespace meshkeep::config {
namespace {

constexpr mode_t kFileMode = 0600;

template <typename T>
base::Status SaveRecord(const Paths& paths, T record, const std::string& path, const char* what) {
  MK_TRY(EnsureBaseDir(paths));
  record.schema_version = cluster::kCurrentSchemaVersion;
  base::JsonWriter w(/*indent=*/true);
  WriteJson(w, record);
  if (auto s = WriteFileAtomic(path, w.str(), kFileMode); !s) {
    return base::Wrap(std::string("write ") + what, s.error());
  }
  return {};
}

template <typename T>
base::Result<Loaded<T>> LoadRecord(const std::string& path, const char* what,
                                   base::Result<bool> (*migrate)(T&)) {
  auto data = ReadWholeFile(path);
  if (!data) return base::Wrap(std::string("read ") + what, data.error());
  Loaded<T> out;
  // A missing or whitespace-only file returns the zero record with found and migrated both false,
  // and no migration runs.
  if (!*data || base::TrimSpace(**data).empty()) return out;
  // A local file holds keys, seeds and tokens: its errors name the file and
  // the position, never any of its text.
  const std::string context = std::string("unmarshal ") + what + ": " + path;
  auto j = base::ParseJsonDocument(**data);
  if (!j) return base::Wrap(context, j.error());
  if (auto s = ReadJson(*j, out.value); !s) return base::Wrap(context, s.error());
  // A document that is JSON null decodes without error but still counts as not found.
  out.found = !j->is_null();
  auto migrated = migrate(out.value);
  // A refused schema version is returned as is, without the unmarshal context.
  if (!migrated) return base::Fail(migrated.error());
  out.migrated = *migrated;
  return out;
}

// For example, a file at schema_version 3 when the current version is 1 gives "unsupported state
// schema_version 3 (current 1)".
base::Status Unsupported(const char* what, int64_t found) {
  return base::Fail(std::string("unsupported ") + what + " schema_version " + std::to_string(found) +
                    " (current " + std::to_string(cluster::kCurrentSchemaVersion) + ")");
}

template <typename M>
void FillIDsFromKeys(M& map) {
  for (auto& [key, rec] : map) {
    if (rec.id.empty()) rec.id = key;
  }
}

}  // namespace

base::Status SaveState(const Paths& paths, cluster::State state) {
  return SaveRecord(paths, std::move(state), paths.state, "state");
}
base::Status SaveClusterConfig(const Paths& paths, ClusterConfig cfg) {
  return SaveRecord(paths, std::move(cfg), paths.config, "config");
}
base::Status SaveNodeConfig(const Paths& paths, NodeConfig node) {
  return SaveRecord(paths, std::move(node), paths.node, "node");
}

base::Result<bool> MigrateState(cluster::State& s) {
  // Version 0 is the unversioned layout. Ids are filled from map keys, and true tells the caller
  // to write the file back.
  if (s.schema_version == 0) {
    s.schema_version = cluster::kCurrentSchemaVersion;
    FillIDsFromKeys(s.nodes);
    FillIDsFromKeys(s.tokens);
    FillIDsFromKeys(s.clients);
    return true;
  }
  if (s.schema_version > cluster::kCurrentSchemaVersion) {
    MK_TRY(Unsupported("state", s.schema_version));
  }
  return false;
}

base::Result<bool> MigrateClusterConfig(ClusterConfig& c) {
  if (c.schema_version == 0) {
    c.schema_version = cluster::kCurrentSchemaVersion;
    // In an unversioned config, a blank or whitespace-only metrics_access becomes
    // "local_or_overlay"; any other value is kept.
    if (base::TrimSpace(c.metrics_access).empty()) c.metrics_access = "local_or_overlay";
    return true;
  }
  if (c.schema_version > cluster::kCurrentSchemaVersion) {
    MK_TRY(Unsupported("config", c.schema_version));
  }
  return false;
}

base::Result<bool> MigrateNodeConfig(NodeConfig& n) {
  if (n.schema_version == 0) {
    n.schema_version = cluster::kCurrentSchemaVersion;
    return true;
  }
  if (n.schema_version > cluster::kCurrentSchemaVersion) {
    MK_TRY(Unsupported("node", n.schema_version));
  }
  return false;
}

base::Result<Loaded<cluster::State>> LoadStateWithMigrations(const Paths& paths) {
  return LoadRecord<cluster::State>(paths.state, "state", &MigrateState);
}
base::Result<Loaded<ClusterConfig>> LoadClusterConfigWithMigrations(const Paths& paths) {
  return LoadRecord<ClusterConfig>(paths.config, "config", &MigrateClusterConfig);
}
base::Result<Loaded<NodeConfig>> LoadNodeConfigWithMigrations(const Paths& paths) {
  return LoadRecord<NodeConfig>(paths.node, "node", &MigrateNodeConfig);
}

}  // namespace meshkeep::config
