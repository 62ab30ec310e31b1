/*
 * Connects the computer to the panel in a fixed order: settle the identity key and name, obtain an
 * API key, register, then save. The command-line entry parses flags and environment defaults and
 * passes them to connect, which does the work and can write its report to another stream. An error
 * at one step returns at once, so a refused registration leaves the settings file as it was.
 */
#include "cli/login.h"

#include <iostream>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "cli/pair.h"
#include "cli/settings.h"
#include "control/control.h"
#include "wg/key.h"

namespace harbrix::cli {

using namespace std::chrono_literals;

Result<std::string> connect(const Context& ctx, const std::string& panel, const std::string& api_key,
                            const std::string& name, bool no_browser, const std::string& lang,
                            std::ostream& out) {
  auto path = settings_path(false);
  if (!path) return fail(path.error());

  Settings s;
  s.panel = panel;
  while (s.panel.ends_with('/')) s.panel.pop_back();
  s.api_key = api_key;
  s.name = name;

  // The private key is made once and kept, so the computer keeps its identity in the panel.
  // A saved key that does not parse cannot be registered; it is replaced like a missing one.
  auto old = load_settings(*path);
  // Stays empty unless the saved key parses; the saved name is reused even when the key is not.
  std::optional<wg::Key> key;
  if (old && !old->private_key.empty()) {
    if (auto k = wg::parse_key(old->private_key)) {
      key = *k;
      s.private_key = old->private_key;
    }
    if (s.name.empty()) s.name = old->name;
  }
  if (!key) {
    auto k = wg::generate_key();
    if (!k) return fail(k.error());
    key = *k;
    s.private_key.reserve(64);
    // Reserving first lets up to 64 characters be appended without a reallocation that would leave
    // a copy of the key in freed memory.
    k->append_string(s.private_key);  // no temporary text of the key
  }
  // The name is chosen in order: the argument, the saved one, the host name.
  if (s.name.empty()) s.name = host_name();
  const std::string public_key = key->public_key().string();

  if (s.api_key.empty()) {
    Pairer p = new_pairer(s.panel);
    p.out = &out;
    auto got = p.pair(ctx, s.name, lang, no_browser);
    if (!got) return fail(got.error());
    s.api_key = *got;
  }

  // The 30 seconds start only here, so the time a user takes to confirm the pairing does not count
  // against registration.
  auto [reg_ctx, release] = with_timeout(ctx, 30s);
  auto answer = control::make_client(s.panel, s.api_key).agent_register(reg_ctx, public_key, s.name);
  release();
  if (!answer) {
    if (control::is_auth(answer.error()))
      return fail(Error(
          "panel nie przyjął klucza; utwórz nowy w panelu (Profil, Integracje, Klucze API) z pełnym dostępem "
          "albo połącz komputer przez przeglądarkę"));
    return fail(answer.error());
  }

  if (Error e = save_settings(*path, s)) return fail(errorf("nie udało się zapisać ustawień: %w", e));
  // A file others can read only draws a warning; the login still succeeds.
  if (readable_by_all(*path)) std::cerr << readable_by_all_warning(*path) << std::flush;

  // Panel text is quoted or escaped, so control characters in it cannot act on the terminal.
  out << format("\n%s jako %q (adres w tunelu %s).\nUstawienia: %s\n",
                answer->created ? "Połączono" : "Ten komputer był już połączony", answer->agent.name,
                escape_controls(answer->agent.address), escape_controls(*path));
  out.flush();
  return *path;
}

Error login(const std::vector<std::string>& args) {
  FlagSet fs("login", std::cerr);
  std::string panel, key, name, lang;
  bool no_browser = false;
  fs.text("panel", &panel, env_or("HARBRIX_PANEL", kDefaultPanel), "the panel's address");
  // The key from the environment is applied after parsing, so the summary never shows it.
  fs.text("key", &key, "", "an API key from the panel (full scope), to log in without a browser");
  fs.text("name", &name, "", "what to call this computer in the panel (default: its host name)");
  fs.boolean("no-browser", &no_browser, false, "don't open the browser, only show the code");
  fs.text("lang", &lang, env_or("HARBRIX_LANG", "pl"), "language of the panel's page: pl or en");
  if (Error e = fs.parse(args)) return e;
  // Tests whether the flag was given, not whether it has a value: an explicit empty key ignores
  // HARBRIX_API_KEY and leads to pairing.
  if (fs.was_set("key")) hide_argument(key);
  else key = env_or("HARBRIX_API_KEY", "");

  auto r = connect(Context::background(), panel, key, name, no_browser, lang, std::cout);
  if (!r) return r.error();
  return {};
}

}  // namespace harbrix::cli
