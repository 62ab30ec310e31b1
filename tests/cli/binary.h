// Runs the built harbrix-agent binary and collects what it printed and its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harbrix::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// env: the whole environment of the child (nothing is inherited). input: its standard input.
// as: the user (and group) id to run it as, instead of this process's.
RunResult run_agent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const std::string& input = "", std::optional<uid_t> as = std::nullopt);
// The binary run by `wrapper`, a program and its arguments to which the binary's path and
// `args` are added (unshare, a shell).
RunResult run_wrapped(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env);

// Runs the binary with standard output on a pipe whose reader has gone before it starts (as
// `harbrix-agent status | true` can leave it); standard error is collected in `err`.
RunResult run_agent_into_closed_pipe(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env);

// Starts the binary in the background with standard input and output on /dev/null and standard
// error on a pipe whose reading end `err_fd` the caller owns.
pid_t spawn_agent_err_pipe(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                           int& err_fd);
// Waits for the child (at most `limit`, then it is killed) and gives its exit status, or 128 +
// the signal that ended it.
int wait_status(pid_t pid, std::chrono::milliseconds limit);

// The built binary running in the background, its output collected as it comes.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               std::optional<uid_t> as = std::nullopt);
  // `through`: a program that runs the agent in its place with the same process id (prlimit
  // and its options), if any.
  AgentProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::vector<std::string>& through);
  ~AgentProcess();  // kills the child if it still runs
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Waits until standard error holds `text`; false when it does not within `limit` or the
  // child closed its output first.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void signal(int sig);
  // Waits for the child to end (at most `limit`, then it is killed) and returns what it printed.
  RunResult wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  RunResult result_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// A fresh temporary directory, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data, int mode = 0600);

}  // namespace harbrix::testing
