// zelk-delay-line: a delay for the NAT lab on kernels without netem. Opens a
// TUN device in the network namespace it runs in and hands every packet the
// kernel routes into the device back to it after the delay (see DelayLine).
//
//   zelk-delay-line --device NAME --delay-ms MS [--limit PACKETS] [--for SECONDS]
//
// Prints "ready <NAME>" once the device exists (the caller then brings it up
// and routes into it), and runs until SIGTERM or SIGINT, or at the latest for
// --for seconds, so that none outlives its lab for long. The device goes with
// the program. Usage errors exit 2, a device that cannot be opened 1.
//
// THREADING: one thread runs everything on one io_context.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "delay_line.hpp"

namespace {

// The TUN device `name` without packet information headers: each read is one
// IPv4 or IPv6 packet. -1 with errno set when it cannot be made.
int open_tun(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Delays every packet routed into a TUN device by a fixed time.", "zelk-delay-line"};
  std::string device;
  int delay_ms = 0;
  std::size_t limit = 1000;
  int lifetime = 900;
  app.add_option("--device", device, "name of the TUN device to create")
      ->required()
      ->check([](const std::string& name) {
        return name.empty() || name.size() >= IFNAMSIZ ? "a device name has 1 to 15 characters" : "";
      });
  app.add_option("--delay-ms", delay_ms, "milliseconds each packet is held")->required()->check(CLI::Range(1, 10'000));
  app.add_option("--limit", limit, "packets held at most; more are dropped")
      ->capture_default_str()
      ->check(CLI::Range(1, 1'000'000));
  app.add_option("--for", lifetime, "seconds after which the program ends by itself")
      ->capture_default_str()
      ->check(CLI::Range(1, 86'400));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "zelk-delay-line: %s\n%s", e.what(), app.help().c_str());
    return 2;
  }

  const int fd = open_tun(device);
  if (fd < 0) {
    std::fprintf(stderr, "zelk-delay-line: cannot create the TUN device %s: %s\n", device.c_str(),
                 std::strerror(errno));
    return 1;
  }

  asio::io_context io;
  zelk::nat_testing::DelayLine line(io.get_executor(), fd, std::chrono::milliseconds(delay_ms), limit);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const std::error_code& ec, int) {
    if (!ec) line.stop();
  });
  asio::steady_timer lifetime_end(io, std::chrono::seconds(lifetime));
  lifetime_end.async_wait([&](const std::error_code& ec) {
    if (!ec) line.stop();
  });
  std::error_code failure;
  asio::co_spawn(io, line.run(), [&](const std::exception_ptr&, std::error_code ec) {
    failure = ec;
    signals.cancel();
    lifetime_end.cancel();
  });
  std::printf("ready %s\n", device.c_str());
  std::fflush(stdout);
  io.run();
  if (line.dropped() > 0) {
    std::fprintf(stderr, "zelk-delay-line: dropped %llu packets while full\n",
                 static_cast<unsigned long long>(line.dropped()));
  }
  if (failure) {
    std::fprintf(stderr, "zelk-delay-line: reading %s failed: %s\n", device.c_str(), failure.message().c_str());
    return 1;
  }
  return 0;
}
