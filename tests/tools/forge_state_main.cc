// A hostile node's forgery for the end-to-end tests: the cluster state a
// node with root on one machine can build with nothing but its own control
// key, wrapped as a gossip state answer from that node.
//
//   meshkeep_forge_state genesis  STATE_JSON NODE_JSON
//     a first certified state whose whole committee is this node
//     (threshold 1), built on the open state
//   meshkeep_forge_state takeover STATE_JSON NODE_JSON
//     the certified head's successor with the committee replaced by this
//     node alone and the admins by an identity of the forger's choosing
//
// Both carry a version far ahead, so only the certificate rules can stop a
// peer from taking them. Prints the answer to stdout.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/json.h"
#include "cluster/hash.h"
#include "cluster/secure.h"
#include "cluster/state.h"

namespace {

using namespace meshkeep;

std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int Fail(const std::string& why) {
  std::cerr << "meshkeep_forge_state: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: meshkeep_forge_state genesis|takeover STATE_JSON NODE_JSON");
  const std::string mode = argv[1];
  auto state = cluster::DecodeState(ReadAll(argv[2]));
  if (!state) return Fail("state: " + state.error().message());
  const auto node = nlohmann::json::parse(ReadAll(argv[3]), nullptr, /*allow_exceptions=*/false);
  if (!node.is_object()) return Fail("node config is not a JSON object");
  const std::string self = node.value("node_id", "");
  const std::string seed = node.value("control_key_seed", "");
  const std::string public_key = node.value("control_public_key", "");

  cluster::State s = std::move(*state);
  auto& sec = s.security;
  if (mode == "genesis") {
    if (s.IsSecureMode()) return Fail("genesis needs an open state");
    s.cluster.admin_token_hash.clear();
    sec = {};
    sec.mode = std::string(cluster::kSecureMode);
    sec.epoch = cluster::kGenesisEpoch;
    sec.seq = cluster::kGenesisSeq;
  } else if (mode == "takeover") {
    if (!s.IsSecureMode()) return Fail("takeover needs a certified state");
    sec.prev_state_hash = sec.state_hash;
    sec.seq += 1;
  } else {
    return Fail("unknown mode " + mode);
  }
  sec.committee.threshold = 1;
  sec.committee.members = std::vector<cluster::CommitteeMember>{{self, public_key}};
  sec.admins.clear();
  sec.admins[std::string(64, 'f')] = {std::string(cluster::kAdminRole), base::Time::FromUnix(1'700'000'000, 0),
                                       std::nullopt};
  s.version += 1'000'000'000;  // versions are milliseconds: days ahead
  sec.state_hash = cluster::StatePayloadHashHex(s);
  const auto digest = cluster::CommitDigest(sec.epoch, sec.seq, sec.prev_state_hash, sec.state_hash);
  auto signature = cluster::SignDigest(seed, digest, "control_key_seed is not 32 bytes");
  if (!signature) return Fail(signature.error().message());
  sec.signatures = {{self, *signature}};

  base::JsonWriter w;
  w.BeginObject();
  w.Key("state");
  cluster::WriteJson(w, s);
  w.Key("author_node_id");
  w.String(self);
  w.EndObject();
  std::cout << w.Take() << "\n";
  return 0;
}
