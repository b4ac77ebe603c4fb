#pragma once
// What the session engine tells the application (or the agent) about a
// hosting run or a viewer session: one SessionEvent at a time, through one
// bounded channel of 256 events per run or session.
//
// The channel has many senders (every task of the run or session clones the
// EventSender) and one receiver, the event pump. Ordinary events wait for room
// (`send`); decoded video frames are offered without waiting (`try_send`) and
// dropped when the channel is full. Once the receiver is gone, sends fail and
// the event is dropped.
//
// THREADING: senders and the receiver may be used from any thread (see
// zelk/base/channel.hpp). An event owns all its data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "zelk/base/channel.hpp"
#include "zelk/wire/control_msg.hpp"

namespace zelk::core {

// One decoded picture of the host's screen: `height` rows of `width` pixels,
// 4 bytes a pixel in the order R, G, B, A, rows without padding.
struct DecodedFrame {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ChatMessage {
  std::string id;
  std::string text;
  std::int64_t ts = 0;  // Unix milliseconds
  bool from_me = false;
};

struct SessionStats {
  float fps = 0;
  std::uint32_t latency_ms = 0;
  std::uint32_t bitrate_kbps = 0;
};

enum class TransferDirection { Incoming = 0, Outgoing = 1 };

namespace event {

struct IncomingConnect {
  std::string from;  // short fingerprint of the viewer's key
};
struct Authenticated {
  net::Permissions perms;
};
struct VideoFrame {
  DecodedFrame frame;
};
struct Chat {
  ChatMessage message;
};
struct ConsentRequested {
  std::string from;  // the viewer's display name
};
struct Stats {
  SessionStats stats;
};
struct FileProgress {
  std::string transfer_id;
  std::string name;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  TransferDirection direction = TransferDirection::Incoming;
};
struct FileDone {
  std::string transfer_id;
  std::string name;
  std::string path;
  TransferDirection direction = TransferDirection::Incoming;
};
struct FileFailed {
  std::string transfer_id;
  std::string name;
  std::string error;
  TransferDirection direction = TransferDirection::Incoming;
};
struct Paired {
  std::string name;
};
struct SecurityAlert {
  std::string message;
};
struct Ended {
  std::string reason;
};
struct Error {
  std::string text;
};

}  // namespace event

// In this order; the index is the event's kind.
using SessionEvent =
    std::variant<event::IncomingConnect, event::Authenticated, event::VideoFrame, event::Chat,
                 event::ConsentRequested, event::Stats, event::FileProgress, event::FileDone, event::FileFailed,
                 event::Paired, event::SecurityAlert, event::Ended, event::Error>;

inline constexpr std::size_t kEventChannelCapacity = 256;

using EventSender = zelk::Sender<SessionEvent>;
using EventReceiver = zelk::Receiver<SessionEvent>;

inline std::pair<EventSender, EventReceiver> make_event_channel() {
  return zelk::make_channel<SessionEvent>(kEventChannelCapacity);
}

// Waits for room and queues the event. When the receiver is gone the event is
// dropped (logged at DEBUG every time); the caller is never told and carries
// on. The sender is copied, so the caller's may go away meanwhile.
asio::awaitable<void> emit(EventSender sender, SessionEvent event);

// Offers a decoded frame without waiting: Sent, Full (the frame is dropped;
// the caller counts and logs it) or Closed (the receiver is gone).
zelk::SendStatus offer_video(EventSender& sender, DecodedFrame frame);

// The event's variant name ("Chat", "FileDone" ...).
std::string_view event_name(const SessionEvent& event);

// A log form of the event; a frame shows its size and byte count, never its
// pixels: `VideoFrame { width: 2, height: 1, rgba_len: 8 }`.
std::string debug_string(const SessionEvent& event);

}  // namespace zelk::core
