/*
 * Checks three parts of peer notification. PickNotifyTargets samples which peers to tell.
 * NotifyFetchQueue decides when a notifying sender's state may be fetched. The GossipNotice codec
 * encodes and decodes the notice body. The queue is driven by a ManualClock in the order Offer,
 * Take, Done: Offer schedules a sender or coalesces it into one already waiting, Take hands out a
 * due sender and marks it in flight, and Done clears that mark. Fetches of one sender are spaced
 * kNotifyFetchSpacing apart, and the number of waiting senders is capped.
 */
#include "daemon/notifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/clock.h"

namespace meshkeep::daemon {
namespace {

// Builds ids "n0" up to "n<n-1>", so an exclusion such as "n2" names one real candidate.
std::vector<std::string> Ids(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("n" + std::to_string(i));
  return ids;
}

TEST(PickNotifyTargets, SamplesWithoutRepeatsAndNeverTheSource) {
  std::mt19937_64 rng(7);
  struct Case {
    int candidates;
    std::string exclude;
    size_t n;
    size_t want;
  };
  // With 5 candidates minus "n2", only 4 are left under a limit of 10, so all 4 come back. With 11
  // minus "n3", exactly 10 remain. An exclusion of "" or "x" matches no id, and a limit of 0
  // yields nothing.
  for (const Case& c : std::vector<Case>{{0, "", 10, 0},
                                         {1, "n0", 10, 0},
                                         {5, "n2", 10, 4},
                                         {11, "n3", 10, 10},
                                         {100, "", 10, 10},
                                         {100, "x", 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.candidates) + " candidates");
    const std::vector<std::string> got = PickNotifyTargets(Ids(c.candidates), c.exclude, c.n, rng);
    EXPECT_EQ(got.size(), c.want);
    // Putting the picks into a set drops repeats, so equal sizes prove no id was picked twice.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
    EXPECT_EQ(std::count(got.begin(), got.end(), c.exclude), 0);
  }
}

TEST(PickNotifyTargets, EveryPeerIsChosenAboutEquallyOften) {
  // A rotation from a fixed start would tell the same few peers first every
  // time; the spread is only logarithmic when picks are independent.
  std::mt19937_64 rng(42);
  const std::vector<std::string> ids = Ids(50);
  std::map<std::string, int> hits;
  constexpr int kDraws = 5000;
  for (int i = 0; i < kDraws; ++i) {
    for (const std::string& id : PickNotifyTargets(ids, "n0", 10, rng)) ++hits[id];
  }
  EXPECT_FALSE(hits.contains("n0"));
  ASSERT_EQ(hits.size(), 49u);
  // Each peer's count must fall within 20% of the mean; with this many draws, a sampler that kept
  // favouring the same peers would fall outside that band.
  const double expected = kDraws * 10.0 / 49;  // about 1020
  for (const auto& [id, count] : hits) {
    EXPECT_GT(count, expected * 0.8) << id;
    EXPECT_LT(count, expected * 1.2) << id;
  }
}

TEST(NotifyFetchQueue, CoalescesPerSenderAndSpacesItsFetches) {
  base::ManualClock clock;
  NotifyFetchQueue q;
  EXPECT_EQ(q.Offer("a", clock.Now()), NotifyFetchQueue::Offered::kScheduled);
  EXPECT_EQ(q.Offer("a", clock.Now()), NotifyFetchQueue::Offered::kCoalesced);
  EXPECT_EQ(q.Take(clock.Now()), "a");
  EXPECT_EQ(q.Take(clock.Now()), std::nullopt);
  // News during the fetch: one more fetch after it, not one per notice.
  EXPECT_EQ(q.Offer("a", clock.Now()), NotifyFetchQueue::Offered::kScheduled);
  EXPECT_EQ(q.Offer("a", clock.Now()), NotifyFetchQueue::Offered::kCoalesced);
  // While "a" is in flight, even a coalesced pending fetch is not reported as due.
  EXPECT_EQ(q.NextDue(), std::nullopt) << "in flight: nothing due";
  clock.Advance(300 * base::kMillisecond);
  EXPECT_EQ(q.Take(clock.Now()), std::nullopt) << "at most one in flight per sender";
  q.Done("a");
  // Once Done runs, "a" is handed out at once, so after 300 ms the spacing from the previous fetch
  // has already passed.
  EXPECT_EQ(q.Take(clock.Now()), "a");
  q.Done("a");
  // Another sender is not held up by the first one's spacing.
  EXPECT_EQ(q.Offer("a", clock.Now()), NotifyFetchQueue::Offered::kScheduled);
  EXPECT_EQ(q.Offer("b", clock.Now()), NotifyFetchQueue::Offered::kScheduled);
  // "a" was fetched at this very instant, so its next fetch must wait a full spacing. "b" has
  // never been fetched and is due at once.
  EXPECT_EQ(q.Take(clock.Now()), "b");
  EXPECT_EQ(q.NextDue(), clock.Now().AddNanos(kNotifyFetchSpacing));
  clock.Advance(kNotifyFetchSpacing - base::kMillisecond);
  EXPECT_EQ(q.Take(clock.Now()), std::nullopt);
  clock.Advance(base::kMillisecond);
  EXPECT_EQ(q.Take(clock.Now()), "a");
}

TEST(NotifyFetchQueue, AFloodFromOneSenderCostsFourFetchesASecond) {
  base::ManualClock clock;
  NotifyFetchQueue q;
  int fetches = 0;
  // 500 notifications in 5 s, 10 ms apart; each fetch takes 20 ms.
  bool busy = false;
  base::Time done_at;
  // The loop plays the caller: it reports Done once the simulated 20 ms fetch has ended, and calls
  // Take only while idle.
  for (int i = 0; i < 500; ++i) {
    q.Offer("a", clock.Now());
    if (busy && !(clock.Now() < done_at)) {
      q.Done("a");
      busy = false;
    }
    if (!busy && q.Take(clock.Now())) {
      ++fetches;
      busy = true;
      done_at = clock.Now().AddNanos(20 * base::kMillisecond);
    }
    clock.Advance(10 * base::kMillisecond);
  }
  // With 500 notices over 5 s, only about one fetch per spacing interval runs, and every notice in
  // between coalesces into the single waiting entry.
  EXPECT_LE(fetches, 21);
  EXPECT_GE(fetches, 19);
}

TEST(NotifyFetchQueue, WaitingSendersAreBounded) {
  base::ManualClock clock;
  // The constructor argument caps how many distinct senders may wait at once.
  NotifyFetchQueue q(3);
  for (const char* s : {"a", "b", "c"})
    EXPECT_EQ(q.Offer(s, clock.Now()), NotifyFetchQueue::Offered::kScheduled);
  EXPECT_EQ(q.Offer("d", clock.Now()), NotifyFetchQueue::Offered::kDropped);
  EXPECT_EQ(q.pending(), 3u);
  // Take moves a sender from waiting to in flight, which frees a slot for "d"; pending() counts
  // only waiting senders.
  ASSERT_TRUE(q.Take(clock.Now()).has_value());
  EXPECT_EQ(q.Offer("d", clock.Now()), NotifyFetchQueue::Offered::kScheduled);
}

TEST(GossipNotice, RoundTripsAndRefusesWhatIsNotOne) {
  const GossipNotice n{"node-1", "W/\"17-3-ab\"", 1700000000123};
  auto back = DecodeGossipNotice(EncodeGossipNotice(n));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->node_id, n.node_id);
  EXPECT_EQ(back->etag, n.etag);
  EXPECT_EQ(back->version, n.version);
  // The bodies refused are: empty, an array, a non-string node_id, a missing node_id, and an
  // oversize body. In the last one the node_id alone fills kMaxNotifyBodyBytes, so the JSON around
  // it pushes the body past the limit.
  for (const std::string& body :
       {std::string(""), std::string("[]"), std::string("{\"node_id\":5}"), std::string("{\"etag\":\"x\"}"),
        "{\"node_id\":\"" + std::string(kMaxNotifyBodyBytes, 'a') + "\"}"}) {
    SCOPED_TRACE(body.substr(0, 40));
    EXPECT_FALSE(DecodeGossipNotice(body).has_value());
  }
}

}  // namespace
}  // namespace meshkeep::daemon
