#pragma once
// A hosted session, from the proved session password to its end.
//
//   1. Admission: in personal mode, or while the engine's hosting flag is
//      clear, the viewer gets the run's permissions at once; otherwise the
//      person at the host is asked (ConsentRequested) and has the consent
//      wait (60 s) to allow, with flags of their choosing, or decline.
//   2. The verdict travels as the first sealed frame (AuthResult). A declined
//      viewer gets ok false, "declined by the host" and an empty code; the
//      host emits Ended and closes the connection ("declined") once the
//      verdict has been delivered (or after the close wait).
//   3. An admitted viewer: Authenticated, the session's ControlWriter and
//      connection are published in the run's writer and conn slots, the video and statistics tasks start, and the control reader
//      runs until the session ends.
//   4. The end: both tasks are cancelled, the connection is closed ("session
//      ended") and Ended carries the reader's end text, "control loop error:
//      <error>" when it failed, or "host ended session" when the host closed
//      the session with the handle's end_hosting_session.
//
// THREADING: runs inside the hosting run's task on the engine's strand; the
// video and statistics tasks are spawned on the same strand.

#include <memory>

#include <asio/awaitable.hpp>

#include "zelk/base/error.hpp"
#include "host/host_handshake.hpp"
#include "zelk/net/quic_connection.hpp"

namespace zelk::core {

asio::awaitable<zelk::Result<void>> run_hosted_session(HostContext& ctx, std::shared_ptr<net::QuicConnection> conn,
                                                       HostedSession session);

}  // namespace zelk::core
