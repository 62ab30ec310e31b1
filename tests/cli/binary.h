// Runs the built harbrix-agent binary and collects what it printed and its exit status.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace harbrix::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// env: the whole environment of the child (nothing is inherited). input: its standard input.
RunResult run_agent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const std::string& input = "");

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
