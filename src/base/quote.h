// Quoting of values inside messages, the way operators see bad input echoed.
#pragma once

#include <string>
#include <string_view>

namespace meshkeep::base {

// A double-quoted text with escapes for quotes, backslashes, control
// characters and invalid UTF-8 (\xNN), so any input prints on one line.
std::string Quote(std::string_view s);

}  // namespace meshkeep::base
