#pragma once
// Test support: the log lines written since a LogCapture was made. Every
// line of the test program also goes to one file (a sink cannot be taken
// back), which a capture reads from the point where it began.
//
// THREADING: read a capture on the test's thread; the lines may come from any.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "zelk/base/log.hpp"

namespace zelk::log::testing {

class LogCapture {
 public:
  LogCapture() : start_(size()) {}

  // Everything logged since the capture began.
  std::string text() const {
    std::ifstream in(file());
    in.seekg(static_cast<std::streamoff>(start_));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // How many times `needle` occurs in it.
  int count(std::string_view needle) const {
    const std::string all = text();
    int n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
    return n;
  }

 private:
  static const std::filesystem::path& file() {
    static const std::filesystem::path path = [] {
      auto p = std::filesystem::temp_directory_path() / ("zelk-test-log-" + std::to_string(::getpid()));
      std::filesystem::remove(p);
      add_file(p);
      return p;
    }();
    return path;
  }
  static std::uintmax_t size() {
    std::error_code ec;
    const auto n = std::filesystem::file_size(file(), ec);
    return ec ? 0 : n;
  }

  std::uintmax_t start_;
};

}  // namespace zelk::log::testing
