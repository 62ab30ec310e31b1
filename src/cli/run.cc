// run: serves this computer's tunnels in the foreground until SIGINT or SIGTERM.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "agent/run.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/dispatch.h"
#include "cli/run_lock.h"
#include "cli/tunnels.h"
#include "agent/live_view.h"
#include "agent/metrics.h"
#include "cli/settings.h"
#include "control/control.h"
#include "wg/key.h"

namespace harbrix::cli {

namespace {

// Every relayed TCP connection and every UDP session holds one descriptor (its local socket);
// the usual soft limit of 1,024 is far below what the relays may need. The relays' bound is
// taken from the limit raised here (relay::limits), so this comes before any relay starts.
void raise_open_files_limit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Turns SIGINT and SIGTERM into the cancellation of a context while it lives; afterwards the
// signals have their default effect again, unless one has come: then they stay blocked until
// the process ends, so that a second one while the program stops does not kill it halfway.
// Signals that arrive meanwhile, a second one included, only cancel.
class StopSignals {
 public:
  explicit StopSignals(CancelFn cancel) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sfd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    efd_ = eventfd(0, EFD_CLOEXEC);
    if (sfd_ >= 0 && efd_ >= 0) {
      try {
        thread_ = std::thread([this, cancel = std::move(cancel)] {
          pollfd fds[2] = {{sfd_, POLLIN, 0}, {efd_, POLLIN, 0}};
          for (;;) {
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            signalfd_siginfo si;
            while (read(sfd_, &si, sizeof si) == sizeof si) {
              got_ = true;
              cancel();
            }
          }
        });
        return;
      } catch (const std::system_error&) {
      }
    }
    // Without a way to catch them, the signals keep their default effect rather than being
    // blocked for good.
    release();
  }
  ~StopSignals() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!write(efd_, &one, sizeof one);
      thread_.join();
      signalfd_siginfo si;
      while (read(sfd_, &si, sizeof si) == sizeof si) got_ = true;
    }
    release(!got_);
  }

 private:
  void release(bool unblock = true) {
    if (sfd_ >= 0) close(sfd_);
    if (efd_ >= 0) close(efd_);
    sfd_ = efd_ = -1;
    if (unblock) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

  sigset_t set_, old_;
  int sfd_ = -1, efd_ = -1;
  std::atomic<bool> got_{false};
  std::thread thread_;
};

std::chrono::nanoseconds& poll_interval() {
  static std::chrono::nanoseconds d{0};  // 0: the run loop's own intervals
  return d;
}

// The live view of this run, beside its run lock; none when it cannot be had (a line says why).
std::unique_ptr<agent::LiveView> start_live_view(const std::string& settings_path, const LogFn& log) {
  auto sock = live_socket_path(settings_path);
  if (!sock) {
    logf(log, "no live view: %v", sock.error());
    return nullptr;
  }
  auto v = agent::LiveView::start(*sock, settings_path);
  if (!v) {
    logf(log, "no live view: %v", v.error());
    return nullptr;
  }
  return std::move(*v);
}

Error run_agent(const Context& ctx, const LogFn& log, const Settings& s, const std::string& settings_path) {
  if (Error e = s.complete()) return errorf("%w (run harbrix-agent login)", e);
  auto key = wg::parse_key(s.private_key);
  if (!key) return errorf("the saved key: %w", key.error());
  std::string base = s.panel;
  while (!base.empty() && base.back() == '/') base.pop_back();
  agent::ClientPanel panel(control::make_client(base, s.api_key));
  agent::RunConfig cfg;
  cfg.private_key = *key;
  cfg.name = s.name;
  cfg.logf = log;
  cfg.poll = cfg.retry = poll_interval();
  cfg.on_connect = [log](const control::AgentConfig& c) {
    logf(log, "serving %d tunnel(s); changes made in the panel arrive within seconds", c.services.size());
  };
  std::unique_ptr<agent::LiveView> live = start_live_view(settings_path, log);
  std::unique_ptr<agent::Metrics> metrics;
  if (const char* m = std::getenv("HARBRIX_METRICS"); m && *m) {
    auto started = agent::Metrics::start(m);
    if (started) {
      metrics = std::move(*started);
      logf(log, "metrics on http://%s/metrics", m);
    } else {
      logf(log, "HARBRIX_METRICS: %v; no metrics served", started.error());
    }
  }
  cfg.on_agent = [v = live.get(), mt = metrics.get()](agent::Agent* a) {
    if (v) v->set_agent(a);
    if (mt) mt->set_agent(a);
  };
  if (metrics) cfg.on_poll = [mt = metrics.get()](bool ok) { mt->poll(ok); };
  return agent::run(ctx, panel, std::move(cfg));
}

}  // namespace

void set_poll_for_tests(std::chrono::nanoseconds d) { poll_interval() = d; }

Error run_console() {
  auto path = find_settings();
  if (!path) return path.error();
  auto settings = load_settings(*path);
  if (!settings) return settings.error();
  auto lock = RunLock::take(*path);
  if (!lock) return lock.error();
  raise_open_files_limit();

  auto [ctx, cancel] = with_cancel(Context::background());
  Error err;
  {
    StopSignals signals(cancel);
    LogFn log = process_logger();
    logf(log, "harbrix-agent %s; settings: %s; panel: %s", kVersion, *path, control::url_for_display(settings->panel));
    if (readable_by_all(*path))
      logf(log, "warning: every user of this computer can read %s, which holds the keys; run: chmod 600 %s", *path,
           *path);
    if (lock->unavailable())
      logf(log, "a second agent with these settings cannot be refused: %v", lock->unavailable());
    err = run_agent(ctx, log, *settings, *path);
    logf(log, "stopped");
  }
  return err;
}

}  // namespace harbrix::cli
