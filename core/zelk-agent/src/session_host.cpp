/*
 * Runs the session host process. It loads the config, unprotects the password into a shared
 * HostContext and starts the control pipe. It then repeats hosting rounds with a wait between
 * them: the wait doubles after each failure, up to 60 s, and returns to 3 s after a round that
 * ended without error. run_session_host drives this on an asio io_context served by several worker
 * threads. It waits on a promise set by the first of two events: the helper returning an error
 * (exit 1), or SIGTERM or SIGINT (exit 0). On a stop, any hosted session is ended first so its
 * viewer is told.
 */
#include "zelk/agent/session_host.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zelk/agent/agent_log.hpp"
#include "zelk/agent/agent_paths.hpp"
#include "zelk/agent/control_requests.hpp"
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

// Doubling from 3 s gives 3, 6, 12, 24, 48, then 60 s, where it stays.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds wait) { return std::min(wait * 2, kLongestWait); }

asio::awaitable<AgentError> run_host_helper(AgentConfig config, HostLoopOptions options) {
  auto password = unprotect_password(config);
  if (!password) co_return password.error();
  log::info(kTarget, "agent host helper starting", {log::display("config", config_summary(config))});
  auto context = std::make_shared<HostContext>(std::move(*password));
  // The context is handed out before the first round, so a stop arriving mid-round can reach that
  // round's engine.
  if (options.on_context) options.on_context(context);
  auto executor = co_await asio::this_coro::executor;
  // The control pipe runs detached beside the rounds and is never awaited here.
  asio::co_spawn(executor, run_control_pipe(config.owner_sid, context, options.control), asio::detached);

  auto wait = kFirstWait;
  while (true) {
    auto result = co_await run_hosting_round(config, *context, options.round);
    // Engine and peer are cleared after every round, so the stop path and status never see a
    // finished round's engine or viewer.
    context->set_engine(nullptr);
    context->set_connected_peer(std::nullopt);
    if (result) {
      log::warn(kTarget, "hosting round ended; re-arming", {log::text("reason", *result)});
      // A clean end resets the wait to 3 s. A failure sleeps for the current wait and doubles it
      // afterwards, so the first failure waits 3 s and the second 6 s.
      wait = kFirstWait;
    } else {
      log::warn(kTarget, "hosting round failed",
                {log::display("error", result.error().message()), log::display("retry_in", format_duration(wait))});
    }
    // options.sleep, when set, replaces the real timer, so a caller can skip the waits.
    if (options.sleep) {
      co_await options.sleep(wait);
    } else {
      co_await sleep_for(wait);
    }
    if (!result) wait = next_backoff(wait);
  }
}

asio::awaitable<void> end_session_before_exit(std::shared_ptr<HostContext> context, std::chrono::milliseconds limit) {
  if (!context) co_return;
  // Only an engine that exists and accepts ending its session leads to waiting; otherwise the exit
  // goes ahead at once.
  bool ending = context->with_engine([](HostedEngine* e) { return e != nullptr && e->end_hosting_session(); });
  if (!ending) co_return;
  log::info(kTarget, "stopping: ending the hosted session first");
  // The run clears the connected viewer once the session's end has gone out
  // and the link is closed.
  auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer poll(co_await asio::this_coro::executor);
  // Polls every 20 ms until no viewer is connected. A viewer that never clears delays the exit by
  // at most limit.
  while (context->with_status([](const AgentStatus& s) { return s.connected.has_value(); }) &&
         std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(std::chrono::milliseconds(20));
    co_await poll.async_wait(asio::use_awaitable);
  }
}

int run_session_host() {
  init_file_logging("host");
  remove_stale_temporaries(agent_data_dir());
  auto config = load_config();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().report().c_str());
    return 1;
  }
  asio::io_context io;
  // The work guard keeps io.run from returning while no handler is queued, so the workers stay up
  // until the process decides to exit.
  auto work = asio::make_work_guard(io);

  // The process ends with the first of: the loop failing (status 1), or a
  // stop (SIGTERM from the service or its manager, SIGINT) once the hosted
  // session, if any, has been ended so that its viewer is told (status 0).
  std::mutex mu;
  std::shared_ptr<HostContext> context;
  std::optional<AgentError> failure;
  std::promise<int> exit_status;
  std::once_flag decided;
  // call_once lets only the first of stop or failure set the promise, since a second set_value
  // would throw.
  auto decide = [&](int status) { std::call_once(decided, [&] { exit_status.set_value(status); }); };

  HostLoopOptions options;
  options.on_context = [&](std::shared_ptr<HostContext> c) {
    // mu guards context: it is written from the helper's coroutine and read by the signal handler,
    // which may run on different workers.
    std::lock_guard lock(mu);
    context = std::move(c);
  };
  asio::signal_set stops(io, SIGTERM, SIGINT);
  stops.async_wait([&](const asio::error_code& ec, int) {
    // An error here means the wait was cancelled rather than a signal arriving, so nothing is
    // ended.
    if (ec) return;
    std::shared_ptr<HostContext> held;
    {
      std::lock_guard lock(mu);
      held = context;
    }
    // The exit status is 0 however the session ending turns out, since its exception is ignored.
    asio::co_spawn(io, end_session_before_exit(std::move(held)), [&](std::exception_ptr) { decide(0); });
  });
  asio::co_spawn(io, run_host_helper(std::move(*config), std::move(options)),
                 [&](std::exception_ptr, AgentError error) {
                   {
                     std::lock_guard lock(mu);
                     failure = std::move(error);
                   }
                   decide(1);
                 });

  // At least two workers run, even when hardware_concurrency reports 0 or 1.
  unsigned count = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < count; ++i) {
    workers.emplace_back([&io] {
      name_this_thread("zelk-agent");
      io.run();
    });
  }
  name_this_thread("zelk-agent");
  // The main thread blocks here until decide has run once.
  int status = exit_status.get_future().get();
  if (status == 0) {
    log::info(kTarget, "agent host helper stopped");
    // The engine's own threads still run: leave at once rather than tear
    // them down under static destructors.
    std::fflush(nullptr);
    // _Exit skips static destructors and atexit handlers, so stdio buffers are flushed by hand
    // just before it.
    std::_Exit(0);
  }
  // On failure, the io_context is stopped and every worker joined before the error report is
  // printed.
  io.stop();
  for (auto& t : workers) t.join();
  settle_request_threads();
  // The lock pairs with the completion handler's write to failure.
  std::lock_guard lock(mu);
  if (failure) std::fprintf(stderr, "%s\n", failure->report().c_str());
  return 1;
}

}  // namespace zelk::agent
