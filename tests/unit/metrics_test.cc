/*
 * Exercises the metrics registry only through its text exposition. Each test builds a Metrics with
 * Metrics::New, drives its update methods, then reads values back from Expose() with the Sample
 * and Mentions helpers rather than from internal state. The tests cover build info and start time
 * on a fresh registry, result-label normalisation, histogram buckets, concurrent first use of
 * labelled series and the process collector with its /proc parsers. When promtool is installed,
 * the whole exposition is also checked with it. Every expected number is therefore a double parsed
 * back from an exposition line.
 */
#include "metrics/metrics.h"
#include "base/clock.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "metrics/process_collector.h"

namespace meshkeep::metrics {
namespace {

// The value of the sample whose name and labels are exactly `series`, or
// nullopt when the exposition has no such line.
std::optional<double> Sample(const std::string& text, std::string_view series) {
  // A line matches only on an exact prefix followed by a space, so "meshkeep_state_version" does
  // not pick up the "meshkeep_state_version_age_seconds" line; the first matching line wins.
  for (std::string_view line : base::Split(text, '\n')) {
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      // strtod reads the number after the space and ignores anything after it; text that does not
      // parse gives 0.0, not nullopt.
      return std::strtod(std::string(line.substr(series.size() + 1)).c_str(), nullptr);
    }
  }
  // nullopt tells a missing series apart from a series whose value is zero.
  return std::nullopt;
}

// A plain substring search, used both for whole HELP/TYPE lines and for checking that a family
// name appears nowhere at all.
bool Mentions(const std::string& text, std::string_view what) {
  return text.find(what) != std::string::npos;
}

TEST(MetricsTest, FreshMetricsExposeBuildInfoStartTimeAndNoResultSeries) {
  // The start time carries 0.9 s, so the start-time check below proves truncation to whole
  // seconds: 1700000123, where rounding would give 1700000124.
  auto m = Metrics::New(base::Time::FromUnix(1'700'000'123, 900'000'000));
  const std::string text = m->Expose();

  // Rebuilds the expected series name from BuildInfoLabels in its iteration order, joining
  // name="value" pairs with commas, so Expose must print the labels in that same order.
  std::string build_info = "meshkeep_build_info{";
  bool first = true;
  for (const auto& [name, value] : BuildInfoLabels()) {
    build_info += (first ? "" : ",") + name + "=\"" + value + "\"";
    first = false;
  }
  build_info += "}";
  EXPECT_EQ(Sample(text, build_info), 1.0) << text;

  EXPECT_EQ(Sample(text, "meshkeep_start_time_seconds"), 1'700'000'123.0) << "whole seconds";

  // These four series carry no labels, so they are present with value 0 before any update.
  for (const char* series : {"meshkeep_cluster_nodes_total", "meshkeep_cluster_clients_total",
                             "meshkeep_state_version", "meshkeep_gossip_runs_total"}) {
    EXPECT_EQ(Sample(text, series), 0.0) << series;
  }
  // A family without a series is left out entirely, HELP and TYPE included.
  for (const char* family :
       {"meshkeep_state_commit_total", "meshkeep_wg_apply_total", "meshkeep_wg_apply_duration_seconds",
        "meshkeep_gossip_fetch_total", "meshkeep_gossip_fetch_duration_seconds",
        "meshkeep_routes_reconcile_total", "meshkeep_gateway_configure_total"}) {
    EXPECT_FALSE(Mentions(text, family)) << family;
  }
  // HELP and TYPE lines are matched together with their trailing newline, so any extra text on the
  // line fails the check.
  EXPECT_TRUE(Mentions(text, "# TYPE meshkeep_cluster_nodes_total gauge\n"));
  EXPECT_TRUE(Mentions(text,
                       "# HELP meshkeep_state_version_age_seconds Age of the cluster state version in "
                       "seconds (now - version timestamp).\n"));
}

TEST(MetricsTest, BuildInfoLabels) {
  const prometheus::Labels labels = BuildInfoLabels();
  // The vcs_* values may be empty, but vcs_revision and vcs_time must be empty or filled together.
  ASSERT_EQ(labels.size(), 6u);
  EXPECT_EQ(labels.at("module_path"), "meshkeep");
  EXPECT_FALSE(labels.at("toolchain_version").empty());
  EXPECT_FALSE(labels.at("module_version").empty());
  const std::string& modified = labels.at("vcs_modified");
  // vcs_modified has three allowed states: empty, "true" or "false".
  EXPECT_TRUE(modified.empty() || modified == "true" || modified == "false") << modified;
  const std::string& vcs_time = labels.at("vcs_time");
  EXPECT_TRUE(vcs_time.empty() || base::Time::ParseRFC3339(vcs_time).has_value()) << vcs_time;
  EXPECT_EQ(labels.at("vcs_revision").empty(), vcs_time.empty()) << "both come from the same git checkout";
}

TEST(MetricsTest, NormalizeResultLabels) {
  struct Row {
    std::string_view in;
    std::string_view result;  // NormalizeResultLabel
    std::string_view gossip;  // NormalizeGossipResultLabel
  };
  // NormalizeResultLabel folds every row to "ok" or "error". NormalizeGossipResultLabel keeps
  // non_200 and decode_error and maps the other non-ok rows, the empty string and "okay" included,
  // to http_error. Case and surrounding whitespace are ignored, as " OK \n" and "Decode_Error "
  // show.
  const Row rows[] = {
      {"ok", "ok", "ok"},
      {" OK \n", "ok", "ok"},
      {"error", "error", "http_error"},
      {"\tError", "error", "http_error"},
      {"failed", "error", "http_error"},
      {"", "error", "http_error"},
      {"timeout", "error", "http_error"},
      {"non_200", "error", "non_200"},
      {" NON_200", "error", "non_200"},
      {"http_error", "error", "http_error"},
      {"Decode_Error ", "error", "decode_error"},
      {"okay", "error", "http_error"},
  };
  for (const Row& row : rows) {
    // Tags any failure inside the loop with the row's raw input.
    SCOPED_TRACE(std::string("input \"") + std::string(row.in) + "\"");
    EXPECT_EQ(NormalizeResultLabel(row.in), row.result);
    EXPECT_EQ(NormalizeGossipResultLabel(row.in), row.gossip);
  }
}

TEST(MetricsTest, UpdatesCountUnderNormalisedLabelsAndOkSetsTimestamps) {
  auto m = Metrics::New(base::SystemClock().Now());
  const base::Time t1 = base::Time::FromUnix(1700000000, 900000000);
  const base::Time t2 = base::Time::FromUnix(1700000100, 0);

  // The ok commit is stored in whole seconds, so t1's 0.9 s fraction drops to 1700000000, while
  // "failed" only bumps the error counter.
  m->IncStateCommit(" OK ", t1);
  m->IncStateCommit("failed", t2);
  m->IncGossipRun(t1);
  m->IncGossipRun(t2);
  // "timeout" counts under http_error with 0.25 s added to the histogram sum. As a failure it
  // leaves the last-success timestamp at 0 and creates no result="ok" fetch series.
  m->ObserveGossipFetch("timeout", 250 * base::kMillisecond, t1);
  m->IncRoutesReconcile("ok");
  // "boom" is not ok and so counts as error, just as "ERROR" does for the gateway counter below.
  m->IncRoutesReconcile("boom");
  m->IncGatewayConfigure("ERROR");
  m->SetClusterCounts(3, 7);
  m->SetStateVersion(1700000000123);
  m->SetStateVersionAgeSeconds(12.5);
  std::string text = m->Expose();

  EXPECT_EQ(Sample(text, R"(meshkeep_state_commit_total{result="ok"})"), 1.0);
  EXPECT_EQ(Sample(text, R"(meshkeep_state_commit_total{result="error"})"), 1.0);
  EXPECT_EQ(Sample(text, "meshkeep_state_last_commit_timestamp_seconds"), 1700000000.0) << "only ok sets it";
  EXPECT_EQ(Sample(text, "meshkeep_gossip_runs_total"), 2.0);
  EXPECT_EQ(Sample(text, "meshkeep_gossip_last_run_timestamp_seconds"), 1700000100.0);
  EXPECT_EQ(Sample(text, R"(meshkeep_gossip_fetch_total{result="http_error"})"), 1.0);
  EXPECT_EQ(Sample(text, R"(meshkeep_gossip_fetch_duration_seconds_sum{result="http_error"})"), 0.25);
  EXPECT_EQ(Sample(text, "meshkeep_gossip_last_success_timestamp_seconds"), 0.0);
  EXPECT_FALSE(Mentions(text, R"(meshkeep_gossip_fetch_total{result="ok"})"));
  EXPECT_EQ(Sample(text, R"(meshkeep_routes_reconcile_total{result="ok"})"), 1.0);
  EXPECT_EQ(Sample(text, R"(meshkeep_routes_reconcile_total{result="error"})"), 1.0);
  EXPECT_EQ(Sample(text, R"(meshkeep_gateway_configure_total{result="error"})"), 1.0);
  EXPECT_FALSE(Mentions(text, R"(meshkeep_gateway_configure_total{result="ok"})"));
  EXPECT_EQ(Sample(text, "meshkeep_cluster_nodes_total"), 3.0);
  EXPECT_EQ(Sample(text, "meshkeep_cluster_clients_total"), 7.0);
  EXPECT_EQ(Sample(text, "meshkeep_state_version"), 1700000000123.0);
  EXPECT_EQ(Sample(text, "meshkeep_state_version_age_seconds"), 12.5);

  // The first ok fetch creates the ok series and moves the last-success timestamp to t2.
  m->ObserveGossipFetch(" Ok", 10 * base::kMillisecond, t2);
  text = m->Expose();
  EXPECT_EQ(Sample(text, R"(meshkeep_gossip_fetch_total{result="ok"})"), 1.0);
  EXPECT_EQ(Sample(text, "meshkeep_gossip_last_success_timestamp_seconds"), 1700000100.0);
}

TEST(MetricsTest, WGApplyOfOneAndAHalfSecondsLandsInBucketsFromTwoAndAHalf) {
  auto m = Metrics::New(base::SystemClock().Now());
  m->ObserveWGApply("ok", 1500 * base::kMillisecond, base::Time::FromUnix(1700000000, 0));
  const std::string text = m->Expose();

  struct Row {
    const char* le;
    double count;
  };
  // Bucket counts are cumulative. A 1.5 s observation lies above le="1" and within le="2.5", so
  // every bucket from 2.5 upward, +Inf included, holds 1 and every smaller bucket holds 0.
  const Row rows[] = {{"0.005", 0}, {"0.01", 0}, {"0.025", 0}, {"0.05", 0}, {"0.1", 0}, {"0.25", 0},
                      {"0.5", 0},   {"1", 0},    {"2.5", 1},   {"5", 1},    {"10", 1},  {"+Inf", 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.le);
    // Builds the full bucket series name, with the result label first and le second.
    EXPECT_EQ(Sample(text, std::string(R"(meshkeep_wg_apply_duration_seconds_bucket{result="ok",le=")") +
                               row.le + "\"}"),
              row.count);
  }
  EXPECT_EQ(Sample(text, R"(meshkeep_wg_apply_duration_seconds_sum{result="ok"})"), 1.5);
  EXPECT_EQ(Sample(text, R"(meshkeep_wg_apply_duration_seconds_count{result="ok"})"), 1.0);
  EXPECT_EQ(Sample(text, R"(meshkeep_wg_apply_total{result="ok"})"), 1.0);
  EXPECT_EQ(Sample(text, "meshkeep_wg_last_apply_timestamp_seconds"), 1700000000.0);

  // "exit status 1" is filed under error, and its 20 ms fits the 0.025 bucket. The last-apply
  // timestamp keeps the earlier ok value, so this failed apply does not move it.
  m->ObserveWGApply("exit status 1", 20 * base::kMillisecond, base::Time::FromUnix(1800000000, 0));
  const std::string after = m->Expose();
  EXPECT_EQ(Sample(after, R"(meshkeep_wg_apply_duration_seconds_bucket{result="error",le="0.025"})"), 1.0);
  EXPECT_EQ(Sample(after, "meshkeep_wg_last_apply_timestamp_seconds"), 1700000000.0);
}

// Result series are created on first use from several threads at once; no
// update may be lost to the race.
TEST(MetricsTest, ConcurrentUpdatesAreAllCounted) {
  auto m = Metrics::New(base::SystemClock().Now());
  // 4 threads × 500 rounds gives 2000 calls per method. Even rounds commit "ok" and odd rounds
  // "failed", so each result series expects 1000.
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The lambda captures m by reference, which holds because every thread is joined before m
    // leaves scope.
    threads.emplace_back([&m] {
      for (int i = 0; i < kRounds; ++i) {
        m->IncStateCommit(i % 2 == 0 ? "ok" : "failed", base::Time::FromUnix(1700000000, 0));
        m->ObserveWGApply("ok", base::kMillisecond, base::Time::FromUnix(1700000000, 0));
        m->IncGossipRun(base::Time::FromUnix(1700000000, 0));
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string text = m->Expose();
  EXPECT_EQ(Sample(text, R"(meshkeep_state_commit_total{result="ok"})"), kThreads * kRounds / 2.0);
  EXPECT_EQ(Sample(text, R"(meshkeep_state_commit_total{result="error"})"), kThreads * kRounds / 2.0);
  EXPECT_EQ(Sample(text, R"(meshkeep_wg_apply_duration_seconds_count{result="ok"})"), kThreads * kRounds);
  EXPECT_EQ(Sample(text, "meshkeep_gossip_runs_total"), kThreads * kRounds);
}

TEST(MetricsTest, ProcessMetricsDescribeThisProcess) {
  auto m = Metrics::New(base::SystemClock().Now());
  const std::string text = m->Expose();
  // Wall-clock seconds taken after Expose, used to bound the reported process start time from both
  // sides.
  const double now = static_cast<double>(base::SystemClock().Now().Unix());

  EXPECT_TRUE(Mentions(text, "# TYPE process_cpu_seconds_total counter\n"));
  // Each value_or default fails its comparison when the series is missing: -1 against >= 0, and 0
  // against the > checks.
  EXPECT_GE(Sample(text, "process_cpu_seconds_total").value_or(-1), 0.0);
  // The running test binary is expected to hold more than 1 MiB resident and to have a virtual
  // size above its resident size.
  EXPECT_GT(Sample(text, "process_resident_memory_bytes").value_or(0), 1024.0 * 1024);
  EXPECT_GT(Sample(text, "process_virtual_memory_bytes").value_or(0),
            Sample(text, "process_resident_memory_bytes").value_or(0));
  // At least three descriptors must be open, matching the standard streams.
  EXPECT_GE(Sample(text, "process_open_fds").value_or(0), 3.0);
  EXPECT_GE(Sample(text, "process_max_fds").value_or(0), Sample(text, "process_open_fds").value_or(0));
  const double start = Sample(text, "process_start_time_seconds").value_or(0);
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 24 * 3600.0) << "the test binary started recently";
  EXPECT_GE(Sample(text, "process_threads").value_or(0), 1.0);
  EXPECT_TRUE(Mentions(text,
                       "# HELP process_start_time_seconds Start time of the process since unix epoch in "
                       "seconds.\n"));
}

TEST(ProcessCollectorTest, ParseProcStat) {
  // Fields 3 onwards of a real line; the name is spliced in front.
  const std::string rest =
      " S 1 2 3 0 -1 4194560 1200 0 5 0 250 75 0 0 20 0 9 0 123456 987654321 4321 18446744073709551615 1 1 0 "
      "0 0 "
      "0 0 4096 0 0 0 17 1 0 0 0 0 0";
  struct Row {
    std::string line;
    bool ok;
  };
  // The name in parentheses may itself contain spaces and parentheses, so "(a b) (c)" and "())"
  // only parse if the fields are read after the last ")". The failing rows are a truncated line, a
  // name without parentheses and a non-numeric utime.
  const Row rows[] = {
      {"4242 (meshkeep)" + rest, true},
      {"4242 (a b) (c)" + rest, true},
      {"4242 ())" + rest, true},
      {"4242 (meshkeep) S 1 2 3", false},
      {"4242 meshkeep" + rest, false},
      {"4242 (meshkeep)" + rest.substr(0, rest.find(" 250 ")) + " x 75" + rest.substr(rest.find(" 75 ") + 3),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    auto stat = ParseProcStat(row.line);
    ASSERT_EQ(stat.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(stat.error().message(), "malformed process stat");
      continue;
    }
    // These are fields 14, 15, 20, 22, 23 and 24 of the line, counting the pid as field 1.
    EXPECT_EQ(stat->utime_ticks, 250u);
    EXPECT_EQ(stat->stime_ticks, 75u);
    EXPECT_EQ(stat->num_threads, 9);
    EXPECT_EQ(stat->starttime_ticks, 123456u);
    EXPECT_EQ(stat->vsize_bytes, 987654321u);
    EXPECT_EQ(stat->rss_pages, 4321);
  }
}

TEST(ProcessCollectorTest, ParseBootTime) {
  // btime is picked out from the other /proc/stat lines by its exact key; "btimex" does not count,
  // and a non-numeric value is an error.
  auto btime = ParseBootTime("cpu  1 2 3\nintr 5\nctxt 9\nbtime 1700000000\nprocesses 12\n");
  ASSERT_TRUE(btime);
  EXPECT_EQ(*btime, 1700000000);
  EXPECT_EQ(ParseBootTime("cpu 1\nbtimex 3\n").error().message(), "no btime in /proc/stat");
  EXPECT_FALSE(ParseBootTime("btime soon\n"));
}

// What a Prometheus server would reject or flag must never reach it.
TEST(MetricsTest, ExpositionPassesPromtool) {
  // promtool is looked up through the shell; if the lookup fails or finds nothing, the test is
  // skipped rather than failed.
  auto present = base::RunProcess({"sh", "-c", "command -v promtool"});
  if (!present || !present->ok())
    GTEST_SKIP() << "promtool not installed (scripts/install-deps.sh installs it)";

  auto m = Metrics::New(base::SystemClock().Now());
  const base::Time now = base::SystemClock().Now();
  // Fills every family, including all four gossip fetch results and both ok and error for commits
  // and wg applies, so promtool sees every kind of series.
  m->SetClusterCounts(2, 1);
  m->SetStateVersion(now.UnixMilli());
  m->SetStateVersionAgeSeconds(0.5);
  m->IncStateCommit("ok", now);
  m->IncStateCommit("error", now);
  m->ObserveWGApply("ok", 1500 * base::kMillisecond, now);
  m->ObserveWGApply("error", 3 * base::kMillisecond, now);
  m->IncRoutesReconcile("ok");
  m->IncGatewayConfigure("error");
  m->IncGossipRun(now);
  for (const char* r : {"ok", "non_200", "http_error", "decode_error"}) {
    m->ObserveGossipFetch(r, 40 * base::kMillisecond, now);
  }
  const std::string text = m->Expose();

  char path[] = "/tmp/meshkeep-metrics-XXXXXX";
  // mkstemp fills in the XXXXXX in place and returns an open descriptor; the exposition goes into
  // that file and reaches promtool on stdin.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  auto run = base::RunProcess({"sh", "-c", std::string("promtool check metrics < ") + path});
  // The file is removed before any assertion on the run, so a failed check does not leave it
  // behind.
  unlink(path);
  ASSERT_TRUE(run) << run.error().message();

  // The two cluster size gauges keep their "_total" names, which promtool's
  // linter flags; anything else it says is a real fault.
  std::vector<std::string> unexpected;
  // Each non-blank output line counts as a finding; only the _total suffix lint on the two cluster
  // gauges is tolerated.
  for (std::string_view line : base::Split(run->output, '\n')) {
    if (base::TrimSpace(line).empty()) continue;
    if ((line.starts_with("meshkeep_cluster_nodes_total ") ||
         line.starts_with("meshkeep_cluster_clients_total ")) &&
        line.ends_with("non-counter metrics should not have \"_total\" suffix")) {
      continue;
    }
    unexpected.emplace_back(line);
  }
  EXPECT_TRUE(unexpected.empty()) << "promtool: " << run->output << "\n" << text;
  // A clean exit or exit code 3 passes. Any other outcome, including death by a signal, fails and
  // reports promtool's status text and output.
  EXPECT_TRUE(run->ok() || (run->exited && run->exit_code == 3)) << run->StatusText() << ": " << run->output;
}

}  // namespace
}  // namespace meshkeep::metrics
