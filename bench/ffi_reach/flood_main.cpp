// zelk-bench-reach-flood: networks of devices that ask the rendezvous server
// for one PC again and again and never dial it, the load of zelk-bench-ffi-reach's
// flood scenario. A bare rendezvous client (server/testing): each device has a
// QUIC connection of its own, bound to its network's loopback address
// (127.0.5.1 for the first network, 127.0.6.1 for the second, ...), registers a
// fresh key and sends a ConnectRequest for the PC every PERIOD seconds; the
// server's answers are counted and nothing more is done with them.
//
//   zelk-bench-reach-flood SERVER HOST_ID NETS DEVICES PERIOD STATS_FILE [--silent-legs]
//
// With --silent-legs each device also dials the relay of every answer that
// carries a relay hint, as the engine does (zelk::net::connect_relay, from a
// QUIC endpoint of the device's own, bound to its network's address), and then
// sends nothing more on that leg: no stream, only what its transport does by
// itself (keep-alives, acknowledging the relay's probes), as a viewer whose
// program hangs, or a device that only takes the relay's room. Each leg is kept
// until the relay closes it.
//
// Every second the tally goes to STATS_FILE (replaced whole) as one line:
//   requests N ok N refused N failed N [LEGS] [last_refusal TEXT]
//   LEGS (with --silent-legs): legs_opened N legs_refused_busy N legs_closed N legs_failed N
// "refused" counts answers with ok false, "failed" requests that got no answer
// (or connections that failed). "legs_opened" counts relay legs dialed and
// admitted, "legs_refused_busy" legs the relay closed as busy (application code
// 6, while dialing or after), "legs_closed" legs it closed otherwise, and
// "legs_failed" dials that failed otherwise. The program runs until it is killed.
//
// THREADING: one io_context on the main thread runs every device.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "rendezvous_test_client.hpp"
#include "zelk/net/relay.hpp"

namespace {

using zelk::rendezvous::testing::TestClient;
using zelk::rendezvous::testing::TestIdentity;

// The relay's close code for a session it has no room for.
constexpr std::uint64_t kRelayBusy = 6;

struct Tally {
  long requests = 0, ok = 0, refused = 0, failed = 0;
  long legs_opened = 0, legs_refused_busy = 0, legs_closed = 0, legs_failed = 0;
  std::string last_refusal;
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A silent relay leg: admitted with `hint`, then held without a word until the relay closes it.
asio::awaitable<void> silent_leg(std::shared_ptr<zelk::net::QuicEndpoint> endpoint, zelk::net::RelayHint hint,
                                 std::shared_ptr<Tally> tally) {
  auto dialed = co_await zelk::net::connect_relay(std::move(endpoint), std::move(hint));
  if (!dialed) {
    const std::string why = dialed.error().message();
    ++(why.find("code " + std::to_string(kRelayBusy) + ":") != std::string::npos ? tally->legs_refused_busy
                                                                                  : tally->legs_failed);
    co_return;
  }
  ++tally->legs_opened;
  const std::shared_ptr<zelk::net::QuicConnection> leg = std::move(*dialed);
  const zelk::net::CloseInfo info = co_await leg->closed();
  const bool busy = info.by_peer && info.cause == zelk::net::CloseInfo::Cause::Application && info.code == kRelayBusy;
  ++(busy ? tally->legs_refused_busy : tally->legs_closed);
}

// One device: connects, registers, then asks for `host_id` every `period`; after a
// failure it starts over with a fresh connection. With `silent_legs` it leaves a
// silent leg at the relay of every answer that names one.
asio::awaitable<void> device(asio::ip::udp::endpoint server, std::string local_ip, std::string host_id,
                             std::chrono::milliseconds period, bool silent_legs, std::shared_ptr<Tally> tally) {
  const TestIdentity id = TestIdentity::generate();
  std::shared_ptr<zelk::net::QuicEndpoint> legs;
  if (silent_legs) {
    const auto ex = co_await asio::this_coro::executor;
    auto ep = zelk::net::make_quic_endpoint(ex, asio::ip::udp::endpoint(asio::ip::make_address(local_ip), 0));
    if (!ep) {
      std::fprintf(stderr, "%s: cannot bind the relay legs' endpoint: %s\n", local_ip.c_str(),
                   ep.error().message().c_str());
      std::exit(1);
    }
    legs = *ep;
  }
  for (;;) {
    try {
      std::string ip = local_ip;
      auto client = co_await TestClient::connect(server, std::move(ip));
      client->set_reply_limit(std::chrono::milliseconds(10'000));
      const auto ack = co_await client->register_device(id);
      (void)ack;
      for (;;) {
        ++tally->requests;
        std::string target = host_id;
        const auto resp = co_await client->connect_to(std::move(target), id);
        if (resp.ok) {
          ++tally->ok;
        } else {
          ++tally->refused;
          tally->last_refusal = resp.error;
        }
        if (legs && resp.relay && !resp.relay->relay_addr.empty()) {
          asio::co_spawn(legs->get_executor(), silent_leg(legs, *resp.relay, tally), asio::detached);
        }
        co_await pause(period);
      }
    } catch (const std::exception& e) {
      ++tally->failed;
      std::fprintf(stderr, "%s: %s\n", local_ip.c_str(), e.what());
    }
    co_await pause(period);
  }
}

asio::awaitable<void> report(std::string path, bool legs, std::shared_ptr<Tally> tally) {
  for (;;) {
    const std::string tmp = path + ".new";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << "requests " << tally->requests << " ok " << tally->ok << " refused " << tally->refused << " failed "
          << tally->failed;
      if (legs) {
        out << " legs_opened " << tally->legs_opened << " legs_refused_busy " << tally->legs_refused_busy
            << " legs_closed " << tally->legs_closed << " legs_failed " << tally->legs_failed;
      }
      if (!tally->last_refusal.empty()) out << " last_refusal " << tally->last_refusal;
      out << "\n";
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    co_await pause(std::chrono::milliseconds(1000));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool silent_legs = argc == 8 && std::string_view(argv[7]) == "--silent-legs";
  if (argc != 7 && !silent_legs) {
    std::fprintf(stderr, "usage: %s SERVER HOST_ID NETS DEVICES PERIOD STATS_FILE [--silent-legs]\n", argv[0]);
    return 2;
  }
  const std::string server_text = argv[1];
  const auto colon = server_text.rfind(':');
  char* end = nullptr;
  const long nets = std::strtol(argv[3], &end, 10);
  const bool nets_ok = *end == '\0';
  const long devices = std::strtol(argv[4], &end, 10);
  const bool devices_ok = *end == '\0';
  const double period_s = std::strtod(argv[5], &end);
  const bool period_ok = *end == '\0';
  if (colon == std::string::npos || !nets_ok || !devices_ok || !period_ok || nets < 0 || nets > 200 || devices < 1 ||
      devices > 100 || !(period_s >= 0.05 && period_s <= 3600)) {
    std::fprintf(stderr, "%s: bad arguments (SERVER is ADDRESS:PORT, NETS 0-200, DEVICES 1-100, PERIOD seconds)\n",
                 argv[0]);
    return 2;
  }
  asio::ip::udp::endpoint server;
  try {
    server = asio::ip::udp::endpoint(asio::ip::make_address(server_text.substr(0, colon)),
                                     static_cast<unsigned short>(std::stoul(server_text.substr(colon + 1))));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: bad server address %s: %s\n", argv[0], server_text.c_str(), e.what());
    return 2;
  }
  const auto period = std::chrono::milliseconds(static_cast<long>(period_s * 1000));
  asio::io_context io;
  auto tally = std::make_shared<Tally>();
  asio::co_spawn(io, report(argv[6], silent_legs, tally), asio::detached);
  for (long n = 0; n < nets; ++n) {
    const std::string ip = "127.0." + std::to_string(5 + n) + ".1";
    for (long d = 0; d < devices; ++d) {
      asio::co_spawn(io, device(server, ip, argv[2], period, silent_legs, tally), asio::detached);
    }
  }
  io.run();
  return 0;
}
