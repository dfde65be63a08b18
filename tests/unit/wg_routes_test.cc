/*
 * Checks route reconciliation against a FakeCommandRunner that records every `ip` call.
 * ReconcileRoutes first validates all input, then lists routes marked `proto 77`, deletes marked
 * routes that are no longer wanted, and then handles each wanted prefix in turn. A prefix already
 * marked is replaced at once. Otherwise `ip route show exact` decides: empty output means install,
 * output naming the interface means leave it alone silently, and anything else means log a
 * conflict and leave it. The tests also cover how ListManagedRoutes canonicalises `ip` output and
 * how RouteOutputHasDev matches device names.
 */
#include "wg/routes.h"

#include <gtest/gtest.h>

#include <functional>

#include "fakes/fake_runner.h"

namespace meshkeep::wg {
namespace {

using fakes::FakeCommandRunner;

// The log lines written while fn runs (date prefixes kept).
std::string CaptureLog(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  // Log output goes to stderr, so gtest's stderr capture collects exactly what fn logged.
  fn();
  return ::testing::internal::GetCapturedStderr();
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Searching again from p + 1 also counts overlapping matches; for example "aaa" holds "aa"
  // twice.
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(ReconcileRoutes, DeletesStaleFirstThenInstallsReplacesOrLeavesAlone) {
  FakeCommandRunner fake;
  fake.On({"ip", "route", "show", "proto", "77"})
      .Return(
          "10.5.0.0/16 dev meshkeep0 proto 77 scope link\n"
          "192.168.50.0/24 dev old0 proto 77 scope link\n"
          "10.99.0.7 dev meshkeep0 proto 77 scope link\n"
          "10.6.0.0/16 dev meshkeep0 proto 77 scope link");
  fake.On({"ip", "route", "show", "exact", "172.16.0.0/12"}).Return("172.16.0.0/12 via 192.0.2.1 dev eth0");
  fake.On({"ip", "route", "show", "exact", "10.30.0.0/16"}).Return("10.30.0.0/16 dev meshkeep01 scope link");

  const std::string log = CaptureLog([&] {
    auto st = ReconcileRoutes(fake, "meshkeep0",
                              {" 192.168.50.7/24", "192.168.50.0/24", "", "172.16.0.0/12", "10.20.0.0/16 ",
                               "10.30.0.0/16", "10.99.0.7/32", "fd00:1::/64"});
    ASSERT_TRUE(st) << st.error().message();
  });
  // Marked routes are deleted by prefix and `proto 77` alone, so the one on old0 would also go;
  // here it is wanted, so a replace moves it onto meshkeep0.
  EXPECT_EQ(fake.CallsText(),
            "ip route show proto 77\n"
            "ip route del 10.5.0.0/16 proto 77\n"
            "ip route del 10.6.0.0/16 proto 77\n"
            "ip route replace 192.168.50.0/24 dev meshkeep0 proto 77\n"
            "ip route show exact 172.16.0.0/12\n"
            "ip route show exact 10.20.0.0/16\n"
            "ip route replace 10.20.0.0/16 dev meshkeep0 proto 77\n"
            "ip route show exact 10.30.0.0/16\n"
            "ip route replace 10.99.0.7/32 dev meshkeep0 proto 77\n"
            "ip route show exact fd00:1::/64\n"
            "ip route replace fd00:1::/64 dev meshkeep0 proto 77\n");
  // Exactly one newline shows the conflict is the only thing logged; skips and installs are
  // silent.
  EXPECT_EQ(Count(log, "\n"), 1u) << log;
  EXPECT_NE(log.find(" route conflict for 172.16.0.0/12: already exists and is not via meshkeep0; leaving "
                     "as-is. existing: 172.16.0.0/12 via 192.0.2.1 dev eth0\n"),
            std::string::npos)
      << log;
}

TEST(ReconcileRoutes, EmptyDesiredListDeletesEveryManagedRoute) {
  FakeCommandRunner fake;
  fake.On({"ip", "route", "show", "proto", "77"})
      .Return(
          "10.5.0.0/16 dev meshkeep0 proto 77\n\n  10.6.0.0/16 dev x proto 77  \n10.5.0.0/16 dev y proto 77");
  // Duplicate prefixes in the listing are deleted once, and blank or padded lines are ignored.
  ASSERT_TRUE(ReconcileRoutes(fake, "meshkeep0", {}));
  EXPECT_EQ(fake.CallsText(),
            "ip route show proto 77\n"
            "ip route del 10.5.0.0/16 proto 77\n"
            "ip route del 10.6.0.0/16 proto 77\n");
}

// The kernel's several lines are one event: the log keeps them on one line.
TEST(ReconcileRoutes, ConflictIsLoggedOnEveryReconciliation) {
  // The marked-route listing is unscripted and returns empty, so the only route is the one the
  // exact probe finds on other devices.
  FakeCommandRunner fake;
  fake.On({"ip", "route", "show", "exact"})
      .Return(
          "192.168.50.0/24 dev eth1 proto kernel scope link\n"
          "192.168.50.0/24 dev eth2 metric 100");
  const std::string log = CaptureLog([&] {
    // Three calls must give three identical log lines; a conflict is not remembered between
    // reconciliations.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ReconcileRoutes(fake, "meshkeep0", {"192.168.50.0/24"}));
  });
  EXPECT_EQ(Count(log,
                  "route conflict for 192.168.50.0/24: already exists and is not via meshkeep0; leaving "
                  "as-is. existing: 192.168.50.0/24 dev eth1 proto kernel scope link "
                  "192.168.50.0/24 dev eth2 metric 100\n"),
            3u)
      << log;
  // A conflicting route is never overwritten.
  EXPECT_EQ(fake.CallsStartingWith({"ip", "route", "replace"}).size(), 0u);
}

TEST(ReconcileRoutes, UnmarkedRouteViaTheInterfaceIsLeftAloneSilently) {
  FakeCommandRunner fake;
  // The route runs via meshkeep0 but lacks the mark, so it is neither logged nor replaced and
  // never becomes managed.
  fake.On({"ip", "route", "show", "exact"}).Return("192.168.50.0/24 dev meshkeep0 scope link");
  const std::string log =
      CaptureLog([&] { ASSERT_TRUE(ReconcileRoutes(fake, "meshkeep0", {"192.168.50.0/24"})); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(fake.CallsText(), "ip route show proto 77\nip route show exact 192.168.50.0/24\n");
}

TEST(ReconcileRoutes, BadInputFailsBeforeAnyCommand) {
  struct Row {
    std::string iface;
    std::vector<std::string> cidrs;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"", {"10.0.0.0/8"}, "interface name is required"},
      {"meshkeep0",
       {"10.1.0.0/16", " 10.0.0.0/33 "},
       "parse route cidr \"10.0.0.0/33\": invalid CIDR address: 10.0.0.0/33"},
      {"meshkeep0", {"10.0.0.1"}, "parse route cidr \"10.0.0.1\": invalid CIDR address: 10.0.0.1"},
      {"meshkeep0", {"lan\t/24"}, "parse route cidr \"lan\\t/24\": invalid CIDR address: lan\t/24"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    FakeCommandRunner fake;
    auto st = ReconcileRoutes(fake, row.iface, row.cidrs);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), row.want);
    EXPECT_EQ(fake.CallsText(), "");
  }
}

TEST(ReconcileRoutes, FailingCommandStopsWithItsMessage) {
  struct Row {
    const char* name;
    std::function<void(FakeCommandRunner&)> arrange;
    std::string want;
    size_t calls;
  };
  // Call counts trace the order with wanted 10.6, 10.7, 10.8: list (1), delete 10.5 (2), replace
  // marked 10.6 (3), probe 10.7 (4), install 10.7 (5); 10.8 is never reached once a step fails.
  const std::vector<Row> rows = {
      {"listing",
       [](FakeCommandRunner& f) {
         f.On({"ip", "route", "show", "proto"}).Fail("boom");
       },
       "ip route show proto 77: boom", 1},
      {"delete",
       [](FakeCommandRunner& f) {
         f.On({"ip", "route", "del"}).Fail("boom");
       },
       "ip route del 10.5.0.0/16: boom", 2},
      {"replace of a managed route",
       [](FakeCommandRunner& f) {
         f.On({"ip", "route", "replace"}).Fail("boom");
       },
       "ip route replace 10.6.0.0/16: boom", 3},
      {"exact listing",
       [](FakeCommandRunner& f) {
         f.On({"ip", "route", "show", "exact"}).Fail("boom");
       },
       "ip route show exact 10.7.0.0/16: boom", 4},
      {"install",
       [](FakeCommandRunner& f) {
         // Only the second replace fails, so the replace of 10.6 succeeds and the failure lands on
         // installing 10.7.
         f.FailOn({"ip", "route", "replace"}, 2, "boom");
       },
       "ip route replace 10.7.0.0/16: boom", 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCommandRunner fake;
    fake.On({"ip", "route", "show", "proto", "77"})
        .Return("10.5.0.0/16 dev a proto 77\n10.6.0.0/16 dev b proto 77");
    row.arrange(fake);
    auto st = ReconcileRoutes(fake, "meshkeep0", {"10.6.0.0/16", "10.7.0.0/16", "10.8.0.0/16"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), row.want);
    EXPECT_EQ(fake.calls().size(), row.calls) << fake.CallsText();
  }
}

// `ip` prints host routes and the default route in its own short forms; a
// text comparison would keep them for ever once withdrawn.
TEST(ListManagedRoutes, DestinationsAreCanonicalPrefixes) {
  // On({"ip", "route"}) answers the listing call whatever its remaining arguments are.
  FakeCommandRunner fake;
  fake.On({"ip", "route"})
      .Return(
          "10.99.0.7 dev meshkeep0 proto 77\n 10.1.0.0/16 dev meshkeep0 proto 77 \n\n"
          "fd00::/64 dev meshkeep0 proto 77\nblackhole 10.2.0.0/16 proto 77\ndefault dev meshkeep0 proto 77\n"
          "10.1.0.0/16 dev other proto 77\nnonsense here");
  auto got = ListManagedRoutes(fake);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"10.99.0.7/32", "10.1.0.0/16", "fd00::/64", "10.2.0.0/16",
                                            "0.0.0.0/0"}));
}

TEST(ReconcileRoutes, WithdrawnHostRouteIsDeletedAndAKeptOneReplaced) {
  FakeCommandRunner fake;
  fake.On({"ip", "route", "show", "proto", "77"})
      .Return(
          "192.168.77.9 dev meshkeep0 proto 77 scope link\n192.168.78.9 dev meshkeep0 proto 77 scope link");
  ASSERT_TRUE(ReconcileRoutes(fake, "meshkeep0", {"192.168.78.9/32"}));
  EXPECT_EQ(fake.CallsText(),
            "ip route show proto 77\n"
            "ip route del 192.168.77.9/32 proto 77\n"
            "ip route replace 192.168.78.9/32 dev meshkeep0 proto 77\n");
}

TEST(RouteOutputHasDev, SubstringTestPerLine) {
  struct Row {
    std::string output;
    std::string iface;
    bool want;
  };
  // The rows show a match needs a space, then "dev", a space, and the name as a prefix of the
  // device. So meshkeep01 matches, a tab or a line-leading "dev" does not, and any line of several
  // may match.
  const std::vector<Row> rows = {
      {"192.168.50.0/24 dev meshkeep0 scope link", "meshkeep0", true},
      {"192.168.50.0/24 dev meshkeep01 scope link", "meshkeep0", true},
      {"192.168.50.0/24 dev meshkeep", "meshkeep0", false},
      {"192.168.50.0/24 via 10.0.0.1 dev eth0\n192.168.50.0/24 dev meshkeep0 metric 5", "meshkeep0", true},
      {"dev meshkeep0", "meshkeep0", false},
      {"x dev\tmeshkeep0", "meshkeep0", false},
      {"x  dev meshkeep0", "meshkeep0", true},
      {"", "meshkeep0", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    EXPECT_EQ(RouteOutputHasDev(row.output, row.iface), row.want);
  }
}

}  // namespace
}  // namespace meshkeep::wg
