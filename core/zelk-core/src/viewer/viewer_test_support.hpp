#pragma once
// Test support for the viewer side: a real QUIC link on loopback whose host
// end the test plays itself, with the session's two cipher states, so that a
// viewer session's tasks can be driven frame by frame.

#include <array>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "engine_test_support.hpp"
#include "zelk/codec/video_encoder.hpp"
#include "link/secure.hpp"
#include "zelk/core/viewer.hpp"
#include "zelk/wire/control_msg.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/wire/session_msg.hpp"
#include "zelk/base/timeout.hpp"
#include "viewer/viewer_handshake.hpp"

namespace zelk::core::testing {

inline constexpr crypto::Key kViewerToHost{1, 2, 3, 4, 5, 6, 7, 8};
inline constexpr crypto::Key kHostToViewer{9, 10, 11, 12, 13, 14, 15, 16};

// The test's end of a viewer's link.
class ScriptedHost {
 public:
  std::shared_ptr<net::QuicEndpoint> viewer_endpoint;
  std::shared_ptr<net::QuicEndpoint> host_endpoint;
  std::shared_ptr<net::QuicConnection> viewer_conn;  // handed to the session under test
  std::shared_ptr<net::QuicConnection> conn;         // the host's end
  net::QuicBiStream control;                         // the host's halves of the control stream
  std::shared_ptr<CipherState> send = new_cipher_state(kHostToViewer);
  std::shared_ptr<CipherState> recv = new_cipher_state(kViewerToHost);
  // The viewer's halves and states, as a handshake would have left them.
  ViewerAuthOutcome viewer;

  ~ScriptedHost() {
    if (viewer_endpoint) viewer_endpoint->close();
    if (host_endpoint) host_endpoint->close();
  }

  static asio::awaitable<std::unique_ptr<ScriptedHost>> start(asio::any_io_executor ex) {
    auto h = std::make_unique<ScriptedHost>();
    const asio::ip::udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    h->viewer_endpoint = must(net::make_quic_endpoint(ex, any, quick_transport()));
    h->host_endpoint = must(net::make_quic_endpoint(ex, any, quick_transport()));
    h->viewer_conn = must(co_await h->viewer_endpoint->connect(h->host_endpoint->local_endpoint(), "zelkapp"));
    h->conn = must(co_await h->host_endpoint->accept());
    must(co_await h->conn->handshake());
    // A stream shows at the peer once it carries a byte: one marker byte.
    auto bi = co_await h->viewer_conn->open_bi();
    if (!bi) throw std::runtime_error("open_bi: " + bi.error().message());
    std::vector<std::uint8_t> marker{0x5a};
    co_await bi->send->write(std::move(marker));
    auto accepted = co_await h->conn->accept_bi();
    if (!accepted) throw std::runtime_error("accept_bi: " + accepted.error().message());
    h->control = std::move(*accepted);
    std::array<std::uint8_t, 1> got{};
    co_await h->control.recv->read_exact(got);
    h->viewer.send = std::move(bi->send);
    h->viewer.recv = std::move(bi->recv);
    h->viewer.send_cipher = new_cipher_state(kViewerToHost);
    h->viewer.recv_cipher = new_cipher_state(kHostToViewer);
    h->viewer.granted = net::Permissions{.view = true, .control = true, .clipboard = false, .files = true};
    co_return h;
  }

  // One sealed frame for the control stream.
  struct Sealed {
    MessageType type;
    net::Bytes payload;
  };
  static Sealed control_msg(net::ControlMsg::Body body) {
    net::ControlMsg msg{0, std::move(body)};
    return {MessageType::Control, net::encode_control_msg(msg)};
  }
  static Sealed file_msg(net::FileMsg::Body body) {
    net::FileMsg msg{std::move(body)};
    return {MessageType::File, net::encode_file_msg(msg)};
  }
  static Sealed chat_msg(net::ChatMsg msg) { return {MessageType::Chat, net::encode_chat_msg(msg)}; }

  // Writes the frames in order on the control stream.
  asio::awaitable<void> write(std::vector<Sealed> frames) {
    for (Sealed& f : frames) {
      auto sent = co_await send_sealed(*control.send, *send, f.type, f.payload);
      if (!sent) throw std::runtime_error("host write: " + sent.error().message());
    }
  }

  // The viewer's next sealed frame; throws when the stream ends first.
  asio::awaitable<OpenedFrame> read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto got = co_await zelk::with_timeout(recv_sealed(*control.recv, *recv), limit);
    if (!got) throw std::runtime_error("no frame from the viewer in time");
    if (!*got) throw std::runtime_error("viewer read: " + got->error().message());
    if (!**got) throw std::runtime_error("the viewer finished the control stream");
    co_return std::move(***got);
  }
  // The viewer's next control message that is not a statistics ping.
  asio::awaitable<net::ControlMsg> read_control() {
    for (;;) {
      OpenedFrame f = co_await read();
      if (f.type() != MessageType::Control) throw std::runtime_error("expected a control frame");
      auto msg = net::decode_control_msg(f.payload());
      if (!msg) throw std::runtime_error("control frame does not decode");
      if (msg->seq == 0 && std::holds_alternative<net::Ping>(msg->body)) continue;
      co_return std::move(*msg);
    }
  }
  // The next frame of `type`, skipping statistics pings.
  asio::awaitable<OpenedFrame> read_of(MessageType type) {
    for (;;) {
      OpenedFrame f = co_await read();
      if (f.type() == MessageType::Control) {
        auto msg = net::decode_control_msg(f.payload());
        if (msg && msg->seq == 0 && std::holds_alternative<net::Ping>(msg->body)) continue;
      }
      if (f.type() != type) throw std::runtime_error("unexpected frame type from the viewer");
      co_return f;
    }
  }

  // The viewer's next file message, skipping statistics pings.
  asio::awaitable<net::FileMsg> read_file_msg() {
    OpenedFrame f = co_await read_of(MessageType::File);
    auto msg = net::decode_file_msg(f.payload());
    if (!msg) throw std::runtime_error("file frame does not decode");
    co_return std::move(*msg);
  }

  // One unidirectional stream for each entry, carrying exactly its bytes.
  asio::awaitable<void> unis(std::vector<net::Bytes> streams) {
    for (net::Bytes& bytes : streams) {
      auto s = co_await conn->open_uni();
      if (!s) throw std::runtime_error("open_uni: " + s.error().message());
      co_await (*s)->write(std::move(bytes));
      co_await (*s)->finish();
    }
  }
  // The wire form of a video stream.
  net::Bytes video(const net::VideoFrame& frame) {
    net::Bytes payload = net::encode_video_frame(frame);
    return seal_wire_frame(*send, MessageType::Video, payload);
  }

 private:
  template <class T>
  static T must(zelk::Result<T> r) {
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }
  static void must(zelk::Result<void> r) {
    if (!r) throw std::runtime_error(r.error().message());
  }
};

// A passthrough VideoFrame of a w x h picture filled with one Bgra8 pixel.
inline net::VideoFrame passthrough_frame(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> bgra,
                                         std::uint64_t frame_id = 0) {
  capture::CapturedFrame picture;
  picture.width = w;
  picture.height = h;
  picture.stride = w * 4;
  for (std::uint32_t i = 0; i < w * h; ++i) picture.data.insert(picture.data.end(), bgra.begin(), bgra.end());
  auto encoder = codec::new_encoder(codec::Codec::Unspecified, w, h, 1'000'000);
  if (!encoder) throw std::runtime_error(encoder.error().message());
  auto encoded = (*encoder)->encode(picture, true);
  if (!encoded) throw std::runtime_error(encoded.error().message());
  net::VideoFrame f;
  f.frame_id = frame_id;
  f.width = w;
  f.height = h;
  f.codec = 0;
  f.keyframe = true;
  f.data = std::move(encoded->data);
  f.slice_count = 1;
  return f;
}

}  // namespace zelk::core::testing
