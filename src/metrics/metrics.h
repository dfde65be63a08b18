// The daemon's Prometheus metrics and their text exposition.
//
// A Metrics owns a registry of its own (never a process-wide one) holding
// every `meshkeep_` metric, plus the process and run-time collectors. The rest
// of the daemon updates it through the operations below; the /metrics handler
// serves Expose() with kExpositionContentType. A daemon without a Metrics
// holds a null pointer: callers skip the updates and the handler answers 503
// with kUnavailableMessage.
//
// Result-labelled series (`result="ok"`, `result="error"`, ...) are created on
// their first update, so a series that never happened is absent from the
// exposition rather than shown as zero.
//
// Thread-safety: all update operations and Expose() may be called from any
// number of threads at once. The set of metrics is fixed by New(); only the
// lazily created result series are added later, under their family's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/labels.h>
#include <prometheus/registry.h>

#include "base/clock.h"
#include "base/duration.h"
#include "base/time.h"
#include "metrics/process_collector.h"

namespace meshkeep::metrics {

// The Prometheus text exposition format, version 0.0.4.
inline constexpr char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";
// The 503 body of /metrics when the daemon has no Metrics.
inline constexpr char kUnavailableMessage[] = "metrics are not available";

// Trimmed and lower-cased; "ok" and "error" are kept, anything else is "error".
// The result points to a string literal.
std::string_view NormalizeResultLabel(std::string_view text);
// Trimmed and lower-cased; "ok", "non_200", "http_error" and "decode_error"
// are kept, anything else is "http_error". The result points to a string literal.
std::string_view NormalizeGossipResultLabel(std::string_view text);

// The labels of the single `meshkeep_build_info` series: toolchain_version,
// module_path, module_version, vcs_revision, vcs_time, vcs_modified. Facts not
// recorded at build time (a build outside git) are empty.
prometheus::Labels BuildInfoLabels();

class Metrics {
 public:
  // Everything registered, build info set to 1 and the start time to
  // `start`'s whole Unix second. Cannot fail.
  static std::unique_ptr<Metrics> New(base::Time start);

  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void SetClusterCounts(int64_t nodes, int64_t clients);
  // The cluster state version (Unix milliseconds).
  void SetStateVersion(int64_t version);
  void SetStateVersionAgeSeconds(double seconds);

  // One state save attempt; an "ok" result also records now as the last commit.
  void IncStateCommit(std::string_view result, base::Time now);
  // One WireGuard/network apply attempt that took duration; an "ok" result
  // also records now as the last apply.
  void ObserveWGApply(std::string_view result, base::Duration duration, base::Time now);
  void IncRoutesReconcile(std::string_view result);
  void IncGatewayConfigure(std::string_view result);
  // One gossip tick at now.
  void IncGossipRun(base::Time now);
  // One state fetch from a peer; an "ok" result also records now as the last
  // successful fetch.
  void ObserveGossipFetch(std::string_view result, base::Duration duration, base::Time now);
  // Change notifications: one sent to a peer ("ok" when it took it, else
  // "error"), one taken in or refused by this node, and one state fetch that
  // notifications caused.
  void IncGossipNotifySent(std::string_view result);
  void IncGossipNotifyReceived();
  void IncGossipNotifyRefused();
  void IncGossipNotifyFetch();

  // Figures of the HTTP listeners, copied in just before an exposition:
  // open connections by source class ("node", "local", "client",
  // "unknown"), totals of refused connections and requests by reason and of
  // connections closed to make room by their state ("idle", "busy"), and the
  // request body bytes in flight. Totals only ever grow; a smaller total
  // than the one shown is ignored.
  void SetHttpConnections(std::string_view source_class, int64_t open);
  void SetHttpRefusedTotal(std::string_view reason, uint64_t total);
  void SetHttpShedTotal(std::string_view state, uint64_t total);
  void SetHttpBodyBytesInFlight(uint64_t bytes);

  // The whole registry and the collectors in the Prometheus text format
  // (kExpositionContentType), metric families sorted by name.
  std::string Expose() const;

 private:
  Metrics();

  prometheus::Registry registry_;
  ProcessCollector process_collector_;
  RuntimeCollector runtime_collector_;

  prometheus::Gauge& start_time_;
  prometheus::Gauge& cluster_nodes_;
  prometheus::Gauge& cluster_clients_;
  prometheus::Gauge& state_version_;
  prometheus::Gauge& state_age_seconds_;
  prometheus::Counter& gossip_runs_total_;
  prometheus::Family<prometheus::Counter>& gossip_fetch_total_;
  prometheus::Family<prometheus::Histogram>& gossip_fetch_duration_seconds_;
  prometheus::Gauge& gossip_last_run_ts_seconds_;
  prometheus::Family<prometheus::Counter>& gossip_notify_sent_total_;
  prometheus::Counter& gossip_notify_received_total_;
  prometheus::Counter& gossip_notify_refused_total_;
  prometheus::Counter& gossip_notify_fetch_total_;
  prometheus::Gauge& gossip_last_ok_ts_seconds_;
  prometheus::Family<prometheus::Counter>& state_commit_total_;
  prometheus::Gauge& state_last_commit_ts_seconds_;
  prometheus::Family<prometheus::Counter>& wg_apply_total_;
  prometheus::Family<prometheus::Histogram>& wg_apply_duration_seconds_;
  prometheus::Gauge& wg_last_apply_ts_seconds_;
  prometheus::Family<prometheus::Counter>& routes_reconcile_total_;
  prometheus::Family<prometheus::Counter>& gateway_configure_total_;
  prometheus::Family<prometheus::Gauge>& http_connections_;
  prometheus::Family<prometheus::Counter>& http_refused_total_;
  prometheus::Family<prometheus::Counter>& http_shed_total_;
  prometheus::Gauge& http_body_bytes_in_flight_;
  // Two scrapes at once must not both add the same difference to a total.
  std::mutex http_totals_mu_;
};

}  // namespace meshkeep::metrics
