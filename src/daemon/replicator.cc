/*
 * Keeps this node's open-mode operation journal and hybrid clock, and ties them to state changes.
 * Load seeds the clock from the state version and every time held in the journal.
 * RecordLocalChange turns a state diff into operations and saves the journal before the caller
 * commits the state, keeping a snapshot so ForgetLastChange can roll back. TakeIn and Merge bring
 * in peers' journals and documents, and Prune drops settled operations.
 */
#include "daemon/replicator.h"

#include <set>

#include "base/duration.h"
#include "base/log.h"
#include "cluster/ids.h"
#include "cluster/validate.h"
#include "config/journal_file.h"

namespace meshkeep::daemon {

namespace {

// This allocator is handed to Materialize and OpenMerge to pick addresses for the records they
// rebuild.
base::Result<std::string> Allocate(const cluster::State& s) {
  return cluster::AllocateNextIP(s);
}

}  // namespace

base::Result<Replicator> Replicator::Load(const config::Paths& paths, const cluster::State& state) {
  auto j = config::LoadJournal(paths);
  if (!j) return base::Fail(j.error());
  Replicator r;
  r.journal_ = std::move(*j);
  // The state version is observed as a time with logical part 0, so every later stamp comes after
  // the state and after every operation and floor.
  r.clock_.Observe({state.version, 0});
  for (const auto& [key, op] : r.journal_.ops) r.clock_.Observe(op.hlt);
  for (const auto& [key, floor] : r.journal_.floors) r.clock_.Observe(floor.hlt);
  return r;
}

base::Status Replicator::RecordLocalChange(const config::Paths& paths, const cluster::State& current,
                                           cluster::State& next, const std::string& author, int64_t wall_ms) {
  // The snapshot is taken on every path, including the secure-mode return, so ForgetLastChange
  // always restores the journal as it was before this call.
  before_last_change_ = journal_;
  // Certified states carry their own version under the certificate.
  if (current.IsSecureMode()) return {};
  if (next.IsSecureMode()) {
    // Enablement: from here on the certified sequence is the only history.
    const cluster::Materialized m = cluster::Materialize(next, journal_, Allocate);
    if (m.changed) {
      size_t nodes = 0, clients = 0, tokens = 0;
      // Each operation is replayed alone on a copy of next, only to count the lost changes by
      // record kind for the log.
      for (const auto& [key, op] : journal_.ops) {
        cluster::State probe = next;
        cluster::Journal one;
        one.ops.emplace(key, op);
        if (!cluster::Materialize(probe, one, Allocate).changed) continue;
        (op.record == cluster::RecordKind::kNode     ? nodes
         : op.record == cluster::RecordKind::kClient ? clients
                                                     : tokens) += 1;
      }
      base::LogWarnf(
          "replication: the certified genesis lacks open-mode changes not yet on every node, lost at "
          "secure-mode "
          "enablement: {} node, {} client and {} token change(s)",
          nodes, clients, tokens);
    }
    // The journal is cleared and saved, and next's version is left as the handler set it.
    journal_ = cluster::Journal{};
    return Save(paths);
  }
  {
    const std::vector<cluster::Op> ops = cluster::DiffOps(current, next, journal_, author, clock_, wall_ms,
                                                          [] { return cluster::NewRandomID(); });
    for (const cluster::Op& op : ops) cluster::AddOp(journal_, op, wall_ms);
    // A save failure restores the snapshot. The file was not replaced, so memory and disk both
    // stay at the state before the change.
    if (!ops.empty()) {
      if (auto s = Save(paths); !s) {
        journal_ = before_last_change_;
        return s;
      }
    }
  }
  // The handler stamped next with the wall clock; the rule that versions
  // never go back overrides it when the current version is ahead.
  next.version =
      std::max(next.version, cluster::NextVersion(std::max(current.version, clock_.last().ms), wall_ms));
  clock_.Observe({next.version, 0});
  return {};
}

void Replicator::ForgetLastChange(const config::Paths& paths) {
  journal_ = before_last_change_;
  // Memory is restored even when the save fails; the failure is only logged.
  if (auto s = Save(paths); !s) base::LogErrorf("replication: {}", s.error().message());
}

size_t Replicator::TakeIn(const cluster::Journal& remote, const std::string& peer_id,
                          cluster::Version remote_version, int64_t wall_ms) {
  // The remote version and operation times are observed before merging, so local stamps that
  // follow stay ahead of the peer's.
  clock_.Observe({remote_version, 0});
  for (const auto& [key, op] : remote.ops) clock_.Observe(op.hlt);
  return cluster::MergeJournal(journal_, remote, peer_id, wall_ms);
}

cluster::OpenMergeResult Replicator::Merge(const cluster::State& current, uint32_t local_ip,
                                           const cluster::State& remote, uint32_t author_ip,
                                           int64_t wall_ms) const {
  return cluster::OpenMerge(current, local_ip, remote, author_ip, journal_, wall_ms, Allocate);
}

size_t Replicator::Prune(const cluster::State& state, const std::string& self, int64_t wall_ms) {
  std::set<std::string> members;
  // Membership is every node id in the state.
  for (const auto& [id, node] : state.nodes) members.insert(id);
  return cluster::PruneJournal(journal_, members, self, wall_ms);
}

base::Status Replicator::Save(const config::Paths& paths) const {
  return config::SaveJournal(paths, journal_);
}

std::string JournalWireJson(const cluster::Journal& journal) {
  // An empty journal yields an empty string rather than an encoded empty object.
  if (journal.ops.empty() && journal.floors.empty()) return "";
  return cluster::EncodeJournal(journal, /*with_local=*/false);
}

bool ClockAheadWarnings::ShouldWarn(const std::string& peer_id, cluster::Version remote, base::Time now) {
  if (!cluster::IsClockAhead(remote, now.UnixMilli())) return false;
  auto it = last_.find(peer_id);
  // A peer's first warning comes at once. After that there is at most one per hour, and the map
  // holds one entry per peer ever warned about.
  if (it != last_.end() && now.Sub(it->second) < 3600 * base::kSecond) return false;
  last_[peer_id] = now;
  return true;
}

}  // namespace meshkeep::daemon
