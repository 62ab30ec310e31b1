#include "control/control.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/text.h"
#include "standin.h"

namespace harbrix::control {
namespace {

using namespace std::chrono_literals;
using standin::PanelStandin;
using standin::Reply;

constexpr const char* kConfig =
    R"({"created":true,"agent":{"id":"a1","name":"laptop","address":"10.9.0.2"},)"
    R"("edge":{"publicKey":"EDGEKEY=","endpoint":"203.0.113.7:51820","address":"10.9.0.1"},)"
    R"("services":[{"id":"s1","protocol":"tcp","tunnelPort":8080,"localPort":80},)"
    R"({"id":"s2","protocol":"udp","tunnelPort":5353,"localPort":53}]})";

Reply ok(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

Reply status_reply(int status, std::string body, std::string type = "application/json") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(panel_.start()); }
  PanelStandin panel_;
  Context bg_ = Context::background();
};

TEST_F(ControlTest, NewTrimsTrailingSlashesAndKeepsTwentySecondLimit) {
  Client c = make_client(panel_.url() + "///", "k");
  EXPECT_EQ(c.base(), panel_.url());
  EXPECT_EQ(c.request_limit(), 20s);
}

// Each operation: method, path, headers present and absent, exact body, decoded answer.
TEST_F(ControlTest, OperationsSendTheirRequestsAndReadTheirAnswers) {
  panel_.set_reply("/api/agent/device",
                   ok(R"({"deviceCode":"d1","userCode":"ABCD","verificationUrl":"https://p/x","expiresIn":600,"interval":5})"));
  panel_.set_reply("/api/agent/device/token", ok(R"({"status":"approved","apiKey":"new-key"})"));
  panel_.set_reply("/api/agent/register", ok(kConfig));
  panel_.set_reply("/api/agent/config", ok(kConfig));

  Client pairing = make_client(panel_.url() + "/", "");
  Client keyed = make_client(panel_.url(), "s3cret");

  auto p = pairing.pairing_start(bg_, "laptop", "en");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->device_code, "d1");
  EXPECT_EQ(p->user_code, "ABCD");
  EXPECT_EQ(p->verification_url, "https://p/x");
  EXPECT_EQ(p->expires_in, 600);
  EXPECT_EQ(p->interval, 5);

  auto r = pairing.pairing_poll(bg_, "d1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, "approved");
  EXPECT_EQ(r->api_key, "new-key");

  auto reg = keyed.agent_register(bg_, "PUBKEY=", "laptop");
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_TRUE(reg->created);
  EXPECT_EQ(reg->agent.id, "a1");
  EXPECT_EQ(reg->agent.name, "laptop");
  EXPECT_EQ(reg->agent.address, "10.9.0.2");
  EXPECT_EQ(reg->edge.public_key, "EDGEKEY=");
  EXPECT_EQ(reg->edge.endpoint, "203.0.113.7:51820");
  EXPECT_EQ(reg->edge.address, "10.9.0.1");
  ASSERT_EQ(reg->services.size(), 2u);
  EXPECT_EQ(reg->services[1].id, "s2");
  EXPECT_EQ(reg->services[1].protocol, "udp");
  EXPECT_EQ(reg->services[1].tunnel_port, 5353);
  EXPECT_EQ(reg->services[1].local_port, 53);

  auto cfg = keyed.agent_config(bg_, "PUBKEY=");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->services.size(), 2u);

  struct Want {
    std::string method, path, body, auth, extra;
  };
  std::vector<Want> want{
      {"POST", "/api/agent/device", R"({"lang":"en","name":"laptop"})", "", ""},
      {"POST", "/api/agent/device/token", R"({"deviceCode":"d1"})", "", ""},
      {"POST", "/api/agent/register", R"({"name":"laptop","publicKey":"PUBKEY="})", "Bearer s3cret", ""},
      {"GET", "/api/agent/config", "", "Bearer s3cret", "PUBKEY="},
  };
  auto got = panel_.requests();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    const auto& g = got[i];
    EXPECT_EQ(g.method, want[i].method);
    EXPECT_EQ(g.path, want[i].path);
    EXPECT_EQ(g.body, want[i].body);
    EXPECT_EQ(g.has_header("Authorization"), !want[i].auth.empty());
    EXPECT_EQ(g.header("Authorization"), want[i].auth);
    EXPECT_EQ(g.header("Accept"), "application/json");
    EXPECT_EQ(g.header("User-Agent"), "harbrix-tunnel");
    EXPECT_FALSE(g.has_header("Expect"));
    bool has_body = want[i].method == "POST";
    EXPECT_EQ(g.has_header("Content-Type"), has_body);
    if (has_body) {
      EXPECT_EQ(g.header("Content-Type"), "application/json");
      EXPECT_EQ(g.header("Content-Length"), std::to_string(want[i].body.size()));
    }
    EXPECT_EQ(g.has_header("X-Harbrix-Agent"), !want[i].extra.empty());
    EXPECT_EQ(g.header("X-Harbrix-Agent"), want[i].extra);
  }
}

TEST_F(ControlTest, OptionalNameIsLeftOutAndEmptyLanguageIsSent) {
  panel_.set_reply("/api/agent/device", ok("{}"));
  panel_.set_reply("/api/agent/register", ok("{}"));
  Client c = make_client(panel_.url(), "");
  ASSERT_TRUE(c.pairing_start(bg_, "", ""));
  ASSERT_TRUE(c.agent_register(bg_, "K=", ""));
  auto got = panel_.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, R"({"lang":""})");
  EXPECT_EQ(got[1].body, R"({"publicKey":"K="})");
}

TEST_F(ControlTest, UrlJoiningKeepsBasePathAndResolvesDotSegments) {
  struct Case {
    std::string base_path, path, want;
  } cases[] = {
      {"", "/api/agent/config", "/api/agent/config"},
      {"/", "/api/agent/config", "/api/agent/config"},
      {"/panel//", "/api/agent/config", "/panel/api/agent/config"},
      {"/panel/v1/..", "api//agent/./config", "/panel/api/agent/config"},
      {"/../../x", "/api/agent/config", "/x/api/agent/config"},
  };
  for (const auto& c : cases) {
    auto u = join_url(panel_.url() + c.base_path, c.path);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(*u, panel_.url() + c.want) << c.base_path;
  }
  // And on the wire.
  panel_.set_reply("/prefix/api/agent/config", ok("{}"));
  ASSERT_TRUE(make_client(panel_.url() + "/prefix/./", "k").agent_config(bg_, "K="));
  ASSERT_EQ(panel_.request_count(), 1u);
  EXPECT_EQ(panel_.requests()[0].path, "/prefix/api/agent/config");
}

TEST_F(ControlTest, BaseThatIsNotAUrlFails) {
  for (std::string base : {"", "::not a url", "ftp://127.0.0.1/"}) {
    Error e = make_client(base, "k").agent_config(bg_, "K=").error();
    EXPECT_TRUE(e) << base;
    EXPECT_EQ(e.as<PanelError>(), nullptr);
  }
  // A password in an address that does not parse stays hidden in the error.
  Error e = make_client("http://user:s3cret@bad host", "k").agent_config(bg_, "K=").error();
  EXPECT_TRUE(e.message().starts_with("parse \"http://***@bad host\": ")) << e.message();
  EXPECT_EQ(e.message().find("s3cret"), std::string::npos) << e.message();
  EXPECT_EQ(panel_.request_count(), 0u);
}

TEST_F(ControlTest, ExtraHeadersAreCanonicalAndComeLast) {
  EXPECT_EQ(canonical_header_name("x-harbrix-agent"), "X-Harbrix-Agent");
  EXPECT_EQ(canonical_header_name("ACCEPT"), "Accept");
  panel_.set_reply("/x", ok("{}"));
  Client c = make_client(panel_.url(), "k");
  Headers extra{{"accept", "text/plain"}, {"x-some-THING", "v"}};
  ASSERT_FALSE(c.do_request(bg_, "GET", "/x", &extra, nullptr, nullptr));
  auto got = panel_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Accept"), "text/plain");
  bool found = false;
  for (const auto& [k, v] : got[0].headers)
    if (k == "X-Some-Thing" && v == "v") found = true;
  EXPECT_TRUE(found);
}

TEST_F(ControlTest, AnswersAndTheirErrors) {
  struct Case {
    std::string name;
    Reply reply;
    int status;        // PanelError status, 0 when none
    std::string code;  // its code
    bool auth;
    std::string text;  // the error's text; empty: no error
  } cases[] = {
      {"401 with code", status_reply(401, R"({"error":{"code":"invalid_key"}})"), 401, "invalid_key", true,
       "the panel answered 401 (invalid_key)"},
      {"403", status_reply(403, R"({"error":{"code":"forbidden","message":"no"}})"), 403, "forbidden", true,
       "the panel answered 403 (forbidden)"},
      {"400", status_reply(400, R"({"error":{"code":"bad"}})"), 400, "bad", false, "the panel answered 400 (bad)"},
      {"404", status_reply(404, ""), 404, "", false, "the panel answered 404 ()"},
      {"500 html", status_reply(500, "<html><body>oops</body></html>", "text/html"), 500, "", false,
       "the panel answered 500 ()"},
      {"500 error not an object", status_reply(500, R"({"error":"boom"})"), 500, "", false,
       "the panel answered 500 ()"},
      {"200 empty", status_reply(200, ""), 0, "", false,
       "the panel's answer is not what was expected: unexpected end of JSON input"},
      {"204", status_reply(204, ""), 0, "", false,
       "the panel's answer is not what was expected: unexpected end of JSON input"},
      {"200 array", ok("[1,2]"), 0, "", false,
       "the panel's answer is not what was expected: json: cannot read array into an object"},
      {"wrong type", ok(R"({"created":"yes"})"), 0, "", false,
       R"(the panel's answer is not what was expected: json: cannot read string into "created" (true or false))"},
      {"fraction", ok(R"({"services":[{"tunnelPort":80.5}]})"), 0, "", false,
       R"(the panel's answer is not what was expected: json: cannot read number 80.5 into "tunnelPort" (an integer))"},
      {"text after value", ok(R"({} x)"), 0, "", false, ""},  // only "is an error" is checked
      {"extra keys, other letter case, null", ok(R"({"CREATED":true,"Agent":{"NAME":"n"},"edge":null,"x":[1]})"),
       0, "", false, "-"},
      {"top-level null", ok("null"), 0, "", false, "-"},
  };
  Client c = make_client(panel_.url(), "k");
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    panel_.set_reply("/api/agent/config", tc.reply);
    auto r = c.agent_config(bg_, "K=");
    if (tc.text == "-") {
      ASSERT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    const Error& e = r.error();
    if (!tc.text.empty()) {
      EXPECT_EQ(e.message(), tc.text);
    }
    const PanelError* pe = e.as<PanelError>();
    if (tc.status) {
      ASSERT_NE(pe, nullptr);
      EXPECT_EQ(pe->status, tc.status);
      EXPECT_EQ(pe->code, tc.code);
    } else {
      EXPECT_EQ(pe, nullptr);
    }
    EXPECT_EQ(is_auth(e), tc.auth);
    EXPECT_EQ(is_auth(errorf("outer: %w", e)), tc.auth);
  }
  // Extra keys and other letter cases decode normally.
  panel_.set_reply("/api/agent/config", ok(R"({"CREATED":true,"Agent":{"NAME":"n"},"edge":null})"));
  auto r = c.agent_config(bg_, "K=");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->created);
  EXPECT_EQ(r->agent.name, "n");
}

// An answer may list up to kMaxServices services; one more and the whole answer is refused,
// so the caller keeps what it serves.
TEST_F(ControlTest, ServiceListIsBounded) {
  auto answer = [](size_t n) {
    std::string s = R"({"created":true,"services":[)";
    for (size_t i = 0; i < n; ++i)
      s += (i ? "," : "") + std::string(R"({"id":"s)") + std::to_string(i) +
           R"(","protocol":"tcp","tunnelPort":1,"localPort":2})";
    return s + "]}";
  };
  Client c = make_client(panel_.url(), "k");
  panel_.set_reply("/api/agent/config", ok(answer(kMaxServices)));
  auto r = c.agent_config(bg_, "K=");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->services.size(), kMaxServices);
  panel_.set_reply("/api/agent/config", ok(answer(kMaxServices + 1)));
  r = c.agent_config(bg_, "K=");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the panel's answer is not what was expected: the panel lists 1025 services, more than the 1024 this "
            "agent serves");
  // 8 MiB of empty entries, or of an ignored key, stops at the value budget.
  std::string head = R"({"services":[{})";
  std::string flood = head;
  while (flood.size() < Client::kMaxAnswer - 8) flood += ",{}";
  panel_.set_reply("/api/agent/config", ok(flood + "]}"));
  r = c.agent_config(bg_, "K=");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the panel's answer is not what was expected: JSON holds more than 50000 values");
}

// One client, and its copies, keep the connection between requests; another client has its own.
TEST_F(ControlTest, RequestsOfOneClientShareTheirConnection) {
  panel_.set_reply("/api/agent/config", ok("{}"));
  panel_.set_reply("/api/agent/register", status_reply(500, R"({"error":{"code":"x"}})"));
  Client c = make_client(panel_.url(), "k");
  Client copy = c;
  ASSERT_TRUE(c.agent_config(bg_, "K="));
  EXPECT_FALSE(c.agent_register(bg_, "K=", "n"));  // an error status keeps the connection too
  ASSERT_TRUE(copy.agent_config(bg_, "K="));
  ASSERT_TRUE(make_client(panel_.url(), "k").agent_config(bg_, "K="));
  auto got = panel_.requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[0].remote_port, 0);
  EXPECT_EQ(got[1].remote_port, got[0].remote_port);
  EXPECT_EQ(got[2].remote_port, got[0].remote_port);
  EXPECT_NE(got[3].remote_port, got[0].remote_port);
}

TEST_F(ControlTest, EveryOperationReportsA204) {
  for (const char* path : {"/api/agent/device", "/api/agent/device/token", "/api/agent/register", "/api/agent/config"})
    panel_.set_reply(path, status_reply(204, ""));
  Client c = make_client(panel_.url(), "k");
  std::vector<Error> errs{c.pairing_start(bg_, "n", "pl").error(), c.pairing_poll(bg_, "d").error(),
                          c.agent_register(bg_, "K=", "n").error(), c.agent_config(bg_, "K=").error()};
  for (const auto& e : errs) EXPECT_TRUE(e.message().starts_with("the panel's answer is not what was expected: "));
}

TEST_F(ControlTest, AnswerIsCutAtEightMiB) {
  // {"created":true, then blanks up to exactly 8 MiB with the closing brace as the last byte.
  std::string head = R"({"created":true)";
  std::string exact = head + std::string(Client::kMaxAnswer - head.size() - 1, ' ') + "}";
  ASSERT_EQ(exact.size(), Client::kMaxAnswer);
  Client c = make_client(panel_.url(), "k");

  panel_.set_reply("/api/agent/config", ok(exact));
  auto r = c.agent_config(bg_, "K=");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->created);

  // One byte more: the closing brace is beyond the cut, so the JSON ends early.
  panel_.set_reply("/api/agent/config", ok(head + std::string(Client::kMaxAnswer - head.size(), ' ') + "}"));
  r = c.agent_config(bg_, "K=");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the panel's answer is not what was expected: unexpected end of JSON input");

  // A huge error page is cut too and still gives the status.
  panel_.set_reply("/api/agent/config", status_reply(502, std::string(9 << 20, 'x'), "text/html"));
  r = c.agent_config(bg_, "K=");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the panel answered 502 ()");
}

TEST_F(ControlTest, CancelAndDeadlineStopARequestAtOnce) {
  Reply slow = ok("{}");
  slow.delay = 10s;
  panel_.set_reply("/api/agent/config", slow);
  Client c = make_client(panel_.url(), "k");

  auto [ctx, cancel] = with_cancel(bg_);
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto t0 = Clock::now();
  auto r = c.agent_config(ctx, "K=");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(context_canceled())) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(": context canceled")) << r.error().message();
  EXPECT_LT(Clock::now() - t0, 5s);

  auto [dctx, dcancel] = with_timeout(bg_, 100ms);
  r = c.agent_config(dctx, "K=");
  dcancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(context_deadline_exceeded())) << r.error().message();

  // A context that has already ended sends nothing (a path of its own: the slow requests
  // above may still be reaching the server).
  auto [done, stop] = with_cancel(bg_);
  stop();
  EXPECT_TRUE(c.pairing_poll(done, "d").error().is(context_canceled()));
  std::this_thread::sleep_for(50ms);
  for (const auto& r : panel_.requests()) EXPECT_NE(r.path, "/api/agent/device/token");
}

TEST_F(ControlTest, RequestLimitEndsASlowAnswer) {
  Reply slow = ok("{}");
  slow.delay = 10s;
  panel_.set_reply("/api/agent/config", slow);
  Client c = make_client(panel_.url(), "k");
  c.set_request_limit(200ms);
  auto r = c.agent_config(bg_, "K=");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Timeout was reached"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("milliseconds"), std::string::npos) << r.error().message();
  EXPECT_FALSE(r.error().is(context_deadline_exceeded()));
}

TEST_F(ControlTest, UnreachablePanelIsATransportError) {
  int port = panel_.port();
  panel_.stop();
  auto r = make_client("http://127.0.0.1:" + std::to_string(port), "k").agent_config(bg_, "K=");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().as<PanelError>(), nullptr);
  EXPECT_TRUE(r.error().message().starts_with("Get \"http://127.0.0.1:" + std::to_string(port) +
                                              "/api/agent/config\": Couldn't connect to server"))
      << r.error().message();
  EXPECT_EQ(r.error().message().find("Bearer"), std::string::npos);
  // The same failure reads the same every time (the run loop logs each new text once): curl's
  // note of the time it took is left out.
  EXPECT_EQ(r.error().message().find(" ms"), std::string::npos) << r.error().message();
  auto again = make_client("http://127.0.0.1:" + std::to_string(port), "k").agent_config(bg_, "K=");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), r.error().message());
}

TEST(ControlUrlTest, CredentialsAreHiddenWhereAUrlIsShown) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://panel.example/api", "https://panel.example/api"},
      {"https://me:pw@panel.example/api", "https://***@panel.example/api"},
      {"http://me@[::1]:8080", "http://***@[::1]:8080"},
      {"https://a:b@c@panel.example?x=@y", "https://***@panel.example?x=@y"},
      {"https://panel.example/p@th#f@g", "https://panel.example/p@th#f@g"},
      {"me:pw@panel.example", "***@panel.example"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_for_display(c.url), c.shown) << c.url;
}

TEST_F(ControlTest, RedirectToAnotherHostDropsTheCredential) {
  PanelStandin other;
  ASSERT_FALSE(other.start("127.0.0.2"));  // all of 127/8 is loopback on Linux
  other.set_reply("/moved/config", ok(kConfig));
  Reply moved = status_reply(307, "");
  moved.headers = {{"Location", other.url() + "/moved/config"}};
  panel_.set_reply("/api/agent/config", moved);
  // Same server: the credential follows.
  Reply local = status_reply(308, "");
  local.headers = {{"Location", "/here"}};
  panel_.set_reply("/api/agent/register", local);
  panel_.set_reply("/here", ok(kConfig));

  Client c = make_client(panel_.url(), "s3cret");
  auto r = c.agent_config(bg_, "PUB=");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->agent.name, "laptop");
  auto there = other.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].has_header("Authorization"));
  EXPECT_EQ(there[0].header("X-Harbrix-Agent"), "PUB=");

  panel_.clear_requests();
  ASSERT_TRUE(c.agent_register(bg_, "PUB=", "n"));
  auto here = panel_.requests();
  ASSERT_EQ(here.size(), 2u);
  EXPECT_EQ(here[1].path, "/here");
  EXPECT_EQ(here[1].method, "POST");  // 308 repeats the request
  EXPECT_EQ(here[1].body, here[0].body);
  EXPECT_EQ(here[1].header("Authorization"), "Bearer s3cret");
}

TEST_F(ControlTest, SeeOtherTurnsPostIntoGetAndRedirectsAreLimited) {
  Reply see = status_reply(303, "");
  see.headers = {{"Location", "/result"}};
  panel_.set_reply("/api/agent/register", see);
  panel_.set_reply("/result", ok("{}"));
  Client c = make_client(panel_.url(), "k");
  ASSERT_TRUE(c.agent_register(bg_, "K=", ""));
  auto got = panel_.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].body, "");
  EXPECT_FALSE(got[1].has_header("Content-Type"));

  Reply loop = status_reply(302, "");
  loop.headers = {{"Location", "/api/agent/config"}};
  panel_.set_reply("/api/agent/config", loop);
  panel_.clear_requests();
  auto r = c.agent_config(bg_, "K=");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with("stopped after 10 redirects")) << r.error().message();
  EXPECT_EQ(panel_.request_count(), 11u);
}

// A server whose certificate nobody trusts.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SelfSigned() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TEST(ControlTlsTest, UntrustedCertificateIsRefused) {
  SelfSigned id;
  ASSERT_NE(id.key, nullptr);
  httplib::SSLServer server(id.cert, id.key);
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> hits{0};
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("{}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { server.listen_after_bind(); });
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(1ms);

  auto r = make_client("https://127.0.0.1:" + std::to_string(port), "s3cret")
               .agent_config(Context::background(), "K=");
  server.stop();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().as<PanelError>(), nullptr);
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  EXPECT_EQ(hits.load(), 0);
}

TEST_F(ControlTest, ConcurrentRequestsOnOneClient) {
  panel_.set_reply("/api/agent/config", ok(kConfig));
  Client c = make_client(panel_.url(), "k");
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 5; ++j)
        if (auto r = c.agent_config(Context::background(), "K="); r && r->services.size() == 2) ++good;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 20);
}

// Hostile answers never crash the readers: every prefix of a real answer and bounded random
// byte flips of it, read into each record.
TEST(ControlRobustnessTest, MangledAnswersAreErrorsNotCrashes) {
  const std::string good = kConfig;
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  std::vector<std::string> inputs;
  for (size_t n = 0; n <= good.size(); ++n) inputs.push_back(good.substr(0, n));
  for (int i = 0; i < 2000; ++i) {
    std::string m = good;
    for (int k = 0; k < 3; ++k) m[next() % m.size()] = static_cast<char>(next() & 0xFF);
    inputs.push_back(m);
  }
  inputs.push_back(std::string(10000, '[') + std::string(10000, ']'));
  size_t rejected = 0;
  for (const auto& in : inputs) {
    AgentConfig c;
    Pairing p;
    PairingResult r;
    if (json::decode(in, agent_config_fields(&c))) ++rejected;
    (void)json::decode(in, pairing_fields(&p));
    (void)json::decode(in, pairing_result_fields(&r));
  }
  EXPECT_GT(rejected, good.size());  // every strict prefix at least
}

// The stand-in's server library keeps headers sorted by name, so the order on the wire is
// read from a bare socket here.
TEST(ControlWireTest, HeadersGoOutInTheirOrder) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ls, 1), 0);
  socklen_t len = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::string head;
  std::thread server([&] {
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)!write(c, answer.data(), answer.size());
    close(c);
  });
  Client c = make_client("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "s3cret");
  Headers extra{{"x-harbrix-agent", "K="}};
  std::string body = "{}";
  Error e = c.do_request(Context::background(), "POST", "/x", &extra, &body, nullptr);
  server.join();
  close(ls);
  ASSERT_FALSE(e) << e.message();
  std::vector<std::string> names;
  for (size_t i = head.find("\r\n") + 2; i < head.size();) {
    size_t end = head.find("\r\n", i);
    if (end == std::string::npos || end == i) break;
    names.push_back(head.substr(i, head.find(':', i) - i));
    i = end + 2;
  }
  std::vector<std::string> ours;
  for (const auto& n : names)
    if (n != "Host" && n != "Content-Length") ours.push_back(n);
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "Accept", "User-Agent", "Content-Type", "X-Harbrix-Agent"}))
      << head;
}

}  // namespace
}  // namespace harbrix::control
