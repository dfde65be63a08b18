/*
 * Keeps a committee member's signing lease in memory and in a JSON file. Load restores the record
 * after a restart, Reserve decides each sign request and saves the new record before changing
 * memory, and record returns a copy; all three take mu_. The lease holds while record_ is set and
 * the monotonic clock is before ends_. Load derives ends_ from the file's wall-clock until, and
 * Reserve sets it to a full lease from now.
 */
#include "daemon/signing_lease.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "config/atomic.h"

namespace meshkeep::daemon {

namespace {

// The record is a few hundred bytes; anything much larger is not ours.
constexpr std::streamsize kMaxLeaseFileBytes = 64 * 1024;
constexpr mode_t kLeaseFileMode = 0600;

// The any_head flag is never written: only Reserve writes records, and its records always have it
// false.
std::string EncodeRecord(const LeaseRecord& r) {
  base::JsonWriter w(/*indent=*/true);
  w.BeginObject();
  w.Key("head");
  w.BeginObject();
  w.Key("mode");
  w.String(r.head.open_mode ? "open" : "secure");
  w.Key("epoch");
  w.Uint(r.head.epoch);
  w.Key("seq");
  w.Uint(r.head.seq);
  w.Key("state_hash");
  w.String(r.head.state_hash);
  w.EndObject();
  w.Key("next_state_hash");
  w.String(r.next_state_hash);
  w.Key("until");
  w.Time(r.until);
  w.EndObject();
  return w.Take();
}

base::Result<LeaseRecord> DecodeRecord(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("not an object");
  base::JsonFields f(*j, "signing lease");
  LeaseRecord r;
  const base::Json* head = f.Get("head");
  if (!head || !head->is_object()) return base::Fail("missing head");
  base::JsonFields h(*head, "signing lease head");
  std::string mode;
  MK_TRY(h.Str("mode", mode));
  if (mode != "open" && mode != "secure") return base::Fail("unknown head mode");
  r.head.open_mode = mode == "open";
  MK_TRY(h.Uint("epoch", r.head.epoch));
  MK_TRY(h.Uint("seq", r.head.seq));
  MK_TRY(h.Str("state_hash", r.head.state_hash));
  MK_TRY(f.Str("next_state_hash", r.next_state_hash));
  MK_TRY(f.Time("until", r.until));
  // A record without a next state hash or an end time is rejected, so Load treats it as damaged
  // and blocks every head.
  if (r.next_state_hash.empty() || r.until.IsZero()) return base::Fail("incomplete record");
  return r;
}

}  // namespace

std::optional<std::string> SigningLease::Load() {
  std::lock_guard lock(mu_);
  // Any earlier record is dropped first, so a missing file leaves no lease at all.
  record_.reset();
  const base::Time now = clock_.Now();
  const auto mono_now = clock_.Monotonic();
  const auto full_lease = mono_now + std::chrono::nanoseconds(lease_);
  std::error_code ec;
  // When the existence check itself fails, the file is still opened, so such an error counts as
  // unreadable rather than missing.
  if (!std::filesystem::exists(path_, ec) && !ec) return std::nullopt;
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    record_ = LeaseRecord{{}, "", now.AddNanos(lease_), true};
    ends_ = full_lease;
    return "signing lease " + path_ + " unreadable; not signing for the lease period";
  }
  // One byte more than the limit is read, so a file longer than the limit can be told apart from
  // one exactly at it.
  std::string text(static_cast<size_t>(kMaxLeaseFileBytes) + 1, '\0');
  in.read(text.data(), kMaxLeaseFileBytes + 1);
  text.resize(static_cast<size_t>(in.gcount()));
  auto rec = text.size() > static_cast<size_t>(kMaxLeaseFileBytes)
                 ? base::Result<LeaseRecord>(base::Fail("too large"))
                 : DecodeRecord(text);
  if (!rec) {
    record_ = LeaseRecord{{}, "", now.AddNanos(lease_), true};
    ends_ = full_lease;
    return "signing lease " + path_ + " damaged (" + rec.error().message() +
           "); not signing for the lease period";
  }
  record_ = std::move(*rec);
  const base::Duration left = record_->until.Sub(now);
  // The end is capped at one lease. With a 15 s lease, an until 10 s ahead gives 10 s and one 40 s
  // ahead gives 15 s. One already past gives mono_now, so the lease is over at once.
  ends_ = left <= 0 ? mono_now : mono_now + std::chrono::nanoseconds(std::min(left, lease_));
  return std::nullopt;
}

bool SigningLease::ActiveLocked(base::Clock::MonotonicTime now) const { return record_ && now < ends_; }

base::Result<bool> SigningLease::Reserve(const LeaseHead& head, std::string_view next_state_hash) {
  std::lock_guard lock(mu_);
  const auto mono_now = clock_.Monotonic();
  if (ActiveLocked(mono_now)) {
    // An unreadable record blocks every head; on the same head only a different next state hash is
    // refused.
    if (record_->any_head) return false;
    if (record_->head == head && record_->next_state_hash != next_state_hash) return false;
    // The same proposal again is signed again, but the lease keeps its end:
    // a node that re-sends one proposal must not hold the head for ever.
    if (record_->head == head) return true;
  }
  // This is reached when no lease holds or when the active lease is on another head, which is then
  // overwritten. The file is written before record_ and ends_ change, so a failed save leaves the
  // previous lease in force.
  LeaseRecord next{head, std::string(next_state_hash), clock_.Now().AddNanos(lease_), false};
  if (auto s = config::WriteFileAtomic(path_, EncodeRecord(next), kLeaseFileMode); !s) {
    return base::Wrap("save signing lease", s.error());
  }
  record_ = std::move(next);
  ends_ = mono_now + std::chrono::nanoseconds(lease_);
  return true;
}

std::optional<LeaseRecord> SigningLease::record() const {
  std::lock_guard lock(mu_);
  return record_;
}

}  // namespace meshkeep::daemon
