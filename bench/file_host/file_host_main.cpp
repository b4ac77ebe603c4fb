// zelk-bench-file-host: the receiving side of the file benchmark as a process
// of its own, as a hosting agent runs it: an engine on its own runtime that
// registers with the rendezvous server, hosts with the given session password
// (no consent; the screen is not granted, so only the file moves) and stores
// the files a viewer sends.
//
//   zelk-bench-file-host --rendezvous IP:PORT --data DIR --password TEXT
//
// Lines on stdout, each flushed at once:
//   registered <PC ID>
//   stored <ns> <path>   a file stored whole; <ns>: when its last byte was
//                        written, on the steady clock (CLOCK_MONOTONIC, which
//                        the benchmark process shares)
//   failed <text>        a transfer or the start failed
// It ends when its stdin closes. The log goes to stderr (ZELK_LOG; "warn" by
// default).
//
// THREADING: main() waits on stdin; the engine and the event pump run on the
// runtime's threads and print under the stdio lock.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include "host/media_selection.hpp"
#include "zelk/base/log.hpp"
#include "zelk/core/engine.hpp"
#include "zelk/core/engine_runtime.hpp"
#include "zelk/core/hosting_handle.hpp"
#include "zelk/core/session_event.hpp"

namespace {

using namespace zelk::core;

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<void> pump(EventReceiver events) {
  std::optional<std::int64_t> last_byte;
  while (std::optional<SessionEvent> e = co_await events.recv()) {
    if (auto* p = std::get_if<event::FileProgress>(&*e)) {
      if (p->direction == TransferDirection::Incoming && p->bytes == p->total) last_byte = steady_ns();
    } else if (auto* d = std::get_if<event::FileDone>(&*e)) {
      std::printf("stored %lld %s\n", static_cast<long long>(last_byte.value_or(steady_ns())), d->path.c_str());
      std::fflush(stdout);
      last_byte.reset();
    } else if (auto* f = std::get_if<event::FileFailed>(&*e)) {
      std::printf("failed %s\n", f->error.c_str());
      std::fflush(stdout);
    }
  }
}

int usage() {
  std::fprintf(stderr, "usage: zelk-bench-file-host --rendezvous IP:PORT --data DIR --password TEXT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (argc != 7 || !args.count("--rendezvous") || !args.count("--data") || !args.count("--password")) return usage();
  if (!std::getenv("ZELK_LOG")) zelk::log::set_filter("warn");

  const std::filesystem::path dir = args["--data"];
  std::map<std::string, std::string> vars{{"HOME", dir.string()},
                                          {"TMPDIR", (dir / "tmp").string()},
                                          {"ZELK_CAPTURE_SOURCE", "mock"},
                                          {"ZELK_VIDEO_CODEC", "passthrough"},
                                          {"ZELK_INPUT_SINK", "noop"}};
  std::filesystem::create_directories(dir / "tmp");
  EnvLookup env = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };

  auto* runtime = new EngineRuntime();  // never destroyed: late pool work may still land on it
  EngineConfig c;
  c.rendezvous_host = "localhost";
  c.display_name = "bench file host";
  c.data_dir = dir;
  const std::string& rv = args["--rendezvous"];
  const auto colon = rv.rfind(':');
  std::error_code ec;
  const auto address = asio::ip::make_address(rv.substr(0, colon == std::string::npos ? 0 : colon), ec);
  if (colon == std::string::npos || ec) return usage();
  c.rendezvous_socket_addr = asio::ip::udp::endpoint(address, static_cast<unsigned short>(std::atoi(rv.c_str() + colon + 1)));
  c.role = Role::Host;
  c.env = env;
  auto started = asio::co_spawn(runtime->executor(), start_engine(std::move(c)), asio::use_future).get();
  if (!started) {
    std::printf("failed %s\n", started.error().message().c_str());
    return 1;
  }
  std::shared_ptr<Engine> engine = *started;
  mark_hosting(*engine, false);
  HostOptions options;
  options.media = media_from_env(env);
  options.permissions.view = false;
  HostingHandle run = start_hosting_run(engine, args["--password"], std::move(options));
  asio::co_spawn(runtime->executor(), pump(std::move(*run.take_events())), asio::detached);
  std::printf("registered %s\n", engine->device_id().c_str());
  std::fflush(stdout);

  for (std::string line; std::getline(std::cin, line);) {
  }
  run.stop();
  engine.reset();
  std::fflush(stdout);
  std::_Exit(0);  // the runtime's threads are left to the exit
}
