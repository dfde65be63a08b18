// `meshkeep client`: create, list, delete and move static WireGuard clients
// through the admin API.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace meshkeep::cli {

// The client's WireGuard configuration from a create or move answer, as
// received; with qr, followed by the same text as a QR code (a QR code that
// cannot be made is reported on err, and the text is still returned).
base::Result<std::string> RenderClientConfig(std::string_view body, bool qr, std::ostream& err);
// One tab-separated line per client: id, name, address, attached node,
// creation time.
base::Result<std::string> RenderClientList(std::string_view body);

}  // namespace meshkeep::cli
