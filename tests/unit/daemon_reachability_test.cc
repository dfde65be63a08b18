/*
 * Pins down how a peer's reachability is classified from its last good and failed state fetch, its
 * WireGuard handshake time and its endpoints, and how the report over the other nodes is built and
 * written as JSON. The table test walks the rules in their order, with most rows sitting exactly
 * on a time limit. The report tests check the order of peers, how fetch info and statuses are
 * matched to nodes, the exact JSON shape, and what an unreadable status leaves behind.
 */
#include "daemon/reachability.h"

#include <gtest/gtest.h>

#include <string>

#include "base/time.h"
#include "cluster/state.h"

namespace meshkeep::daemon {
namespace {

// Fixed reference instant for every test. All other times are offsets from it, so the expected
// ages are exact and the JSON timestamps stay stable.
const base::Time kNow = base::Time::FromUnix(1'700'000'000, 0);
// A time `s` seconds before kNow; kNever is the zero time.
base::Time Ago(int64_t s) { return kNow.AddNanos(-s * base::kSecond); }
const base::Time kNever;

// The first matching rule decides, so a row's other fields show which later rules it would also
// have met. From top to bottom the rows expect this order. A fetch at most 120 s old, or even in
// the future, gives direct_ok. Then a recent error with a handshake at most 120 s old, a recent
// error alone, a recent handshake alone, or a fetch at most 600 s old gives suspect. Then no
// non-blank endpoint, a handshake older than 600 s, an old fetch or error, or nothing at all gives
// unreachable.
TEST(ClassifyPeerReachabilityTest, FirstMatchingRowDecidesAtInclusiveLimits) {
  struct Row {
    const char* name;
    // A zero time (kNever) stands for a signal never seen.
    base::Time last_ok, last_error, handshake;
    const char* public_endpoint;
    const char* observed_endpoint;
    ReachabilityClass want;
  };
  // Used wherever a row only needs some endpoint present. The endpoint_missing rows show that
  // strings of spaces or tabs do not count as one.
  const char* ep = "203.0.113.7:51820";
  const Row rows[] = {
      {"fetch 119 s ago beats everything", Ago(119), Ago(1), Ago(900), "", "", {"direct_ok", "state_ok_recent"}},
      {"fetch exactly 120 s ago is recent", Ago(120), kNever, kNever, "", "", {"direct_ok", "state_ok_recent"}},
      {"fetch in the future is recent", Ago(-30), kNever, kNever, "", "", {"direct_ok", "state_ok_recent"}},
      {"error and handshake recent", kNever, Ago(5), Ago(10), ep, "", {"suspect", "state_error_but_handshake_ok"}},
      {"error and handshake both at 120 s", kNever, Ago(120), Ago(120), ep, "",
       {"suspect", "state_error_but_handshake_ok"}},
      {"error recent, no handshake", kNever, Ago(5), kNever, ep, "", {"suspect", "state_error_recent"}},
      {"error recent, handshake 121 s old", Ago(300), Ago(120), Ago(121), ep, "", {"suspect", "state_error_recent"}},
      {"handshake only", kNever, kNever, Ago(120), "", "", {"suspect", "handshake_ok_no_recent_state"}},
      {"handshake recent, error old", kNever, Ago(121), Ago(3), "", "", {"suspect", "handshake_ok_no_recent_state"}},
      {"fetch 121 s ago", Ago(121), kNever, kNever, "", "", {"suspect", "state_ok_stale"}},
      {"fetch exactly 600 s ago", Ago(600), Ago(300), Ago(700), "", "", {"suspect", "state_ok_stale"}},
      {"fetch 601 s ago, no endpoint", Ago(601), kNever, kNever, "", "", {"unreachable", "endpoint_missing"}},
      {"blank endpoints count as none", kNever, kNever, kNever, "  ", " \t", {"unreachable", "endpoint_missing"}},
      {"never fetched, nothing known", kNever, kNever, kNever, "", "", {"unreachable", "endpoint_missing"}},
      {"observed endpoint alone is an endpoint", kNever, kNever, Ago(700), "", "198.51.100.2:4000",
       {"unreachable", "handshake_stale"}},
      {"handshake 601 s old", kNever, kNever, Ago(601), ep, "", {"unreachable", "handshake_stale"}},
      {"handshake exactly 600 s old is not stale", kNever, kNever, Ago(600), ep, "", {"unreachable", "no_signals"}},
      {"old fetch", Ago(601), kNever, kNever, ep, "", {"unreachable", "state_unreachable"}},
      {"old error", kNever, Ago(121), kNever, ep, "", {"unreachable", "state_unreachable"}},
      {"endpoint but no data", kNever, kNever, kNever, ep, "", {"unreachable", "no_signals"}},
  };
  for (const Row& r : rows) {
    // Tags any failure with the row's name; the loop alone would not show which row broke.
    SCOPED_TRACE(r.name);
    PeerFetchInfo fetch;
    fetch.last_ok = r.last_ok;
    fetch.last_error = r.last_error;
    // Only the handshake time is filled in; the observed endpoint reaches the classifier as a
    // separate argument in this test.
    wg::PeerStatus status;
    status.latest_handshake_time = r.handshake;
    // The arguments are, in order: now, public endpoint, observed endpoint, fetch history and
    // WireGuard status.
    EXPECT_EQ(ClassifyPeerReachability(kNow, r.public_endpoint, r.observed_endpoint, fetch, status), r.want);
  }
}

// The hostname is derived from the address with an "h-" prefix, so the JSON below has predictable
// hostnames. An empty endpoint is left out of the written JSON, as node a's entry shows.
cluster::Node MakeNode(std::string address, std::string key, std::string endpoint = "") {
  cluster::Node n;
  n.hostname = "h-" + address;
  n.wg_address = std::move(address);
  n.wg_public_key = std::move(key);
  n.public_endpoint = std::move(endpoint);
  return n;
}

// The state map is keyed by node id. The node passed as self is left out, and the others come back
// in key order, a before b. Fetch info is looked up by node id, while WireGuard statuses are
// looked up by public key, which is how b picks up its observed endpoint and handshake.
TEST(BuildReachabilityReportTest, ListsOtherNodesByKeyWithTheirSignals) {
  cluster::State s;
  s.nodes["self"] = MakeNode("10.0.0.1", "kSelf");
  s.nodes["b"] = MakeNode("10.0.0.3", "kB", "203.0.113.3:51820");
  s.nodes["a"] = MakeNode("10.0.0.2", "kA");
  s.nodes["a"].id = "some-other-id";  // reported under its key
  std::map<std::string, PeerFetchInfo> fetch;
  fetch["a"].last_ok = Ago(10);
  std::map<std::string, wg::PeerStatus> statuses;
  // The fields are, in order: public key, observed endpoint and latest handshake. 700 s is past
  // the 600 s limit, and b has an endpoint, so b lands on handshake_stale.
  statuses["kB"] = {"kB", "198.51.100.3:1234", Ago(700)};

  const auto r = BuildReachabilityReport(kNow, s, "self", fetch, statuses);
  ASSERT_EQ(r.peers.size(), 2u);
  EXPECT_EQ(r.peers[0].node_id, "a");
  // Node a's fetch 10 s ago is inside the 120 s window.
  EXPECT_EQ(r.peers[0].klass, (ReachabilityClass{"direct_ok", "state_ok_recent"}));
  EXPECT_EQ(r.peers[1].node_id, "b");
  EXPECT_EQ(r.peers[1].status.observed_endpoint, "198.51.100.3:1234");
  EXPECT_EQ(r.peers[1].klass, (ReachabilityClass{"unreachable", "handshake_stale"}));
  // A readable status map leaves the error text empty.
  EXPECT_TRUE(r.wg_status_error.empty());

  base::JsonWriter w;
  WriteJson(w, r);
  // Key order and omissions are exact. public_endpoint and wg_observed_endpoint appear only when
  // non-empty, and zero times are still written. No wg_status_error key appears while the error is
  // empty. a's state_fetch_last_ok is generated_at minus 10 s.
  EXPECT_EQ(w.str(),
            R"({"generated_at":"2023-11-14T22:13:20Z","peers":[)"
            R"({"node_id":"a","hostname":"h-10.0.0.2","wg_address":"10.0.0.2","wg_public_key":"kA",)"
            R"("state_fetch_last_ok":"2023-11-14T22:13:10Z","state_fetch_last_error":"0001-01-01T00:00:00Z",)"
            R"("wg_latest_handshake":"0001-01-01T00:00:00Z","classification":"direct_ok",)"
            R"("classification_reason":"state_ok_recent"},)"
            R"({"node_id":"b","hostname":"h-10.0.0.3","wg_address":"10.0.0.3","public_endpoint":"203.0.113.3:51820",)"
            R"("wg_public_key":"kB","state_fetch_last_ok":"0001-01-01T00:00:00Z",)"
            R"("state_fetch_last_error":"0001-01-01T00:00:00Z","wg_observed_endpoint":"198.51.100.3:1234",)"
            R"("wg_latest_handshake":"2023-11-14T22:01:40Z","classification":"unreachable",)"
            R"("classification_reason":"handshake_stale"}]})");
}

// With only self in the state, the output still has an empty peers array. The status argument is a
// result type: an error in place of the map is copied into wg_status_error and leaves each peer's
// handshake zero. So b, with an endpoint but no data, falls through to no_signals.
TEST(BuildReachabilityReportTest, UnreadableStatusIsReportedAndLeavesHandshakesEmpty) {
  cluster::State s;
  s.nodes["self"] = MakeNode("10.0.0.1", "kSelf");
  const auto lone = BuildReachabilityReport(kNow, s, "self", {}, std::map<std::string, wg::PeerStatus>{});
  base::JsonWriter w;
  WriteJson(w, lone);
  EXPECT_EQ(w.str(), R"({"generated_at":"2023-11-14T22:13:20Z","peers":[]})");

  s.nodes["b"] = MakeNode("10.0.0.3", "kB", "203.0.113.3:51820");
  const auto r = BuildReachabilityReport(kNow, s, "self", {},
                                         std::unexpected(base::Error("exec: \"wg\": not found")));
  EXPECT_EQ(r.wg_status_error, "exec: \"wg\": not found");
  ASSERT_EQ(r.peers.size(), 1u);
  EXPECT_TRUE(r.peers[0].status.latest_handshake_time.IsZero());
  EXPECT_EQ(r.peers[0].klass, (ReachabilityClass{"unreachable", "no_signals"}));
}

}  // namespace
}  // namespace meshkeep::daemon
