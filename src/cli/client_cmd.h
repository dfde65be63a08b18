// `meshkeep client`: create, list, delete and move static WireGuard clients
// through the admin API.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/output.h"

namespace meshkeep::cli {

// The client's WireGuard configuration from a create or move answer, as
// received; with qr, followed by the same text as a QR code (a QR code that
// cannot be made is reported on err, and the text is still returned).
// With announce, the new client's id goes to err as "Client ID: ID" (the
// text itself stays exactly as received, for redirecting into a file).
base::Result<std::string> RenderClientConfig(std::string_view body, bool qr, std::ostream& err,
                                             bool announce = false);
// One tab-separated line per client: id, name, address, attached node,
// creation time.
base::Result<std::string> RenderClientList(std::string_view body);
// The same columns as a table with a header, or the clients as JSON.
base::Result<std::string> RenderClientListAs(std::string_view body, OutputStyle style);

}  // namespace meshkeep::cli
