#include "zelk/net/quic_endpoint.hpp"

#include <asio/ip/v6_only.hpp>

#include "quic_core.hpp"
#include "zelk/net/net_error.hpp"

namespace zelk::net {

QuicEndpoint::QuicEndpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

QuicEndpoint::~QuicEndpoint() { core_->close(); }

asio::any_io_executor QuicEndpoint::get_executor() const { return core_->executor(); }

asio::ip::udp::endpoint QuicEndpoint::local_endpoint() const { return core_->local_endpoint(); }

void QuicEndpoint::set_server_config(QuicServerConfig config) { core_->set_server_config(std::move(config)); }

void QuicEndpoint::set_default_client_config(QuicClientConfig config) { core_->set_client_config(std::move(config)); }

const QuicClientConfig& QuicEndpoint::default_client_config() const { return core_->client_config(); }

asio::awaitable<zelk::Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::connect(asio::ip::udp::endpoint remote,
                                                                                     std::string server_name) {
  QuicClientConfig config = core_->client_config();
  co_return co_await connect(remote, std::move(server_name), std::move(config));
}

asio::awaitable<zelk::Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::connect(asio::ip::udp::endpoint remote,
                                                                                     std::string server_name,
                                                                                     QuicClientConfig config) {
  auto self = shared_from_this();
  auto core = core_;
  auto started = core->dial(remote, server_name, config);
  if (!started) co_return std::unexpected(started.error());
  // Until the handshake completes the only handle is this one: an abandoned
  // or failed attempt closes and forgets its connection when it goes.
  auto conn = std::make_shared<QuicConnection>(std::move(*started), self);
  auto done = co_await conn->handshake();
  if (!done) co_return std::unexpected(done.error());
  co_return conn;
}

asio::awaitable<zelk::Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::accept() {
  auto self = shared_from_this();
  auto core = core_;
  for (;;) {
    if (auto c = core->pop_accepted()) co_return std::make_shared<QuicConnection>(std::move(c), self);
    if (core->closed()) co_return zelk::fail(NetError::connection("endpoint closed"));
    if (!co_await core->accept_wake().wait()) co_return zelk::fail(NetError::connection("operation cancelled"));
  }
}

zelk::Result<void> QuicEndpoint::send_punch(asio::ip::udp::endpoint target, std::span<const std::uint8_t> bytes,
                                            int hop_limit) {
  return core_->send_punch(target, bytes, hop_limit);
}

void QuicEndpoint::close() { core_->close(); }

bool QuicEndpoint::is_closed() const { return core_->closed(); }

QuicEndpointStats QuicEndpoint::stats() const { return core_->stats(); }

void QuicEndpoint::drop_all_datagrams_for_testing(bool drop) { core_->set_drop_all(drop); }

zelk::Result<std::shared_ptr<QuicEndpoint>> make_quic_endpoint(const asio::any_io_executor& executor,
                                                               const asio::ip::udp::endpoint& addr,
                                                               const TransportProfile& profile) {
  auto server = server_tls_config();
  if (!server) return std::unexpected(server.error());
  server->transport = profile;
  QuicClientConfig client = client_tls_config();
  client.transport = profile;

  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  socket.open(addr.protocol(), ec);
  // The IPv6 wildcard serves IPv4 peers too (as IPv4-mapped addresses).
  if (!ec && addr.address().is_v6() && addr.address().is_unspecified()) socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec) socket.bind(addr, ec);
  if (ec) return zelk::fail(NetError::io(ec));

  auto core = std::make_shared<detail::EndpointCore>(std::move(socket), std::move(*server), std::move(client));
  core->start();
  return std::make_shared<QuicEndpoint>(std::move(core));
}

}  // namespace zelk::net
