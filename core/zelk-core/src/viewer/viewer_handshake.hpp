#pragma once
// The viewer's half of authenticating to a host, on the first bidirectional
// stream of a fresh peer link: SPAKE2 over the secret (the session password,
// or the pairing code), the viewer's signed transcript, the check of the
// host's device key against the pinned one, key confirmation, and the host's
// verdict, AuthResult, which is the first sealed frame of the stream.
//
//   viewer                                   host
//   AuthStart {spake, key, sig, pairing} ->
//                                         <- AuthFinish {spake, confirm, key, sig}
//                                            or AuthResult {ok: false} (early refusal)
//   AuthFinish {confirm}                 ->
//                                         <- sealed AuthResult {ok, permissions | code}
//
// Errors (EngineError): Rejected with the host's code and message (an empty
// code after the key exchange, a decline after consent, becomes "declined");
// AuthFailed when the confirmations differ (a wrong secret); HostKeyMismatch
// when the host's key is not the pinned one or no verified key is there where
// one is required; UnexpectedMessage "viewer_handshake:auth_finish",
// "viewer_handshake:result_tag" or "viewer_handshake:result"; StreamClosed,
// Secure and Decode from the framing and sealing layers.
//
// THREADING: run it on the stream's executor (the engine's strand); it has no
// deadline of its own (the caller bounds it).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "zelk/core/engine_error.hpp"
#include "zelk/core/identity.hpp"
#include "link/secure.hpp"
#include "zelk/wire/control_msg.hpp"
#include "zelk/net/stream.hpp"

namespace zelk::core {

// How far a handshake has got, for a caller that may end it early. A host
// answers AuthStart only when it serves this viewer, so a viewer whose
// AuthStart the host has acknowledged and not answered is held at its door.
enum class ViewerAuthStep { Starting, AtTheDoor, Finishing };

struct ViewerAuthParams {
  std::string target_id;  // the host's PC ID as dialled
  std::shared_ptr<const DeviceIdentity> identity;
  std::string secret;
  std::string display_name;
  std::uint32_t role = 1;
  std::optional<PublicKey> pinned_key;
  bool pairing = false;
  // Kept up to date when given.
  std::shared_ptr<ViewerAuthStep> step = {};
};

struct ViewerAuthOutcome {
  // The stream goes on as the session's sealed control stream.
  std::unique_ptr<net::SendStream> send;
  std::unique_ptr<net::RecvStream> recv;
  std::shared_ptr<CipherState> send_cipher;  // viewer-to-host
  std::shared_ptr<CipherState> recv_cipher;  // host-to-viewer; AuthResult already opened
  net::Permissions granted;                  // all false when the host sent none
  std::optional<PublicKey> host_key;         // present when the host's signature verified
};

asio::awaitable<std::expected<ViewerAuthOutcome, EngineError>> viewer_handshake(std::unique_ptr<net::SendStream> send,
                                                                                std::unique_ptr<net::RecvStream> recv,
                                                                                ViewerAuthParams params);

}  // namespace zelk::core
