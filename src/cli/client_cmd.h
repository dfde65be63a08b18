// `meshkeep client`: create, list, delete and move static WireGuard clients
// through the admin API.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace meshkeep::cli {

// The client's WireGuard configuration from a create or move answer, as
// received; with qr, followed by the same text as a QR code.
base::Result<std::string> RenderClientConfig(std::string_view body, bool qr);
// One tab-separated line per client: id, name, address, attached node,
// creation time.
base::Result<std::string> RenderClientList(std::string_view body);

}  // namespace meshkeep::cli
