#include "runtimes.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "zelk/base/log.hpp"
#include "zelk/base/thread_name.hpp"
#include "zelk/core/engine_runtime.hpp"

namespace zelk::ffi {
namespace {

thread_local bool library_thread = false;

std::atomic<core::EngineRuntime*> engine_runtime{nullptr};

core::EngineRuntime& build_engine_runtime() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto dir = log_directory(core::process_env); dir && open_log_file(*dir)) {
      log::info("zelk_ffi", "zelk-ffi engine runtime starting",
                {log::kv("pid", static_cast<unsigned long>(::getpid())), log::kv("version", kLibraryVersion)});
    }
    engine_runtime.store(&core::EngineRuntime::global(), std::memory_order_release);
  });
  return *engine_runtime.load(std::memory_order_acquire);
}

// The bridge's call executor: a few threads are plenty, since bodies only wait.
class BridgeExecutor {
 public:
  BridgeExecutor() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this] {
        name_this_thread("zelk-bridge");
        library_thread = true;
        io_.run();
      });
    }
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  void halt() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace

asio::any_io_executor engine_executor() {
  if (auto* runtime = engine_runtime.load(std::memory_order_acquire)) return runtime->executor();
  return build_engine_runtime().executor();
}

namespace {
std::atomic<BridgeExecutor*> bridge{nullptr};
}  // namespace

asio::any_io_executor bridge_executor() {
  // Never destroyed: tasks may still be running when the process exits.
  static BridgeExecutor* executor = [] {
    auto* made = new BridgeExecutor();
    bridge.store(made, std::memory_order_release);
    return made;
  }();
  return executor->executor();
}

void halt_runtimes() {
  if (auto* executor = bridge.load(std::memory_order_acquire)) executor->halt();
  if (auto* runtime = engine_runtime.load(std::memory_order_acquire)) runtime->halt();
}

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
  return log::add_file(directory / "zelk-ffi.log");
}

}  // namespace zelk::ffi
