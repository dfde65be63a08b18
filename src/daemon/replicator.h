// The daemon's side of open-mode replication by operations: the node's
// journal and hybrid clock, what a local change records, what gossip takes
// in, and when the journal is written (before the state).
//
// Not thread-safe: the Server owns one and uses it only under its exclusive
// lock, except WireJson, which needs the shared lock.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cluster/replication.h"
#include "cluster/state.h"
#include "config/paths.h"

namespace meshkeep::daemon {

// A journal's form in the state answer (see Replicator::WireJson).
std::string JournalWireJson(const cluster::Journal& journal);

class Replicator {
 public:
  Replicator() = default;
  // Reads journal.json (a missing file is an empty journal) and starts the
  // clock after every time the journal and the state hold.
  static base::Result<Replicator> Load(const config::Paths& paths, const cluster::State& state);

  // A change this node acknowledges: records one operation per changed
  // record and writes the journal, then gives next its version (never below
  // the current one). In secure mode only the version rule applies. On a
  // failure nothing is recorded. Error: "save journal: %w".
  base::Status RecordLocalChange(const config::Paths& paths, const cluster::State& current,
                                 cluster::State& next, const std::string& author, int64_t wall_ms);
  // Undoes the last RecordLocalChange when the state it belonged to could
  // not be committed, so the change does not come back by replication.
  void ForgetLastChange(const config::Paths& paths);

  // A peer's journal from its state answer; the peer is noted as holding
  // what its journal matches. Returns how many operations were new.
  size_t TakeIn(const cluster::Journal& remote, const std::string& peer_id, cluster::Version remote_version,
                int64_t wall_ms);

  // The open-mode merge of a winning remote document with the journal.
  cluster::OpenMergeResult Merge(const cluster::State& current, uint32_t local_ip,
                                 const cluster::State& remote, uint32_t author_ip, int64_t wall_ms) const;

  // Drops settled operations; returns how many.
  size_t Prune(const cluster::State& state, const std::string& self, int64_t wall_ms);

  base::Status Save(const config::Paths& paths) const;

  // The journal for the state answer; empty when there is nothing to send,
  // so an answer without pending operations carries no extra bytes.
  std::string WireJson() const { return JournalWireJson(journal_); }

  const cluster::Journal& journal() const { return journal_; }
  const cluster::HybridClock& clock() const { return clock_; }

 private:
  cluster::Journal journal_;
  cluster::HybridClock clock_;
  cluster::Journal before_last_change_;
};

// Decides whether a remote version far ahead of the local clock is logged
// now: once per peer per hour, so a cluster that follows one fast clock
// does not log on every fetch.
class ClockAheadWarnings {
 public:
  bool ShouldWarn(const std::string& peer_id, cluster::Version remote, base::Time now);

 private:
  std::map<std::string, base::Time> last_;
};

}  // namespace meshkeep::daemon
