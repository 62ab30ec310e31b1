#include "cli/pair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "standin.h"

namespace harbrix::cli {
namespace {

using namespace std::chrono_literals;
using standin::PanelStandin;
using standin::Reply;

Reply ok(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

// `interval` goes into the JSON as raw text, so a case can pass a number too large for `int`; an
// empty string leaves the field out altogether.
std::string start_body(int expires, const std::string& interval) {
  std::string s = R"({"deviceCode":"dev-9","userCode":"WXYZ-1234","verificationUrl":"http://127.0.0.1/pair",)";
  s += R"("expiresIn":)" + std::to_string(expires);
  if (!interval.empty()) s += R"(,"interval":)" + interval;
  return s + "}";
}

// A pairer against the stand-in on a fake clock that only `sleep` moves.
class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(panel_.start());
    // The trailing slash is deliberate: the recorded request paths must still come out as
    // "/api/agent/device", without a doubled slash.
    pairer_ = new_pairer(panel_.url() + "/");
    pairer_.out = &out_;
    pairer_.now = [this] { return clock_; };
    // The wait is recorded and the clock moved before `on_sleep_` runs, so a handler that looks at
    // `waits_.size()` already counts the wait in progress.
    pairer_.sleep = [this](std::chrono::nanoseconds d) {
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      clock_ += std::chrono::duration_cast<WallClock::duration>(d);
      if (on_sleep_) on_sleep_();
    };
    pairer_.open = [this](const std::string& url) -> Error {
      opened_.push_back(url);
      return open_error_;
    };
    // The standing answer for polls: whenever no queued reply is left, the code stays pending, and
    // a test that queues nothing runs until expiry.
    panel_.set_reply("/api/agent/device/token", ok(R"({"status":"pending"})"));
  }

  // The start request goes to a different path and is not counted, so the result compares directly
  // with the number of waits.
  size_t polls() const {
    size_t n = 0;
    for (const auto& r : panel_.requests())
      if (r.path == "/api/agent/device/token") ++n;
    return n;
  }

  PanelStandin panel_;
  // A placeholder, because the panel's address is needed to build the real pairer; `SetUp`
  // replaces it before any test body runs.
  Pairer pairer_{control::make_client("", ""), nullptr, nullptr, nullptr, nullptr};
  std::ostringstream out_;
  // A fixed start keeps the runs independent of the real time of day.
  WallClock::time_point clock_ = WallClock::time_point() + 1000h;
  std::vector<std::chrono::seconds> waits_;
  std::vector<std::string> opened_;
  // Empty by default, which the pairer takes as a page opened successfully; a test sets it to make
  // the opener fail.
  Error open_error_;
  std::function<void()> on_sleep_;
};

TEST_F(PairTest, DialogueAndPollsUntilExpiry) {
  panel_.set_reply("/api/agent/device", ok(start_body(600, "5")));
  auto r = pairer_.pair(Context::background(), "laptop", "pl", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(err_expired()));
  EXPECT_EQ(r.error().message(), "kod wygasł; uruchom logowanie jeszcze raz");
  EXPECT_EQ(out_.str(),
            "\n"
            "  Wpisz ten kod na stronie Harbrix:\n\n"
            "      WXYZ-1234\n\n"
            "  Strona: http://127.0.0.1/pair\n"
            "  Kod jest ważny 10 minut. Sprawdź, czy kod na stronie się zgadza, zanim potwierdzisz.\n\n"
            "  Czekam na potwierdzenie…\n");
  EXPECT_EQ(opened_, std::vector<std::string>{"http://127.0.0.1/pair"});
  // 600 s of lifetime at 5 s a wait gives 120 waits, each followed by one poll.
  EXPECT_EQ(polls(), 120u);
  ASSERT_EQ(waits_.size(), 120u);
  for (auto w : waits_) EXPECT_EQ(w, 5s);

  auto reqs = panel_.requests();
  EXPECT_EQ(reqs[0].path, "/api/agent/device");
  // The start request comes first and carries the language and computer name; the polls after it
  // carry just the device code. None may send an Authorization header, as no key exists yet.
  EXPECT_EQ(reqs[0].body, R"({"lang":"pl","name":"laptop"})");
  EXPECT_EQ(reqs[1].body, R"({"deviceCode":"dev-9"})");
  for (const auto& q : reqs) EXPECT_FALSE(q.has_header("Authorization"));
}

TEST_F(PairTest, MinutesAreWholeAndTruncated) {
  // Seconds are divided by 60 and the rest dropped: 599 gives 9, 59 gives 0 and 120 gives 2.
  for (auto [expires, minutes] : {std::pair{599, 9}, {59, 0}, {120, 2}}) {
    out_.str("");
    panel_.set_reply("/api/agent/device", ok(start_body(expires, "60")));
    (void)pairer_.pair(Context::background(), "", "pl", true);
    EXPECT_NE(out_.str().find("  Kod jest ważny " + std::to_string(minutes) + " minut. "), std::string::npos)
        << out_.str();
  }
}

TEST_F(PairTest, PollInterval) {
  // A zero, missing or negative interval falls back to 3 s, while positive ones are used as sent.
  // All the resulting waits divide 21 evenly (7, 21 and 3 polls), so no last wait is cut short and
  // the equality check below holds for every wait.
  struct Case {
    std::string interval;
    std::chrono::seconds wait;
  } cases[] = {{"0", 3s}, {"", 3s}, {"-4", 3s}, {"1", 1s}, {"7", 7s}};
  for (const auto& c : cases) {
    SCOPED_TRACE("interval " + c.interval);
    waits_.clear();
    panel_.set_reply("/api/agent/device", ok(start_body(21, c.interval)));
    (void)pairer_.pair(Context::background(), "", "pl", true);
    ASSERT_FALSE(waits_.empty());
    for (auto w : waits_) EXPECT_EQ(w, c.wait);
    // The deadline is tested before each wait: polls until the clock reaches 21 s.
    EXPECT_EQ(waits_.size(), static_cast<size_t>((21 + c.wait.count() - 1) / c.wait.count()));
  }
}

TEST_F(PairTest, ApprovedOnTheThirdPollAfterThreeWaits) {
  panel_.set_reply("/api/agent/device", ok(start_body(600, "2")));
  panel_.push_reply("/api/agent/device/token", ok(R"({"status":"pending"})"));
  // An empty status counts as still pending and does not end the pairing.
  panel_.push_reply("/api/agent/device/token", ok(R"({"status":""})"));
  panel_.push_reply("/api/agent/device/token", ok(R"({"status":"approved","apiKey":"fresh-key"})"));
  auto r = pairer_.pair(Context::background(), "", "en", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "fresh-key");
  // Three waits for three polls: the pairer waits before each poll, the first included.
  EXPECT_EQ(waits_.size(), 3u);
  EXPECT_EQ(polls(), 3u);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(PairTest, OutcomesThatEndThePairing) {
  // Each of these replies must end the pairing at the first poll. A 400 with the code
  // "token_invalid" gives the same message as a code that ran out on the clock.
  struct Case {
    std::string name;
    Reply reply;
    std::string error;
  } cases[] = {
      {"approved without key", ok(R"({"status":"approved","apiKey":""})"), "panel potwierdził, ale nie przysłał klucza"},
      {"denied", ok(R"({"status":"denied"})"), "odrzucono: komputer nie dostał dostępu"},
      {"token_invalid", {400, R"({"error":{"code":"token_invalid"}})", 0ms, {}, "application/json"},
       "kod wygasł; uruchom logowanie jeszcze raz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `polls` counts everything recorded so far, so the earlier cases must be cleared for the
    // count of 1 to hold.
    panel_.clear_requests();
    panel_.set_reply("/api/agent/device", ok(start_body(600, "5")));
    panel_.push_reply("/api/agent/device/token", c.reply);
    auto r = pairer_.pair(Context::background(), "", "pl", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(polls(), 1u);  // not retried
  }
  // Identity of the program-wide errors.
  panel_.push_reply("/api/agent/device/token", ok(R"({"status":"denied"})"));
  // The start reply from the last loop pass is still in place, so queueing the poll's answer is
  // enough here.
  EXPECT_TRUE(pairer_.pair(Context::background(), "", "pl", true).error().is(err_denied()));
}

TEST_F(PairTest, FailedPollsAreRetried) {
  panel_.set_reply("/api/agent/device", ok(start_body(600, "5")));
  Reply slow = ok(R"({"status":"approved","apiKey":"late"})");
  slow.delay = 2s;
  // The request limit runs on real time, unlike the fake clock: 300 ms against a reply delayed by
  // 2 s. If that reply were accepted, the result would be "late" and not "k2".
  pairer_.client.set_request_limit(300ms);
  panel_.push_reply("/api/agent/device/token", {500, "<html>down</html>", 0ms, {}, "text/html"});
  panel_.push_reply("/api/agent/device/token", slow);  // the request limit ends it: a transport failure
  // An error status alone does not end the pairing: with a code other than "token_invalid", even a
  // 401 is polled again.
  panel_.push_reply("/api/agent/device/token", {401, R"({"error":{"code":"other"}})", 0ms, {}, "application/json"});
  panel_.push_reply("/api/agent/device/token", ok("not json"));
  panel_.push_reply("/api/agent/device/token", ok(R"({"status":"approved","apiKey":"k2"})"));
  auto r = pairer_.pair(Context::background(), "", "pl", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "k2");
  EXPECT_EQ(polls(), 5u);
  EXPECT_TRUE(out_.str().ends_with("  Czekam na potwierdzenie…\n"));  // nothing written while polling
}

TEST_F(PairTest, BrowserOpenerThatFailsLeavesANotice) {
  panel_.set_reply("/api/agent/device", ok(start_body(600, "5")));
  panel_.push_reply("/api/agent/device/token", ok(R"({"status":"approved","apiKey":"k"})"));
  open_error_ = Error("exec: \"xdg-open\": executable file not found in $PATH");
  ASSERT_TRUE(pairer_.pair(Context::background(), "", "pl", false));
  const std::string notice = "  (Nie udało się otworzyć przeglądarki, otwórz stronę ręcznie.)\n";
  std::string s = out_.str();
  auto at = s.find(notice);
  ASSERT_NE(at, std::string::npos);
  // The notice appears once, directly before the waiting line, and the opener's own error text
  // stays out of the dialogue.
  EXPECT_EQ(s.find(notice, at + 1), std::string::npos);
  EXPECT_EQ(s.substr(at + notice.size()), "  Czekam na potwierdzenie…\n");
  EXPECT_EQ(s.find("exec:"), std::string::npos);

  // With the switch on, no opener and no notice.
  out_.str("");
  opened_.clear();
  panel_.push_reply("/api/agent/device/token", ok(R"({"status":"approved","apiKey":"k"})"));
  ASSERT_TRUE(pairer_.pair(Context::background(), "", "pl", true));
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(out_.str().find("Nie udało"), std::string::npos);
}

// Only a web page on the panel's own host goes to the opener; any other address is shown,
// with its control characters escaped, and left for the user.
TEST_F(PairTest, OnlyThePanelsOwnPagesAreOpened) {
  struct Case {
    std::string url;
    bool opened;
  } cases[] = {
      {"http://127.0.0.1/pair?code=1", true},
      {"http://127.0.0.1:9999/pair", true},
      {"https://127.0.0.1/pair", true},
      {"HTTP://127.0.0.1/pair", true},
      {"https://evil.example/pair", false},
      {"http://127.0.0.1@evil.example/pair", false},
      {"file:///etc/passwd", false},
      {"smb://127.0.0.1/share", false},
      {"x-custom-handler:127.0.0.1", false},
      {"//127.0.0.1/pair", false},
      {"127.0.0.1/pair", false},
      {"http://127.0.0.1/pa ir", false},
      {"", false},
  };
  const std::string refused = "  (Ten adres nie prowadzi do strony panelu, więc nie otwieram go w przeglądarce.)\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    out_.str("");
    opened_.clear();
    // A lifetime of 0 ends the pairing before the first poll, so each case exercises just the
    // dialogue and the opener.
    std::string body = R"({"deviceCode":"d","userCode":"U","expiresIn":0,"verificationUrl":)";
    json::write_string(body, c.url);
    panel_.set_reply("/api/agent/device", ok(body + "}"));
    (void)pairer_.pair(Context::background(), "", "pl", false);
    EXPECT_EQ(opened_.size(), c.opened ? 1u : 0u);
    EXPECT_EQ(out_.str().find(refused) != std::string::npos, !c.opened) << out_.str();
  }
  // An https: panel does not open http: pages, even on its own host.
  EXPECT_TRUE(control::is_panel_page("https://panel.example/p", "https://panel.example"));
  EXPECT_FALSE(control::is_panel_page("http://panel.example/p", "https://panel.example"));
  // The host is compared whole: one that merely begins with the panel's name does not match.
  EXPECT_FALSE(control::is_panel_page("https://panel.example.evil/p", "https://panel.example"));
}

// Numbers from the panel are clamped before use: an interval beyond a minute polls every
// minute (the largest integer used to overflow into a flood of polls), a lifetime beyond an
// hour lasts an hour.
TEST_F(PairTest, PanelNumbersAreClamped) {
  // The expected polls follow from the clamped values: 7200 s becomes 3600 s and 61 s becomes 60
  // s, giving 60 polls, while 3601 s at 30 s gives 3600 / 30 = 120. The minutes shown come from
  // the clamped lifetime too.
  struct Case {
    int64_t expires;
    std::string interval;
    std::chrono::seconds wait;
    size_t polls;
    int minutes;
  } cases[] = {
      {600, "9223372036854775807", 60s, 10, 10},
      {9223372036854775807, "60", 60s, 60, 60},
      {7200, "61", 60s, 60, 60},
      {3601, "30", 30s, 120, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    out_.str("");
    waits_.clear();
    panel_.clear_requests();
    std::string body = R"({"deviceCode":"d","userCode":"U","verificationUrl":"x","expiresIn":)" +
                       std::to_string(c.expires) + R"(,"interval":)" + c.interval + "}";
    panel_.set_reply("/api/agent/device", ok(body));
    auto r = pairer_.pair(Context::background(), "", "pl", true);
    EXPECT_TRUE(r.error().is(err_expired()));
    ASSERT_FALSE(waits_.empty());
    for (auto w : waits_) EXPECT_EQ(w, c.wait);
    EXPECT_EQ(polls(), c.polls);
    EXPECT_NE(out_.str().find("  Kod jest ważny " + std::to_string(c.minutes) + " minut. "), std::string::npos)
        << out_.str();
  }
}

// The last wait ends when the code expires, however long the interval: the final poll comes
// while the code is still valid, never after it.
TEST_F(PairTest, LastWaitEndsAtTheExpiry) {
  // With 10 s and an interval of 3 s, three full waits reach 9 s and the fourth is cut to 1 s.
  // With 61 s, the huge interval is first clamped to 60 s, then the remaining 1 s is waited.
  struct Case {
    int expires;
    std::string interval;
    std::vector<std::chrono::seconds> waits;
  } cases[] = {
      {4, "60", {4s}},
      {10, "3", {3s, 3s, 3s, 1s}},
      {9, "3", {3s, 3s, 3s}},
      {61, "9223372036854775807", {60s, 1s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.expires) + " s, interval " + c.interval);
    waits_.clear();
    panel_.clear_requests();
    const WallClock::time_point start = clock_;
    panel_.set_reply("/api/agent/device", ok(start_body(c.expires, c.interval)));
    auto r = pairer_.pair(Context::background(), "", "pl", true);
    EXPECT_TRUE(r.error().is(err_expired()));
    EXPECT_EQ(waits_, c.waits);
    // A shortened wait is followed by a poll like the others, so an approval given in the last
    // seconds is still picked up.
    EXPECT_EQ(polls(), c.waits.size());
    EXPECT_EQ(clock_ - start, std::chrono::seconds(c.expires));
  }
}

TEST_F(PairTest, StartFailureWritesNothing) {
  panel_.set_reply("/api/agent/device", {401, R"({"error":{"code":"nope"}})", 0ms, {}, "application/json"});
  auto r = pairer_.pair(Context::background(), "", "pl", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nie udało się rozpocząć łączenia: the panel answered 401 (nope)");
  // The message gains a prefix, yet the panel's error can still be reached by type inside the
  // wrapped one.
  ASSERT_NE(r.error().as<control::PanelError>(), nullptr);
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(opened_.empty());
}

TEST_F(PairTest, NoPollWhenTheCodeHasNoLifetime) {
  panel_.set_reply("/api/agent/device", ok(start_body(0, "5")));
  auto r = pairer_.pair(Context::background(), "", "pl", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(err_expired()));
  // The deadline is already reached before the first wait, so no poll is sent, though the dialogue
  // is still written in full.
  EXPECT_EQ(polls(), 0u);
  EXPECT_TRUE(out_.str().ends_with("  Czekam na potwierdzenie…\n"));
}

TEST_F(PairTest, EndedContextStopsAfterTheWait) {
  panel_.set_reply("/api/agent/device", ok(start_body(600, "5")));
  auto [ctx, cancel] = with_cancel(Context::background());
  // Cancels during the second wait. The first wait was followed by a poll; after the second the
  // context is seen as ended before another poll goes out, which leaves one.
  on_sleep_ = [&, c = cancel] {
    if (waits_.size() == 2) c();
  };
  auto r = pairer_.pair(ctx, "", "pl", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(context_canceled()));
  EXPECT_EQ(polls(), 1u);
}

// The real opener, with a stand-in xdg-open on PATH.
TEST(OpenBrowserTest, StartsXdgOpenWithoutWaitingAndReportsAMissingProgram) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("harbrix-open-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto marker = dir / "opened";
  {
    std::ofstream f(dir / "xdg-open");
    // The script writes its argument to a temporary file and renames it, so the loop below never
    // reads a half-written marker. It then sleeps 3 s, which shows up if the opener waits for it.
    f << "#!/bin/sh\nprintf '%s' \"$1\" > " << marker.string() << ".tmp\nmv " << marker.string() << ".tmp "
      << marker.string() << "\nexec sleep 3\n";
  }
  chmod((dir / "xdg-open").c_str(), 0755);
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  // The old PATH stays behind the new directory because the script itself needs `mv` and `sleep`.
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  auto t0 = std::chrono::steady_clock::now();
  Error e = open_browser("https://panel.example/pair?code=a b&x=\"y\"");
  EXPECT_FALSE(e) << e.message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // the opener sleeps 3 s; not waited for
  std::string got;
  // The opener returns before the script has finished, so the marker is polled for up to about 5 s
  // (500 times 10 ms).
  for (int i = 0; i < 500 && got.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(marker);
    std::getline(in, got);
  }
  EXPECT_EQ(got, "https://panel.example/pair?code=a b&x=\"y\"");  // one argument, no shell

  // PATH now holds just this directory, and the script is removed from it, so an xdg-open
  // installed on the system cannot be found instead.
  setenv("PATH", dir.string().c_str(), 1);
  std::filesystem::remove(dir / "xdg-open");
  e = open_browser("https://x");
  EXPECT_EQ(e.message(), "exec: \"xdg-open\": executable file not found in $PATH");
  setenv("PATH", old_path.c_str(), 1);
  std::filesystem::remove_all(dir);
}

TEST(HostNameTest, IsTheSystemsNameTrimmed) {
  char buf[256] = {0};
  // One byte is held back so that the zeroed buffer stays terminated even if the name is cut to
  // fit.
  gethostname(buf, sizeof buf - 1);
  std::string h = host_name();
  EXPECT_FALSE(h.empty());
  // A search and not an equality, since the trimmed name may be shorter than the raw one. An empty
  // name would be found in any string, hence the separate check above.
  EXPECT_NE(std::string(buf).find(h), std::string::npos);
  EXPECT_EQ(h.find_first_of(" \t\n"), std::string::npos);
}

}  // namespace
}  // namespace harbrix::cli
