#include "lifecycle/daemon_main.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "base/build_info.h"
#include "base/host.h"
#include "base/log.h"
#include "base/service_notify.h"
#include "daemon/host_lock.h"

namespace meshkeep::lifecycle {
namespace {

// After the commit in progress (if any) has ended, the rest of the stop
// (closing connections, joining tasks) gets this long before the process
// ends regardless; a supervisor waits no longer for a clean exit.
constexpr auto kStopGrace = std::chrono::seconds(4);

// Signals taken by the watcher thread. SIGUSR1 only wakes it when the daemon
// ends for another reason; SIGUSR2 turns debug lines on and off, so a person
// chasing a problem needs no restart.
sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

// Waits for signals on a thread of its own (sigwait on the blocked set, so
// no work happens in a signal handler) and turns a stop signal into an
// orderly shutdown of the API.
class SignalWatcher {
 public:
  SignalWatcher(daemon::Server& srv, api::ApiServer& api) : srv_(srv), api_(&api) {
    thread_ = std::thread([this] { Watch(); });
  }
  ~SignalWatcher() { Finish(); }

  // The API is about to go away: the watcher no longer touches it.
  void ForgetApi() {
    std::lock_guard lock(mu_);
    api_ = nullptr;
  }

  // The daemon has ended: release the watcher and join it.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
      api_ = nullptr;
    }
    cv_.notify_all();
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }

  bool stop_requested() const {
    std::lock_guard lock(mu_);
    return stop_requested_;
  }

 private:
  void Watch() {
    const sigset_t set = WatchedSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      {
        std::lock_guard lock(mu_);
        if (finished_) return;
      }
      if (sig == SIGHUP) {
        base::Logf("received SIGHUP, ignoring: configuration is read only at start");
        continue;
      }
      if (sig == SIGUSR2) {
        const bool on = !base::DebugLogging();
        base::SetDebugLogging(on);
        base::Logf("received SIGUSR2, debug logging {}", on ? "on" : "off");
        continue;
      }
      if (sig == SIGTERM || sig == SIGINT) {
        base::Logf("received {}, shutting down", sig == SIGTERM ? "SIGTERM" : "SIGINT");
        break;
      }
    }
    (void)base::NotifyServiceManager("STOPPING=1");
    {
      std::lock_guard lock(mu_);
      stop_requested_ = true;
      if (api_ != nullptr) api_->Shutdown();
    }
    // A commit in progress holds the daemon lock exclusively: once we get
    // it, that commit has ended, and a stopped API starts no new one.
    srv_.Mutate([](daemon::Server::Txn&) {});
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, kStopGrace, [this] { return finished_; })) return;
    // Something (a connection, a task) does not let go. The files and the
    // host are consistent while we hold the daemon lock, so end here.
    lock.unlock();
    srv_.Mutate([](daemon::Server::Txn&) {
      base::LogWarnf("shutdown did not finish within {}s, exiting", kStopGrace.count());
      std::_Exit(0);
    });
  }

  daemon::Server& srv_;
  mutable std::mutex mu_;
  api::ApiServer* api_;  // guarded by mu_; null once the API is going away
  std::condition_variable cv_;
  bool finished_ = false;        // guarded by mu_
  bool stop_requested_ = false;  // guarded by mu_
  std::thread thread_;
};

// Blocks the stop signals in the calling thread (and so in every thread it
// starts). They stay blocked after RunDaemon returns: the process is about to
// exit, and a second SIGTERM arriving then must not turn a clean stop into
// death by signal.
void BlockWatchedSignals() {
  const sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

DaemonOptions DefaultDaemonOptions() {
  DaemonOptions o;
  o.paths = config::DefaultPaths();
  o.runtime_dir = daemon::kDefaultRuntimeDir;
  return o;
}

base::Status RunDaemon(DaemonOptions options) {
  // Blocked before any thread exists, so every thread inherits the mask and
  // only the watcher ever takes these signals. A stop signal that arrives
  // while the state is applied at start waits, pending, for the watcher.
  BlockWatchedSignals();

  auto host_lock = daemon::HostLock::Acquire(options.runtime_dir);
  if (!host_lock) return base::Fail(host_lock.error());
  // Every connection holds a descriptor; the soft limit is often far below
  // what the listeners allow.
  if (auto lim = base::RaiseOpenFileLimit(); !lim) {
    base::LogWarnf("raise open file limit: {}", lim.error().message());
  }

  wg::RealCommandRunner real_runner;
  wg::CommandRunner& runner = options.runner != nullptr ? *options.runner : real_runner;
  auto srv = daemon::Server::New(options.paths, runner, options.server);
  if (!srv) return base::Fail(srv.error());

  const base::BuildInfo& build = base::GetBuildInfo();
  base::Logf("meshkeep daemon starting: {}, node {}, pid {}", base::VersionLine(build),
             (*srv)->node_config().node_id, getpid());

  auto on_listening = std::move(options.api.on_listening);
  options.api.on_listening = [&on_listening] {
    if (auto s = base::NotifyServiceManager("READY=1"); !s) {
      base::LogWarnf("notify service manager: {}", s.error().message());
    }
    if (on_listening) on_listening();
  };

  base::Status served;
  bool stopped_by_signal = false;
  {
    std::optional<api::ApiServer> api(std::in_place, **srv, std::move(options.api));
    SignalWatcher watcher(**srv, *api);
    served = api->ListenAndServe();
    if (!served && !watcher.stop_requested())
      base::LogErrorf("api server failed: {}", served.error().message());
    watcher.ForgetApi();
    // Closes the listeners (again, after a signal) and stops gossip; then
    // every task of the API is joined, within the watcher's grace period.
    api->Shutdown();
    api.reset();
    // No task of the API is left; should one still be inside a commit, the
    // server must outlive it.
    (*srv)->Mutate([](daemon::Server::Txn&) {});
    stopped_by_signal = watcher.stop_requested();
    watcher.Finish();
  }
  srv->reset();
  if (!served && !stopped_by_signal) return served;
  base::Logf("meshkeep daemon stopped");
  return {};
}

}  // namespace meshkeep::lifecycle
