#include "zelk/net/quic_endpoint.hpp"

#include <linux/filter.h>
#include <sys/socket.h>

#include <cerrno>

#include <asio/ip/v6_only.hpp>

#include "quic_core.hpp"
#include "zelk/net/net_error.hpp"
#include "zelk/net/quic_endpoint_group.hpp"

namespace zelk::net {

QuicEndpoint::QuicEndpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

QuicEndpoint::~QuicEndpoint() { core_->close(); }

asio::any_io_executor QuicEndpoint::get_executor() const { return core_->executor(); }

asio::ip::udp::endpoint QuicEndpoint::local_endpoint() const { return core_->local_endpoint(); }

void QuicEndpoint::set_server_config(QuicServerConfig config) { core_->set_server_config(std::move(config)); }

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

namespace {

// Opens and binds a UDP socket; with `reuse_port` others may bind the same port.
std::error_code bind_socket(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& addr, bool reuse_port) {
  std::error_code ec;
  socket.open(addr.protocol(), ec);
  // The IPv6 wildcard serves IPv4 peers too (as IPv4-mapped addresses).
  if (!ec && addr.address().is_v6() && addr.address().is_unspecified()) socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec && reuse_port) {
    const int on = 1;
    if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      ec = std::error_code(errno, std::system_category());
    }
  }
  if (!ec) socket.bind(addr, ec);
  return ec;
}

// Steers each datagram of a port group to socket (first byte of its
// destination connection ID) modulo the group's size. The program sees the
// UDP payload; a long header carries the ID from byte 6, a short one from
// byte 1. A datagram too short to read gives 0 (the first socket).
bool attach_cid_steering(int fd, std::uint32_t sockets) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 0, 2),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
      BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, sockets),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) == 0;
}

}  // namespace

zelk::Result<std::shared_ptr<QuicEndpoint>> make_quic_endpoint(const asio::any_io_executor& executor,
                                                               const asio::ip::udp::endpoint& addr,
                                                               const TransportProfile& profile) {
  auto server = server_tls_config();
  if (!server) return std::unexpected(server.error());
  server->transport = profile;
  QuicClientConfig client = client_tls_config();
  client.transport = profile;

  asio::ip::udp::socket socket(executor);
  if (auto ec = bind_socket(socket, addr, false)) return zelk::fail(NetError::io(ec));

  auto core = std::make_shared<detail::EndpointCore>(std::move(socket), std::move(*server), std::move(client));
  core->start();
  return std::make_shared<QuicEndpoint>(std::move(core));
}

zelk::Result<std::vector<std::shared_ptr<QuicEndpoint>>> make_quic_endpoint_group(
    const std::vector<asio::any_io_executor>& executors, const asio::ip::udp::endpoint& addr,
    const TransportProfile& profile, const InboundGate& gate) {
  if (executors.empty() || executors.size() > 256) return zelk::fail(NetError::io("an endpoint group takes 1 to 256 executors"));
  // One certificate for the group: a client may meet any of them.
  auto server = server_tls_config();
  if (!server) return std::unexpected(server.error());
  server->transport = profile;
  QuicClientConfig client = client_tls_config();
  client.transport = profile;

  // A plain bind first: it fails when anyone holds the port, also another
  // group (which SO_REUSEPORT alone would let us join), and picks the port
  // when none is given. The group takes the port as soon as it is free again.
  asio::ip::udp::endpoint at;
  {
    asio::ip::udp::socket probe(executors.front());
    if (auto ec = bind_socket(probe, addr, false)) return zelk::fail(NetError::io(ec));
    at = probe.local_endpoint();
  }
  std::vector<asio::ip::udp::socket> sockets;
  for (const auto& ex : executors) {
    asio::ip::udp::socket socket(ex);
    if (auto ec = bind_socket(socket, at, true)) return zelk::fail(NetError::io(ec));
    sockets.push_back(std::move(socket));
  }
  const bool steered = attach_cid_steering(sockets.front().native_handle(), static_cast<std::uint32_t>(sockets.size()));

  std::vector<std::shared_ptr<QuicEndpoint>> group;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    auto core = std::make_shared<detail::EndpointCore>(std::move(sockets[i]), *server, client);
    // Without the steering program the kernel spreads by address and port,
    // which keeps a client on one endpoint too unless it moves.
    if (steered) core->set_shard_tag(static_cast<std::uint8_t>(i));
    core->set_gate(gate);
    core->start();
    group.push_back(std::make_shared<QuicEndpoint>(std::move(core)));
  }
  return group;
}

}  // namespace zelk::net
