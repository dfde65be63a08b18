// Answer texts that another component acts on. A committee member writes
// them; the command line and coordinators recognise them to decide whether
// to retry. Both sides use these constants so a reworded message cannot
// silently turn a retry into a failure.
#pragma once

#include <string_view>

namespace meshkeep::cluster {

// A member's head differs from the one the request builds on (409). The
// caller refreshes its head and tries again.
inline constexpr std::string_view kStaleBaseMessage = "stale base";

// A member has promised its signature on this head to another proposal
// (409). The caller waits and tries again.
inline constexpr std::string_view kLeaseRefusedMessage =
    "already signed another proposal for this head; retry later";

}  // namespace meshkeep::cluster
