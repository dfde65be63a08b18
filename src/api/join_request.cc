// The body of POST /api/v1/join, decoded on its own so that the fuzz
// targets need none of the HTTP layer.

#include "api/handlers.h"
#include "base/json.h"

namespace meshkeep::api {

base::Status DecodeJoinRequest(std::string_view body, JoinRequest& out) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "JoinRequest"));
  base::JsonFields f(*j, "JoinRequest");
  MK_TRY(f.Str("token", out.token));
  MK_TRY(f.Str("hostname", out.hostname));
  MK_TRY(f.Str("public_endpoint", out.public_endpoint));
  MK_TRY(f.Str("wg_public_key", out.wg_public_key));
  MK_TRY(f.StrList("advertised_subnets", out.advertised_subnets));
  MK_TRY(f.Str("control_public_key", out.control_public_key));
  return {};
}

}  // namespace meshkeep::api
