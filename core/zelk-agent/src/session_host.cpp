#include "zelk/agent/session_host.hpp"

#include <cstdio>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "zelk/agent/agent_log.hpp"
#include "zelk/agent/fixed_password.hpp"
#include "zelk/base/log.hpp"
#include "zelk/base/thread_name.hpp"
#include "zelk/base/timeout.hpp"

namespace zelk::agent {
namespace {

constexpr std::string_view kTarget = "zelk_agent::host";
constexpr std::chrono::milliseconds kFirstWait{3000};
constexpr std::chrono::milliseconds kLongestWait{60000};

}  // namespace

std::chrono::milliseconds next_backoff(std::chrono::milliseconds wait) { return std::min(wait * 2, kLongestWait); }

asio::awaitable<AgentError> run_host_helper(AgentConfig config, HostLoopOptions options) {
  auto password = unprotect_password(config);
  if (!password) co_return password.error();
  log::info(kTarget, "agent host helper starting", {log::display("config", config_summary(config))});
  auto context = std::make_shared<HostContext>(std::move(*password));
  if (options.on_context) options.on_context(context);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_control_pipe(config.owner_sid, context, options.control), asio::detached);

  auto wait = kFirstWait;
  while (true) {
    auto result = co_await run_hosting_round(config, *context, options.round);
    context->set_engine(nullptr);
    context->set_connected_peer(std::nullopt);
    if (result) {
      log::warn(kTarget, "hosting round ended; re-arming", {log::text("reason", *result)});
      wait = kFirstWait;
    } else {
      log::warn(kTarget, "hosting round failed",
                {log::display("error", result.error().message()), log::display("retry_in", format_duration(wait))});
    }
    if (options.sleep) {
      co_await options.sleep(wait);
    } else {
      co_await sleep_for(wait);
    }
    if (!result) wait = next_backoff(wait);
  }
}

int run_session_host() {
  init_file_logging("host");
  auto config = load_config();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().report().c_str());
    return 1;
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  unsigned count = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 0; i + 1 < count; ++i) {
    workers.emplace_back([&io] {
      name_this_thread("zelk-agent");
      io.run();
    });
  }
  auto done = asio::co_spawn(io, run_host_helper(std::move(*config)), asio::use_future);
  name_this_thread("zelk-agent");
  std::thread main_worker([&io] { io.run(); });
  AgentError error = done.get();
  io.stop();
  main_worker.join();
  for (auto& t : workers) t.join();
  std::fprintf(stderr, "%s\n", error.report().c_str());
  return 1;
}

}  // namespace zelk::agent
