#include "zelk/net/quic_connection.hpp"

#include "quic_core.hpp"
#include "zelk/net/net_error.hpp"
#include "zelk/net/quic_endpoint.hpp"

namespace zelk::net {

using detail::ConnCore;

QuicConnection::QuicConnection(std::shared_ptr<ConnCore> core, std::shared_ptr<QuicEndpoint> endpoint)
    : core_(std::move(core)), endpoint_(std::move(endpoint)) {}

QuicConnection::~QuicConnection() { core_->close_app(0, {}); }

asio::awaitable<zelk::Result<void>> QuicConnection::handshake() {
  auto core = core_;
  for (;;) {
    if (core->handshake_done()) co_return zelk::Result<void>{};
    if (core->close_info()) co_return zelk::fail(NetError::connection(core->close_info()->text));
    if (!co_await core->state_wake().wait()) co_return zelk::fail(NetError::connection("operation cancelled"));
  }
}

asio::awaitable<StreamResult<QuicBiStream>> QuicConnection::open_bi() {
  auto self = shared_from_this();
  auto core = core_;
  for (;;) {
    auto opened = core->try_open(true);
    if (!opened) co_return std::unexpected(opened.error());
    if (*opened) {
      QuicBiStream bi;
      bi.send = std::make_unique<QuicSendStream>(self, *opened);
      bi.recv = std::make_unique<QuicRecvStream>(self, *opened);
      co_return bi;
    }
    if (!co_await core->state_wake().wait()) co_return std::unexpected(detail::cancelled_stream_error());
  }
}

asio::awaitable<StreamResult<std::unique_ptr<QuicSendStream>>> QuicConnection::open_uni() {
  auto self = shared_from_this();
  auto core = core_;
  for (;;) {
    auto opened = core->try_open(false);
    if (!opened) co_return std::unexpected(opened.error());
    if (*opened) co_return std::make_unique<QuicSendStream>(self, *opened);
    if (!co_await core->state_wake().wait()) co_return std::unexpected(detail::cancelled_stream_error());
  }
}

asio::awaitable<StreamResult<QuicBiStream>> QuicConnection::accept_bi() {
  auto self = shared_from_this();
  auto core = core_;
  for (;;) {
    // Streams that arrived before the connection closed are still handed out.
    if (auto s = core->pop_incoming(true)) {
      QuicBiStream bi;
      bi.send = std::make_unique<QuicSendStream>(self, s);
      bi.recv = std::make_unique<QuicRecvStream>(self, s);
      co_return bi;
    }
    if (core->close_info()) co_return std::unexpected(detail::closed_stream_error(*core->close_info()));
    if (!co_await core->state_wake().wait()) co_return std::unexpected(detail::cancelled_stream_error());
  }
}

asio::awaitable<StreamResult<std::unique_ptr<QuicRecvStream>>> QuicConnection::accept_uni() {
  auto self = shared_from_this();
  auto core = core_;
  for (;;) {
    if (auto s = core->pop_incoming(false)) co_return std::make_unique<QuicRecvStream>(self, s);
    if (core->close_info()) co_return std::unexpected(detail::closed_stream_error(*core->close_info()));
    if (!co_await core->state_wake().wait()) co_return std::unexpected(detail::cancelled_stream_error());
  }
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) { core_->close_app(code, reason); }

asio::awaitable<CloseInfo> QuicConnection::closed() {
  auto core = core_;
  for (;;) {
    if (core->close_info()) co_return *core->close_info();
    if (!co_await core->state_wake().wait()) {
      CloseInfo cancelled;
      cancelled.text = "operation cancelled";
      co_return cancelled;
    }
  }
}

std::optional<CloseInfo> QuicConnection::close_info() const { return core_->close_info(); }

asio::ip::udp::endpoint QuicConnection::remote_endpoint() const { return core_->remote(); }

std::optional<Sha256> QuicConnection::peer_cert_sha256() const { return core_->peer_cert(); }


QuicConnectionStats QuicConnection::stats() const { return core_->stats(); }

}  // namespace zelk::net
