// Deterministic simulation of the signing agreement (cluster/agreement.h).
//
// One seeded generator drives everything: four members (one of them, in
// most schedules, lying: false promises and votes, equivocation, replays,
// stalls, ballots of its own), one to three honest coordinators with
// competing proposals, sometimes a lying coordinator outside the committee,
// and a network that drops, delays, duplicates and reorders messages while
// members crash and restart (keeping what they saved). After a stretch of
// such chaos the network among honest nodes turns reliable.
//
// After every step: the honest members never signed the digests of two
// different states on the head, and no two states could be certified (the
// liar's signature counted for every state). At the end: once three honest
// members were reachable for long enough, every honest coordinator holds a
// certificate, all for one state.
#pragma once

#include <cstdint>
#include <string>

namespace meshkeep::sim {

struct ScheduleStats {
  uint64_t steps = 0;
  uint64_t messages = 0;
  uint64_t dropped = 0;
  uint64_t duplicated = 0;
  uint64_t crashes = 0;
  uint64_t byzantine_messages = 0;  // sent by the lying member or coordinator
  uint64_t ballots = 0;             // opened by honest coordinators
  bool byzantine_member = false;
  bool byzantine_coordinator = false;
  bool stranded = false;  // some coordinator completed another's state first
};

struct ScheduleResult {
  bool ok = true;
  std::string failure;  // the first violated invariant, with the step
  ScheduleStats stats;
};

// Runs the schedule of `seed`. The same seed always gives the same run;
// `trace` prints every step to stderr (for replaying a failure).
ScheduleResult RunSchedule(uint64_t seed, bool trace = false);

}  // namespace meshkeep::sim
