/*
 * Runs the viewer side of authentication as one coroutine. Unsealed handshake frames carry
 * AuthStart, the host's reply and the viewer's confirmation. Session keys derived from the SPAKE2
 * shared secret then create both cipher states, and the verdict is read sealed with the receiving
 * one. When a step pointer is given, note_at_door runs alongside the reply read to record the
 * host's acknowledgement without delaying that read. On success both streams and both cipher
 * states move into the outcome.
 */
#include "viewer/viewer_handshake.hpp"

#include <utility>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "trust/device_key.hpp"
#include "link/handshake_frame.hpp"
#include "zelk/crypto/session.hpp"

namespace zelk::core {
namespace {

using namespace asio::experimental::awaitable_operators;

using Outcome = std::expected<ViewerAuthOutcome, EngineError>;

// Passed to unexpected_message to name the step at which a wrong message arrived.
constexpr std::string_view kStepAuthFinish = "viewer_handshake:auth_finish";
constexpr std::string_view kStepResultTag = "viewer_handshake:result_tag";
constexpr std::string_view kStepResult = "viewer_handshake:result";

net::Bytes bytes_of(std::span<const std::uint8_t> s) { return net::Bytes(s.begin(), s.end()); }

net::Bytes encode(net::ControlMsg::Body body) {
  net::ControlMsg msg{0, std::move(body)};
  return net::encode_control_msg(msg);
}

// The host's key as this handshake accepts it, or HostKeyMismatch.
std::expected<std::optional<PublicKey>, EngineError> check_host_key(const ViewerAuthParams& params,
                                                                    const net::AuthFinish& finish,
                                                                    const crypto::SpakeMessage& own_message) {
  // The transcript covers the dialled ID and both SPAKE2 messages, so a signature made for a
  // different exchange does not verify against it.
  const auto transcript = crypto::host_auth_transcript(params.target_id, own_message, finish.spake_msg);
  const auto verified = verify_device_signature(finish.device_pub_key, finish.device_sig, transcript);
  // With a pinned key, only a signature that verifies and was made by exactly that key is
  // accepted.
  if (params.pinned_key) {
    if (!verified || *verified != *params.pinned_key) return std::unexpected(EngineError::host_key_mismatch());
    return verified;
  }
  if (verified) return verified;
  // Only a host that offers no key at all may go unverified, and never when pairing.
  if (params.pairing || !finish.device_pub_key.empty()) return std::unexpected(EngineError::host_key_mismatch());
  // An empty optional: the host is accepted without an identity, and the outcome's `host_key`
  // stays absent.
  return std::optional<PublicKey>{};
}

// Marks the viewer as held at the host's door once the host has acknowledged
// all it was sent; then waits until cancelled (the reply came). A failed
// delivery shows in the read, which may still find an early refusal.
asio::awaitable<void> note_at_door(net::SendStream& send, std::shared_ptr<ViewerAuthStep> step) {
  const auto delivered = co_await send.delivered();
  // Only a successful delivery moves the step to AtTheDoor; a failed one leaves it unchanged.
  if (delivered) *step = ViewerAuthStep::AtTheDoor;
  const auto state = co_await asio::this_coro::cancellation_state;
  // If cancellation already arrived while delivery was awaited, return at once instead of parking.
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  // A timer at the maximum time point never fires by itself. It parks this coroutine until the
  // read's completion cancels it, and as_tuple keeps that cancellation from throwing.
  asio::steady_timer until_cancelled(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await until_cancelled.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<Outcome> viewer_handshake(std::unique_ptr<net::SendStream> send, std::unique_ptr<net::RecvStream> recv,
                                          ViewerAuthParams params) {
  // 1-3. SPAKE2 as the viewer side, the signed transcript, AuthStart.
  auto spake = crypto::spake2_start_viewer(crypto::as_bytes(params.secret));
  const auto transcript = crypto::viewer_auth_transcript(params.target_id, params.pairing, spake.message);
  const Signature sig = params.identity->sign(transcript);
  const PublicKey& own_key = params.identity->public_key();

  net::AuthStart start;
  start.spake_msg = bytes_of(spake.message);
  start.role = static_cast<std::int32_t>(params.role);
  start.display_name = params.display_name;
  start.device_pub_key = bytes_of(own_key);
  start.device_sig = bytes_of(sig);
  start.pairing = params.pairing;
  if (auto w = co_await write_handshake_frame(*send, encode(std::move(start))); !w) co_return std::unexpected(w.error());

  // 4. AuthFinish, or an early refusal. Meanwhile, the host's acknowledgement
  // of AuthStart tells that it holds this viewer, without delaying the read.
  std::expected<net::Bytes, EngineError> reply_bytes = std::unexpected(EngineError::stream_closed());
  if (params.step) {
    auto read = read_handshake_frame(*recv);
    auto at_door = note_at_door(*send, params.step);
    // With the awaitable operator ||, whichever branch finishes first cancels the other; variant
    // index 0 is the read.
    auto first = co_await (std::move(read) || std::move(at_door));
    if (auto* got = std::get_if<0>(&first)) reply_bytes = std::move(*got);
  } else {
    reply_bytes = co_await read_handshake_frame(*recv);
  }
  if (!reply_bytes) co_return std::unexpected(reply_bytes.error());
  // Set after any reply, a refusal included, before that reply is decoded.
  if (params.step) *params.step = ViewerAuthStep::Finishing;
  auto reply = decode_control_msg(*reply_bytes);
  if (!reply) co_return std::unexpected(reply.error());
  if (auto* refusal = std::get_if<net::AuthResult>(&reply->body); refusal && !refusal->ok) {
    co_return std::unexpected(rejected(refusal->code, refusal->error));
  }
  auto* finish = std::get_if<net::AuthFinish>(&reply->body);
  if (!finish) co_return std::unexpected(EngineError::unexpected_message(kStepAuthFinish));

  // 5. The host's identity.
  auto host_key = check_host_key(params, *finish, spake.message);
  if (!host_key) co_return std::unexpected(host_key.error());

  // 6-7. The shared key, the session keys and the host's confirmation.
  auto shared = crypto::spake2_finish(std::move(spake.state), finish->spake_msg);
  if (!shared) co_return std::unexpected(EngineError::secure(shared.error().message()));
  const crypto::SessionKeys keys = crypto::derive_session_keys(*shared, false);
  // The host's expected confirmation takes the keys as (recv, send) and the viewer's own takes
  // (send, recv), so the two confirmations differ, and a wrong secret makes this comparison fail.
  const crypto::Key expected = crypto::key_confirmation(keys.recv, keys.send);
  if (!crypto::confirmation_matches(expected, finish->key_confirm)) co_return std::unexpected(EngineError::auth_failed());

  // 8. Our own confirmation.
  net::AuthFinish confirm;
  confirm.key_confirm = bytes_of(crypto::key_confirmation(keys.send, keys.recv));
  if (auto w = co_await write_handshake_frame(*send, encode(std::move(confirm))); !w) {
    co_return std::unexpected(w.error());
  }

  // 9-10. The sealed verdict.
  auto send_cipher = new_cipher_state(keys.send);
  // The verdict is the first frame opened with recv_cipher, which then moves into the outcome
  // already past that frame.
  auto recv_cipher = new_cipher_state(keys.recv);
  auto frame = co_await recv_sealed(*recv, *recv_cipher);
  if (!frame) co_return std::unexpected(frame.error());
  // An empty frame means the stream ended cleanly before any verdict arrived.
  if (!*frame) co_return std::unexpected(EngineError::stream_closed());
  if ((*frame)->type() != MessageType::Control) co_return std::unexpected(EngineError::unexpected_message(kStepResultTag));
  auto verdict = decode_control_msg((*frame)->payload());
  if (!verdict) co_return std::unexpected(verdict.error());
  auto* result = std::get_if<net::AuthResult>(&verdict->body);
  if (!result) co_return std::unexpected(EngineError::unexpected_message(kStepResult));

  // 11.
  if (!result->ok) {
    co_return std::unexpected(rejected(result->code.empty() ? "declined" : result->code, result->error));
  }
  ViewerAuthOutcome outcome;
  outcome.send = std::move(send);
  outcome.recv = std::move(recv);
  outcome.send_cipher = std::move(send_cipher);
  outcome.recv_cipher = std::move(recv_cipher);
  outcome.granted = result->granted.value_or(net::Permissions{});
  outcome.host_key = *host_key;
  co_return outcome;
}

}  // namespace zelk::core
