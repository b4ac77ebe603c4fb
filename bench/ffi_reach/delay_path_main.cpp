// zelk-bench-delay-path: one DelayedPath (server/testing) as a process of its
// own, for zelk-bench-ffi-reach to put a round trip between its parties and
// the rendezvous server or its relay. Every datagram, each way, is held for
// DELAY ms plus up to JITTER ms more; every client has a socket of its own
// toward the server.
//
//   zelk-bench-delay-path --delay-ms DELAY [--jitter-ms JITTER] --to HOST:PORT
//
// Once it listens it prints "front 127.0.0.1:PORT" (where clients send) on a
// line of its own, then runs until it is killed or its standard input closes.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <unistd.h>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "delayed_path.hpp"

namespace {

[[noreturn]] void usage(const char* self) {
  std::fprintf(stderr, "usage: %s --delay-ms DELAY [--jitter-ms JITTER] --to HOST:PORT\n", self);
  std::exit(2);
}

long millis_arg(const char* self, const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end || v < 0 || v > 60'000) usage(self);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const char* self = argv[0];
  long delay = -1, jitter = 0;
  std::string to;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) usage(self);
    if (a == "--delay-ms") delay = millis_arg(self, argv[++i]);
    else if (a == "--jitter-ms") jitter = millis_arg(self, argv[++i]);
    else if (a == "--to") to = argv[++i];
    else usage(self);
  }
  const auto colon = to.rfind(':');
  if (delay < 0 || colon == std::string::npos) usage(self);
  asio::ip::udp::endpoint server;
  try {
    server = asio::ip::udp::endpoint(asio::ip::make_address(to.substr(0, colon)),
                                     static_cast<unsigned short>(std::stoul(to.substr(colon + 1))));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: bad address %s: %s\n", self, to.c_str(), e.what());
    return 2;
  }

  zelk::rendezvous::testing::DelayedPath path(
      {.delay = std::chrono::milliseconds(delay), .jitter = std::chrono::milliseconds(jitter)});
  path.forward_to(server);
  std::printf("front %s\n", path.front_text().c_str());
  std::fflush(stdout);

  // The caller holds our stdin; when it goes, so do we.
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
