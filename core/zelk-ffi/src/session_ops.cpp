// The bodies of the ZelkSession exports.
//
// Commands (input, monitor, quality, reboot, chat, files, disconnect) are
// queued on the session when the export is called, on the caller's thread,
// so that they reach the host in the order the application called them; the
// bridge task then waits for the outcome.
#include <fmt/format.h>

#include "call_frame.hpp"
#include "event_pump.hpp"
#include "ops.hpp"
#include "zelk/core/engine_error.hpp"

namespace zelk::ffi::ops {
namespace {

Work outcome(core::CommandTicket ticket) {
  auto done = co_await ticket.wait();
  if (!done) co_return error_reply(report(Failure::of(done.error())));
  co_return success(Value::null());
}

Work queue(ZelkSession& s, core::SessionCommand command) { return outcome(s.session->submit(std::move(command))); }

Work control(ZelkSession& s, net::ControlMsg::Body body) { return queue(s, core::command::Control{std::move(body)}); }

Work input(ZelkSession& s, net::InputEvent::Kind kind) { return control(s, net::InputEvent{std::move(kind)}); }

std::string socket_address_text(const asio::ip::udp::endpoint& endpoint) {
  const auto& address = endpoint.address();
  if (address.is_v4()) return fmt::format("{}:{}", address.to_string(), endpoint.port());
  auto v6 = address.to_v6();
  auto scope = v6.scope_id();
  v6.scope_id(0);
  if (scope == 0) return fmt::format("[{}]:{}", v6.to_string(), endpoint.port());
  return fmt::format("[{}%{}]:{}", v6.to_string(), scope, endpoint.port());
}

}  // namespace

Work ZelkSession_events(ZelkSession& s, EventSink sink) {
  auto events = s.session->take_events();
  // Without a receiver the sink goes here, its only holder, and the stream ends at once.
  if (!events) co_return error_reply("session events already taken");
  spawn_event_pump(std::move(*events), std::move(sink));
  co_return success(Value::null());
}

Work ZelkSession_link_path(ZelkSession& s) { co_return success(Value::text(core::to_string(s.session->link_path()))); }

Work ZelkSession_permissions(ZelkSession& s) { co_return success(encode_permissions(s.session->permissions())); }

Work ZelkSession_remote_addr(ZelkSession& s) {
  co_return success(Value::text(socket_address_text(s.session->peer_address())));
}

Work ZelkSession_send_pointer(ZelkSession& s, double x, double y, std::int32_t button, bool down) {
  if (button < 0) return input(s, net::MouseMove{x, y});
  return input(s, net::MouseButton{static_cast<std::uint32_t>(button), down, x, y});
}

Work ZelkSession_send_scroll(ZelkSession& s, double dx, double dy) { return input(s, net::MouseScroll{dx, dy}); }

Work ZelkSession_send_key(ZelkSession& s, std::uint32_t usage, bool down, std::uint32_t modifiers) {
  return input(s, net::KeyEvent{usage, down, modifiers});
}

Work ZelkSession_set_monitor(ZelkSession& s, std::uint32_t index) { return control(s, net::SelectMonitor{index}); }

Work ZelkSession_set_quality(ZelkSession& s, Quality quality) {
  return control(s, net::Quality{wire_quality(quality)});
}

Work ZelkSession_reboot(ZelkSession& s, bool safe_mode) { return control(s, net::RebootRequest{safe_mode}); }

Work ZelkSession_send_chat(ZelkSession& s, std::string text) { return queue(s, core::command::Chat{std::move(text)}); }

Work ZelkSession_send_file(ZelkSession& s, std::string path) {
  return queue(s, core::command::SendFile{std::move(path)});
}

Work ZelkSession_disconnect(ZelkSession& s) {
  auto ticket = s.session->submit(core::command::Disconnect{});
  return [](core::CommandTicket t) -> Work {
    // Whatever happened on the wire, the session is over for the application.
    (void)co_await t.wait();
    co_return success(Value::null());
  }(std::move(ticket));
}

}  // namespace zelk::ffi::ops
