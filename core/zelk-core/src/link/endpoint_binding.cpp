/*
 * Builds the wildcard UDP address for the requested family and hands it, with executor and
 * profile, to make_quic_endpoint.
 */
#include "link/endpoint_binding.hpp"

namespace zelk::core {

zelk::Result<std::shared_ptr<net::QuicEndpoint>> bind_endpoint(const asio::any_io_executor& executor, bool ipv6,
                                                               const net::TransportProfile& profile) {
  // Port 0 lets the system choose a free port.
  const asio::ip::udp::endpoint any = ipv6 ? asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0)
                                           : asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
  return net::make_quic_endpoint(executor, any, profile);
}

}  // namespace zelk::core
