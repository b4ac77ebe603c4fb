#pragma once
// What /proc says of a process the benchmarks watch: a field of its status
// file (VmRSS in kB, Threads) as a number.
//
// THREADING: any thread.

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace zelk::bench {

// The field's value, or 0 when the process or the field is gone.
inline double proc_status_field(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr);
  }
  return 0;
}

}  // namespace zelk::bench
