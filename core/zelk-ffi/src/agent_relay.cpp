// The body of agent_request: the application's JSON request to the agent's
// control socket and the agent's reply back, through the agent-control client.
//
// The client blocks, so the exchange runs on the library's pool for agent
// exchanges (runtimes.hpp), handed over by a task on the engine runtime. Its
// deadline runs from the call: a request that waited for a free pool thread
// has only what is left of it, so a burst of requests to a silent agent all
// answer within one deadline. The socket is $ZELKAPP_AGENT_SOCKET when set,
// else the agent's default.
#include "agent_relay.hpp"

#include <atomic>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "call_frame.hpp"
#include "ops.hpp"

#if ZELK_FFI_AGENT_CONTROL
#include "zelk/control/client.hpp"
#endif

namespace zelk::ffi {
namespace {

std::atomic<std::chrono::milliseconds::rep> deadline_ms{kAgentRequestDeadline.count()};

}  // namespace

void set_agent_request_deadline(std::chrono::milliseconds deadline) { deadline_ms.store(deadline.count()); }

}  // namespace zelk::ffi

namespace zelk::ffi::ops {
namespace {

using Clock = std::chrono::steady_clock;

#if ZELK_FFI_AGENT_CONTROL

using Relayed = std::expected<std::string, Failure>;

Failure failure_of(const control::ControlError& e) {
  Failure f{e.message(), {}};
  if (e.cause()) f.causes.push_back(*e.cause());
  return f;
}

control::ClientOptions socket_options() {
  control::ClientOptions options;
  if (const char* path = std::getenv("ZELKAPP_AGENT_SOCKET"); path != nullptr && *path != '\0') {
    options.socket_path = path;
  }
  return options;
}

// The blocking exchange, on the pool; it owns its arguments.
asio::awaitable<Relayed> exchange(std::string request, control::ClientOptions options, Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) co_return std::unexpected(failure_of(control::ControlError::no_answer()));
  options.deadline = left;
  auto reply = control::agent_request(request, options);
  if (!reply) co_return std::unexpected(failure_of(reply.error()));
  co_return std::move(*reply);
}

asio::awaitable<Relayed> agent_request_task(std::string request, Clock::time_point deadline) {
  auto [failure, relayed] =
      co_await asio::co_spawn(agent_exchange_executor(), exchange(std::move(request), socket_options(), deadline),
                              asio::experimental::as_tuple(asio::use_awaitable));
  if (failure) co_return std::unexpected(Failure{"the control request task failed", {fault_text(failure)}});
  co_return std::move(relayed);
}

Work relay(std::string request, Clock::time_point deadline) {
  auto relayed = co_await run_on_engine(agent_request_task(std::move(request), deadline));
  if (!relayed) co_return error_reply(report(relayed.error()));
  if (!*relayed) co_return error_reply(report(relayed->error()));
  co_return success(Value::text(**relayed));
}

#endif

}  // namespace

// A plain function: the deadline is fixed on the caller's thread, at the call.
Work agent_request(std::string request) {
#if ZELK_FFI_AGENT_CONTROL
  return relay(std::move(request), Clock::now() + std::chrono::milliseconds(deadline_ms.load()));
#else
  (void)request;
  return [](std::string) -> Work {
    co_return error_reply("the agent-control client is not part of this build");
  }(std::string());
#endif
}

}  // namespace zelk::ffi::ops
