// The settings file reader on any file contents. A file it accepts is written back with
// settings_text and must read back as the same settings.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/settings.h"

namespace {

// One in-memory file for the whole run, reached through /proc/self/fd.
struct MemFile {
  int fd = memfd_create("settings", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  void put(const void* data, size_t size) {
    if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
    if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  }
};

bool ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbrix::cli;
  static MemFile file;
  file.put(data, size);
  auto s = load_settings(file.path);
  if (!s) {
    if (s.error().message().empty()) std::abort();
    return 0;
  }
  (void)s->complete();
  std::string text = settings_text(*s);
  file.put(text.data(), text.size());
  auto again = load_settings(file.path);
  if (!again) std::abort();
  // Invalid UTF-8 is written as U+FFFD, so only plain ASCII settings must match exactly.
  if (ascii(s->panel) && ascii(s->api_key) && ascii(s->private_key) && ascii(s->name) && !(*again == *s))
    std::abort();
  return 0;
}
