/*
 * Builds and runs the daemon's Server around one in-memory cluster state guarded by mu_. New loads
 * and migrates the state, cluster config and node config, and checks them all before writing any
 * file back. It then sets up the signing lease, agreement record, journal and WireGuard, and
 * refuses to start if any of these fail. Readers go through View and the Shared accessors under
 * the reader lock; writers go through Txn under the exclusive lock. Each commit writes the
 * journal, then the state file, then swaps memory, publishes a fresh Snapshot and announces the
 * change. Snapshots are immutable shared copies behind snapshot_mu_, so encoding them never holds
 * mu_.
 */
#include "daemon/server.h"

#include <openssl/sha.h>

#include <filesystem>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/gzip.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/strings.h"
#include "config/atomic.h"
#include "config/store.h"
#include "daemon/gossip.h"
#include "wg/runner.h"

namespace meshkeep::daemon {

using cluster::State;

namespace {

// The first four bytes of SHA-256(node id), big-endian: a per-node but
// stable start for the gossip target rotation.
int64_t InitialGossipCursor(const std::string& node_id) {
  // An empty id starts the rotation at zero.
  if (node_id.empty()) return 0;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(node_id.data()), node_id.size(), d);
  // The four leading digest bytes are combined big-endian, so bytes 01 02 03 04 give 0x01020304 =
  // 16909060; the result always lies between 0 and 2^32 - 1.
  return static_cast<int64_t>(static_cast<uint32_t>(d[0]) << 24 | d[1] << 16 | d[2] << 8 | d[3]);
}

}  // namespace

// Returns true when node was changed and must be saved, false when both keys are present and
// agree, and an error for an undecodable seed, a seed other than 32 bytes, or a public key that
// differs from the derived one.
base::Result<bool> EnsureNodeControlKey(config::NodeConfig& node) {
  const std::string seed_text(base::TrimSpace(node.control_key_seed));
  const std::string pub_text(base::TrimSpace(node.control_public_key));
  if (!seed_text.empty()) {
    auto seed = base::Base64Decode(seed_text);
    if (!seed) return base::Wrap("decode control_key_seed", seed.error());
    if (seed->size() != 32)
      return base::Fail("invalid control_key_seed size: " + std::to_string(seed->size()));
    auto pub = base::Ed25519PublicKeyFromSeed(*seed);
    if (!pub) return base::Fail(pub.error());
    const std::string derived = base::Base64Encode(*pub);
    // A public key without a seed is not checked here; the branch below generates a new pair and
    // overwrites it.
    if (!pub_text.empty()) {
      if (pub_text != derived) return base::Fail("control_public_key does not match control_key_seed");
      return false;
    }
    node.control_public_key = derived;
    return true;
  }
  auto seed = base::RandomBytes(32);
  if (!seed) return base::Wrap("generate control_key_seed", seed.error());
  auto pub = base::Ed25519PublicKeyFromSeed(*seed);
  if (!pub) return base::Fail(pub.error());
  node.control_key_seed = base::Base64Encode(*seed);
  node.control_public_key = base::Base64Encode(*pub);
  return true;
}

// The notifier is given the server it belongs to, and AnnounceLocked calls it after each commit.
Server::Server(const config::Paths& paths, wg::CommandRunner& runner, ServerOptions options)
    : paths_(paths), runner_(runner), options_(options), notifier_(std::make_unique<Notifier>(*this)) {}

Server::~Server() {
  // Gossip is stopped first so nothing runs against members while they are destroyed.
  StopGossip();
}

base::Result<std::unique_ptr<Server>> Server::New(const config::Paths& paths, wg::CommandRunner& runner,
                                                  ServerOptions options) {
  // Killed atomic writes leave temporary copies, secrets included, beside
  // the files; nothing else ever removes them.
  for (const std::string& path : config::RemoveStaleTempFiles(
           paths.base_dir, {"config.json", "node.json", "state.json", "journal.json"})) {
    base::Logf("removed leftover temporary file {}", path);
  }

  // Everything is loaded and checked before anything is written back, so a
  // refused start leaves the files as they were.
  auto st = config::LoadStateWithMigrations(paths);
  if (!st) return base::Wrap("load state", st.error());
  // A state file without a cluster id means the node was never set up, so the start is refused
  // before any config is read.
  if (st->value.cluster.id.empty()) return base::Fail("cluster is not initialized");
  auto cfg = config::LoadClusterConfigWithMigrations(paths);
  if (!cfg) return base::Wrap("load cluster config", cfg.error());
  // A missing or empty config.json would read as every access mode "any"
  // and no admin token; a missing node.json as a node without identity.
  const std::string restore =
      ": run 'meshkeep init' or 'meshkeep join' to create it, or restore it from a backup";
  if (!cfg->found)
    return base::Fail("refusing to start: " + paths.config + " is missing, empty or null" + restore);
  auto node = config::LoadNodeConfigWithMigrations(paths);
  if (!node) return base::Wrap("load node config", node.error());
  if (!node->found)
    return base::Fail("refusing to start: " + paths.node + " is missing, empty or null" + restore);
  if (base::TrimSpace(node->value.node_id).empty()) {
    return base::Fail("refusing to start: " + paths.node + " has no node_id" + restore);
  }
  config::ClusterConfig cluster_cfg = cfg->value;
  // The gossip interval is validated here, so a bad value refuses the start before any migration
  // is saved.
  auto gossip_period = config::GossipInterval(cluster_cfg);
  if (!gossip_period) return base::Fail(gossip_period.error());
  config::NodeConfig node_cfg = node->value;
  // The key is ensured on a copy; the copy is what gets saved and later kept as node_cfg_.
  auto changed = EnsureNodeControlKey(node_cfg);
  if (!changed) return base::Wrap("ensure control key", changed.error());

  if (st->migrated) {
    if (auto s = config::SaveState(paths, st->value); !s) return base::Wrap("migrate state", s.error());
  }
  if (cfg->migrated) {
    if (auto s = config::SaveClusterConfig(paths, cfg->value); !s) {
      return base::Wrap("migrate cluster config", s.error());
    }
  }
  // node.json is rewritten when it was migrated or when a key was filled in or generated.
  if (node->migrated || *changed) {
    if (auto s = config::SaveNodeConfig(paths, node_cfg); !s)
      return base::Wrap("migrate node config", s.error());
  }
  // Defaults are applied only after the config has been saved, so they exist in memory but are
  // never written to config.json.
  if (cluster_cfg.api_listen.empty()) cluster_cfg.api_listen = config::kDefaultAPIListen;
  if (cluster_cfg.interface_name.empty()) cluster_cfg.interface_name = config::kDefaultInterfaceName;

  std::unique_ptr<Server> srv(new Server(paths, runner, options));
  srv->metrics_ = metrics::Metrics::New(srv->clock().Now());
  // The random instance id goes into every entity tag, so tags from one run of the daemon never
  // match those from another, even at the same version and generation.
  auto instance = base::RandomHex(8);
  if (!instance) return base::Wrap("generate etag instance", instance.error());
  srv->etag_instance_ = std::move(*instance);
  // An explicit option overrides the interval from the config.
  srv->gossip_period_ = options.gossip_period.value_or(*gossip_period);
  srv->signing_lease_ = std::make_unique<SigningLease>(
      (std::filesystem::path(paths.base_dir) / kSigningLeaseFileName).string(), options.signing_lease,
      srv->clock());
  // Load problems in the lease and agreement record are logged as warnings and do not stop the
  // start.
  if (auto warning = srv->signing_lease_->Load()) base::Logf("{}", *warning);
  srv->agreement_member_ = std::make_unique<AgreementMember>(
      (std::filesystem::path(paths.base_dir) / kAgreementRecordFileName).string());
  if (auto warning = srv->agreement_member_->Load()) base::Logf("{}", *warning);
  srv->cluster_cfg_ = std::move(cluster_cfg);
  srv->node_cfg_ = std::move(node_cfg);
  base::WriterLock lock(srv->mu_);  // nothing else runs yet; it keeps the contracts checkable
  srv->state_ = std::move(st->value);
  auto repl = Replicator::Load(paths, srv->state_);
  if (!repl) return base::Wrap("load journal", repl.error());
  srv->repl_ = std::move(*repl);
  if (auto marks = LoadClientMoves(paths); marks) {
    srv->client_moves_ = std::move(*marks);
  } else {
    // Only a display aid: the marks are noted again from the operations.
    base::LogWarnf("ignoring {}: {}", ClientMovesPath(paths), marks.error().message());
  }
  srv->gossip_cursor_ = InitialGossipCursor(srv->node_cfg_.node_id);
  // The first snapshot is published without counting a commit, so commit_generation_ stays zero
  // until a real commit.
  srv->StateChangedLocked(/*commit=*/false);
  if (srv->cluster_cfg_.metrics_access.empty()) srv->cluster_cfg_.metrics_access = "local_or_overlay";

  // WireGuard is configured from a copy of the loaded state; a failure here refuses the start
  // after the files have already been migrated.
  if (auto s = srv->ConfigureWireGuardForState(cluster::CloneState(srv->state_)); !s)
    return base::Fail(s.error());
  return srv;
}

// The copy is taken under the reader lock, so callers can use it after the lock is released.
State Server::CloneStateShared() const {
  base::ReaderLock lock(mu_);
  return cluster::CloneState(state_);
}

std::string Server::LocalNodeIDShared() const {
  base::ReaderLock lock(mu_);
  return LocalNodeIDLocked();
}

bool Server::IsSecureModeShared() const {
  base::ReaderLock lock(mu_);
  return state_.IsSecureMode();
}

// Every View accessor asserts the reader lock and hands out references that are only valid while
// it is held.
const State& Server::View::state() const {
  srv_.mu_.AssertReaderHeld();
  return srv_.state_;
}

std::string Server::View::local_node_id() const {
  srv_.mu_.AssertReaderHeld();
  return srv_.LocalNodeIDLocked();
}

const ClientMoves& Server::View::client_moves() const {
  srv_.mu_.AssertReaderHeld();
  return srv_.client_moves_;
}

const std::map<std::string, PeerFetchInfo>& Server::View::peer_fetch() const {
  srv_.mu_.AssertReaderHeld();
  return srv_.peer_fetch_;
}

// Txn methods assert the exclusive lock and forward to the matching Locked methods.
base::Status Server::Txn::Commit(State next) {
  srv_.mu_.AssertHeld();
  return srv_.CommitStateLocked(std::move(next));
}

base::Status Server::Txn::CommitWithWireGuard(State next) {
  srv_.mu_.AssertHeld();
  return srv_.CommitStateWithWireGuardLocked(std::move(next));
}

// Replaces the state in memory and republishes the snapshot without writing the journal or the
// file; the commit generation is unchanged.
void Server::Txn::ReplaceInMemory(State next) {
  srv_.mu_.AssertHeld();
  srv_.SetStateLocked(std::move(next));
}

std::map<std::string, PeerFetchInfo>& Server::Txn::peer_fetch() {
  srv_.mu_.AssertHeld();
  return srv_.peer_fetch_;
}

int64_t& Server::Txn::gossip_cursor() {
  srv_.mu_.AssertHeld();
  return srv_.gossip_cursor_;
}

std::string Server::LocalNodeIDLocked() const {
  // Without a configured id, the node whose wg_address equals this node's is taken as local; the
  // result is empty if none matches.
  if (!node_cfg_.node_id.empty()) return node_cfg_.node_id;
  for (const auto& [key, node] : state_.nodes) {
    if (!key.empty() && node.wg_address == node_cfg_.wg_address) return key;
  }
  return "";
}

void Server::SetStateLocked(State next, bool commit) {
  state_ = std::move(next);
  StateChangedLocked(commit);
}

void Server::StateChangedLocked(bool commit) {
  // Only real commits advance the generation, so the entity tag changes even when a commit keeps
  // the same version.
  if (commit) ++commit_generation_;
  // The snapshot is built under mu_ but swapped in under snapshot_mu_ alone, so readers holding an
  // older snapshot keep it intact.
  auto snap = std::make_shared<Snapshot>();
  snap->state_ = cluster::CloneState(state_);
  snap->journal_ = repl_.journal();
  snap->node_id_ = node_cfg_.node_id;
  snap->etag_ = StateETagLocked();
  base::MutexLock lock(snapshot_mu_);
  snapshot_ = std::move(snap);
}

base::Status Server::CommitStateLocked(State next) {
  const base::Time now = clock().Now();
  // The change's operations are written before the state: a crash between
  // the two leaves them to be applied again, never lost.
  if (auto s = repl_.RecordLocalChange(paths_, state_, next, node_cfg_.node_id, now.UnixMilli()); !s) {
    metrics_->IncStateCommit("error", now);
    base::LogErrorf("state commit failed: {}", s.error().message());
    return base::Fail(s.error());
  }
  // A failed save drops the just-recorded journal change, so journal and file stay consistent with
  // the unchanged state_.
  if (auto s = config::SaveState(paths_, next); !s) {
    repl_.ForgetLastChange(paths_);
    metrics_->IncStateCommit("error", now);
    base::LogErrorf("state commit failed: save state: {}", s.error().message());
    return base::Wrap("save state", s.error());
  }
  metrics_->IncStateCommit("ok", now);
  // The old state is moved out before the swap so AnnounceLocked can compare versions and seq
  // against it.
  State before = std::move(state_);
  SetStateLocked(std::move(next), /*commit=*/true);
  AnnounceLocked(before, {});
  NoteClientMovesLocked({}, now);
  return {};
}

base::Status Server::CommitStateWithWireGuardLocked(State next) {
  return CommitWithWireGuardLocked(std::move(next), /*local_change=*/true);
}

base::Status Server::CommitWithWireGuardLocked(State next, bool local_change, const std::string& source) {
  const base::Time now = clock().Now();
  // An adopted certified genesis ends the journal like a local enablement.
  const bool record = local_change || (next.IsSecureMode() && !state_.IsSecureMode());
  if (record) {
    if (auto s = repl_.RecordLocalChange(paths_, state_, next, node_cfg_.node_id, now.UnixMilli()); !s) {
      metrics_->IncStateCommit("error", now);
      base::LogErrorf("state commit failed: {}", s.error().message());
      return base::Fail(s.error());
    }
  }
  // WireGuard is reconfigured before the file is saved, so a state that cannot be applied is never
  // persisted.
  if (auto s = ConfigureWireGuardForState(next); !s) {
    if (record) repl_.ForgetLastChange(paths_);
    base::LogErrorf("state commit failed: reconfigure wireguard: {}", s.error().message());
    return base::Wrap("reconfigure wireguard", s.error());
  }
  if (auto s = config::SaveState(paths_, next); !s) {
    if (record) repl_.ForgetLastChange(paths_);
    metrics_->IncStateCommit("error", now);
    base::LogErrorf("state commit failed: save state: {}", s.error().message());
    // After a failed save, WireGuard is configured back to state_, which still holds the old
    // state; a failure of that rollback is only logged.
    if (auto rb = ConfigureWireGuardForState(state_); !rb) {
      base::LogErrorf("rollback wireguard after save failure: {}", rb.error().message());
    }
    return base::Wrap("save state", s.error());
  }
  metrics_->IncStateCommit("ok", now);
  State before = std::move(state_);
  SetStateLocked(std::move(next), /*commit=*/true);
  // Only adopted remote changes pass their source to the notifier; local commits pass an empty
  // one.
  AnnounceLocked(before, local_change ? std::string() : source);
  NoteClientMovesLocked({}, now);
  return {};
}

void Server::AnnounceLocked(const State& before, const std::string& source) {
  // An equal version adopted by the tie-break is news to nobody: every node
  // reaches it by the same rule.
  const bool moved = before.version != state_.version || before.security.epoch != state_.security.epoch ||
                     before.security.seq != state_.security.seq;
  if (moved) notifier_->StateChanged(source);
}

void Server::RemoveOldInterfaceAddressLocked(const std::string& old_address) {
  auto network = base::ParseCIDR(state_.cluster.network_cidr);
  if (!network || old_address.empty() || node_cfg_.wg_private_key.empty()) return;
  const std::string cidr = old_address + "/" + std::to_string(network->network.bits());
  if (auto r = runner_.Run("ip", {"address", "del", cidr, "dev", cluster_cfg_.interface_name}); !r) {
    base::LogWarnf("replication: remove old interface address {}: {}", cidr, r.error().message());
  }
}

void Server::NoteClientMovesLocked(const std::vector<cluster::AddressMove>& moves, base::Time now) {
  // In secure mode, tracking begins only once marks already exist; with none recorded, nothing is
  // done.
  if (state_.IsSecureMode() && client_moves_.empty()) return;
  bool changed = false;
  for (const std::string& id :
       UpdateClientMoves(client_moves_, state_, repl_.journal(), moves, now, &changed)) {
    const ClientMove& m = client_moves_.at(id);
    base::LogWarnf(
        "replication: client {} claimed {} at the same time as an older record and moved to {}; its "
        "configuration must be issued again (client move)",
        base::Quote(id), m.from, m.to);
  }
  if (!changed) return;
  if (auto s = SaveClientMoves(paths_, client_moves_); !s)
    base::LogErrorf("replication: {}", s.error().message());
}

cluster::Journal Server::JournalShared() const {
  base::ReaderLock lock(mu_);
  return repl_.journal();
}

std::string Server::StateETagLocked() const {
  // What a fetching node acts on: the version, the author and which commit
  // of this run of the daemon. The author's id is hashed so any text of it
  // stays within the characters an entity tag allows.
  unsigned char author[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(node_cfg_.node_id.data()), node_cfg_.node_id.size(), author);
  // With version 42 and generation 3, the tag reads W/"42-3-<first four digest bytes in
  // hex>-<instance>"; a weak tag, since only these parts are compared.
  return "W/\"" + std::to_string(state_.version) + "-" + std::to_string(commit_generation_) + "-" +
         base::HexEncode(std::string_view(reinterpret_cast<const char*>(author), 4)) + "-" + etag_instance_ +
         "\"";
}

std::string Server::StateETagShared() const {
  base::ReaderLock lock(mu_);
  return StateETagLocked();
}

std::shared_ptr<const std::string> Server::EncodedStateShared() const {
  std::shared_ptr<const EncodedState> encoded = EncodedStateWithETagShared();
  // The aliasing pointer shares ownership of the whole EncodedState while pointing at its json, so
  // the text stays valid as long as the caller holds it.
  return std::shared_ptr<const std::string>(encoded, &encoded->json);
}

std::shared_ptr<const Server::EncodedState> Server::EncodedStateWithETagShared() const {
  return SnapshotShared()->Encoded();
}

std::shared_ptr<const Server::Snapshot> Server::SnapshotShared() const {
  // Only the pointer copy is guarded; the snapshot itself is never modified after publication.
  base::MutexLock lock(snapshot_mu_);
  return snapshot_;
}

std::shared_ptr<const Server::EncodedState> Server::Snapshot::Encoded() const {
  // Encoding runs once per snapshot, outside the daemon lock: concurrent
  // first readers wait for the one that encodes instead of repeating it.
  std::call_once(encode_once_, [this] {
    auto encoded = std::make_shared<EncodedState>();
    encoded->etag = etag_;
    encoded->journal = JournalWireJson(journal_);
    encoded->json = cluster::EncodeJson(state_);
    // The response ends with a newline, and the gzip form compresses exactly these bytes.
    encoded->response = EncodeStateResponse(encoded->json, node_id_, encoded->journal) + "\n";
    // Decoded, the compressed answer is byte for byte the plain one.
    if (auto gz = base::GzipCompress(encoded->response)) {
      encoded->response_gzip = std::move(*gz);
    }  // else left empty: the endpoint then answers uncompressed
    // encoded_ is also set under encoded_mu_, so EncodedIfBuilt can read it while the first
    // encoding is running.
    std::lock_guard lock(encoded_mu_);
    encoded_ = std::move(encoded);
  });
  std::lock_guard lock(encoded_mu_);
  return encoded_;
}

std::shared_ptr<const Server::EncodedState> Server::Snapshot::EncodedIfBuilt() const {
  // Returns null until Encoded has run once for this snapshot, and never starts an encoding
  // itself.
  std::lock_guard lock(encoded_mu_);
  return encoded_;
}

}  // namespace meshkeep::daemon
