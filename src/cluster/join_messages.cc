/*
 * Turns join requests and responses to and from JSON text. Requests are parsed against a fixed
 * shape; responses are parsed in full, since they carry a whole State that ReadJson fills.
 * Encoders write optional members only when set, and decoders read each named member through
 * JsonFields into the caller's struct.
 */
#include "cluster/join_messages.h"

#include "base/json.h"
#include "base/json_bounds.h"

namespace meshkeep::cluster {

std::string EncodeJoinRequest(const JoinRequest& r) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("token");
  w.String(r.token);
  w.Key("hostname");
  w.String(r.hostname);
  w.Key("public_endpoint");
  w.String(r.public_endpoint);
  w.Key("wg_public_key");
  w.String(r.wg_public_key);
  w.Key("advertised_subnets");
  // An absent subnet list goes out as null and a present one, even empty, as an array, keeping the
  // two cases distinct on the wire.
  if (r.advertised_subnets) {
    w.BeginArray();
    for (const std::string& s : *r.advertised_subnets) w.String(s);
    w.EndArray();
  } else {
    w.Null();
  }
  // Omitted when empty, so a joiner without a control key sends no such member at all.
  if (!r.control_public_key.empty()) {
    w.Key("control_public_key");
    w.String(r.control_public_key);
  }
  w.EndObject();
  return w.Take();
}

namespace {

// The members DecodeJoinRequest reads; anything else in a body is skipped
// unbuilt.
const base::JsonShape& JoinRequestShape() {
  using base::JsonShape;
  using K = JsonShape::Kind;
  // Function-local statics, built once on the first call and shared by every later decode; the
  // list shape points at the scalar shape for its entries.
  static const JsonShape scalar{K::kScalar, {}, nullptr};
  static const JsonShape texts{K::kList, {}, &scalar};
  static const JsonShape request{K::kObject,
                                 {{"token", &scalar},
                                  {"hostname", &scalar},
                                  {"public_endpoint", &scalar},
                                  {"wg_public_key", &scalar},
                                  {"advertised_subnets", &texts},
                                  {"control_public_key", &scalar}}};
  return request;
}

}  // namespace

base::Status DecodeJoinRequest(std::string_view body, JoinRequest& out) {
  auto j = base::ParseJson(body, JoinRequestShape());
  if (!j) return base::Fail(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "JoinRequest"));
  base::JsonFields f(*j, "JoinRequest");
  MK_TRY(f.Str("token", out.token));
  MK_TRY(f.Str("hostname", out.hostname));
  MK_TRY(f.Str("public_endpoint", out.public_endpoint));
  MK_TRY(f.Str("wg_public_key", out.wg_public_key));
  // The only list member; the shape admits it as a list of scalars.
  MK_TRY(f.StrList("advertised_subnets", out.advertised_subnets));
  MK_TRY(f.Str("control_public_key", out.control_public_key));
  return {};
}

std::string EncodeJoinResponse(const JoinResponse& r) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("node_id");
  w.String(r.node_id);
  w.Key("assigned_wg_ip");
  w.String(r.assigned_wg_ip);
  w.Key("state");
  WriteJson(w, r.state);
  w.Key("admin_token");
  w.String(r.admin_token);
  w.Key("api_listen");
  w.String(r.api_listen);
  w.Key("interface_name");
  w.String(r.interface_name);
  // Certificate and key travel together, keyed on the certificate alone: an empty certificate
  // drops the key as well, even when one is set.
  if (!r.cluster_ca_cert.empty()) {
    w.Key("cluster_ca_cert");
    w.String(r.cluster_ca_cert);
    w.Key("cluster_ca_key");
    w.String(r.cluster_ca_key);
  }
  w.EndObject();
  return w.Take();
}

base::Status DecodeJoinResponse(std::string_view body, JoinResponse& out) {
  // No shape here: the nested state document is walked by ReadJson, so the whole body is built.
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "JoinResponse"));
  base::JsonFields f(*j, "JoinResponse");
  MK_TRY(f.Str("node_id", out.node_id));
  MK_TRY(f.Str("assigned_wg_ip", out.assigned_wg_ip));
  // Read only when present; a body without state leaves out.state as the caller passed it.
  if (const base::Json* s = f.Get("state")) MK_TRY(ReadJson(*s, out.state, "JoinResponse.state"));
  MK_TRY(f.Str("admin_token", out.admin_token));
  MK_TRY(f.Str("api_listen", out.api_listen));
  MK_TRY(f.Str("interface_name", out.interface_name));
  MK_TRY(f.Str("cluster_ca_cert", out.cluster_ca_cert));
  MK_TRY(f.Str("cluster_ca_key", out.cluster_ca_key));
  return {};
}

}  // namespace meshkeep::cluster
