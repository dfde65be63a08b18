/*
 * Turns the cluster State to and from JSON and makes deep copies of it. EncodeState runs the
 * WriteJson overloads, one per record type; DecodeState parses text with StateShape and fills a
 * default State through the matching ReadJson overloads. Lists and id maps keep "absent" apart
 * from "present but empty": writers emit null for absent ones and readers mark a map present
 * whenever its key holds an object. CloneState copies a state and turns empty lists back into
 * absent ones.
 */
#include "cluster/state.h"
#include "cluster/state_shape.h"

namespace meshkeep::cluster {

using base::Json;
using base::JsonFields;
using base::JsonWriter;
using base::Status;

// Versions are Unix milliseconds of the given time.
Version NewVersion(base::Time now) {
  return now.UnixMilli();
}

namespace {

// An absent list writes null, a present empty one writes [].
void WriteList(JsonWriter& w, const StringList& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : *list) w.String(s);
  w.EndArray();
}

template <typename V>
void WriteIdMap(JsonWriter& w, const IdMap<V>& m) {
  if (m.is_null()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [key, value] : m) {
    w.Key(key);
    WriteJson(w, value);
  }
  w.EndObject();
}

template <typename V>
Status ReadIdMap(const JsonFields& f, std::string_view key, IdMap<V>& out) {
  const Json* v = f.Get(key);
  if (!v) return {};
  const std::string where = f.where() + "." + std::string(key);
  if (!v->is_object())
    return base::Fail("json: cannot unmarshal " + base::JsonTypeName(*v) + " into " + where + " of type map");
  out.set_present();
  for (auto it = v->begin(); it != v->end(); ++it) {
    V rec{};
    if (auto s = ReadJson(it.value(), rec, where); !s) return s;
    out.insert_or_assign(it.key(), std::move(rec));
  }
  return {};
}

}  // namespace

void WriteJson(JsonWriter& w, const Cluster& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.id);
  w.Key("name");
  w.String(v.name);
  w.Key("network_cidr");
  w.String(v.network_cidr);
  w.Key("admin_token_hash");
  w.String(v.admin_token_hash);
  w.EndObject();
}

// control_public_key and relay are written only when non-empty or true, so nodes without them
// encode without those keys.
void WriteJson(JsonWriter& w, const Node& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.id);
  w.Key("hostname");
  w.String(v.hostname);
  w.Key("wg_address");
  w.String(v.wg_address);
  w.Key("public_endpoint");
  w.String(v.public_endpoint);
  w.Key("wg_public_key");
  w.String(v.wg_public_key);
  w.Key("advertised_subnets");
  WriteList(w, v.advertised_subnets);
  if (!v.control_public_key.empty()) {
    w.Key("control_public_key");
    w.String(v.control_public_key);
  }
  if (v.relay) {
    w.Key("relay");
    w.Bool(true);
  }
  w.Key("last_seen");
  w.Time(v.last_seen);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const JoinToken& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.id);
  w.Key("created_at");
  w.Time(v.created_at);
  w.Key("expires_at");
  w.Time(v.expires_at);
  w.Key("used_at");
  w.Time(v.used_at);
  w.Key("revoked_at");
  w.Time(v.revoked_at);
  w.Key("issued_by_node_id");
  w.String(v.issued_by_node_id);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ClientPeer& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.id);
  w.Key("name");
  w.String(v.name);
  w.Key("wg_public_key");
  w.String(v.wg_public_key);
  w.Key("assigned_ip");
  w.String(v.assigned_ip);
  w.Key("allowed_ips");
  WriteList(w, v.allowed_ips);
  w.Key("created_at");
  w.Time(v.created_at);
  w.Key("attached_node_id");
  w.String(v.attached_node_id);
  w.EndObject();
}

// Members keep their stored order here; only the adoption checks sort them. An absent list writes
// null.
void WriteJson(JsonWriter& w, const Committee& v) {
  w.BeginObject();
  w.Key("members");
  if (!v.members) {
    w.Null();
  } else {
    w.BeginArray();
    for (const CommitteeMember& m : *v.members) {
      w.BeginObject();
      w.Key("node_id");
      w.String(m.node_id);
      w.Key("public_key");
      w.String(m.public_key);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("threshold");
  w.Int(v.threshold);
  w.EndObject();
}

// Zero and empty fields are left out, so an open-mode state writes little more than its committee,
// which is always written.
void WriteJson(JsonWriter& w, const SecurityState& v) {
  w.BeginObject();
  if (!v.mode.empty()) {
    w.Key("mode");
    w.String(v.mode);
  }
  if (v.epoch != 0) {
    w.Key("epoch");
    w.Uint(v.epoch);
  }
  if (v.seq != 0) {
    w.Key("seq");
    w.Uint(v.seq);
  }
  if (!v.prev_state_hash.empty()) {
    w.Key("prev_state_hash");
    w.String(v.prev_state_hash);
  }
  if (!v.state_hash.empty()) {
    w.Key("state_hash");
    w.String(v.state_hash);
  }
  if (!v.signatures.empty()) {
    w.Key("signatures");
    w.BeginObject();
    for (const auto& [id, sig] : v.signatures) {
      w.Key(id);
      w.String(sig);
    }
    w.EndObject();
  }
  w.Key("committee");
  WriteJson(w, v.committee);
  if (!v.admins.empty()) {
    w.Key("admins");
    w.BeginObject();
    for (const auto& [key, rec] : v.admins) {
      w.Key(key);
      w.BeginObject();
      w.Key("role");
      w.String(rec.role);
      w.Key("enrolled_at");
      w.Time(rec.enrolled_at);
      // revoked_at is written only for a revoked admin; OptTime reads it back as unset when
      // missing.
      if (rec.revoked_at) {
        w.Key("revoked_at");
        w.Time(*rec.revoked_at);
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const State& v) {
  w.BeginObject();
  // A zero schema_version is left out; version and every section follow in a fixed order.
  if (v.schema_version != 0) {
    w.Key("schema_version");
    w.Int(v.schema_version);
  }
  w.Key("version");
  w.Int(v.version);
  w.Key("cluster");
  WriteJson(w, v.cluster);
  w.Key("security");
  WriteJson(w, v.security);
  w.Key("nodes");
  WriteIdMap(w, v.nodes);
  w.Key("tokens");
  WriteIdMap(w, v.tokens);
  w.Key("clients");
  WriteIdMap(w, v.clients);
  w.EndObject();
}

// Fields are read in order and the first failing one returns its status; fields read before it
// stay set in out.
Status ReadJson(const Json& j, Node& out, std::string_view where) {
  MK_TRY(JsonFields::CheckObject(j, where));
  JsonFields f(j, std::string(where));
  MK_TRY(f.Str("id", out.id));
  MK_TRY(f.Str("hostname", out.hostname));
  MK_TRY(f.Str("wg_address", out.wg_address));
  MK_TRY(f.Str("public_endpoint", out.public_endpoint));
  MK_TRY(f.Str("wg_public_key", out.wg_public_key));
  MK_TRY(f.StrList("advertised_subnets", out.advertised_subnets));
  MK_TRY(f.Str("control_public_key", out.control_public_key));
  MK_TRY(f.Bool("relay", out.relay));
  MK_TRY(f.Time("last_seen", out.last_seen));
  return {};
}

Status ReadJson(const Json& j, JoinToken& out, std::string_view where) {
  MK_TRY(JsonFields::CheckObject(j, where));
  JsonFields f(j, std::string(where));
  MK_TRY(f.Str("id", out.id));
  MK_TRY(f.Time("created_at", out.created_at));
  MK_TRY(f.Time("expires_at", out.expires_at));
  MK_TRY(f.Time("used_at", out.used_at));
  MK_TRY(f.Time("revoked_at", out.revoked_at));
  MK_TRY(f.Str("issued_by_node_id", out.issued_by_node_id));
  return {};
}

Status ReadJson(const Json& j, ClientPeer& out, std::string_view where) {
  MK_TRY(JsonFields::CheckObject(j, where));
  JsonFields f(j, std::string(where));
  MK_TRY(f.Str("id", out.id));
  MK_TRY(f.Str("name", out.name));
  MK_TRY(f.Str("wg_public_key", out.wg_public_key));
  MK_TRY(f.Str("assigned_ip", out.assigned_ip));
  MK_TRY(f.StrList("allowed_ips", out.allowed_ips));
  MK_TRY(f.Time("created_at", out.created_at));
  MK_TRY(f.Str("attached_node_id", out.attached_node_id));
  return {};
}

// A "members" key that is present sets out.members even for an empty array, which writes back as
// [] rather than the null an absent list gives.
Status ReadJson(const Json& j, Committee& out, std::string_view where) {
  const std::string cwhere(where);
  MK_TRY(JsonFields::CheckObject(j, cwhere));
  JsonFields cf(j, cwhere);
  MK_TRY(cf.Int("threshold", out.threshold));
  if (const Json* m = cf.Get("members")) {
    const std::string mwhere = cwhere + ".members";
    // Only an array is accepted; every element must be an object with node_id and public_key.
    if (!m->is_array()) {
      return base::Fail("json: cannot unmarshal " + base::JsonTypeName(*m) + " into " + mwhere +
                        " of type []CommitteeMember");
    }
    std::vector<CommitteeMember> members;
    for (const Json& e : *m) {
      MK_TRY(JsonFields::CheckObject(e, mwhere));
      JsonFields ef(e, mwhere);
      CommitteeMember cm;
      MK_TRY(ef.Str("node_id", cm.node_id));
      MK_TRY(ef.Str("public_key", cm.public_key));
      members.push_back(std::move(cm));
    }
    out.members = std::move(members);
  }
  return {};
}

Status ReadJson(const Json& j, SecurityState& out, std::string_view where) {
  MK_TRY(JsonFields::CheckObject(j, where));
  JsonFields f(j, std::string(where));
  MK_TRY(f.Str("mode", out.mode));
  MK_TRY(f.Uint("epoch", out.epoch));
  MK_TRY(f.Uint("seq", out.seq));
  MK_TRY(f.Str("prev_state_hash", out.prev_state_hash));
  MK_TRY(f.Str("state_hash", out.state_hash));
  MK_TRY(f.StrMap("signatures", out.signatures));
  if (const Json* c = f.Get("committee"))
    MK_TRY(ReadJson(*c, out.committee, std::string(where) + ".committee"));
  // Admin records are added to out.admins with insert_or_assign, so an existing record with the
  // same key is replaced.
  if (const Json* a = f.Get("admins")) {
    const std::string awhere = std::string(where) + ".admins";
    if (!a->is_object()) {
      return base::Fail("json: cannot unmarshal " + base::JsonTypeName(*a) + " into " + awhere +
                        " of type map");
    }
    for (auto it = a->begin(); it != a->end(); ++it) {
      MK_TRY(JsonFields::CheckObject(it.value(), awhere));
      JsonFields rf(it.value(), awhere);
      IdentityRecord rec;
      MK_TRY(rf.Str("role", rec.role));
      MK_TRY(rf.Time("enrolled_at", rec.enrolled_at));
      MK_TRY(rf.OptTime("revoked_at", rec.revoked_at));
      out.admins.insert_or_assign(it.key(), std::move(rec));
    }
  }
  return {};
}

Status ReadJson(const Json& j, State& out, std::string_view where) {
  MK_TRY(JsonFields::CheckObject(j, where));
  JsonFields f(j, std::string(where));
  MK_TRY(f.Int("schema_version", out.schema_version));
  MK_TRY(f.Int("version", out.version));
  // The cluster section is read inline rather than through its own ReadJson overload.
  if (const Json* c = f.Get("cluster")) {
    const std::string cwhere = std::string(where) + ".cluster";
    MK_TRY(JsonFields::CheckObject(*c, cwhere));
    JsonFields cf(*c, cwhere);
    MK_TRY(cf.Str("id", out.cluster.id));
    MK_TRY(cf.Str("name", out.cluster.name));
    MK_TRY(cf.Str("network_cidr", out.cluster.network_cidr));
    MK_TRY(cf.Str("admin_token_hash", out.cluster.admin_token_hash));
  }
  if (const Json* s = f.Get("security")) MK_TRY(ReadJson(*s, out.security, std::string(where) + ".security"));
  MK_TRY(ReadIdMap(f, "nodes", out.nodes));
  MK_TRY(ReadIdMap(f, "tokens", out.tokens));
  MK_TRY(ReadIdMap(f, "clients", out.clients));
  return {};
}

// Builds on first call the tree of keys that a state may hold: objects with named fields, lists of
// one element shape, maps of one value shape. The shapes are function-local statics, so the
// pointers between them stay valid for the life of the program. Timestamps and booleans are plain
// scalars. The keys mirror those the readers in this file accept.
const base::JsonShape& StateShape() {
  using base::JsonShape;
  using K = JsonShape::Kind;
  static const JsonShape scalar{K::kScalar, {}, nullptr};
  static const JsonShape texts{K::kList, {}, &scalar};
  static const JsonShape text_map{K::kMap, {}, &scalar};
  static const JsonShape cluster{
      K::kObject,
      {{"id", &scalar}, {"name", &scalar}, {"network_cidr", &scalar}, {"admin_token_hash", &scalar}}};
  static const JsonShape node{K::kObject,
                              {{"id", &scalar},
                               {"hostname", &scalar},
                               {"wg_address", &scalar},
                               {"public_endpoint", &scalar},
                               {"wg_public_key", &scalar},
                               {"advertised_subnets", &texts},
                               {"control_public_key", &scalar},
                               {"relay", &scalar},
                               {"last_seen", &scalar}}};
  static const JsonShape token{K::kObject,
                               {{"id", &scalar},
                                {"created_at", &scalar},
                                {"expires_at", &scalar},
                                {"used_at", &scalar},
                                {"revoked_at", &scalar},
                                {"issued_by_node_id", &scalar}}};
  static const JsonShape client{K::kObject,
                                {{"id", &scalar},
                                 {"name", &scalar},
                                 {"wg_public_key", &scalar},
                                 {"assigned_ip", &scalar},
                                 {"allowed_ips", &texts},
                                 {"created_at", &scalar},
                                 {"attached_node_id", &scalar}}};
  static const JsonShape member{K::kObject, {{"node_id", &scalar}, {"public_key", &scalar}}};
  static const JsonShape members{K::kList, {}, &member};
  static const JsonShape committee{K::kObject, {{"threshold", &scalar}, {"members", &members}}};
  static const JsonShape admin{K::kObject,
                               {{"role", &scalar}, {"enrolled_at", &scalar}, {"revoked_at", &scalar}}};
  static const JsonShape admins{K::kMap, {}, &admin};
  static const JsonShape security{K::kObject,
                                  {{"mode", &scalar},
                                   {"epoch", &scalar},
                                   {"seq", &scalar},
                                   {"prev_state_hash", &scalar},
                                   {"state_hash", &scalar},
                                   {"signatures", &text_map},
                                   {"committee", &committee},
                                   {"admins", &admins}}};
  static const JsonShape nodes{K::kMap, {}, &node};
  static const JsonShape tokens{K::kMap, {}, &token};
  static const JsonShape clients{K::kMap, {}, &client};
  static const JsonShape state{K::kObject,
                               {{"schema_version", &scalar},
                                {"version", &scalar},
                                {"cluster", &cluster},
                                {"security", &security},
                                {"nodes", &nodes},
                                {"tokens", &tokens},
                                {"clients", &clients}}};
  return state;
}

namespace {

template <typename M>
void NormalizeLists(M& map, StringList M::mapped_type::*list) {
  for (auto& [key, rec] : map) {
    auto& l = rec.*list;
    if (l && l->empty()) l.reset();
  }
}

}  // namespace

// A node whose advertised_subnets is [] therefore comes back with the list absent.
State CloneState(const State& s) {
  State copy = s;  // value semantics: every container is copied
  NormalizeLists(copy.nodes, &Node::advertised_subnets);
  NormalizeLists(copy.clients, &ClientPeer::allowed_ips);
  return copy;
}

std::string EncodeState(const State& s, bool indent) {
  JsonWriter w(indent);
  WriteJson(w, s);
  return w.Take();
}

// Parse errors and field errors both come back as failures; on success the State starts from
// defaults, so keys missing from the text keep their default values.
base::Result<State> DecodeState(std::string_view text) {
  auto j = base::ParseJson(text, StateShape());
  if (!j) return base::Fail(j.error());
  State s;
  if (auto st = ReadJson(*j, s); !st) return base::Fail(st.error());
  return s;
}

}  // namespace meshkeep::cluster
