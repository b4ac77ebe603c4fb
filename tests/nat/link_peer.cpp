// zelk-link-peer: one engine, as a host or as a viewer, that registers with
// a rendezvous server, makes one peer link and proves it by an exchange of
// data both ways. The NAT tests run one in each network namespace.
//
//   zelk-link-peer host   --rendezvous IP:PORT --data DIR
//   zelk-link-peer viewer --rendezvous IP:PORT --data DIR --target PC_ID
//
// Lines on stdout, each flushed at once:
//   registered <PC ID>                      once the engine is registered
//   linked path=<path> remote=<IP:PORT>     after the exchange succeeded
//   failed: <text>                          instead, on any failure (exit 1)
// Usage errors print to stderr and exit 2. The log goes to stderr (ZELK_LOG).
//
// THREADING: main() waits on futures; the engine and both link sides run on
// the engine's strand of a private runtime.

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "zelk/core/engine.hpp"
#include "zelk/core/engine_runtime.hpp"
#include "zelk/core/host_link.hpp"
#include "zelk/core/viewer_link.hpp"
#include "zelk/net/candidates.hpp"
#include "zelk/net/timeout.hpp"

// g++ 12 mistakes the frame allocator of some inlined coroutines for a
// mismatched new/delete pair (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace std::chrono_literals;
using zelk::core::Engine;

// Large enough to take many packets each way, small enough for the relay.
constexpr std::size_t kPayloadSize = 64 * 1024;
// Registration, the whole link (the slowest path is the relay after every
// direct attempt) and the exchange each finish well within this.
constexpr auto kStageLimit = 90s;

std::vector<std::uint8_t> payload(std::uint8_t seed) {
  std::vector<std::uint8_t> out(kPayloadSize);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + i / 251);
  return out;
}

struct Outcome {
  std::string error;
  std::string path;
  std::string remote;
};

asio::awaitable<Outcome> host_side(std::shared_ptr<Engine> host) {
  Outcome out;
  auto incoming = co_await host->rendezvous()->next_incoming();
  if (!incoming) {
    out.error = "rendezvous link closed before a viewer asked";
    co_return out;
  }
  auto link = co_await zelk::core::establish_host_link(zelk::core::link_context(*host), std::move(*incoming));
  if (!link) {
    out.error = "link: " + link.error().message();
    co_return out;
  }
  std::vector<std::uint8_t> got(kPayloadSize);
  if (auto r = co_await link->recv->read_exact(got); !r) {
    out.error = "read: " + r.error().message();
    co_return out;
  }
  if (got != payload('v')) {
    out.error = "the viewer's data arrived changed";
    co_return out;
  }
  if (auto w = co_await link->send->write(payload('h')); !w) {
    out.error = "write: " + w.error().message();
    co_return out;
  }
  // The viewer closes once it has the answer; waiting keeps the answer from
  // being cut off by this side going away.
  co_await zelk::net::with_timeout(link->connection->closed(), 20s);
  out.path = std::string(zelk::core::to_string(link->path));
  out.remote = zelk::net::socket_addr_text(link->connection->remote_endpoint());
  co_return out;
}

asio::awaitable<Outcome> viewer_side(std::shared_ptr<Engine> viewer, std::string target) {
  Outcome out;
  auto link = co_await zelk::core::establish_viewer_link(viewer, std::move(target));
  if (!link) {
    out.error = "link: " + link.error().message();
    co_return out;
  }
  auto stream = co_await link->connection->open_bi();
  if (!stream) {
    out.error = "open stream: " + stream.error().message();
    co_return out;
  }
  if (auto w = co_await stream->send->write(payload('v')); !w) {
    out.error = "write: " + w.error().message();
    co_return out;
  }
  std::vector<std::uint8_t> got(kPayloadSize);
  if (auto r = co_await stream->recv->read_exact(got); !r) {
    out.error = "read: " + r.error().message();
    co_return out;
  }
  if (got != payload('h')) {
    out.error = "the host's answer arrived changed";
    co_return out;
  }
  out.path = std::string(zelk::core::to_string(link->path));
  out.remote = zelk::net::socket_addr_text(link->connection->remote_endpoint());
  link->connection->close(0, "done");
  co_return out;
}

template <class T>
std::optional<T> await_on(const asio::any_io_executor& ex, asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(ex, std::move(aw), asio::use_future);
  if (fut.wait_for(kStageLimit) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int fail(const std::string& text) {
  say("failed: " + text);
  return 1;
}

// A stage that overran leaves work behind on the runtime that would keep its
// threads from joining: leave at once.
[[noreturn]] void fail_now(const std::string& text) {
  say("failed: " + text);
  std::_Exit(1);
}

int usage(const std::string& text) {
  std::fprintf(stderr,
               "zelk-link-peer: %s\nusage: zelk-link-peer host|viewer --rendezvous IP:PORT --data DIR "
               "[--target PC_ID]\n",
               text.c_str());
  return 2;
}

struct Args {
  std::string role;
  asio::ip::udp::endpoint rendezvous;
  std::string rendezvous_host;
  std::string data;
  std::string target;
};

std::optional<Args> parse(int argc, char** argv, std::string& error) {
  Args a;
  if (argc < 2) {
    error = "missing role";
    return std::nullopt;
  }
  a.role = argv[1];
  if (a.role != "host" && a.role != "viewer") {
    error = "unknown role \"" + a.role + "\"";
    return std::nullopt;
  }
  std::string rendezvous;
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) {
      error = name + " needs a value";
      return std::nullopt;
    }
    const std::string value = argv[i + 1];
    if (name == "--rendezvous") rendezvous = value;
    else if (name == "--data") a.data = value;
    else if (name == "--target") a.target = value;
    else {
      error = "unknown option " + name;
      return std::nullopt;
    }
  }
  const auto colon = rendezvous.rfind(':');
  asio::error_code ec;
  const auto addr = asio::ip::make_address(rendezvous.substr(0, colon == std::string::npos ? 0 : colon), ec);
  unsigned long port = 0;
  if (colon != std::string::npos) port = std::strtoul(rendezvous.c_str() + colon + 1, nullptr, 10);
  if (ec || port == 0 || port > 65535) {
    error = "--rendezvous: expected IPv4:PORT, got \"" + rendezvous + "\"";
    return std::nullopt;
  }
  a.rendezvous = asio::ip::udp::endpoint(addr, static_cast<unsigned short>(port));
  a.rendezvous_host = addr.to_string();
  if (a.data.empty()) {
    error = "--data is required";
    return std::nullopt;
  }
  if ((a.role == "viewer") == a.target.empty()) {
    error = a.role == "viewer" ? "a viewer needs --target" : "a host takes no --target";
    return std::nullopt;
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto args = parse(argc, argv, error);
  if (!args) return usage(error);

  zelk::core::EngineConfig config;
  config.rendezvous_host = args->rendezvous_host;
  config.display_name = "link peer " + args->role;
  config.data_dir = args->data;
  config.rendezvous_socket_addr = args->rendezvous;
  config.role = args->role == "host" ? zelk::core::Role::Host : zelk::core::Role::Viewer;
  // Temporary files stay in the peer's own directory.
  const std::string tmp = args->data + "/tmp";
  config.env = [tmp](std::string_view name) -> std::optional<std::string> {
    if (name == "TMPDIR") return tmp;
    return zelk::core::process_env(name);
  };

  zelk::core::EngineRuntime runtime(2);
  auto started = await_on(runtime.executor(), zelk::core::start_engine(std::move(config)));
  if (!started) fail_now("registration did not finish in time");
  if (!*started) return fail("registration: " + started->error().message());
  std::shared_ptr<Engine> engine = **started;
  say("registered " + engine->device_id());

  const auto outcome = args->role == "host" ? await_on(engine->executor(), host_side(engine))
                                            : await_on(engine->executor(), viewer_side(engine, args->target));
  if (!outcome) fail_now("the link did not finish in time");
  engine.reset();
  if (!outcome->error.empty()) return fail(outcome->error);
  say("linked path=" + outcome->path + " remote=" + outcome->remote);
  return 0;
}
