#pragma once
// Binding the engine's one QUIC endpoint: a UDP socket on "[::]:0" or
// "0.0.0.0:0" (the rendezvous address's family decides; the system picks the
// port) with a fresh self-signed server configuration and the accept-any
// client configuration, both with the engine's transport profile.
//
// THREADING: the endpoint is bound to `executor`, which must not run handlers
// concurrently (the engine's strand).

#include <memory>

#include <asio/any_io_executor.hpp>

#include "zelk/base/error.hpp"
#include "zelk/net/quic_endpoint.hpp"

namespace zelk::core {

zelk::Result<std::shared_ptr<net::QuicEndpoint>> bind_endpoint(const asio::any_io_executor& executor, bool ipv6,
                                                               const net::TransportProfile& profile = {});

}  // namespace zelk::core
