// Saving and loading the three local files, with schema migrations.
//
// Saves are atomic (see WriteFileAtomic) and always write schema_version 1,
// indented by two spaces, without a trailing newline, mode 0600. Loads treat
// a missing or blank file as a zero record. Nothing here locks: the daemon
// serialises its own writes of state.json.
#pragma once

#include "base/error.h"
#include "cluster/state.h"
#include "config/paths.h"
#include "config/records.h"

namespace meshkeep::config {

base::Status SaveState(const Paths& paths, cluster::State state);
base::Status SaveClusterConfig(const Paths& paths, ClusterConfig cfg);
base::Status SaveNodeConfig(const Paths& paths, NodeConfig node);

template <typename T>
struct Loaded {
  T value;
  // The migration changed the record: the caller should save it back.
  bool migrated = false;
  // The file held a document; false for a missing, blank or null file,
  // which loads as the zero record.
  bool found = false;
};

base::Result<Loaded<cluster::State>> LoadStateWithMigrations(const Paths& paths);
base::Result<Loaded<ClusterConfig>> LoadClusterConfigWithMigrations(const Paths& paths);
base::Result<Loaded<NodeConfig>> LoadNodeConfigWithMigrations(const Paths& paths);

// The migrations on their own: bring a decoded record to schema version 1.
base::Result<bool> MigrateState(cluster::State& s);
base::Result<bool> MigrateClusterConfig(ClusterConfig& c);
base::Result<bool> MigrateNodeConfig(NodeConfig& n);

}  // namespace meshkeep::config
