/*
 * Finds, reads and writes the agent's JSON settings file. settings_path picks a location from the
 * environment, find_settings chooses between the user's file and the system one, and load_settings
 * turns the file into a Settings whose keys are wiped on destruction. save_settings goes the other
 * way: it renders the text with settings_text, writes it to a temporary file and renames that over
 * the target. The system directory is one shared string that tests can replace, and the run lock
 * code compares paths against it too.
 */
#include "cli/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "base/text.h"

namespace harbrix::cli {

namespace {

std::string& system_dir_ref() {
  static std::string dir = "/etc/harbrix";
  return dir;
}

// An unset variable and an empty one both come back as "", so callers treat an empty override as
// no override.
std::string getenv_str(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Works on the text alone: "/etc/harbrix/agent.json" gives "/etc/harbrix", "/agent.json" gives
// "/", and a bare "agent.json" gives ".".
std::string parent_dir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with mode 0700 for each directory it creates.
Error make_dirs(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return path_error("mkdir", dir, ENOTDIR);
  }
  // Parents come first; the recursion stops at the nearest directory that exists, or at "/" or
  // ".".
  if (Error e = make_dirs(parent_dir(dir))) return e;
  // EEXIST is accepted because another process may make the directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return path_error("mkdir", dir, errno);
  return {};
}

Error write_all(int fd, const std::string& data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return path_error("write", path, errno);
    }
    // A write may take only part of the data: if 100 of 300 bytes go out, the next round asks for
    // the remaining 200.
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Error path_error(const char* op, const std::string& path, int errnum) {
  std::string reason = std::strerror(errnum);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(std::string(op) + " " + path + ": " + reason);
}

const std::string& system_dir() { return system_dir_ref(); }
void set_system_dir_for_tests(std::string dir) { system_dir_ref() = std::move(dir); }

Settings::~Settings() {
  // Declaring the destructor leaves Settings without an implicit move, so passing one on copies
  // it, and each copy wipes its own buffers.
  for (std::string* secret : {&api_key, &private_key}) {
    secret->resize(secret->capacity());  // never reallocates: the whole buffer is wiped
    sodium_memzero(secret->data(), secret->size());
  }
}

Error Settings::complete() const {
  if (panel.empty()) return Error("no panel address in the settings");
  if (api_key.empty()) return Error("no API key in the settings");
  if (private_key.empty()) return Error("no WireGuard key in the settings");
  return {};
}

const Error& err_not_connected() {
  static const Error e("this computer is not connected yet: run harbrix-agent login first");
  return e;
}

Result<std::string> user_dir() {
  std::string base = getenv_str("XDG_CONFIG_HOME");
  if (!base.empty()) {
    // A relative path is an error; it does not fall back to $HOME.
    if (base[0] != '/') return fail(Error("path in $XDG_CONFIG_HOME is relative"));
  } else {
    std::string home = getenv_str("HOME");
    if (home.empty()) return fail(Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
    base = home + "/.config";
  }
  return base + "/Harbrix";
}

Result<std::string> settings_path(bool system) {
  std::string over = getenv_str("HARBRIX_AGENT_CONFIG");
  if (!over.empty()) return over;
  // The run lock code builds this same string to recognise the system file. If the two differ, the
  // service's lock and socket land in a per-user folder under /tmp.
  if (system) return system_dir() + "/agent.json";
  auto dir = user_dir();
  if (!dir) return fail(dir.error());
  return *dir + "/agent.json";
}

Result<std::string> find_settings() {
  auto user = settings_path(false);
  if (!user) return user;
  auto system = settings_path(true);
  // The override is returned without checking that it exists, so that loading it reports the
  // missing file and the system file is not used in its place.
  if (!getenv_str("HARBRIX_AGENT_CONFIG").empty()) return user;
  if (exists(*user)) return user;
  if (system && exists(*system)) return system;
  return user;
}

bool readable_by_all(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IROTH);
}

std::string readable_by_all_warning(const std::string& path) {
  std::string p = escape_controls(path);
  return format("harbrix-agent: uwaga: plik ustawień %s może przeczytać każdy użytkownik tego komputera, a są w nim "
                "klucze; zmień to: chmod 600 %s\n",
                p, p);
}

Error name_missing_override(const Error& e, const std::string& path) {
  // The test for an empty path matters: with the variable unset, "" would equal "" and the error
  // would name no file.
  if (!e.is(err_not_connected()) || path.empty() || path != getenv_str("HARBRIX_AGENT_CONFIG")) return e;
  return Error::wrap_as(
      format("%s (named by HARBRIX_AGENT_CONFIG) does not exist; %s", path, err_not_connected().message()),
      err_not_connected());
}

Result<Settings> load_settings(const std::string& path) {
  if (path.empty()) return fail(err_not_connected());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return fail(err_not_connected());
    return fail(path_error("open", path, errno));
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may change errno.
      int err = errno;
      ::close(fd);
      return fail(path_error("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  Settings s;
  json::Fields f;
  f.text("panel", &s.panel).text("apiKey", &s.api_key).text("privateKey", &s.private_key).text("name", &s.name);
  if (Error e = json::decode(data, f)) return fail(errorf("%s: %w", path, e));
  return s;
}

std::string settings_text(const Settings& s) {
  std::string out = "{\n";
  // The names must match those load_settings reads. A new field also changes the loop bound 4 and
  // the comma test i < 3.
  const std::pair<const char*, const std::string*> fields[] = {
      {"panel", &s.panel}, {"apiKey", &s.api_key}, {"privateKey", &s.private_key}, {"name", &s.name}};
  for (size_t i = 0; i < 4; ++i) {
    out += "  ";
    json::write_string(out, fields[i].first);
    out += ": ";
    json::write_string(out, *fields[i].second);
    out += i < 3 ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

Error save_settings(const std::string& path, const Settings& s) {
  // Replace the file a symbolic link points to, not the link; but only a link that the caller
  // or root owns, to a file that the caller or root owns. Anyone who can write the directory
  // could have planted it, and the new keys would go to that user's file.
  std::string target = path;
  struct stat lst;
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) {
      target = resolved;
      struct stat tst;
      uid_t me = ::geteuid();
      auto trusted = [me](uid_t owner) { return owner == me || owner == 0; };
      if (::stat(target.c_str(), &tst) != 0) return path_error("stat", target, errno);
      if (!trusted(lst.st_uid) || !trusted(tst.st_uid))
        return Error(format("%s is a symbolic link to %s, and one of them belongs to another user (uid %d, %d); "
                            "nothing was written",
                            path, target, lst.st_uid, tst.st_uid));
    }
  }
  std::string dir = parent_dir(target);
  if (Error e = make_dirs(dir)) return e;

  mode_t mode = 0600;
  struct stat old;
  bool had_old = ::stat(target.c_str(), &old) == 0;
  // The mask drops the file type bits: 0100640 becomes 0640.
  if (had_old) mode = old.st_mode & 07777;

  // The temporary file sits beside the target because rename cannot cross file systems.
  std::string tmp = target + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return path_error("open", target, errno);
  // For failures while fd is still open; later ones only unlink, so that fd is not closed twice.
  // The caller's errno is read into the error before close runs.
  auto abandon = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // Set before any key is written, so the contents never sit under another mode.
  if (::fchmod(fd, mode) != 0) return abandon(path_error("chmod", target, errno));
  if (had_old) (void)::fchown(fd, old.st_uid, old.st_gid);  // keeps the owner where allowed
  if (Error e = write_all(fd, settings_text(s), target)) return abandon(e);
  // The data must reach the disk before the rename, or a crash could leave the name on an
  // incomplete file.
  if (::fsync(fd) != 0) return abandon(path_error("sync", target, errno));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return path_error("close", target, errno);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return path_error("rename", target, err);
  }
  // By now the new file is in place, so a failure here is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);  // makes the rename itself durable
    ::close(dfd);
  }
  return {};
}

std::string env_or(const char* name, const std::string& fallback) {
  std::string v = getenv_str(name);
  return v.empty() ? fallback : v;
}

bool exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace harbrix::cli
