#include "binary.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace harbrix::testing {

namespace {

// Starts the binary with stdin, stdout and stderr on pipes; the caller's ends are returned.
// The binary runs under `wrapper` (a program and its arguments, the binary's path last) when it
// is not empty.
pid_t spawn_agent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int& in_fd,
                  int& out_fd, int& err_fd, const std::vector<std::string>& wrapper = {}) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argv_s = wrapper;
  argv_s.push_back(HARBRIX_AGENT_BIN);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn");
  in_fd = in[1];
  out_fd = out[0];
  err_fd = err[0];
  return pid;
}

// Runs the binary as user and group `as` (through setpriv, with no other groups).
std::vector<std::string> as_user(std::optional<uid_t> as) {
  if (!as) return {};
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(*as), "--regid=" + std::to_string(*as), "--clear-groups",
          "--"};
}

// Feeds `input`, collects the output and reaps the child.
RunResult collect(pid_t pid, int in_fd, int out_fd, int err_fd, const std::string& input) {
  if (!input.empty()) (void)!write(in_fd, input.data(), input.size());
  close(in_fd);
  RunResult r;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, 60000) <= 0) break;  // bounded: a hung child fails the test below
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        close(f.fd);
        f.fd = -1;
        --open_fds;
      } else {
        (f.fd == out_fd ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (open_fds > 0) kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::vector<std::string> argv_of(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {HARBRIX_AGENT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> envp_of(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Starts the binary with `fa` and SIGPIPE at its default effect, as a shell starts it (the
// test program itself may ignore SIGPIPE, and an ignored signal stays ignored across exec).
pid_t spawn_with(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 posix_spawn_file_actions_t& fa) {
  auto argv_s = argv_of(args);
  auto env_s = envp_of(env);
  auto argv = pointers(argv_s), envp = pointers(env_s);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe_default;
  sigemptyset(&pipe_default);
  sigaddset(&pipe_default, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe_default);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn");
  return pid;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;  // bounded: a hung child fails the caller's checks
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

RunResult run_agent_into_closed_pipe(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  close(out[0]);  // nobody will read what the child prints
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = spawn_with(args, env, fa);
  close(out[1]);
  close(err[1]);
  RunResult r;
  r.err = read_all(err[0]);
  close(err[0]);
  r.status = wait_status(pid, std::chrono::seconds(30));
  return r;
}

pid_t spawn_agent_err_pipe(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                           int& err_fd) {
  int err[2];
  if (pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = spawn_with(args, env, fa);
  close(err[1]);
  err_fd = err[0];
  return pid;
}

int wait_status(pid_t pid, std::chrono::milliseconds limit) {
  int st = 0;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                           std::optional<uid_t> as)
    : AgentProcess(args, env, as_user(as)) {}

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                           const std::vector<std::string>& through) {
  int in = -1, out = -1, err = -1;
  pid_ = spawn_agent(args, env, in, out, err, through);
  close(in);
  reader_ = std::thread([this, out, err] {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
      if (poll(fds, 2, 60000) <= 0) break;  // bounded: wait() kills a hung child
      for (auto& f : fds) {
        if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = read(f.fd, buf, sizeof buf);
        std::lock_guard lk(mu_);
        if (n <= 0) {
          close(f.fd);
          f.fd = -1;
          --open_fds;
        } else {
          (f.fd == out ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
        }
        cv_.notify_all();
      }
    }
    for (auto& f : fds)
      if (f.fd >= 0) close(f.fd);
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  });
}

AgentProcess::~AgentProcess() {
  // With a limit of zero the child is killed unless its outputs have already closed. wait also
  // joins reader_; destroying a thread still joinable would end the program.
  if (!reaped_) wait(std::chrono::milliseconds(0));
}

bool AgentProcess::wait_for_err(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // The wait also ends when the output closes, so the text is looked for once more; text in the
  // last output still counts.
  return cv_.wait_for(lk, limit, [&] { return closed_ || result_.err.find(text) != std::string::npos; }) &&
         result_.err.find(text) != std::string::npos;
}

// Use before wait(): once the child is reaped, its pid may belong to another process.
void AgentProcess::signal(int sig) { kill(pid_, sig); }

// Call once per object, since reader_ can be joined only once. The lock is dropped before the join
// because the reader needs mu_ to finish.
RunResult AgentProcess::wait(std::chrono::milliseconds limit) {
  {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return closed_; })) kill(pid_, SIGKILL);
  }
  reader_.join();
  int st = 0;
  waitpid(pid_, &st, 0);
  reaped_ = true;
  std::lock_guard lk(mu_);
  // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
  result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return result_;
}

std::string AgentProcess::err() const {
  std::lock_guard lk(mu_);
  return result_.err;
}

RunResult run_agent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const std::string& input, std::optional<uid_t> as) {
  int in_fd, out_fd, err_fd;
  pid_t pid = spawn_agent(args, env, in_fd, out_fd, err_fd, as_user(as));
  return collect(pid, in_fd, out_fd, err_fd, input);
}

RunResult run_wrapped(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env) {
  int in_fd, out_fd, err_fd;
  pid_t pid = spawn_agent(args, env, in_fd, out_fd, err_fd, wrapper);
  return collect(pid, in_fd, out_fd, err_fd, "");
}

TempDir::TempDir() {
  // mkdtemp writes the final name over the X's, so it needs a string it may change.
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/harbrix-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from the directory; without them its contents could not be
  // removed. Passing ec keeps the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner block closes the file, so the data is written out before the mode changes, even to
    // a read-only one.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  // Sets the exact mode, whatever the umask or an existing file's mode was.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

}  // namespace harbrix::testing
