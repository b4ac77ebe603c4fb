// Handshake frames from both sides. Viewer: the host's answer to AuthStart
// (AuthFinish or an early refusal, then the sealed verdict) as the byte
// stream the viewer's handshake reads. Host: the viewer's AuthStart as the
// host checks it before any key exchange: its signature, the name it would
// store, then the SPAKE2 message its secret is combined with.

#include <asio/io_context.hpp>

#include "fuzz_target.hpp"
#include "trust/device_key.hpp"
#include "link/handshake_frame.hpp"
#include "zelk/core/trust_store.hpp"
#include "viewer/viewer_handshake.hpp"
#include "zelk/crypto/session.hpp"
#include "zelk/net/testing/memory_stream.hpp"
#include "zelk/base/testing/run.hpp"
#include "zelk/base/utf8.hpp"

namespace {

using namespace zelk;

std::shared_ptr<const core::DeviceIdentity> identity() {
  static const auto id = std::make_shared<const core::DeviceIdentity>(core::DeviceIdentity::from_seed({1, 2, 3}));
  return id;
}

void as_viewer(std::uint8_t flags, fuzz::Input host_bytes) {
  asio::io_context io;
  net::testing::MemoryPipe to_host(io.get_executor());
  net::testing::MemoryPipe from_host(io.get_executor(), 1 + flags / 8);
  from_host.state().data.assign(host_bytes.begin(), host_bytes.end());
  from_host.state().fin = true;

  core::ViewerAuthParams params;
  params.target_id = "123456789";
  params.identity = identity();
  params.secret = "correct horse";
  params.pairing = flags & 1;
  if (flags & 2) params.pinned_key = core::DeviceIdentity::from_seed({9}).public_key();
  auto outcome = zelk::testing::run(io, core::viewer_handshake(to_host.writer(), from_host.reader(), params));
  // The host's side of the key exchange cannot be forged without the secret.
  ZELK_FUZZ_CHECK(!outcome.has_value());
  // A refusal passes on the host's own text, which may be empty; every other error says what went wrong.
  const auto& error = outcome.error();
  ZELK_FUZZ_CHECK(error.kind == core::EngineError::Kind::Rejected || !error.message().empty());
}

void as_host(std::uint8_t flags, fuzz::Input viewer_bytes) {
  asio::io_context io;
  net::testing::MemoryPipe from_viewer(io.get_executor(), 1 + flags / 8);
  from_viewer.state().data.assign(viewer_bytes.begin(), viewer_bytes.end());
  from_viewer.state().fin = true;
  auto recv = from_viewer.reader();
  auto frame = zelk::testing::run(io, core::read_handshake_frame(*recv));
  if (!frame) return;
  auto msg = core::decode_control_msg(*frame);
  if (!msg) return;
  auto* start = std::get_if<net::AuthStart>(&msg->body);
  if (!start) return;
  const auto transcript = crypto::viewer_auth_transcript("123456789", start->pairing, start->spake_msg);
  auto key = core::verify_device_signature(start->device_pub_key, start->device_sig, transcript);
  if (key) ZELK_FUZZ_CHECK(std::ranges::equal(*key, start->device_pub_key));
  (void)core::short_fingerprint(start->device_pub_key);
  // The name a pairing would store: UTF-8, never empty, and as it stays.
  const std::string name = core::sanitize_name(start->display_name, "Device");
  ZELK_FUZZ_CHECK(!name.empty() && zelk::is_utf8(name));
  ZELK_FUZZ_CHECK(core::sanitize_name(name, "Device") == name);
  auto spake = crypto::spake2_start_host(crypto::as_bytes("correct horse"));
  auto shared = crypto::spake2_finish(std::move(spake.state), start->spake_msg);
  if (shared) ZELK_FUZZ_CHECK(start->spake_msg.size() == crypto::kSpakeMessageLen);
}

}  // namespace

ZELK_FUZZ_TARGET(handshake) {
  fuzz::Reader r(data);
  const std::uint8_t flags = r.u8();
  if (flags & 4) {
    as_host(flags, r.rest());
  } else {
    as_viewer(flags, r.rest());
  }
}
