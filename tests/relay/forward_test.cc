#include "relay/forward.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace harbrix::relay {
namespace {

using namespace std::chrono_literals;

// A running entry; its `spec` is the port it holds.
struct Fake {
  std::string key;
  std::string spec;
  bool up = true;  // what `keep` says of it
};

using Wanted = std::vector<std::pair<std::string, std::string>>;

// Running entries, the ports they hold and a log of every start and stop.
struct World {
  std::map<std::string, std::unique_ptr<Fake>> running;
  // Kept in step by the stop and start callbacks below. A start on a held port is refused, so each
  // port has at most one holder.
  std::map<std::string, std::string> ports;  // port -> key of the holder
  std::set<std::string> refuse_once;         // keys whose next start fails
  std::vector<std::string> log;

  // The three callbacks answer whether an entry may stay, stop one, and start one. Start reports
  // failure by returning null.
  void reconcile(const Wanted& wanted) {
    relay::reconcile(
        running, wanted, [](const Fake& f) { return f.up; },
        [&](const Fake& f) {
          log.push_back("stop " + f.key);
          // Frees the port, so a later start in the same call can take it.
          ports.erase(f.spec);
        },
        [&](const std::string& key, const std::string& port) -> std::unique_ptr<Fake> {
          const std::string what = "start " + key + " " + port;
          // `erase` returns how many keys it removed, so the refusal uses itself up: the first
          // start of "a" fails and the next one goes through.
          if (refuse_once.erase(key)) {
            log.push_back(what + ": refused");
            return nullptr;
          }
          if (ports.contains(port)) {
            log.push_back(what + ": port taken by " + ports[port]);
            return nullptr;
          }
          log.push_back(what);
          ports[port] = key;
          return std::make_unique<Fake>(Fake{key, port, true});
        });
  }
};

TEST(Reconcile, Cases) {
  struct Case {
    const char* what;
    std::vector<Fake> before;
    Wanted wanted;
    std::set<std::string> refuse_once;
    int rounds;  // calls with the same `wanted`; "again" in the log between them
    std::vector<std::string> log;
    std::map<std::string, std::string> after;  // key -> spec
  };
  // The last case shows why stops must come first. y holds 81, b wants 81, and b precedes y in the
  // wanted list. If y were stopped only when its own turn came, b's start would log "port taken by
  // y".
  const Case cases[] = {
      {"added, started in the order wanted",
       {},
       {{"c", "3"}, {"a", "1"}, {"b", "2"}},
       {},
       1,
       {"start c 3", "start a 1", "start b 2"},
       {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"removed; the unchanged one is left alone",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       {{"b", "2"}},
       {},
       1,
       {"stop a", "stop c"},
       {{"b", "2"}}},
      {"an entry wanted with other settings restarts",
       {{"a", "1"}, {"b", "2"}},
       {{"a", "1"}, {"b", "5"}},
       {},
       1,
       {"stop b", "start b 5"},
       {{"a", "1"}, {"b", "5"}}},
      {"an entry keep turns down restarts",
       {{"a", "1", false}, {"b", "2"}},
       {{"a", "1"}, {"b", "2"}},
       {},
       1,
       {"stop a", "start a 1"},
       {{"a", "1"}, {"b", "2"}}},
      {"a failed start is not kept and is tried again by the next call",
       {},
       {{"a", "1"}, {"b", "2"}},
       {"a"},
       2,
       {"start a 1: refused", "start b 2", "again", "start a 1"},
       {{"a", "1"}, {"b", "2"}}},
      {"a port still held by a kept entry is refused",
       {{"a", "80"}},
       {{"a", "80"}, {"b", "80"}},
       {},
       2,
       {"start b 80: port taken by a", "again", "start b 80: port taken by a"},
       {{"a", "80"}}},
      {"every stop comes first: ports given up by a removed and a changed entry are taken anew",
       {{"x", "80"}, {"y", "81"}},
       {{"a", "80"}, {"b", "81"}, {"y", "82"}},
       {},
       1,
       {"stop x", "stop y", "start a 80", "start b 81", "start y 82"},
       {{"a", "80"}, {"b", "81"}, {"y", "82"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    // Seeds entries and ports directly, without the start callback, so the log begins empty.
    for (const Fake& f : c.before) {
      w.running[f.key] = std::make_unique<Fake>(f);
      w.ports[f.spec] = f.key;
    }
    w.refuse_once = c.refuse_once;
    for (int i = 0; i < c.rounds; ++i) {
      if (i > 0) w.log.push_back("again");
      w.reconcile(c.wanted);
    }
    EXPECT_EQ(w.log, c.log);
    std::map<std::string, std::string> after;
    for (const auto& [key, f] : w.running) after[key] = f->spec;
    EXPECT_EQ(after, c.after);
  }
}

// Two closers and one task, each noting itself when it runs; the task ends once the second
// closer has run, or after a long wait, which it notes differently.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::vector<std::string> log;

  void note(const std::string& s) {
    std::lock_guard lk(mu);
    log.push_back(s);
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return log;
  }
  void arm(Forward& f) {
    f.on_stop([this] { note("close 1"); });
    // Logs and sets `closed` under one lock, so the task cannot wake and write its note ahead of
    // "close 2". `note` would lock `mu` a second time, hence the direct push.
    f.on_stop([this] {
      std::lock_guard lk(mu);
      log.push_back("close 2");
      closed = true;
      cv.notify_all();
    });
    Error e = f.run([this] {
      std::unique_lock lk(mu);
      // The predicate covers closers that ran before the task began waiting. The time limit turns
      // a stop that joins before closing into a wrong log line instead of a hang.
      bool woken = cv.wait_for(lk, 30s, [this] { return closed; });
      log.push_back(woken ? "task ends after the closers" : "task ends unclosed");
    });
    ASSERT_FALSE(e) << e.message();
  }
};

const std::vector<std::string> kStopped = {"close 1", "close 2", "task ends after the closers"};

TEST(Forward, StopRunsTheClosersInOrderThenJoinsTheTasksOnce) {
  // Declared outside the block because the closers and the task hold a pointer to it and run as
  // late as the destructor of `f`.
  Recorder r;
  {
    Forward f;
    r.arm(f);
    EXPECT_EQ(r.seen(), std::vector<std::string>{});
    f.stop();
    EXPECT_EQ(r.seen(), kStopped);
    // A second stop, and then the destructor, must add nothing to the log.
    f.stop();
    EXPECT_EQ(r.seen(), kStopped);
  }
  EXPECT_EQ(r.seen(), kStopped);
}

TEST(Forward, DestructorStops) {
  Recorder r;
  {
    Forward f;
    r.arm(f);
  }
  EXPECT_EQ(r.seen(), kStopped);
}

}  // namespace
}  // namespace harbrix::relay
