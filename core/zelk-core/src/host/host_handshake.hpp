#pragma once
// The host's handling of one incoming connection, from the rendezvous
// server's IncomingConnect to the end of the connection:
//
//   drive_host_connection: the peer link (only a viewer the rendezvous
//     server announced can take it: the one of the record being served, or
//     one whose record waits further back in line, which is then served
//     instead, with its own IncomingConnect event, while the other record
//     goes back to the front of the line), then host_handshake, then
//     - a refusal (Rejected): waits until the viewer closes (at most the
//       close wait) and returns it;
//     - a pairing: Paired, waits for the viewer to close, closes "paired";
//     - a proved session password: run_hosted_session (hosted_session.hpp).
//   host_handshake: reads AuthStart, refuses a copy of one seen before,
//     checks the viewer's signature, picks the secret (the pairing code, or
//     the session password; in personal mode only paired, not locked-out
//     devices), refuses before the key exchange where it must, runs SPAKE2
//     with key confirmation, counts wrong passwords of paired devices (the
//     fifth within 900 s locks the device for 900 s) and completes a pairing
//     in the trust store.
//   reject_viewer: a plain AuthResult refusal, then the end of the stream.
//
// A viewer gets at most `auth_message_wait` (15 s) for AuthStart; after that
// the connection is dropped without counting a wrong password. Once the host
// has sent its own key confirmation, though, the viewer can check a guessed
// password against it offline: from then on the attempt fails, and counts,
// unless the viewer's confirmation verifies within `auth_message_wait`,
// whatever else it does (another message, a broken frame, silence, a closed
// stream or connection). A host whose session password is empty admits
// nobody by password. The name a viewer sends is cleaned (sanitize_name)
// before anyone sees it.
//
// THREADING: runs inside the hosting run's task on the engine's strand, one
// connection at a time. Engine state is touched only through operations that
// hold their lock for one step (trust store, failure table, the run's slots).

#include <memory>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "zelk/base/error.hpp"
#include "zelk/core/engine.hpp"
#include "host/hosting_run_state.hpp"
#include "link/host_link.hpp"
#include "zelk/core/host_options.hpp"
#include "link/secure.hpp"
#include "zelk/core/session_event.hpp"
#include "zelk/net/quic_stream.hpp"
#include "zelk/wire/rendezvous_msg.hpp"
#include "link/link_context.hpp"

namespace zelk::core {

// What the host event loop hands the driver for one connection.
struct HostContext {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<HostingRunState> run;
  EventSender events;
  LinkContext link;
  std::string host_id;
  // Taken when this connection was picked up; later changes do not apply.
  std::string session_password;
  bool personal = false;
  HostOptions options;
  // Ends (closes) when the run is stopped: a link still being made is then
  // given up, and its request goes back in line for the run that replaced
  // this one.
  zelk::Receiver<std::monostate>* stop = nullptr;
};

// An authenticated session, before admission: the handshake stream goes on
// as the sealed control stream with these two cipher states.
struct HostedSession {
  std::unique_ptr<net::QuicSendStream> send;
  std::shared_ptr<CipherState> send_cipher;  // host to viewer
  std::unique_ptr<net::QuicRecvStream> recv;
  std::shared_ptr<CipherState> recv_cipher;  // viewer to host
  std::string peer_name;  // the name this PC stored for the device, else the one it sent
};

struct PairingDone {
  std::string name;  // as the trust store stored it
};

using HostAuthOutcome = std::variant<PairingDone, HostedSession>;

asio::awaitable<zelk::Result<void>> drive_host_connection(HostContext ctx, net::ReceivedIncoming received);

// Takes the link's stream halves into the outcome (a HostedSession).
asio::awaitable<zelk::Result<HostAuthOutcome>> host_handshake(HostContext& ctx, HostLink& link);

// Always the Rejected error with `code` and `message`.
asio::awaitable<zelk::Error> reject_viewer(net::SendStream& send, std::string code, std::string message);

}  // namespace zelk::core
