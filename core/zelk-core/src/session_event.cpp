/*
 * Turns session events into text and hands them to a receiver. emit awaits a send and, when
 * nothing was sent, logs at debug level and ends quietly. offer_video tries a send without
 * waiting, for video frames the receiver may not have room for. event_name and debug_string both
 * rely on the SessionEvent variant: the first looks up its index in a table of names, the second
 * picks one Debug overload per alternative.
 */
#include "zelk/core/session_event.hpp"

#include <fmt/format.h>

#include "zelk/base/log.hpp"

namespace zelk::core {
namespace {

constexpr std::string_view kLog = "zelk_core::events";

// Any value other than Incoming prints as "Outgoing".
std::string_view direction_name(TransferDirection d) {
  return d == TransferDirection::Incoming ? "Incoming" : "Outgoing";
}

std::string permissions_text(const net::Permissions& p) {
  // The doubled braces print literal braces around the field list.
  return fmt::format("Permissions {{ view: {}, control: {}, clipboard: {}, files: {}, audio: {} }}", p.view, p.control,
                     p.clipboard, p.files, p.audio);
}

struct Debug {
  // {:?} prints strings quoted and escaped, so an empty or odd value stays visible in the log.
  std::string operator()(const event::IncomingConnect& e) const { return fmt::format("IncomingConnect({:?})", e.from); }
  std::string operator()(const event::Authenticated& e) const {
    return fmt::format("Authenticated({})", permissions_text(e.perms));
  }
  std::string operator()(const event::VideoFrame& e) const {
    // Only the length of the pixel buffer is printed, never its bytes.
    return fmt::format("VideoFrame {{ width: {}, height: {}, rgba_len: {} }}", e.frame.width, e.frame.height,
                       e.frame.rgba.size());
  }
  std::string operator()(const event::Chat& e) const {
    return fmt::format("Chat {{ id: {:?}, text: {:?}, ts: {}, from_me: {} }}", e.message.id, e.message.text,
                       e.message.ts, e.message.from_me);
  }
  std::string operator()(const event::ConsentRequested& e) const {
    return fmt::format("ConsentRequested({:?})", e.from);
  }
  std::string operator()(const event::Stats& e) const {
    return fmt::format("Stats {{ fps: {}, latency_ms: {}, bitrate_kbps: {} }}", e.stats.fps, e.stats.latency_ms,
                       e.stats.bitrate_kbps);
  }
  std::string operator()(const event::FileProgress& e) const {
    return fmt::format("FileProgress {{ transfer_id: {:?}, name: {:?}, bytes: {}, total: {}, direction: {} }}",
                       e.transfer_id, e.name, e.bytes, e.total, direction_name(e.direction));
  }
  std::string operator()(const event::FileDone& e) const {
    return fmt::format("FileDone {{ transfer_id: {:?}, name: {:?}, path: {:?}, direction: {} }}", e.transfer_id,
                       e.name, e.path, direction_name(e.direction));
  }
  std::string operator()(const event::FileFailed& e) const {
    return fmt::format("FileFailed {{ transfer_id: {:?}, name: {:?}, error: {:?}, direction: {} }}", e.transfer_id,
                       e.name, e.error, direction_name(e.direction));
  }
  std::string operator()(const event::Paired& e) const { return fmt::format("Paired({:?})", e.name); }
  std::string operator()(const event::SecurityAlert& e) const { return fmt::format("SecurityAlert({:?})", e.message); }
  std::string operator()(const event::Ended& e) const { return fmt::format("Ended({:?})", e.reason); }
  std::string operator()(const event::Error& e) const { return fmt::format("Error({:?})", e.text); }
};

// Indexed by SessionEvent::index(), so these names must follow the order of the variant's
// alternatives; the assert below checks only that the counts match.
constexpr std::string_view kNames[] = {"IncomingConnect", "Authenticated", "VideoFrame",   "Chat",  "ConsentRequested",
                                       "Stats",           "FileProgress",  "FileDone",     "FileFailed", "Paired",
                                       "SecurityAlert",   "Ended",         "Error"};
static_assert(std::size(kNames) == std::variant_size_v<SessionEvent>);

}  // namespace

asio::awaitable<void> emit(EventSender sender, SessionEvent event) {
  // No co_await inside the condition: g++ 12 miscompiles a co_await in a
  // short-circuit operand (the frame reaches an unreachable trap).
  bool sent = false;
  // An empty sender leaves sent false, so that case is logged as a dropped receiver too.
  if (sender) sent = co_await sender.send(std::move(event));
  if (!sent) log::debug(kLog, "session event receiver dropped; stopping emit");
}

zelk::SendStatus offer_video(EventSender& sender, DecodedFrame frame) {
  SessionEvent event{event::VideoFrame{std::move(frame)}};
  // The returned status tells the caller whether the frame went; this never waits for room.
  return sender.try_send(event);
}

std::string_view event_name(const SessionEvent& event) { return kNames[event.index()]; }

// This compiles only while Debug has an overload for every alternative of SessionEvent.
std::string debug_string(const SessionEvent& event) { return std::visit(Debug{}, event); }

}  // namespace zelk::core
