// The viewer's half of authentication against a host the test scripts with
// the real key exchange, over in-memory streams: what the viewer proves, what
// it checks of the host, and how each refusal and oddity surfaces.

#include "viewer/viewer_handshake.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "trust/device_key.hpp"
#include "link/handshake_frame.hpp"
#include "zelk/crypto/session.hpp"
#include "zelk/wire/session_msg.hpp"
#include "zelk/net/testing/memory_stream.hpp"
#include "zelk/base/testing/run.hpp"
#include "zelk/base/timeout.hpp"

namespace zelk::core {
namespace {

using namespace asio::experimental::awaitable_operators;
using Kind = EngineError::Kind;
using Result = std::expected<ViewerAuthOutcome, EngineError>;

// The viewer's target_id and the transcript the scripted host signs both use this value, so the
// Signed cases pass only because both sides name the same target.
constexpr std::string_view kTarget = "123456789";

// How the scripted host presents a device key in its AuthFinish: signed by the real host, left
// out, cut one byte short after signing, or signed by a different identity.
enum class HostKey { Signed, Missing, Short, Stranger };
// What the host sends after the viewer confirms: a sealed AuthResult with the fixed grant, one
// with no grant, a refusal, a sealed Chat frame, or a sealed Control Pong in place of a result.
enum class Verdict { Admit, AdmitWithoutPermissions, Decline, ChatFrame, NotAResult };

// One run's host behaviour; the defaults give a successful exchange, and the default secret equals
// the one Handshake::run gives the viewer.
struct HostScript {
  std::string secret = "483920";
  std::optional<net::AuthResult> early;  // refuse before the key exchange
  HostKey key = HostKey::Signed;
  Verdict verdict = Verdict::Admit;
};

// Each helper changes one field of a default script, so every other step stays on the success
// path.
HostScript refusing(net::AuthResult early) {
  HostScript s;
  s.early = std::move(early);
  return s;
}
HostScript with_key(HostKey key) {
  HostScript s;
  s.key = key;
  return s;
}
HostScript with_verdict(Verdict verdict) {
  HostScript s;
  s.verdict = verdict;
  return s;
}

// What the host observed, returned so tests can check what the viewer sent.
struct HostSaw {
  net::AuthStart start;
  bool confirmation = false;  // the viewer sent its AuthFinish
};

// AuthFinish fields and the comparisons in the tests need owned net::Bytes, so spans are copied
// into one.
net::Bytes bytes_of(std::span<const std::uint8_t> s) { return net::Bytes(s.begin(), s.end()); }

// Handshake-framed and unsealed, with sequence number 0; this is how both the early refusal and
// the host's AuthFinish travel.
asio::awaitable<bool> write_plain(net::SendStream& out, net::ControlMsg::Body body) {
  net::ControlMsg msg{0, std::move(body)};
  auto w = co_await write_handshake_frame(out, net::encode_control_msg(msg));
  co_return w.has_value();
}

// Reads the viewer's AuthStart, then either refuses in plain text or runs the host half of SPAKE2.
// In the second case it sends AuthFinish with its key confirmation and an optional signed device
// key, waits briefly for the viewer's AuthFinish, and answers with the sealed frame the verdict
// picks.
asio::awaitable<HostSaw> play_host(net::RecvStream& in, net::SendStream& out, HostScript script,
                                   const DeviceIdentity& host, const DeviceIdentity& stranger) {
  HostSaw saw;
  auto first = co_await read_handshake_frame(in);
  // A first frame that is not an AuthStart makes std::get throw, which fails the test.
  saw.start = std::get<net::AuthStart>(decode_control_msg(*first)->body);
  // An early refusal goes out unsealed before any key exchange, and the host then reads nothing
  // more.
  if (script.early) {
    co_await write_plain(out, *script.early);
    co_return saw;
  }
  // The host uses its own secret, so a viewer holding another secret derives different keys and
  // its check of the host's confirmation fails.
  auto spake = crypto::spake2_start_host(crypto::as_bytes(script.secret));
  auto shared = crypto::spake2_finish(std::move(spake.state), saw.start.spake_msg);
  const auto keys = crypto::derive_session_keys(*shared, true);
  net::AuthFinish finish;
  finish.spake_msg = bytes_of(spake.message);
  finish.key_confirm = bytes_of(crypto::key_confirmation(keys.send, keys.recv));
  // The signature covers the target and both SPAKE2 messages of this run.
  const auto transcript = crypto::host_auth_transcript(kTarget, saw.start.spake_msg, spake.message);
  // Stranger signs with a valid key of its own, so the signature matches the key offered but not a
  // pin of the real host.
  const DeviceIdentity& signer = script.key == HostKey::Stranger ? stranger : host;
  if (script.key != HostKey::Missing) {
    finish.device_pub_key = bytes_of(signer.public_key());
    finish.device_sig = bytes_of(signer.sign(transcript));
  }
  // Truncated after signing, so the key sent is one byte shorter than the one that made the
  // signature.
  if (script.key == HostKey::Short) finish.device_pub_key.pop_back();
  co_await write_plain(out, std::move(finish));

  // A viewer that gave up sends nothing more.
  auto confirm = co_await zelk::with_timeout(read_handshake_frame(in), std::chrono::milliseconds(100));
  // An empty outer result (timeout) and a failed read both leave confirmation false.
  if (!confirm || !*confirm) co_return saw;
  saw.confirmation = true;
  auto theirs = std::get<net::AuthFinish>(decode_control_msg(**confirm)->body);
  // The viewer's confirmation must be built with the keys in the opposite order from the one the
  // host sent, so each side proves it holds both keys.
  EXPECT_TRUE(crypto::confirmation_matches(crypto::key_confirmation(keys.recv, keys.send), theirs.key_confirm));

  // A fresh cipher on the host's send key: the verdict is its first sealed frame, which the
  // success test sees as the viewer's receive counter of 1.
  CipherState sending(keys.send);
  net::AuthResult result;
  result.ok = true;
  // The fixed grant the success test compares against.
  result.granted = net::Permissions{true, false, false, true, false};
  switch (script.verdict) {
    case Verdict::Admit: break;
    // An AuthResult with no grant, which the viewer turns into all-false Permissions.
    case Verdict::AdmitWithoutPermissions: result.granted.reset(); break;
    case Verdict::Decline:
      // No code is set here; the Decline test expects the viewer to report "declined".
      result = net::AuthResult{false, "declined by the host", std::nullopt, ""};
      break;
    // Both wrong verdicts are sealed correctly under the right key, so only the viewer's check of
    // the message tag or of the decoded body can reject them; no AuthResult follows.
    case Verdict::ChatFrame: {
      net::Bytes chat = net::encode_chat_msg(net::ChatMsg{"1", "hi", 1, false});
      co_await send_sealed(out, sending, MessageType::Chat, chat);
      co_return saw;
    }
    case Verdict::NotAResult: {
      net::ControlMsg pong{0, net::Pong{1}};
      net::Bytes bytes = net::encode_control_msg(pong);
      co_await send_sealed(out, sending, MessageType::Control, bytes);
      co_return saw;
    }
  }
  net::ControlMsg verdict{0, std::move(result)};
  net::Bytes bytes = net::encode_control_msg(verdict);
  co_await send_sealed(out, sending, MessageType::Control, bytes);
  co_return saw;
}

struct Exchange {
  Result outcome;
  HostSaw saw;
};

// Each instance has its own io_context, two one-way memory pipes and freshly generated identities,
// so every case builds a new Handshake rather than reusing one.
struct Handshake {
  asio::io_context io;
  net::testing::MemoryPipe to_host{io.get_executor()};
  net::testing::MemoryPipe to_viewer{io.get_executor()};
  std::shared_ptr<const DeviceIdentity> viewer = std::make_shared<DeviceIdentity>(DeviceIdentity::generate());
  DeviceIdentity host = DeviceIdentity::generate();
  DeviceIdentity stranger = DeviceIdentity::generate();

  // The default secret matches HostScript's default, so a test changes this argument only to make
  // the two sides disagree.
  Exchange run(HostScript script, std::string secret = "483920", std::optional<PublicKey> pinned = std::nullopt,
               bool pairing = false) {
    ViewerAuthParams params{.target_id = std::string(kTarget),
                            .identity = viewer,
                            .secret = std::move(secret),
                            .display_name = "Office laptop",
                            .role = 1,
                            .pinned_key = pinned,
                            .pairing = pairing};
    // The host's ends live in run's frame and the lambda captures them by reference; run returns
    // only once the exchange has finished, so they outlive both sides.
    auto host_in = to_host.reader();
    auto host_out = to_viewer.writer();
    auto both = [&]() -> asio::awaitable<Exchange> {
      auto viewer_side = viewer_handshake(to_host.writer(), to_viewer.reader(), std::move(params));
      auto host_side = play_host(*host_in, *host_out, std::move(script), host, stranger);
      // The && operator waits for both coroutines, so the host's view is complete even when the
      // viewer fails early.
      auto [outcome, saw] = co_await (std::move(viewer_side) && std::move(host_side));
      co_return Exchange{std::move(outcome), std::move(saw)};
    };
    return zelk::testing::run(io, both());
  }
};

TEST(ViewerHandshake, ProvesItselfAndReturnsWhatTheHostGranted) {
  Handshake h;
  auto ex = h.run(HostScript{});
  ASSERT_TRUE(ex.outcome.has_value()) << ex.outcome.error().message();
  EXPECT_EQ(ex.outcome->granted, (net::Permissions{true, false, false, true, false}));
  EXPECT_EQ(ex.outcome->host_key, h.host.public_key());
  ASSERT_TRUE(ex.outcome->send && ex.outcome->recv);
  EXPECT_EQ(ex.outcome->recv_cipher->counter(), 1u) << "AuthResult was the first sealed frame";
  // The viewer's own AuthFinish went out unsealed, so its send cipher has not been used yet.
  EXPECT_EQ(ex.outcome->send_cipher->counter(), 0u);

  // What the host was shown: a signed AuthStart for this PC, not pairing.
  const net::AuthStart& start = ex.saw.start;
  EXPECT_EQ(start.display_name, "Office laptop");
  EXPECT_EQ(start.role, 1);
  EXPECT_FALSE(start.pairing);
  EXPECT_EQ(start.device_pub_key, bytes_of(h.viewer->public_key()));
  // The viewer signs the viewer transcript with pairing false, and the check uses the key it
  // offered.
  EXPECT_TRUE(verify_device_signature(start.device_pub_key, start.device_sig,
                                      crypto::viewer_auth_transcript(kTarget, false, start.spake_msg)));

  // A host that grants nothing grants all-false.
  Handshake bare;
  auto none = bare.run(with_verdict(Verdict::AdmitWithoutPermissions));
  ASSERT_TRUE(none.outcome.has_value());
  EXPECT_EQ(none.outcome->granted, net::Permissions{});
}

TEST(ViewerHandshake, RefusalsKeepTheHostsCodeAndMessage) {
  {
    Handshake h;
    // This refusal comes before the key exchange; its code and message must reach the error
    // unchanged.
    auto ex = h.run(refusing(net::AuthResult{false, "too many wrong passwords; try again in 15 minutes", std::nullopt,
                                              "locked_out"}));
    ASSERT_FALSE(ex.outcome);
    EXPECT_EQ(ex.outcome.error().kind, Kind::Rejected);
    EXPECT_EQ(ex.outcome.error().code, "locked_out");
    EXPECT_EQ(ex.outcome.error().message(), "too many wrong passwords; try again in 15 minutes");
  }
  {
    Handshake h;  // an early refusal with no code keeps it empty
    auto ex = h.run(refusing(net::AuthResult{false, "go away", std::nullopt, ""}));
    ASSERT_FALSE(ex.outcome);
    EXPECT_EQ(ex.outcome.error().code, "");
  }
  {
    Handshake h;  // a decline after consent carries no code: it is "declined"
    auto ex = h.run(with_verdict(Verdict::Decline));
    ASSERT_FALSE(ex.outcome);
    EXPECT_EQ(ex.outcome.error().kind, Kind::Rejected);
    EXPECT_EQ(ex.outcome.error().code, "declined");
    EXPECT_EQ(ex.outcome.error().message(), "declined by the host");
  }
}

TEST(ViewerHandshake, AWrongSecretFailsBeforeTheViewerConfirmsAnything) {
  Handshake h;
  // "111111" differs from the host's secret, so the viewer rejects the host's confirmation as
  // AuthFailed and the host's 100 ms wait for an AuthFinish expires.
  auto ex = h.run(HostScript{}, "111111");
  ASSERT_FALSE(ex.outcome);
  EXPECT_EQ(ex.outcome.error().kind, Kind::AuthFailed);
  EXPECT_FALSE(ex.saw.confirmation) << "no AuthFinish may follow a failed confirmation";
}

TEST(ViewerHandshake, ChecksTheHostsKey) {
  struct Case {
    const char* what;
    HostKey key;
    bool pinned;  // pin the real host's key
    bool pairing;
    bool ok;
  };
  // With a pin, the proven key must equal it; without one, a missing key is accepted with host_key
  // left empty, but a malformed key is not. Pairing always needs a proven key.
  const Case cases[] = {
      {"pinned and proven", HostKey::Signed, true, false, true},
      {"pinned, another key proven", HostKey::Stranger, true, false, false},
      {"pinned, no key offered", HostKey::Missing, true, false, false},
      {"unpinned, no key offered", HostKey::Missing, false, false, true},
      {"unpinned, a malformed key", HostKey::Short, false, false, false},
      {"pairing needs a proven key", HostKey::Missing, false, true, false},
      {"pairing with a proven key", HostKey::Signed, false, true, true},
  };
  for (const Case& c : cases) {
    Handshake h;
    // The pin is always the real host's key, so the Stranger case fails even though its signature
    // matches the key it offers.
    auto pin = c.pinned ? std::optional<PublicKey>(h.host.public_key()) : std::nullopt;
    auto ex = h.run(with_key(c.key), "483920", pin, c.pairing);
    EXPECT_EQ(ex.outcome.has_value(), c.ok) << c.what;
    // The kind is checked only when a failure was both expected and seen; other mismatches are
    // already reported by the check above.
    if (!c.ok && !ex.outcome) {
      EXPECT_EQ(ex.outcome.error().kind, Kind::HostKeyMismatch) << c.what;
    }
    // An accepted exchange in which the host offered no key must leave host_key empty.
    if (ex.outcome && c.key == HostKey::Missing) {
      EXPECT_FALSE(ex.outcome->host_key) << c.what;
    }
  }
}

TEST(ViewerHandshake, TheVerdictMustBeASealedAuthResult) {
  struct Case {
    Verdict verdict;
    const char* step;
  };
  // The step name in each message shows which check fired: the frame's tag for the Chat frame, the
  // decoded body for the Pong.
  for (const Case& c : {Case{Verdict::ChatFrame, "viewer_handshake:result_tag"},
                        Case{Verdict::NotAResult, "viewer_handshake:result"}}) {
    Handshake h;
    auto ex = h.run(with_verdict(c.verdict));
    ASSERT_FALSE(ex.outcome);
    EXPECT_EQ(ex.outcome.error().kind, Kind::UnexpectedMessage);
    EXPECT_EQ(ex.outcome.error().message(), std::string("unexpected peer message during ") + c.step);
  }
}

}  // namespace
}  // namespace zelk::core
