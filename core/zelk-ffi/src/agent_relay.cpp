// The body of agent_request: the application's JSON request to the agent's
// control socket and the agent's reply back, through the agent-control client.
//
// The client blocks (within its own 10 s deadline), so the exchange runs on
// the pool for blocking work, handed over by a task on the engine runtime.
// The socket is $ZELKAPP_AGENT_SOCKET when set, else the agent's default.
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "call_frame.hpp"
#include "ops.hpp"

#if ZELK_FFI_AGENT_CONTROL
#include "zelk/base/thread_name.hpp"
#include "zelk/control/client.hpp"
#endif

namespace zelk::ffi::ops {
namespace {

#if ZELK_FFI_AGENT_CONTROL

using Relayed = std::expected<std::string, Failure>;

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(4);  // never destroyed: a job may outlive main
  return *pool;
}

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
asio::awaitable<Relayed> exchange(std::string request, control::ClientOptions options) {
  name_this_thread("zelk-engine");
  auto reply = control::agent_request(request, options);
  if (!reply) co_return std::unexpected(failure_of(reply.error()));
  co_return std::move(*reply);
}

asio::awaitable<Relayed> agent_request_task(std::string request) {
  auto [failure, relayed] = co_await asio::co_spawn(blocking_pool(), exchange(std::move(request), socket_options()),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
  if (failure) co_return std::unexpected(Failure{"the control request task failed", {fault_text(failure)}});
  co_return std::move(relayed);
}

#endif

}  // namespace

Work agent_request(std::string request) {
#if ZELK_FFI_AGENT_CONTROL
  auto relayed = co_await run_on_engine(agent_request_task(std::move(request)));
  if (!relayed) co_return error_reply(report(relayed.error()));
  if (!*relayed) co_return error_reply(report(relayed->error()));
  co_return success(Value::text(**relayed));
#else
  (void)request;
  co_return error_reply("the agent-control client is not part of this build");
#endif
}

}  // namespace zelk::ffi::ops
