// Runs many seeded schedules of the replication simulation within a time
// budget, or replays one seed. Prints the figures bench/README.md quotes.
//
//   meshkeep_replication_sim [--seeds N] [--first S] [--budget-seconds T]
//                            [--nodes K] [--steps M] [--seed X]
//
// Exit status 0 when every schedule held its invariants, 1 on the first
// failure (its seed is printed), 2 on a bad flag.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/replication_sim.h"

namespace {

bool ParseFlag(int& i, int argc, char** argv, std::string_view name, long long& out) {
  if (std::string_view(argv[i]) != name || i + 1 >= argc) return false;
  char* end = nullptr;
  out = std::strtoll(argv[i + 1], &end, 10);
  if (end == argv[i + 1] || *end != '\0' || out < 0) {
    std::fprintf(stderr, "invalid value %s for %s\n", argv[i + 1], argv[i]);
    std::exit(2);
  }
  ++i;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long long seeds = 1000, first = 1, budget = 120, nodes = 0, steps = 300, one = -1;
  for (int i = 1; i < argc; ++i) {
    if (ParseFlag(i, argc, argv, "--seeds", seeds) || ParseFlag(i, argc, argv, "--first", first) ||
        ParseFlag(i, argc, argv, "--budget-seconds", budget) || ParseFlag(i, argc, argv, "--nodes", nodes) ||
        ParseFlag(i, argc, argv, "--steps", steps) || ParseFlag(i, argc, argv, "--seed", one)) {
      continue;
    }
    std::fprintf(stderr, "unknown flag %s\n", argv[i]);
    return 2;
  }
  if (one >= 0) first = one, seeds = 1;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(budget);
  long long ran = 0;
  size_t changes = 0, fetches = 0, dropped = 0, crashes = 0, moves = 0, pruned = 0;
  int max_rounds = 0;
  for (long long s = first; s < first + seeds; ++s) {
    if (ran > 0 && Clock::now() >= deadline) break;
    meshkeep::sim::SimOptions o;
    o.seed = static_cast<uint64_t>(s);
    // Without --nodes the cluster size varies with the seed, as in the unit test.
    o.nodes = nodes > 0 ? static_cast<int>(nodes) : 3 + static_cast<int>(s % 4);
    o.steps = static_cast<int>(steps);
    o.verbose = one >= 0;
    const auto r = meshkeep::sim::RunReplicationSim(o);
    ++ran;
    if (!r.ok) {
      std::printf("FAIL %s (replay: %s --seed %lld --nodes %d --steps %lld)\n", r.failure.c_str(), argv[0], s,
                  o.nodes, steps);
      return 1;
    }
    changes += r.changes, fetches += r.fetches, dropped += r.dropped, crashes += r.crashes;
    moves += r.moves, pruned += r.pruned;
    if (r.settle_rounds > max_rounds) max_rounds = r.settle_rounds;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "%lld schedules (seeds %lld-%lld) in %.1f s: %zu acknowledged operations, %zu fetches (%zu dropped), "
      "%zu crashes, %zu address moves, %zu operations dropped as settled, at most %d settling rounds\n",
      ran, first, first + ran - 1, secs, changes, fetches, dropped, crashes, moves, pruned, max_rounds);
  return 0;
}
