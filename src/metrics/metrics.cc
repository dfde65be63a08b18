/*
 * Builds every meshkeep_ metric in a private registry at construction and keeps references to the
 * gauges, counters and families. The update methods later set or increment through those
 * references. A result-labelled series is added to its family on first use, after the raw result
 * is mapped onto a fixed label set. HTTP figures arrive as absolute totals and are raised
 * monotonically under a mutex. Expose merges the registry with the process and runtime collectors,
 * sorts the families by name and serializes them as Prometheus text.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "base/build_info.h"
#include "base/strings.h"

namespace meshkeep::metrics {
namespace {

// The client libraries' customary default buckets, in seconds.
const prometheus::Histogram::BucketBoundaries& DefaultBuckets() {
  // A function-local static: built once on first use, initialised thread-safely by the language's
  // rule, and shared by every histogram family.
  static const prometheus::Histogram::BucketBoundaries buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                  0.5,   1,    2.5,   5,    10};
  return buckets;
}

prometheus::Gauge& NewGauge(prometheus::Registry& registry, const char* name, const char* help) {
  // Add({}) creates the single unlabelled series. The returned reference stays valid because the
  // registry, owned by Metrics, holds the series.
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

prometheus::Counter& NewCounter(prometheus::Registry& registry, const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

prometheus::Family<prometheus::Counter>& NewCounterFamily(prometheus::Registry& registry, const char* name,
                                                          const char* help) {
  // Returns the family without any series; labelled series are added only when an update names
  // them.
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}

prometheus::Family<prometheus::Histogram>& NewHistogramFamily(prometheus::Registry& registry,
                                                              const char* name, const char* help) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(registry);
}

std::string_view Normalize(std::string_view text, std::span<const std::string_view> known,
                           std::string_view fallback) {
  // Returns the matching entry of known, never lowered, so the view outlives this call. " OK\n"
  // gives "ok"; "timeout" gives the fallback.
  const std::string lowered = base::ToLower(base::TrimSpace(text));
  for (std::string_view k : known) {
    if (lowered == k) return k;
  }
  return fallback;
}

constexpr std::string_view kOK = "ok";

// Family::Add returns the existing series for known labels, so calling it on
// every update is what makes a series appear only once it has happened.
prometheus::Counter& ResultCounter(prometheus::Family<prometheus::Counter>& family, std::string_view result) {
  return family.Add({{"result", std::string(result)}});
}

prometheus::Histogram& ResultHistogram(prometheus::Family<prometheus::Histogram>& family,
                                       std::string_view result) {
  return family.Add({{"result", std::string(result)}}, DefaultBuckets());
}

double Seconds(base::Duration d) {
  // Dividing by 1e9 turns the duration's count into seconds: 250000000 gives 0.25.
  return static_cast<double>(d) / 1e9;
}

double UnixSeconds(base::Time t) {
  // Whole seconds only: the header's New promises the start time's whole Unix second.
  return static_cast<double>(t.Unix());
}

}  // namespace

std::string_view NormalizeResultLabel(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kKnown = {"ok", "error"};
  // Anything outside the two names becomes "error", so an unknown result counts as a failure.
  return Normalize(text, kKnown, "error");
}

std::string_view NormalizeGossipResultLabel(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kKnown = {"ok", "non_200", "http_error", "decode_error"};
  // "Decode_Error " becomes "decode_error"; an unrecognised text such as "timeout" falls back to
  // "http_error".
  return Normalize(text, kKnown, "http_error");
}

prometheus::Labels BuildInfoLabels() {
  const base::BuildInfo& b = base::GetBuildInfo();
  return {
      {"toolchain_version", b.toolchain_version},
      {"module_path", b.module_path},
      {"module_version", b.module_version},
      {"vcs_revision", b.vcs_revision},
      {"vcs_time", b.vcs_time},
      {"vcs_modified", b.vcs_modified},
  };
}

// Members initialise in declaration order, and registry_ is declared first, so it exists before
// any NewGauge or NewCounter call here registers into it.
Metrics::Metrics()
    : start_time_(NewGauge(registry_, "meshkeep_start_time_seconds",
                           "Start time of the meshkeep process since unix epoch in seconds.")),
      cluster_nodes_(NewGauge(registry_, "meshkeep_cluster_nodes_total",
                              "Number of nodes present in the local cluster state.")),
      cluster_clients_(NewGauge(registry_, "meshkeep_cluster_clients_total",
                                "Number of clients present in the local cluster state.")),
      state_version_(NewGauge(registry_, "meshkeep_state_version",
                              "Cluster state logical version (unix time in milliseconds).")),
      state_age_seconds_(NewGauge(registry_, "meshkeep_state_version_age_seconds",
                                  "Age of the cluster state version in seconds (now - version timestamp).")),
      gossip_runs_total_(
          NewCounter(registry_, "meshkeep_gossip_runs_total", "Number of gossip iterations executed.")),
      gossip_fetch_total_(NewCounterFamily(registry_, "meshkeep_gossip_fetch_total",
                                           "Number of state fetch attempts performed by gossip.")),
      gossip_fetch_duration_seconds_(NewHistogramFamily(registry_, "meshkeep_gossip_fetch_duration_seconds",
                                                        "Duration of gossip state fetch attempts.")),
      gossip_last_run_ts_seconds_(NewGauge(registry_, "meshkeep_gossip_last_run_timestamp_seconds",
                                           "Unix timestamp (seconds) of the last gossip run.")),
      gossip_notify_sent_total_(NewCounterFamily(registry_, "meshkeep_gossip_notify_sent_total",
                                                 "Number of change notifications sent to peers.")),
      gossip_notify_received_total_(NewCounter(registry_, "meshkeep_gossip_notify_received_total",
                                               "Number of change notifications accepted from nodes.")),
      gossip_notify_refused_total_(
          NewCounter(registry_, "meshkeep_gossip_notify_refused_total",
                     "Number of change notifications refused (not from a node, or malformed).")),
      gossip_notify_fetch_total_(NewCounter(registry_, "meshkeep_gossip_notify_fetch_total",
                                            "Number of state fetches triggered by change notifications.")),
      gossip_last_ok_ts_seconds_(
          NewGauge(registry_, "meshkeep_gossip_last_success_timestamp_seconds",
                   "Unix timestamp (seconds) when gossip last successfully fetched remote state.")),
      state_commit_total_(NewCounterFamily(registry_, "meshkeep_state_commit_total",
                                           "Number of state persistence (save to disk) attempts.")),
      state_last_commit_ts_seconds_(
          NewGauge(registry_, "meshkeep_state_last_commit_timestamp_seconds",
                   "Unix timestamp (seconds) when state was last successfully saved to disk.")),
      wg_apply_total_(NewCounterFamily(
          registry_, "meshkeep_wg_apply_total",
          "Number of attempts to apply WireGuard/network configuration based on cluster state.")),
      wg_apply_duration_seconds_(
          NewHistogramFamily(registry_, "meshkeep_wg_apply_duration_seconds",
                             "Duration of attempts to apply WireGuard/network configuration.")),
      wg_last_apply_ts_seconds_(
          NewGauge(registry_, "meshkeep_wg_last_apply_timestamp_seconds",
                   "Unix timestamp (seconds) when WireGuard/network config was last successfully applied.")),
      routes_reconcile_total_(NewCounterFamily(registry_, "meshkeep_routes_reconcile_total",
                                               "Number of advertised subnet route reconcile attempts.")),
      gateway_configure_total_(NewCounterFamily(registry_, "meshkeep_gateway_configure_total",
                                                "Number of gateway (forwarding/NAT) configure attempts.")),
      http_connections_(prometheus::BuildGauge()
                            .Name("meshkeep_http_connections")
                            .Help("Open API connections by class of source (node, local, client, unknown).")
                            .Register(registry_)),
      http_refused_total_(NewCounterFamily(registry_, "meshkeep_http_refused_total",
                                           "API connections and requests refused, by reason.")),
      http_shed_total_(NewCounterFamily(
          registry_, "meshkeep_http_connections_shed_total",
          "API connections from unknown sources closed to make room, by their state (idle, busy).")),
      http_body_bytes_in_flight_(NewGauge(registry_, "meshkeep_http_body_bytes_in_flight",
                                          "Request body bytes admitted and not yet answered.")) {
  // No reference is kept: the series is a constant 1 that only carries the build labels.
  prometheus::BuildGauge()
      .Name("meshkeep_build_info")
      .Help("Build and runtime information about the meshkeep process.")
      .Register(registry_)
      .Add(BuildInfoLabels())
      .Set(1);
}

std::unique_ptr<Metrics> Metrics::New(base::Time start) {
  std::unique_ptr<Metrics> m(new Metrics());
  // Set after construction, so the constructor stays free of arguments and New is the only way to
  // a Metrics.
  m->start_time_.Set(UnixSeconds(start));
  return m;
}

void Metrics::SetClusterCounts(int64_t nodes, int64_t clients) {
  cluster_nodes_.Set(static_cast<double>(nodes));
  cluster_clients_.Set(static_cast<double>(clients));
}

// Unix milliseconds stay far below 2^53, so the double shows the version exactly.
void Metrics::SetStateVersion(int64_t version) {
  state_version_.Set(static_cast<double>(version));
}

void Metrics::SetStateVersionAgeSeconds(double seconds) {
  state_age_seconds_.Set(seconds);
}

// The counter always moves; the last-commit timestamp moves only for "ok", so a failed save leaves
// the last success in place.
void Metrics::IncStateCommit(std::string_view result, base::Time now) {
  const std::string_view label = NormalizeResultLabel(result);
  ResultCounter(state_commit_total_, label).Increment();
  if (label == kOK) state_last_commit_ts_seconds_.Set(UnixSeconds(now));
}

// Counter and histogram share one normalised label, so each result's count matches its histogram's
// sample count.
void Metrics::ObserveWGApply(std::string_view result, base::Duration duration, base::Time now) {
  const std::string_view label = NormalizeResultLabel(result);
  ResultCounter(wg_apply_total_, label).Increment();
  ResultHistogram(wg_apply_duration_seconds_, label).Observe(Seconds(duration));
  if (label == kOK) wg_last_apply_ts_seconds_.Set(UnixSeconds(now));
}

void Metrics::IncRoutesReconcile(std::string_view result) {
  ResultCounter(routes_reconcile_total_, NormalizeResultLabel(result)).Increment();
}

void Metrics::IncGatewayConfigure(std::string_view result) {
  ResultCounter(gateway_configure_total_, NormalizeResultLabel(result)).Increment();
}

void Metrics::IncGossipRun(base::Time now) {
  gossip_runs_total_.Increment();
  gossip_last_run_ts_seconds_.Set(UnixSeconds(now));
}

void Metrics::IncGossipNotifySent(std::string_view result) {
  // Only trimmed, not lower-cased: just exactly "ok" counts as ok, and anything else, "OK"
  // included, is "error".
  ResultCounter(gossip_notify_sent_total_, base::TrimSpace(result) == kOK ? kOK : "error").Increment();
}

void Metrics::IncGossipNotifyReceived() {
  gossip_notify_received_total_.Increment();
}

void Metrics::IncGossipNotifyRefused() {
  gossip_notify_refused_total_.Increment();
}

void Metrics::IncGossipNotifyFetch() {
  gossip_notify_fetch_total_.Increment();
}

void Metrics::ObserveGossipFetch(std::string_view result, base::Duration duration, base::Time now) {
  const std::string_view label = NormalizeGossipResultLabel(result);
  ResultCounter(gossip_fetch_total_, label).Increment();
  ResultHistogram(gossip_fetch_duration_seconds_, label).Observe(Seconds(duration));
  if (label == kOK) gossip_last_ok_ts_seconds_.Set(UnixSeconds(now));
}

namespace {

// Counters can only be incremented, so an absolute total is reached by adding the difference.
// Value 5 with total 8 adds 3; total 4 adds nothing. The read and the increment are two steps,
// which is why callers hold http_totals_mu_.
void RaiseCounterTo(prometheus::Counter& c, uint64_t total) {
  const double want = static_cast<double>(total);
  if (want > c.Value()) c.Increment(want - c.Value());
}

}  // namespace

void Metrics::SetHttpConnections(std::string_view source_class, int64_t open) {
  // One gauge series per source class, created on its first report and then overwritten with each
  // new count.
  http_connections_.Add({{"class", std::string(source_class)}}).Set(static_cast<double>(open));
}

void Metrics::SetHttpRefusedTotal(std::string_view reason, uint64_t total) {
  // One mutex serves both total families and is held across Add and the read-then-increment.
  std::lock_guard lock(http_totals_mu_);
  RaiseCounterTo(http_refused_total_.Add({{"reason", std::string(reason)}}), total);
}

void Metrics::SetHttpShedTotal(std::string_view state, uint64_t total) {
  std::lock_guard lock(http_totals_mu_);
  RaiseCounterTo(http_shed_total_.Add({{"state", std::string(state)}}), total);
}

void Metrics::SetHttpBodyBytesInFlight(uint64_t bytes) {
  http_body_bytes_in_flight_.Set(static_cast<double>(bytes));
}

std::string Metrics::Expose() const {
  // Collect returns a snapshot; the collectors' families are appended to it before sorting.
  std::vector<prometheus::MetricFamily> families = registry_.Collect();
  for (const prometheus::Collectable* collector :
       std::initializer_list<const prometheus::Collectable*>{&process_collector_, &runtime_collector_}) {
    auto more = collector->Collect();
    std::move(more.begin(), more.end(), std::back_inserter(families));
  }
  // Scrapers and people diffing two scrapes both read a stable order best.
  std::sort(
      families.begin(), families.end(),
      [](const prometheus::MetricFamily& a, const prometheus::MetricFamily& b) { return a.name < b.name; });
  // Formats the sorted families with prometheus-cpp's TextSerializer.
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace meshkeep::metrics
