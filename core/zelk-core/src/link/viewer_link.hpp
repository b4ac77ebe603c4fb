#pragma once
// How a viewer reaches a host by its PC ID: ask the rendezvous service to
// broker the connection, then try, in this order, the host's addresses on the
// local network (all at once; only when both sides share a public address),
// the host's public endpoint (hole punching), and the relay the service
// named. The first connection that works is the link, with its path kind.
//
// Every failure except the service's refusal is NoPeerLink carrying the
// underlying text (and the underlying error as its source), so the
// application reports "no_link"; a refusal (for example "offline") is
// EngineError Rendezvous with the service's text.
//
// THREADING: run it on the engine's strand (co_spawn on engine->executor()).
// Cancelling it abandons the request, every dial in progress and any
// half-made connection.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "zelk/base/error.hpp"
#include "zelk/core/engine.hpp"
#include "zelk/core/engine_error.hpp"
#include "link/link_context.hpp"
#include "zelk/net/quic_connection.hpp"

namespace zelk::core {

struct ViewerLink {
  std::shared_ptr<net::QuicConnection> connection;
  LinkPath path = LinkPath::Direct;
};

asio::awaitable<zelk::Result<ViewerLink>> establish_viewer_link(std::shared_ptr<Engine> engine, std::string target);

// The same from a LinkContext and the device key (sent in ConnectRequest).
asio::awaitable<zelk::Result<ViewerLink>> establish_viewer_link(LinkContext ctx, PublicKey device_key,
                                                                std::string target);

}  // namespace zelk::core
