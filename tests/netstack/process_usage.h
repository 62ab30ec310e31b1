// What this process holds, for tests and benchmarks that count per-connection costs.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace harbrix::netstack {

// Resident memory, KiB.
inline long rss_kib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

inline int threads_now() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

}  // namespace harbrix::netstack
