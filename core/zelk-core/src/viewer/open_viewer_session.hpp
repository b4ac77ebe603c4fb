#pragma once
// The step that turns an authenticated link into a running viewer session
// (connect's last step; tests start sessions over links of their own).
//
// THREADING: see below; the session's tasks run on the connection's strand.

#include <memory>

#include <asio/any_io_executor.hpp>

#include "zelk/core/viewer.hpp"
#include "viewer/viewer_handshake.hpp"

namespace zelk::core {

// connect's last steps over an authenticated link: the event channel with its
// Authenticated event, the three tasks and the command queue. Call it on
// `strand`, the connection's executor, where the tasks run; `work` runs the
// video decoding (off the strand); `env` locates the download folder.
std::shared_ptr<ViewerSession> open_viewer_session(asio::any_io_executor strand, asio::any_io_executor work,
                                                   std::shared_ptr<net::QuicConnection> conn, LinkPath path,
                                                   ViewerAuthOutcome auth, EnvLookup env, ViewerOptions options = {});

}  // namespace zelk::core
