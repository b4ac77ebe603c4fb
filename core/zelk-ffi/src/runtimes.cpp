#include "runtimes.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "zelk/base/log.hpp"
#include "zelk/base/thread_pool.hpp"
#include "zelk/core/engine_runtime.hpp"
#include "zelk/core/live_sessions.hpp"

namespace zelk::ffi {
namespace {

thread_local bool library_thread = false;

std::atomic<core::EngineRuntime*> engine_runtime{nullptr};

std::atomic<bool> halted{false};

// Well under a second for the peers' acknowledgements at the shutdown; on a
// link slower than that the endpoint's close still reaches them at once.
constexpr std::chrono::milliseconds kSessionEndWait{400};

core::EngineRuntime& build_engine_runtime() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto dir = log_directory(core::process_env); dir && open_log_file(*dir)) {
      log::info("zelk_ffi", "zelk-ffi engine runtime starting",
                {log::kv("pid", static_cast<unsigned long>(::getpid())), log::text("version", kLibraryVersion)});
    }
    engine_runtime.store(&core::EngineRuntime::global(), std::memory_order_release);
  });
  return *engine_runtime.load(std::memory_order_acquire);
}

// Built on first use and never destroyed: tasks may still be queued when the process exits.
std::atomic<ThreadPool*> bridge{nullptr};
std::atomic<ThreadPool*> agent_pool{nullptr};

ThreadPool& pool_in(std::atomic<ThreadPool*>& slot, const char* name, unsigned threads) {
  if (auto* made = slot.load(std::memory_order_acquire)) return *made;
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto* made = slot.load(std::memory_order_acquire)) return *made;
  // Threads of the library's own (the bridge's call executor, the pool of
  // blocking agent exchanges), named from their start and joined at halt().
  auto* made = new ThreadPool({.name = name, .threads = threads, .on_start = [] { library_thread = true; }});
  slot.store(made, std::memory_order_release);
  return *made;
}

}  // namespace

asio::any_io_executor engine_executor() {
  if (auto* runtime = engine_runtime.load(std::memory_order_acquire)) return runtime->executor();
  return build_engine_runtime().executor();
}

asio::any_io_executor bridge_executor() {
  // A few threads are plenty, since bodies only wait.
  return pool_in(bridge, "zelk-bridge", 4).executor();
}

asio::any_io_executor agent_exchange_executor() {
  // Each exchange blocks a thread for at most its deadline.
  return pool_in(agent_pool, "zelk-engine", 4).executor();
}

void end_sessions_before_halt() {
  // Once only, and only a call that really ends them counts: one made from a
  // library thread, which cannot wait for the runtime, leaves it to the next.
  static std::mutex mu;
  static bool ended = false;
  auto* runtime = engine_runtime.load(std::memory_order_acquire);
  if (runtime == nullptr || on_library_thread()) return;
  std::lock_guard lock(mu);
  if (ended) return;
  ended = true;
  if (!halted.load(std::memory_order_acquire)) {
    core::end_live_sessions(kSessionEndWait);
    return;
  }
  // That earlier call stopped the runtime: once its threads have ended, one
  // of ours runs it for as long as the sessions take to end.
  runtime->halt();
  asio::io_context& io = runtime->context();
  io.restart();
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        log::error("zelk_ffi", "engine task threw", {log::kv("error", e.what())});
      }
    }
  });
  core::end_live_sessions(kSessionEndWait);
  work.reset();
  io.stop();
  runner.join();
}

void halt_runtimes() {
  halted.store(true, std::memory_order_release);
  const bool joins = !on_library_thread();
  for (auto* slot : {&bridge, &agent_pool}) {
    if (auto* pool = slot->load(std::memory_order_acquire)) pool->halt();
  }
  if (auto* runtime = engine_runtime.load(std::memory_order_acquire)) {
    runtime->halt();
    core::halt_blocking_pool();
    // Every runtime thread has ended: a close still queued there runs here.
    if (joins) core::close_endpoints_left();
  }
}

bool runtimes_halted() { return halted.load(std::memory_order_acquire); }

bool on_library_thread() {
  if (library_thread) return true;
  auto* runtime = engine_runtime.load(std::memory_order_acquire);
  return runtime != nullptr && runtime->context().get_executor().running_in_this_thread();
}

std::optional<std::filesystem::path> log_directory(const core::EnvLookup& env) {
  if (auto state = env("XDG_STATE_HOME")) return std::filesystem::path(*state) / "ZelkApp" / "logs";
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".local" / "state" / "ZelkApp" / "logs";
  return std::nullopt;
}

bool open_log_file(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec || !std::filesystem::is_directory(directory, ec)) return false;
  // The file alone: the program that loaded the library keeps its own output.
  if (!log::use_file(directory / "zelk-ffi.log")) return false;
  const char* filter = std::getenv("ZELK_LOG");
  log::set_filter(filter != nullptr ? filter : "info");
  return true;
}

void quiet_until_log_file() { log::set_filter("off"); }

}  // namespace zelk::ffi
