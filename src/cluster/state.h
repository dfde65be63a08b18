// The replicated cluster state and its JSON form.
//
// Plain records with no behaviour beyond their encoding: a change of the
// state builds a new State value and commits it whole. The JSON form is the
// one every node, file and message shares, so it is fixed byte for byte: keys
// in declaration order, omit-when-empty where marked, maps sorted by key,
// collections without a value written as null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace meshkeep::cluster {

using Version = int64_t;
using SecurityMode = std::string;
using IdentityRole = std::string;
using StringList = std::optional<std::vector<std::string>>;

inline constexpr std::string_view kSecureMode = "secure";
inline constexpr int kCurrentSchemaVersion = 1;

// A map keyed by record id that, like the document, tells an absent map
// (null) from an empty one ({}). A default-constructed map is absent; any map
// built with entries, or marked present, is written as an object.
template <typename V>
class IdMap : public std::map<std::string, V> {
 public:
  using std::map<std::string, V>::map;
  bool is_null() const { return null_ && this->empty(); }
  void set_present() { null_ = false; }
  static IdMap Present() {
    IdMap m;
    m.set_present();
    return m;
  }

 private:
  bool null_ = true;
};

struct Cluster {
  std::string id;
  std::string name;
  std::string network_cidr;
  std::string admin_token_hash;
};

struct Node {
  std::string id;
  std::string hostname;
  std::string wg_address;
  std::string public_endpoint;
  std::string wg_public_key;
  StringList advertised_subnets;
  std::string control_public_key;
  bool relay = false;
  base::Time last_seen;
};

struct JoinToken {
  std::string id;
  base::Time created_at;
  base::Time expires_at;
  base::Time used_at;
  base::Time revoked_at;
  std::string issued_by_node_id;
};

struct ClientPeer {
  std::string id;
  std::string name;
  std::string wg_public_key;
  std::string assigned_ip;
  StringList allowed_ips;
  base::Time created_at;
  std::string attached_node_id;
};

struct CommitteeMember {
  std::string node_id;
  std::string public_key;
};

struct Committee {
  std::optional<std::vector<CommitteeMember>> members;
  int64_t threshold = 0;
};

struct IdentityRecord {
  IdentityRole role;
  base::Time enrolled_at;
  std::optional<base::Time> revoked_at;
};

struct SecurityState {
  SecurityMode mode;
  uint64_t epoch = 0;
  uint64_t seq = 0;
  std::string prev_state_hash;
  std::string state_hash;
  std::map<std::string, std::string> signatures;
  Committee committee;
  std::map<std::string, IdentityRecord> admins;
};

struct State {
  int64_t schema_version = 0;
  Version version = 0;
  Cluster cluster;
  SecurityState security;
  IdMap<Node> nodes;
  IdMap<JoinToken> tokens;
  IdMap<ClientPeer> clients;

  // True exactly when security.mode is "secure" (byte for byte).
  bool IsSecureMode() const { return security.mode == kSecureMode; }
};

// The version of a document made at `now`: its whole Unix milliseconds.
Version NewVersion(base::Time now);

// Writers: append the record as one JSON value.
void WriteJson(base::JsonWriter& w, const Cluster& v);
void WriteJson(base::JsonWriter& w, const Node& v);
void WriteJson(base::JsonWriter& w, const JoinToken& v);
void WriteJson(base::JsonWriter& w, const ClientPeer& v);
void WriteJson(base::JsonWriter& w, const Committee& v);
void WriteJson(base::JsonWriter& w, const SecurityState& v);
void WriteJson(base::JsonWriter& w, const State& v);

// Readers: decode a JSON value into a zero record (fields already set are
// overwritten only by keys present in the value). `where` names the record
// in type errors.
base::Status ReadJson(const base::Json& j, Node& out, std::string_view where = "Node");
base::Status ReadJson(const base::Json& j, JoinToken& out, std::string_view where = "JoinToken");
base::Status ReadJson(const base::Json& j, ClientPeer& out, std::string_view where = "ClientPeer");
base::Status ReadJson(const base::Json& j, Committee& out, std::string_view where = "Committee");
base::Status ReadJson(const base::Json& j, SecurityState& out, std::string_view where = "SecurityState");
base::Status ReadJson(const base::Json& j, State& out, std::string_view where = "State");

// A deep copy in which empty subnet and allowed-IP lists become absent.
State CloneState(const State& s);

// Whole-document helpers.
std::string EncodeState(const State& s, bool indent);
base::Result<State> DecodeState(std::string_view text);

template <typename T>
std::string EncodeJson(const T& v, bool indent = false) {
  base::JsonWriter w(indent);
  WriteJson(w, v);
  return w.Take();
}

}  // namespace meshkeep::cluster
