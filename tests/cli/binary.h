// Runs the built harbrix-agent binary and collects what it printed and its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harbrix::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// env: the whole environment of the child (nothing is inherited). input: its standard input.
RunResult run_agent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const std::string& input = "");

// The built binary running in the background, its output collected as it comes.
class AgentProcess {
 public:
  // `through`: a program that runs the agent in its place with the same process id (prlimit
  // and its options), if any.
  AgentProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::vector<std::string>& through = {});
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
