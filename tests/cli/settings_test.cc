/*
 * Checks how the settings are found, read and saved, using real files in a temporary folder. The
 * fixture points the environment and the system folder into that folder. Both belong to the whole
 * process, so these tests must not run side by side in threads. Saved files are read back through
 * load_settings and compared with what went in, and failed saves are followed by a look at what is
 * still on disk. Error messages are compared as whole texts in many places, so a change of wording
 * has to be made here too.
 */
#include "cli/settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "../support/as_root.h"
#include "binary.h"

namespace harbrix::cli {
namespace {

using harbrix::testing::read_file;
using harbrix::testing::TempDir;
using harbrix::testing::write_file;

const char kGood[] = R"({"panel":"https://p","apiKey":"k","privateKey":"x","name":"n"})";

class SettingsTest : public ::testing::Test {
 protected:
  // Clears the two variables that would win over HOME, so that neither the developer's own
  // environment nor a value left by an earlier test decides where the settings are looked for.
  void SetUp() override {
    unsetenv("HARBRIX_AGENT_CONFIG");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", tmp_.file("home").c_str(), 1);
    set_system_dir_for_tests(tmp_.file("etc"));
  }
  // The folder override outlives the test object, so it is put back here. The environment is not:
  // the next SetUp sets or clears those variables again.
  void TearDown() override { set_system_dir_for_tests("/etc/harbrix"); }
  std::string user_file() const { return tmp_.file("home") + "/.config/Harbrix/agent.json"; }
  std::string system_file() const { return tmp_.file("etc") + "/agent.json"; }
  TempDir tmp_;
};

// Walks the lookup order one change at a time: the override, then an existing user file, then an
// existing system file, then the user's path as the fallback.
TEST_F(SettingsTest, Discovery) {
  // Neither file: the user's path, which reads as not connected.
  auto p = find_settings();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, user_file());
  EXPECT_TRUE(load_settings(*p).error().is(err_not_connected()));

  // The system file is written first because, once the user file exists, it hides the system one.
  write_file(system_file(), kGood);
  EXPECT_EQ(find_settings().value(), system_file());
  write_file(user_file(), kGood);
  EXPECT_EQ(find_settings().value(), user_file());

  setenv("XDG_CONFIG_HOME", tmp_.file("xdg").c_str(), 1);
  EXPECT_EQ(find_settings().value(), system_file());  // the user's dir moved; system file remains
  // This path is computed without asking what exists: the system file is there and the user's new
  // one is not, yet the user's is returned.
  EXPECT_EQ(settings_path(false).value(), tmp_.file("xdg") + "/Harbrix/agent.json");

  // The override wins, even when it does not exist and the others do.
  setenv("HARBRIX_AGENT_CONFIG", "relative/agent.json", 1);
  // A relative override is handed back unchanged, whereas a relative $XDG_CONFIG_HOME is an error
  // (see ConfigDirectoryErrors).
  EXPECT_EQ(find_settings().value(), "relative/agent.json");
  EXPECT_EQ(settings_path(true).value(), "relative/agent.json");
  auto missing = load_settings(*find_settings());
  EXPECT_TRUE(missing.error().is(err_not_connected()));
  EXPECT_EQ(missing.error().message(), "this computer is not connected yet: run harbrix-agent login first");
  // The commands that want to say which file is missing name it themselves.
  EXPECT_EQ(name_missing_override(missing.error(), *find_settings()).message(),
            "relative/agent.json (named by HARBRIX_AGENT_CONFIG) does not exist; this computer is not connected yet: "
            "run harbrix-agent login first");
  // The longer message must still match err_not_connected, since callers can test for the kind of
  // error and not its text.
  EXPECT_TRUE(name_missing_override(missing.error(), *find_settings()).is(err_not_connected()));
  unsetenv("HARBRIX_AGENT_CONFIG");
  const std::string nope = tmp_.file("nope.json");
  // Without the override in the environment the error passes through unchanged, whatever path is
  // given.
  EXPECT_EQ(name_missing_override(load_settings(nope).error(), nope).message(),
            "this computer is not connected yet: run harbrix-agent login first");
}

TEST_F(SettingsTest, ConfigDirectoryErrors) {
  setenv("XDG_CONFIG_HOME", "rel/dir", 1);
  EXPECT_EQ(find_settings().error().message(), "path in $XDG_CONFIG_HOME is relative");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  EXPECT_EQ(find_settings().error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  EXPECT_EQ(user_dir().error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

TEST_F(SettingsTest, LoadAcceptsLenientJson) {
  std::string f = tmp_.file("a.json");
  // Four leniencies in one file: keys match in any letter case, null reads as an empty string, an
  // unknown key is skipped, and of two "name" entries the last wins, giving "b".
  write_file(f, R"({"PANEL":"https://a","apikey":"k1","privateKey":null,"comment":"x","name":"a","name":"b"})");
  auto s = load_settings(f);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, (Settings{"https://a", "k1", "", "b"}));
}

TEST_F(SettingsTest, LoadErrorsNameThePath) {
  std::string f = tmp_.file("bad.json");
  struct Case {
    std::string content, want;
  } cases[] = {
      {"", f + ": unexpected end of JSON input"},
      {R"({"panel":`)", ""},
      {R"({"panel":5})", f + ": json: cannot read number into \"panel\" (a string)"},
      {R"({"panel":"a"} trailing)", ""},
      {"[1,2]", f + ": json: cannot read array into an object"},
  };
  // A case with no wanted message leaves the parser's wording open and checks only that the text
  // starts with the path.
  for (const auto& c : cases) {
    write_file(f, c.content);
    auto s = load_settings(f);
    ASSERT_FALSE(s) << c.content;
    if (!c.want.empty()) {
      EXPECT_EQ(s.error().message(), c.want);
    }
    EXPECT_EQ(s.error().message().rfind(f + ": ", 0), 0u) << s.error().message();
  }
  std::filesystem::create_directories(tmp_.file("dir.json"));
  EXPECT_EQ(load_settings(tmp_.file("dir.json")).error().message(),
            "read " + tmp_.file("dir.json") + ": is a directory");
}

TEST_F(SettingsTest, SaveWritesExactLayoutAndModes) {
  std::string f = tmp_.file("new/deeper/agent.json");
  Settings s{"https://p.example/a&b", "key<1>", "priv\xe2\x80\xa8", "zażółć \xff"};
  ASSERT_FALSE(save_settings(f, s));
  EXPECT_EQ(read_file(f),
            "{\n"
            "  \"panel\": \"https://p.example/a\\u0026b\",\n"
            "  \"apiKey\": \"key\\u003c1\\u003e\",\n"
            "  \"privateKey\": \"priv\\u2028\",\n"
            "  \"name\": \"zażółć \\ufffd\"\n"
            "}");
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(tmp_.file("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = load_settings(f);
  ASSERT_TRUE(back);
  // Fields are compared one by one because the name cannot come back equal: its invalid byte was
  // replaced on saving.
  EXPECT_EQ(back->panel, "https://p.example/a&b");
  EXPECT_EQ(back->api_key, "key<1>");

  // An existing file keeps its mode; nothing is left beside it.
  chmod(f.c_str(), 0640);
  ASSERT_FALSE(save_settings(f, Settings{"a", "b", "c", ""}));
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(load_settings(f).value(), (Settings{"a", "b", "c", ""}));
  int entries = 0;
  // The path of an entry is not empty, so this adds one per entry; a leftover temporary file would
  // make it 2.
  for (auto& e : std::filesystem::directory_iterator(tmp_.file("new/deeper"))) entries += !e.path().empty();
  EXPECT_EQ(entries, 1);
}

// A link at the settings path is followed only when it and its target belong to the caller or
// root; a link planted by another user, or one to another user's file, is refused and nothing
// changes.
TEST_F(SettingsTest, SymbolicLinksOfOtherUsersAreNotFollowed) {
  HARBRIX_AS_ROOT("gives files to another user");
  const uid_t other = 4242;
  struct Case {
    // The test runs as root, so uid 0 is both the caller and root here.
    std::string name;
    uid_t link_owner, target_owner;
    bool followed;
  } cases[] = {
      {"both mine", 0, 0, true},
      {"target of another user", 0, other, false},
      {"link of another user", other, 0, false},
      {"both of another user", other, other, false},
  };
  const Settings fresh{"https://p", "new-api-key", "new-private", "n"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string target = dir.file("dotfiles/agent.json"), link = dir.file("conf/agent.json");
    std::filesystem::create_directories(dir.file("dotfiles"));
    std::filesystem::create_directories(dir.file("conf"));
    write_file(target, kGood, 0600);
    ASSERT_EQ(chown(target.c_str(), c.target_owner, c.target_owner), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // lchown changes the link itself; chown would follow it and change the owner of the target
    // instead.
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    Error e = save_settings(link, fresh);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));  // the link stays a link
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // Holds for a followed link too: saving must not change who owns the target.
    EXPECT_EQ(st.st_uid, c.target_owner);
    if (c.followed) {
      EXPECT_FALSE(e) << e.message();
      EXPECT_EQ(load_settings(link).value(), fresh);
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), link + " is a symbolic link to " + target +
                               ", and one of them belongs to another user (uid " + std::to_string(c.link_owner) +
                               ", " + std::to_string(c.target_owner) + "); nothing was written");
    EXPECT_EQ(read_file(target), kGood);
    int entries = 0;
    for (auto& p : std::filesystem::directory_iterator(dir.file("dotfiles"))) entries += !p.path().empty();
    EXPECT_EQ(entries, 1);
  }
}

TEST_F(SettingsTest, FailedSaveKeepsTheOldFile) {
  std::string f = tmp_.file("agent.json");
  Settings old{"https://p", "k", "private-key-text", "n"};
  ASSERT_FALSE(save_settings(f, old));
  // A full disk: the write fails part way.
  auto prev_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit prev;
  getrlimit(RLIMIT_FSIZE, &prev);
  rlimit small = prev;
  // Only the soft limit drops, so it can be raised again without privileges. Sixteen bytes end
  // just inside the panel address, after "ht", so the new file cannot be completed.
  small.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &small);
  Error e = save_settings(f, Settings{"https://other", "k2", "another-key", "m"});
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // the limit on for later tests.
  setrlimit(RLIMIT_FSIZE, &prev);
  std::signal(SIGXFSZ, prev_handler);
  ASSERT_TRUE(e);
  // The message names the settings file itself, not any temporary file.
  EXPECT_EQ(e.message(), "write " + f + ": file too large");
  EXPECT_EQ(load_settings(f).value(), old);
  int entries = 0;
  for (auto& p : std::filesystem::directory_iterator(tmp_.path())) entries += !p.path().empty();
  EXPECT_EQ(entries, 1);  // no temporary file left behind
}

// Only the first gap is reported: with all fields empty it is the panel. An empty name is
// accepted, as the last case shows.
TEST(Settings, CompleteChecksInOrder) {
  struct Case {
    Settings s;
    const char* want;
  } cases[] = {
      {{"", "", "", ""}, "no panel address in the settings"},
      {{"p", "", "", "n"}, "no API key in the settings"},
      {{"p", "k", "", "n"}, "no WireGuard key in the settings"},
      {{"p", "k", "w", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.complete().message(), c.want);
}

// A variable that is set but empty counts as unset, so the fallback is used in both cases.
TEST(Settings, EnvOr) {
  setenv("HARBRIX_TEST_VAR", "", 1);
  EXPECT_EQ(env_or("HARBRIX_TEST_VAR", "fallback"), "fallback");
  setenv("HARBRIX_TEST_VAR", "value", 1);
  EXPECT_EQ(env_or("HARBRIX_TEST_VAR", "fallback"), "value");
  unsetenv("HARBRIX_TEST_VAR");
  EXPECT_EQ(env_or("HARBRIX_TEST_VAR", "fallback"), "fallback");
  EXPECT_FALSE(exists(""));
  EXPECT_FALSE(exists("/nonexistent/dir/file"));
  // A folder counts as existing too, not just a regular file.
  EXPECT_TRUE(exists("/"));
}

}  // namespace
}  // namespace harbrix::cli
