#pragma once
// Runs a shell command and hands each line of its output, without the
// newline, to a callback: how the benchmarks drive their C programs, which
// report "name value" lines.
//
// THREADING: the calling thread; the callback runs on it.

#include <cstdio>
#include <string>

namespace zelk::bench {

// The command's wait status (as pclose gives it), or -1 when it could not start.
template <class F>
int run_lines(const std::string& command, F&& line) {
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return -1;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, out)) {
    std::string text(buf);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    line(text);
  }
  return ::pclose(out);
}

}  // namespace zelk::bench
