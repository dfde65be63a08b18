// Runs many schedules of the signing-agreement simulation within a time
// budget, or replays one seed with a trace.
//
//   meshkeep_agreement_sim [--schedules N] [--budget-seconds S] [--first-seed F]
//   meshkeep_agreement_sim --replay SEED
//
// Exit status 1 on the first violated invariant (its seed and the replay
// command are printed), 2 on bad arguments, 0 otherwise.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/agreement_sim.h"

namespace {

bool ParseU64(const char* text, uint64_t& out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (!text[0] || *end) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults apply to any flag not given. `replay` is read only when `--replay` appears, so its
  // initial 0 is never run as a seed on its own.
  uint64_t schedules = 100000, budget = 60, first = 1, replay = 0;
  bool replaying = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Maps each recognised flag name to the variable it fills. An unknown name yields nullptr,
    // which falls through to the usage message below.
    uint64_t* target = a == "--schedules"        ? &schedules
                       : a == "--budget-seconds" ? &budget
                       : a == "--first-seed"     ? &first
                       : a == "--replay"         ? &replay
                                                 : nullptr;
    // Every flag takes exactly one numeric value. A flag as the last argument, an unknown flag, or
    // a value that ParseU64 rejects all end the program with status 2 before any schedule runs.
    if (!target || i + 1 >= argc || !ParseU64(argv[i + 1], *target)) {
      std::fprintf(stderr,
                   "usage: %s [--schedules N] [--budget-seconds S] [--first-seed F] | --replay SEED\n",
                   argv[0]);
      return 2;
    }
    // Once seen, `--replay` switches to replay mode wherever it stands. Other flags are still
    // parsed but ignored. If `--replay` is given twice, the last value wins: `--replay 5 --replay
    // 7` replays seed 7.
    replaying = replaying || a == "--replay";
    ++i;
  }
  if (replaying) {
    const auto r = meshkeep::sim::RunSchedule(replay, /*trace=*/true);
    std::printf("seed %llu: %s\n", static_cast<unsigned long long>(replay), r.ok ? "ok" : r.failure.c_str());
    return r.ok ? 0 : 1;
  }

  // Seeds are shared out to a few threads; each schedule is a function of
  // its seed alone, so the split changes nothing but the wall time.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(budget);
  // hardware_concurrency may report 0, which the clamp turns into 1. Machines with more cores
  // still get at most 4 workers.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  // Each fetch_add hands out a distinct index, so no seed runs twice and none is skipped before
  // the stop conditions hit.
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  meshkeep::sim::ScheduleStats total;
  uint64_t run = 0, with_byzantine_member = 0, with_byzantine_coordinator = 0, stranded = 0;
  uint64_t failed_seed = 0;
  std::string failure;
  auto work = [&] {
    for (;;) {
      const uint64_t i = next.fetch_add(1);
      // Stops are checked only before a schedule starts. A schedule begun just before the
      // deadline, or before another worker failed, still runs to its end.
      if (i >= schedules || failed || Clock::now() > deadline) return;
      const uint64_t seed = first + i;
      const auto r = meshkeep::sim::RunSchedule(seed);
      // RunSchedule runs outside the lock, so the workers overlap. The lock guards only the
      // failure record and the totals.
      std::lock_guard lock(mu);
      if (!r.ok) {
        // Several workers can fail at nearly the same time. Keeping the smallest seed makes the
        // report independent of which one locked first: failures at 17 and 12 report 12.
        if (!failed || seed < failed_seed) {
          failed_seed = seed;
          failure = r.failure;
        }
        failed = true;
        return;
      }
      // Only schedules that passed are added to the totals.
      ++run;
      total.steps += r.stats.steps;
      total.messages += r.stats.messages;
      total.dropped += r.stats.dropped;
      total.duplicated += r.stats.duplicated;
      total.crashes += r.stats.crashes;
      total.byzantine_messages += r.stats.byzantine_messages;
      total.ballots += r.stats.ballots;
      // These stats are per-schedule flags, so summing them counts schedules rather than events.
      with_byzantine_member += r.stats.byzantine_member;
      with_byzantine_coordinator += r.stats.byzantine_coordinator;
      stranded += r.stats.stranded;
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  // On failure the totals are not printed, only the seed and a ready replay command.
  if (failed) {
    std::printf("FAIL seed %llu: %s\nreplay: %s --replay %llu\n",
                static_cast<unsigned long long>(failed_seed), failure.c_str(), argv[0],
                static_cast<unsigned long long>(failed_seed));
    return 1;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "schedules %llu (from seed %llu) in %.1f s on %u threads; violations 0\n"
      "steps %llu, messages %llu: dropped %llu, duplicated %llu, from liars %llu\n"
      "member crashes %llu; schedules with a lying member %llu, with a lying coordinator %llu\n"
      "ballots opened by honest coordinators %llu; schedules where a stranded state was completed first "
      "%llu\n",
      static_cast<unsigned long long>(run), static_cast<unsigned long long>(first), secs, threads,
      static_cast<unsigned long long>(total.steps), static_cast<unsigned long long>(total.messages),
      static_cast<unsigned long long>(total.dropped), static_cast<unsigned long long>(total.duplicated),
      static_cast<unsigned long long>(total.byzantine_messages),
      static_cast<unsigned long long>(total.crashes), static_cast<unsigned long long>(with_byzantine_member),
      static_cast<unsigned long long>(with_byzantine_coordinator),
      static_cast<unsigned long long>(total.ballots), static_cast<unsigned long long>(stranded));
  // This line is reached only without a failure, so a shortfall here can only come from the
  // deadline stopping the workers.
  if (run < schedules) {
    std::printf("budget of %llu s ended the run after %llu of %llu schedules\n",
                static_cast<unsigned long long>(budget), static_cast<unsigned long long>(run),
                static_cast<unsigned long long>(schedules));
  }
  return 0;
}
