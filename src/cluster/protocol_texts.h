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

// The committee had already agreed on another state on this head; the
// member that was asked completed and committed it (409). The caller reads
// the head again and retries its own operation, unchanged, on top of it.
inline constexpr std::string_view kStrandedCompletedMessage =
    "completed a stranded proposal on this head; retry on the new head";

// The committee settled on another state on this head (409): it names that
// state. The caller reads the head again; whoever holds the state commits it.
inline constexpr std::string_view kSettledElsewhereMessage =
    "the committee settled on another state for this head";

}  // namespace meshkeep::cluster
