// The open-mode journal's file, journal.json beside state.json.
//
// Written before the state on every acknowledged change, so after a crash
// between the two writes the journal holds the change and the next merge
// applies it to the state again. A missing file is an empty journal (a node
// from before journals, or in secure mode, where there is none).
#pragma once

#include <string>

#include "base/error.h"
#include "cluster/replication.h"
#include "config/paths.h"

namespace meshkeep::config {

std::string JournalPath(const Paths& paths);

// Errors: "read journal: %w", "decode journal: %w".
base::Result<cluster::Journal> LoadJournal(const Paths& paths);

// Indented, mode 0600, replaced atomically. Error: "save journal: %w".
base::Status SaveJournal(const Paths& paths, const cluster::Journal& journal);

}  // namespace meshkeep::config
