// The signing lease: a committee member's promise not to certify two
// different next states on one head.
//
// When a member signs a transition it remembers the head it signed on and
// the state hash of the next state. For the lease that follows it refuses to
// sign a different next state on that same head; the same proposal may be
// signed again, which does not extend the lease. Once the lease has run out, or the member's head has moved
// on, it signs freely again, so one lost proposal cannot wedge the committee.
// The record is written to a small file (atomically, before the signature
// leaves the node), so a restart inside the lease keeps the promise.
//
// A running member times the lease on the monotonic clock: a wall clock
// stepped forward must not end it early, nor one stepped back stretch it.
// The file can only hold wall time; read back after a restart, an end that
// lies more than one lease ahead (the clock went back meanwhile) counts as
// a full lease from the restart, never as no lease.
//
// Thread-safe: Reserve serialises on an internal mutex (never the daemon's
// lock), so two concurrent sign requests cannot both pass.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "cluster/protocol_texts.h"

namespace meshkeep::daemon {

// Outlasts a coordinator's worst case: four member calls of 3 s each.
inline constexpr base::Duration kDefaultSigningLease = 15 * base::kSecond;

// The head a transition builds on. Every open-mode state counts as one head
// for enablement, so two genesis proposals never both get signed, whatever
// the open state changed in between.
struct LeaseHead {
  bool open_mode = false;
  uint64_t epoch = 0;
  uint64_t seq = 0;
  std::string state_hash;

  static LeaseHead OpenMode() { return {true, 0, 0, ""}; }
  friend bool operator==(const LeaseHead&, const LeaseHead&) = default;
};

struct LeaseRecord {
  LeaseHead head;
  std::string next_state_hash;
  base::Time until;  // wall time, as written to the file
  // A record that could not be read back: every head is taken until `until`.
  bool any_head = false;
};

class SigningLease {
 public:
  // clock must outlive the lease.
  SigningLease(std::string path, base::Duration lease, const base::Clock& clock)
      : path_(std::move(path)), lease_(lease), clock_(clock) {}

  // Reads the record left by an earlier run. A missing file means none. A
  // file that cannot be read or decoded is treated as a lease on every head
  // from now on, so a damaged record errs on the side of not signing.
  // Returns a warning to log in that case (never a secret).
  std::optional<std::string> Load();

  // Whether this member may sign `next_state_hash` on `head` now:
  // true after the record was written to disk, false when another proposal
  // holds the lease. An error means the record could not be saved; nothing
  // may be signed then.
  base::Result<bool> Reserve(const LeaseHead& head, std::string_view next_state_hash);

  base::Duration lease() const { return lease_; }
  std::optional<LeaseRecord> record() const;

 private:
  bool ActiveLocked(base::Clock::MonotonicTime now) const;

  std::string path_;
  base::Duration lease_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::optional<LeaseRecord> record_;  // guarded by mu_
  base::Clock::MonotonicTime ends_{};  // guarded by mu_; when record_ stops holding
};

// The file beside state.json.
inline constexpr std::string_view kSigningLeaseFileName = "signing_lease.json";

}  // namespace meshkeep::daemon
