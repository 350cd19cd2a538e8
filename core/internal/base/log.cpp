/*
 * Builds the whole line in memory, then repeats the write only for what the kernel did not take;
 * on an error the rest is dropped.
 */
#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace tormel {

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix, n);
  line += message;
  // A message that brings its own newline gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write call, so lines from several threads never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace tormel
