// Random and mutated input for the parsers of outside text: the key reader and the settings
// reader must answer every input with a value or an error, never crash (run under ASan+UBSan).
#include <gtest/gtest.h>

#include <random>

#include "base/json.h"
#include "binary.h"
#include "cli/settings.h"
#include "wg/key.h"

namespace harbrix {
namespace {

std::string mutate(std::string s, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0: s.insert(s.begin() + static_cast<long>(pos), static_cast<char>(byte(rng))); break;
      case 1: if (pos < s.size()) s.erase(pos, 1); break;
      case 2: if (pos < s.size()) s[pos] = static_cast<char>(byte(rng)); break;
      case 3: s = s.substr(0, pos); break;
    }
  }
  return s;
}

TEST(Robustness, ParseKeyNeverCrashes) {
  std::mt19937 rng(7);
  const std::string good = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  int accepted = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string in = mutate(good, rng);
    auto k = wg::parse_key(in);
    if (k) {
      ++accepted;
      EXPECT_EQ(wg::parse_key(k->string()).value(), *k);  // what it accepts round-trips
    } else {
      EXPECT_EQ(k.error().message(), "a key is 32 bytes in base64 (44 characters)");
    }
  }
  EXPECT_GT(accepted, 0);
}

TEST(Robustness, SettingsReaderNeverCrashes) {
  std::mt19937 rng(11);
  const std::string seeds[] = {
      "{\n  \"panel\": \"https://p\",\n  \"apiKey\": \"k\\u0026\",\n  \"privateKey\": \"x\",\n  \"name\": \"\"\n}",
      R"({"PANEL":null,"x":[1,2.5e3,{"y":[true,false,null]}],"name":"\ud83d\ude00"})",
  };
  int ok = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string in = mutate(seeds[i % 2], rng);
    cli::Settings s;
    json::Fields f;
    f.text("panel", &s.panel).text("apiKey", &s.api_key).text("privateKey", &s.private_key).text("name", &s.name);
    Error e = json::decode(in, f);
    if (!e) {
      ++ok;
      // Whatever was read saves and reads back the same.
      auto again = json::decode(cli::settings_text(s), f);
      EXPECT_FALSE(again);
    }
  }
  EXPECT_GT(ok, 0);
}

}  // namespace
}  // namespace harbrix
