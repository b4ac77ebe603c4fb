#include "zelk/agent/control_server.hpp"

#include <array>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "control_clients.hpp"
#include "zelk/agent/agent_paths.hpp"
#include "zelk/agent/control_requests.hpp"
#include "zelk/base/log.hpp"
#include "zelk/base/timeout.hpp"
#include "zelk/control/line.hpp"
#include "zelk/control/peer.hpp"

namespace zelk::agent {
namespace fs = std::filesystem;
using asio::local::stream_protocol;

namespace {

constexpr std::string_view kTarget = "zelk_agent::ctl";
constexpr std::string_view kHostTarget = "zelk_agent::host";

// What the client sent: one line, or a line longer than the bound.
struct RequestLine {
  std::string text;
  bool too_long = false;
};

// Reads the request line: up to a line feed, the end of the stream or 64 KiB.
asio::awaitable<AgentResult<RequestLine>> read_request_line(stream_protocol::socket& socket) {
  control::LineBuffer line;
  std::array<char, control::kReadChunkBytes> buf{};
  while (!line.complete()) {
    auto want = std::min(line.wanted(), buf.size());
    if (want == 0) break;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.data(), want), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || (!ec && n == 0)) {
      line.end_of_stream();
      break;
    }
    if (ec) co_return agent_fail(AgentError(ec.message()));
    line.add(std::span<const char>(buf.data(), n));
  }
  // Its start may end inside a character: too long, whatever it holds.
  if (line.too_long()) co_return RequestLine{.text = {}, .too_long = true};
  auto text = line.take();
  if (!text) co_return agent_fail(AgentError(text.error().message()));
  co_return RequestLine{.text = std::move(*text), .too_long = false};
}

// One connection: the request line within the wait, one reply line, then at
// most the hang-up wait for the client to close. A connection made to give
// way to a newer one ends wherever it is, without a reply.
asio::awaitable<AgentResult<void>> handle_control_client(stream_protocol::socket& socket, ControlClients::Seat& seat,
                                                         HostContext& context, const ControlServerOptions& options) {
  const std::string dropped = "dropped to make room for a newer client";
  auto line = co_await with_timeout(read_request_line(socket), options.request_wait);
  if (seat.dropped().stop_requested()) co_return agent_fail(AgentError(dropped));
  if (!line) co_return agent_fail(AgentError("timed out waiting for the request"));
  if (!*line) co_return agent_fail(line->error());
  seat.set_busy(true);
  control::Reply reply = control::ErrorReply{"request too long"};
  if (!(*line)->too_long) {
    reply = co_await reply_off_runtime(std::move((*line)->text), context.shared_from_this(), seat.dropped(),
                                       options.trust_lock_wait);
  }
  if (seat.dropped().stop_requested()) co_return agent_fail(AgentError(dropped));
  auto out = control::reply_line(reply);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return agent_fail(AgentError(ec.message()));
  if (n == 0) co_return agent_fail(AgentError("failed to write whole buffer"));
  seat.set_busy(false);
  std::array<char, 1> one{};
  co_await with_timeout(socket.async_read_some(asio::buffer(one), asio::experimental::as_tuple(asio::use_awaitable)),
                        options.hangup_wait);
  co_return AgentResult<void>{};
}

asio::awaitable<void> serve_pipe_client(stream_protocol::socket socket, ControlClients::Seat seat,
                                        std::shared_ptr<HostContext> context, ControlServerOptions options) {
  auto result = co_await handle_control_client(socket, seat, *context, options);
  if (!result) log::debug(kTarget, "control pipe client dropped", {log::display("error", result.error().message())});
  // The seat first: once it is left, nothing shuts the descriptor down.
  seat.leave();
  asio::error_code ignored;
  socket.close(ignored);
}

// Binds the socket; a live socket of another process at the path refuses.
AgentResult<void> listen_at(stream_protocol::acceptor& acceptor, const fs::path& path) {
  const std::string taken = "cannot create the control pipe (is another process holding its name?)";
  std::error_code fec;
  if (path.has_parent_path() && !fs::exists(path.parent_path(), fec)) {
    fs::create_directories(path.parent_path(), fec);
    if (fec) return agent_fail(AgentError(taken, fec.message()));
    ::chmod(path.parent_path().c_str(), 0755);
  }
  asio::error_code ec;
  if (fs::exists(fs::symlink_status(path, fec))) {
    stream_protocol::socket probe(acceptor.get_executor());
    probe.connect(stream_protocol::endpoint(path.string()), ec);
    if (!ec) return agent_fail(AgentError(taken, "the address is in use by a running process"));
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      return agent_fail(AgentError(taken, "the path is taken by something that is not a socket"));
    }
  }
  // Made whole under a temporary name and renamed over the name (a stale
  // socket included): the name never lacks a socket, nor holds one that is
  // not yet listening or not yet open to its clients.
  const std::string temporary = path.string() + "." + std::to_string(::getpid()) + ".new";
  struct stat left {};
  if (::lstat(temporary.c_str(), &left) == 0 && S_ISSOCK(left.st_mode)) ::unlink(temporary.c_str());
  acceptor.open(stream_protocol(), ec);
  if (!ec) acceptor.bind(stream_protocol::endpoint(temporary), ec);
  if (!ec) {
    // Anyone may connect; the peer check decides who is served.
    if (::chmod(temporary.c_str(), 0666) != 0) ec = asio::error_code(errno, asio::error::get_system_category());
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec && ::rename(temporary.c_str(), path.c_str()) != 0) {
      ec = asio::error_code(errno, asio::error::get_system_category());
    }
    if (ec) ::unlink(temporary.c_str());
  }
  if (ec) return agent_fail(AgentError(taken, ec.message()));
  return {};
}

// Accept errors that pass: descriptors or memory running out (a caller
// holding many connections), an aborted connection. The server waits and
// goes on; only its own socket failing ends it.
bool passing_accept_error(const asio::error_code& ec) {
  return ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor &&
         ec != asio::error::invalid_argument;
}

asio::awaitable<AgentResult<void>> serve(std::string owner, std::shared_ptr<HostContext> context,
                                         ControlServerOptions options) {
  if (owner.empty()) log::warn(kTarget, "no owner recorded; only SYSTEM and Administrators may use the control pipe");
  auto owner_uid = parse_owner_uid(owner);
  auto path = control_socket_path(options);
  stream_protocol::acceptor acceptor(co_await asio::this_coro::executor);
  if (auto r = listen_at(acceptor, path); !r) co_return r;
  log::info(kTarget, "control pipe listening", {log::text("pipe", path.string())});
  auto clients = ControlClients::create(options.max_clients);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!passing_accept_error(ec)) co_return agent_fail(AgentError("control pipe connect failed", ec.message()));
      log::warn(kTarget, "control pipe accept failed; retrying", {log::display("error", ec.message())});
      if (options.on_accept_error) options.on_accept_error(ec);
      pause.expires_after(options.accept_retry);
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    auto peer = control::peer_credentials(socket.native_handle());
    if (!peer || !control::peer_allowed(*peer, owner_uid)) {
      log::debug(kTarget, "control pipe client refused", {log::kv("uid", peer ? static_cast<long>(peer->uid) : -1L)});
      continue;  // closed without a reply
    }
    // Every permitted caller gets in; at the bound an older idle one gives way.
    auto seat = clients->admit(socket.native_handle());
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_pipe_client(std::move(socket), std::move(seat), context, options), asio::detached);
  }
}

}  // namespace

fs::path control_socket_path(const ControlServerOptions& options) {
  if (!options.socket_path.empty()) return options.socket_path;
  if (const char* p = std::getenv("ZELKAPP_AGENT_SOCKET"); p != nullptr && *p != '\0') return fs::path(p);
  return fs::path(std::string(control::kDefaultSocketPath));
}

asio::awaitable<void> run_control_pipe(std::string owner, std::shared_ptr<HostContext> context,
                                       ControlServerOptions options) {
  auto result = co_await serve(std::move(owner), std::move(context), std::move(options));
  if (!result) {
    log::error(kHostTarget, "control pipe stopped; Brevane cannot manage this PC",
               {log::display("error", result.error().message())});
  }
}

}  // namespace zelk::agent
