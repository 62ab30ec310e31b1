/*
 * Talks to the panel over HTTP and turns its JSON answers into records. An operation such as
 * agent_register builds a body, binds a json::Fields reader to a local record and hands both to
 * do_request, which joins the URL, sets the headers and calls exchange for each hop until an
 * answer is not a redirect. exchange performs a single transfer and fills an Answer; a status
 * outside 2xx becomes a PanelError, and a 2xx body goes through the reader. Copies of a Client
 * hold the same Shared, whose connection cache serves one running request at a time. libcurl's
 * global setup has to come before its other calls, so the entry points that reach libcurl run
 * global_init first.
 */
#include "control/control.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "base/text.h"

namespace harbrix::control {

namespace {

// Drops the time a failure took from curl's detail ("after 21 ms", "after 20001
// milliseconds"). Left in, the same failure would read differently at every attempt, and the
// run loop, which logs each new text once, would log a panel that stays down at every poll.
std::string without_elapsed(std::string s) {
  size_t at = 0;
  while ((at = s.find(" after ", at)) != std::string::npos) {
    // " after " is seven characters with both spaces, so this is where a number would start.
    // "Timed out after 21 ms" becomes "Timed out".
    size_t digits = at + 7, end = digits;
    while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
    size_t unit = 0;
    if (end > digits) {
      for (std::string_view u : {" milliseconds", " ms"})
        if (s.compare(end, u.size(), u) == 0) {
          unit = u.size();
          break;
        }
    }
    if (unit == 0) {
      // No number with a known unit follows, so the phrase stays. Moving on past it is needed: the
      // next find would otherwise match the same " after " forever.
      at = digits;
      continue;
    }
    // `at` stays where it is, because the rest of the text has moved up to it and may hold another
    // such phrase.
    s.erase(at, end + unit - at);
  }
  return s;
}

// call_once makes this cheap to repeat and lets threads that arrive together wait until the one
// setup is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl allocates the part, so it is copied and given back with curl_free. A missing part and a
// failed read both come back as an empty string; callers cannot tell them apart.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK || !s) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Host and port as the server sees them: a change of either is a change of server.
std::string authority(const std::string& url) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  return lower(url_part(u.get(), CURLUPART_HOST)) + ":" +
         url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool is_loopback_host(const std::string& url) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  std::string host = lower(url_part(u.get(), CURLUPART_HOST));
  // The comparison is on the text alone, without a name lookup. libcurl's URL parser returns an
  // IPv6 host in its brackets, hence "[::1]".
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// "Post", "Get": how errors name the request, followed by the quoted URL (without any
// credentials in it).
std::string request_name(std::string_view method, const std::string& url) {
  std::string m = lower(std::string(method));
  if (!m.empty()) m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m + " " + quote(url_for_display(url));
}

// Path cleaning: collapse slashes, drop ".", resolve ".." (never above the root); a trailing
// "/" of the joined path stays.
std::string clean_path(const std::string& p) {
  // The kept segments work as a stack: a name is pushed, ".." pops one, and empty segments and "."
  // are skipped. "/a//b/../c/" leaves a and c and gives "/a/c/".
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound includes p.size() so that an empty last segment is still visited; i then becomes
  // p.size() + 1 and the loop ends.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(std::move(seg));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : parts) out += "/" + s;
  // The root is handled apart from the trailing slash, or "/" would come out as "//".
  if (out.empty()) out = "/";
  else if (p.ends_with("/")) out += "/";
  return out;
}

// What one exchange leaves behind. `cut` tells a stop made by on_body at the size limit from any
// other write failure.
struct Answer {
  long status = 0;
  std::string body;
  bool cut = false;
  std::string location;  // where a redirect points, resolved
};

// libcurl's write callback, called once for each piece of the body. Returning a count other than
// the one offered makes libcurl end the transfer with CURLE_WRITE_ERROR, which exchange turns back
// into success when `cut` is set.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  size_t len = size * n;
  // This cannot wrap, because the body never grows past kMaxAnswer (8388608 bytes). With 8388000
  // bytes held and 16384 arriving, room is 608: those are kept and the transfer stops. A body that
  // fills the limit exactly is not cut.
  size_t room = Client::kMaxAnswer - a->body.size();
  if (len > room) {
    // The rest stays unread: the transfer stops here and the answer is judged as cut.
    a->body.append(data, room);
    a->cut = true;
    return 0;
  }
  a->body.append(data, len);
  return len;
}

// The input of one exchange. The pointers are borrowed and must stay valid until it returns.
// `limit_at` is a point in time, not a duration, so all hops of a request draw on the same limit.
// A null `share` means the transfer keeps its connection to itself.
struct Hop {
  CURLSH* share;
  std::string method;
  std::string url;
  const Headers* headers;
  const std::string* body;
  Clock::time_point limit_at;
};

// One HTTP exchange without following redirects. Runs on a multi handle so that the end of
// the context wakes the wait at once.
Error exchange(const Context& ctx, const Hop& hop, const std::string& name, Answer& answer) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Error(name + ": cannot set up the HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();

  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& [k, v] : *hop.headers) {
    std::string line = k + ": " + v;
    curl_slist* l = curl_slist_append(list.get(), line.c_str());
    if (!l) return Error(name + ": out of memory");
    // curl_slist_append returns the head of the list, usually the very pointer already held.
    // Releasing first is required: reset alone would free the list it is about to own. On failure
    // the old list is untouched and still owned.
    list.release();
    list.reset(l);
  }
  // No "Expect: 100-continue" round trip; no headers of libcurl's own choosing beyond Host.
  curl_slist* l = curl_slist_append(list.get(), "Expect:");
  if (!l) return Error(name + ": out of memory");
  list.release();
  list.reset(l);

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(hop.limit_at - Clock::now());
  // At least 1, because libcurl reads a timeout of 0 as no timeout, and a passed deadline would
  // give a negative number. With a 20000 ms limit and 15000 ms spent on earlier hops, this hop
  // gets 5000.
  long left_ms = std::max<long>(1, static_cast<long>(left.count()));

  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  if (hop.share) curl_easy_setopt(e, CURLOPT_SHARE, hop.share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which does not go together with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A redirect's target is run as a fresh transfer, so this setting also refuses a Location with
  // another scheme, such as "file:".
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // do_request follows redirects itself, since it has to choose the headers and the method anew
  // for each hop.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, left_ms);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  // Proxies come from the environment (libcurl's own handling), except for loopback, which
  // is never sent through a proxy.
  if (is_loopback_host(hop.url)) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (hop.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  if (hop.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    // libcurl does not copy these bytes; the string must live until the transfer ends. The size is
    // given separately, so the data is not measured as a C string.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body->data());
  } else if (hop.method == "POST") {
    // Without this, a POST that has no body would take its data from the read callback, which by
    // default reads standard input.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }

  CURLM* m = multi.get();
  curl_multi_add_handle(m, e);
  CURLcode result = CURLE_OK;
  Error ended;
  {
    // curl_multi_wakeup is the one multi call that may come from another thread while the handle
    // is in use. `wake` lives only in this block, so it is destroyed before the multi handle its
    // callback refers to.
    auto wake = ctx.on_done([m] { curl_multi_wakeup(m); });
    int running = 1;
    for (;;) {
      // Checked before the first perform as well, so a context that has already ended sends
      // nothing.
      if (ctx.done()) {
        ended = ctx.err();
        break;
      }
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, e);
        return Error(name + ": " + curl_multi_strerror(mc));
      }
      if (running == 0) break;
      // A wakeup that arrives between the check above and this call is not lost: libcurl remembers
      // it and the poll returns at once. Socket activity also ends the wait early; 1000 ms is only
      // its upper bound.
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, e);
        return Error(name + ": " + curl_multi_strerror(mc));
      }
    }
  }
  if (ended) {
    curl_multi_remove_handle(m, e);
    return Error::wrap(name, ended);
  }
  int queued = 0;
  // The transfer's own result arrives only as a message; the codes above concern the multi handle.
  // It must be read before the easy handle is removed, as removal discards the message.
  while (CURLMsg* msg = curl_multi_info_read(m, &queued))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  char* loc = nullptr;
  // With following switched off, libcurl reports here the absolute URL it would have gone to. The
  // string belongs to the easy handle, so it is copied.
  if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) answer.location = loc;
  curl_multi_remove_handle(m, e);

  // A body stopped at the size limit is not a transport failure: the status and the kept part go
  // on to do_request.
  if (result == CURLE_WRITE_ERROR && answer.cut) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string text = curl_easy_strerror(result);
    // The detail may name what the panel sent (a redirect's host).
    std::string detail = escape_controls(without_elapsed(errbuf));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (!detail.empty() && detail != text) text += " (" + detail + ")";
    return Error(name + ": " + text);
  }
  return {};
}

// Other 3xx answers, such as 304, are not followed and end as a PanelError in do_request.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Ten redirects allow eleven exchanges: the first request and ten more. The error text in
// do_request spells the number out and has to change with this one.
constexpr int kMaxRedirects = 10;

}  // namespace

// Only the message has its control characters escaped. The payload keeps the code as received, for
// comparing; escape it before showing it.
Error panel_error(int status, std::string code) {
  std::string text = format("the panel answered %d (%s)", status, escape_controls(code));
  return Error::with_payload(std::move(text), PanelError{status, std::move(code)});
}

bool is_auth(const Error& err) {
  const PanelError* p = err.as<PanelError>();
  return p && (p->status == 401 || p->status == 403);
}

std::string url_for_display(std::string_view url) {
  // The authority runs from after "scheme://" (or from the start) to the first "/", "?" or
  // "#"; what precedes its last "@" is the user information.
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

bool is_panel_page(const std::string& page, const std::string& panel) {
  global_init();
  Url p(curl_url()), b(curl_url());
  if (!p || !b) return false;
  // No guessing of a scheme, and nothing but a plain address: white space or control
  // characters in it are refused by the parser.
  if (curl_url_set(p.get(), CURLUPART_URL, page.c_str(), 0) != CURLUE_OK) return false;
  if (curl_url_set(b.get(), CURLUPART_URL, panel.c_str(), 0) != CURLUE_OK) return false;
  std::string scheme = lower(url_part(p.get(), CURLUPART_SCHEME));
  std::string panel_scheme = lower(url_part(b.get(), CURLUPART_SCHEME));
  // https passes whatever the panel uses; http passes only when the panel itself is http, so a
  // page cannot step down from an https panel.
  if (scheme != "https" && !(scheme == "http" && panel_scheme == "http")) return false;
  std::string host = lower(url_part(p.get(), CURLUPART_HOST));
  // url_part gives an empty string on failure, and two empty hosts would otherwise count as equal.
  // The port is not compared.
  return !host.empty() && host == lower(url_part(b.get(), CURLUPART_HOST));
}

std::string canonical_header_name(std::string_view name) {
  std::string out(name);
  // True at the start and after each "-"; all other letters are lowered, so "x-HARBRIX-agent" also
  // becomes "X-Harbrix-Agent".
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

Result<std::string> join_url(const std::string& base, std::string_view path) {
  global_init();
  Url u(curl_url());
  if (!u) return fail(Error("out of memory"));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0);
  // The address as shown: a user name and password in it are masked.
  const std::string shown = url_for_display(base);
  if (rc != CURLUE_OK) return fail(Error(format("parse %q: %s", shown, curl_url_strerror(rc))));
  // The extra "/" is harmless because clean_path collapses it: base path "/panel" and
  // "/api/agent/device" join to "/panel//api/agent/device" and come out with single slashes. Any
  // path in the base is thus kept as a prefix.
  std::string joined = url_part(u.get(), CURLUPART_PATH) + "/" + std::string(path);
  std::string cleaned = clean_path(joined);
  rc = curl_url_set(u.get(), CURLUPART_PATH, cleaned.c_str(), 0);
  if (rc != CURLUE_OK) return fail(Error(format("parse %q: %s", shown, curl_url_strerror(rc))));
  std::string out = url_part(u.get(), CURLUPART_URL);
  if (out.empty()) return fail(Error(format("parse %q: cannot form a URL", shown)));
  return out;
}

// Connections, TLS sessions and name lookups kept between requests, shared by the easy
// handles of one client under locks of their own.
struct Client::Shared {
  // Null when libcurl could not create it; do_request then passes null on and requests run without
  // sharing.
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  // libcurl does not support one connection cache in transfers of several threads at once:
  // a request takes the cache while it runs, and a request that meets it taken goes on a
  // connection of its own.
  std::mutex in_use;

  Shared() {
    global_init();
    share = curl_share_init();
    if (!share) return;
    // The unary plus turns the lambda into a plain function pointer. curl_share_setopt is variadic
    // and would otherwise be passed the closure object itself.
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* self) {
      static_cast<Shared*>(self)->locks[d].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* self) {
      static_cast<Shared*>(self)->locks[d].unlock();
    });
    // The callbacks find their locks through this address, so the object must not move;
    // make_shared builds it in place and clients only pass the pointer around.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
      curl_share_setopt(share, CURLSHOPT_SHARE, d);
  }
  ~Shared() {
    // Runs before the members are destroyed, so the mutexes still exist if the cleanup calls the
    // lock callbacks.
    if (share) curl_share_cleanup(share);
  }
};

Client::Client(std::string base, std::string secret)
    : base_(std::move(base)), secret_(std::move(secret)), shared_(std::make_shared<Shared>()) {
  while (base_.ends_with('/')) base_.pop_back();
}

Client make_client(std::string base, std::string secret) {
  return Client(std::move(base), std::move(secret));
}

Error Client::do_request(const Context& ctx, std::string_view method, std::string_view path,
                         const Headers* extra, const std::string* body,
                         const json::Fields* out) const {
  global_init();
  auto url = join_url(base_, path);
  if (!url) return url.error();

  Headers headers;
  // Names match regardless of case and a later value replaces an earlier one in its place. Since
  // `extra` is applied last, a caller can override the defaults without sending a header twice.
  auto set = [&](std::string k, std::string v) {
    for (auto& h : headers)
      if (lower(h.first) == lower(k)) {
        h.second = std::move(v);
        return;
      }
    headers.emplace_back(std::move(k), std::move(v));
  };
  if (!secret_.empty()) set("Authorization", "Bearer " + secret_);
  set("Accept", "application/json");
  set("User-Agent", "harbrix-tunnel");
  if (body) set("Content-Type", "application/json");
  if (extra)
    for (const auto& [k, v] : *extra) set(canonical_header_name(k), v);

  const std::string origin = authority(*url);
  // Never waits: if another request holds the cache, this one goes without it. Once taken, the
  // lock is held across all hops until do_request returns.
  std::unique_lock<std::mutex> cache(shared_->in_use, std::try_to_lock);
  Hop hop{cache.owns_lock() ? shared_->share : nullptr, std::string(method), *url, &headers, body,
          Clock::now() + limit_};
  Headers hop_headers;
  Answer answer;
  for (int redirects = 0;; ++redirects) {
    // The credential goes only to the server it was given for.
    hop_headers.clear();
    // Compared with the first URL, not with the previous hop, and the list is rebuilt from
    // `headers` each time. A redirect to another server loses the credential, and one that leads
    // back gets it again.
    bool same_server = authority(hop.url) == origin;
    for (const auto& h : headers) {
      if (!same_server && lower(h.first) == "authorization") continue;
      if (!hop.body && lower(h.first) == "content-type") continue;
      hop_headers.push_back(h);
    }
    hop.headers = &hop_headers;
    // on_body appends, so without a fresh Answer the redirect's body would stand in front of the
    // next one, and an old location could be followed again.
    answer = Answer{};
    std::string name = request_name(hop.method, hop.url);
    if (Error e = exchange(ctx, hop, name, answer)) return e;
    // A redirect status without a location also ends the loop, and the status check below then
    // reports it as a PanelError.
    if (!is_redirect(answer.status) || answer.location.empty()) break;
    if (redirects + 1 > kMaxRedirects) return Error(name + ": stopped after 10 redirects");
    // 301, 302 and 303 turn a POST into a GET without a body; 307 and 308 repeat the request.
    if (answer.status == 303 || ((answer.status == 301 || answer.status == 302) && hop.method == "POST")) {
      // A 303 changes every method but HEAD, while after a 301 or 302 a PUT, for example, stays a
      // PUT and keeps its body.
      if (hop.method != "HEAD") hop.method = "GET";
      hop.body = nullptr;
    }
    hop.url = answer.location;
  }

  if (answer.status < 200 || answer.status > 299) {
    return panel_error(static_cast<int>(answer.status), error_code(answer.body));
  }
  if (out) {
    if (Error e = json::decode(answer.body, *out))
      return errorf("the panel's answer is not what was expected: %w", e);
  }
  return {};
}

std::string error_code(std::string_view body) {
  // `inner` writes into `code` when `outer` meets the "error" value, so all three must live until
  // decode returns. {"error":{"code":"gone"}} gives "gone".
  std::string code;
  json::Fields inner;
  inner.text("code", &code);
  json::Fields outer;
  outer.value("error", [&inner](const json::Value& v) { return inner.decode(v); });
  // decode may fail after the code was already stored, so a half-read value is dropped.
  if (json::decode(body, outer)) code.clear();
  return code;
}

// The reader holds pointers into *p and fills the record while decoding, so the record must
// outlive it. The two readers below work the same way.
json::Fields pairing_fields(Pairing* p) {
  json::Fields f;
  f.text("deviceCode", &p->device_code)
      .text("userCode", &p->user_code)
      .text("verificationUrl", &p->verification_url)
      .integer("expiresIn", &p->expires_in)
      .integer("interval", &p->interval);
  return f;
}

json::Fields pairing_result_fields(PairingResult* r) {
  json::Fields f;
  f.text("status", &r->status).text("apiKey", &r->api_key);
  return f;
}

json::Fields agent_config_fields(AgentConfig* c) {
  json::Fields f;
  f.boolean("created", &c->created)
      .value("agent",
             [c](const json::Value& v) {
               json::Fields a;
               a.text("id", &c->agent.id).text("name", &c->agent.name).text("address", &c->agent.address);
               return a.decode(v);
             })
      .value("edge",
             [c](const json::Value& v) {
               json::Fields e;
               e.text("publicKey", &c->edge.public_key)
                   .text("endpoint", &c->edge.endpoint)
                   .text("address", &c->edge.address);
               return e.decode(v);
             })
      .value("services", [c](const json::Value& v) {
        // Items are appended one by one, so decoding into a used record would otherwise add to its
        // old list. The size check comes before any item is read: 1024 services pass, 1025 are
        // refused.
        c->services.clear();
        if (v.type == json::Value::Type::array && v.items.size() > kMaxServices)
          return Error(format("the panel lists %d services, more than the %d this agent serves",
                              v.items.size(), kMaxServices));
        return json::decode_array(v, [c](const json::Value& item) {
          AgentService s;
          json::Fields sf;
          sf.text("id", &s.id)
              .text("protocol", &s.protocol)
              .integer("tunnelPort", &s.tunnel_port)
              .integer("localPort", &s.local_port);
          Error e = sf.decode(item);
          c->services.push_back(std::move(s));
          return e;
        });
      });
  return f;
}

Result<Pairing> Client::pairing_start(const Context& ctx, const std::string& name,
                                      const std::string& lang) const {
  std::vector<std::pair<std::string, std::string>> m{{"lang", lang}};
  if (!name.empty()) m.emplace_back("name", name);
  std::string body = json::compact_object(m);
  Pairing p;
  // The answer is written straight into `p`, which is handed out only when do_request succeeds; a
  // partly filled record is dropped with the error.
  json::Fields f = pairing_fields(&p);
  if (Error e = do_request(ctx, "POST", "/api/agent/device", nullptr, &body, &f)) return fail(e);
  return p;
}

// A pairing that is still waiting or was denied is no Error here if the panel answers 2xx; the
// caller has to look at `status`.
Result<PairingResult> Client::pairing_poll(const Context& ctx, const std::string& device_code) const {
  std::string body = json::compact_object({{"deviceCode", device_code}});
  PairingResult r;
  json::Fields f = pairing_result_fields(&r);
  if (Error e = do_request(ctx, "POST", "/api/agent/device/token", nullptr, &body, &f)) return fail(e);
  return r;
}

Result<AgentConfig> Client::agent_register(const Context& ctx, const std::string& public_key,
                                           const std::string& name) const {
  // Keys in sorted order, as a JSON object built from a map is written.
  std::vector<std::pair<std::string, std::string>> m;
  if (!name.empty()) m.emplace_back("name", name);
  m.emplace_back("publicKey", public_key);
  std::string body = json::compact_object(m);
  AgentConfig c;
  json::Fields f = agent_config_fields(&c);
  if (Error e = do_request(ctx, "POST", "/api/agent/register", nullptr, &body, &f)) return fail(e);
  return c;
}

Result<AgentConfig> Client::agent_config(const Context& ctx, const std::string& public_key) const {
  // A GET carries no body, so the public key that agent_register sends as JSON travels in a header
  // here.
  Headers extra{{"X-Harbrix-Agent", public_key}};
  AgentConfig c;
  json::Fields f = agent_config_fields(&c);
  if (Error e = do_request(ctx, "GET", "/api/agent/config", &extra, nullptr, &f)) return fail(e);
  return c;
}

}  // namespace harbrix::control
