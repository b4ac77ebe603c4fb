#include "host/host_handshake.hpp"

#include <algorithm>
#include <unordered_map>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "zelk/base/log.hpp"
#include "host/announced_viewers.hpp"
#include "host/auth_failures.hpp"
#include "host/auth_replay_guard.hpp"
#include "trust/device_key.hpp"
#include "zelk/core/engine_error.hpp"
#include "link/handshake_frame.hpp"
#include "host/hosted_session.hpp"
#include "zelk/core/trust_store.hpp"
#include "zelk/crypto/session.hpp"
#include "zelk/net/candidates.hpp"
#include "zelk/base/timeout.hpp"
#include "engine_switches.hpp"
#include "link/viewer_lobby.hpp"

namespace zelk::core {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kLog = "zelk_core::host";

struct Refusal {
  std::string_view code;
  std::string_view message;
};
constexpr Refusal kBadSignature{"bad_signature", "pairing requires a valid device key"};
constexpr Refusal kNoPairing{"no_pairing", "no pairing is in progress on that PC (or the code expired)"};
constexpr Refusal kNotPaired{"not_paired", "this device is not paired with this PC"};
constexpr Refusal kLockedOut{"locked_out", "too many wrong passwords; try again in 15 minutes"};
constexpr Refusal kReplayed{"replayed", "this authentication message was used before"};

// The name shown for a viewer that sent no usable one.
constexpr std::string_view kUnnamedDevice = "Device";

std::string duration_text(std::chrono::milliseconds d) { return zelk::format_duration(d); }

// The next plain ControlMsg, waiting at most `wait`; nullopt when it did not
// come in time.
asio::awaitable<std::optional<std::expected<net::ControlMsg, EngineError>>> read_control(
    net::RecvStream& recv, std::chrono::milliseconds wait) {
  auto frame = co_await zelk::with_timeout(read_handshake_frame(recv), wait);
  if (!frame) co_return std::nullopt;
  if (!*frame) co_return std::unexpected(frame->error());
  co_return decode_control_msg(**frame);
}

std::optional<PublicKey> public_key_of(std::span<const std::uint8_t> bytes) {
  PublicKey key;
  if (bytes.size() != key.size()) return std::nullopt;
  std::ranges::copy(bytes, key.begin());
  return key;
}

// The refusal a viewer would get in its turn before any key exchange, for
// what it cannot change while it waits: a pairing attempt while no pairing
// code is active; on a personal host, a device that is neither paired nor
// bringing a pairing code, or that is locked out. `key` is the key its
// AuthStart proved.
std::optional<Refusal> refusal_in_its_turn(bool personal, bool pairing, const std::optional<PublicKey>& key,
                                           TrustStore& trust, AuthFailureTable& failures) {
  if (pairing) {
    if (!key) return kBadSignature;
    if (!trust.current_pairing()) return kNoPairing;
    return std::nullopt;
  }
  if (!personal) return std::nullopt;
  if (!key) return kNotPaired;
  if (failures.is_locked_out(*key)) return kLockedOut;
  if (!trust.find_paired_device(*key)) return kNotPaired;
  return std::nullopt;
}

net::Bytes refusal_frame(Refusal r) {
  net::AuthResult refusal{
      .ok = false, .error = std::string(r.message), .granted = std::nullopt, .code = std::string(r.code)};
  return net::encode_control_msg(net::ControlMsg{0, std::move(refusal)});
}

// Only a viewer the rendezvous server announced gets in at the door: anyone
// else who learnt this PC's address could dial it and take that viewer's
// place. An announced viewer speaks first, with a fresh AuthStart signed by
// its own key (the key alone is public): the viewer of the record being
// linked, or one whose record waits in line. While a record without a key is
// linked, any AuthStart will do. A viewer this host could not serve in its
// turn gets the refusal that turn would give at once, instead of a place at
// the door (its record then only reports that refusal in its turn); the
// viewer of the record being linked is answered by its handshake.
ViewerLobby::Admission door_check(const Engine& engine) {
  return [line = engine.shared_announced_viewers(), replays = engine.shared_auth_replays(),
          failures = engine.shared_auth_failures(), trust = engine.trust(), host_id = engine.device_id(),
          personal = engine.config().personal](std::span<const std::uint8_t> frame,
                                               const std::optional<net::Bytes>& relayed_for) {
    using Kind = DoorVerdict::Kind;
    auto msg = decode_control_msg(frame);
    const auto* start = msg ? std::get_if<net::AuthStart>(&msg->body) : nullptr;
    // Through the relay session brokered for a record comes that record's viewer.
    if (!start) return relayed_for ? DoorVerdict{Kind::Hold, *relayed_for, {}} : DoorVerdict{};
    const auto& linking = line->linking();
    const auto transcript = crypto::viewer_auth_transcript(host_id, start->pairing, start->spake_msg);
    const auto key = verify_device_signature(start->device_pub_key, start->device_sig, transcript);
    if (!relayed_for) {
      const bool announced =
          key && !replays->seen(*key, start->spake_msg) &&
          ((linking && *linking == start->device_pub_key) || line->waiting(start->device_pub_key));
      if (!announced) {
        // While a record without a key is linked, any AuthStart will do.
        if (!(linking && linking->empty())) return DoorVerdict{};
        return DoorVerdict{Kind::Hold, {}, {}, start->pairing};
      }
    }
    const net::Bytes& record_key = relayed_for ? *relayed_for : start->device_pub_key;
    const DoorVerdict held{Kind::Hold, record_key, {}, start->pairing};
    if (linking && *linking == record_key) return held;
    if (auto refusal = refusal_in_its_turn(personal, start->pairing, key, *trust, *failures)) {
      line->refused_at_door(record_key, DoorRefusal{std::string(refusal->code), std::string(refusal->message)});
      return DoorVerdict{Kind::Refuse, record_key, refusal_frame(*refusal)};
    }
    return held;
  };
}

// Whether this host could still serve a viewer held at its door: its record
// still waits (or is being linked), and it has not become one the host would
// refuse (unpaired or locked out meanwhile on a personal host, or pairing
// once the code is gone).
ViewerLobby::Servable servable_at_door(const Engine& engine) {
  return [line = engine.shared_announced_viewers(), failures = engine.shared_auth_failures(), trust = engine.trust(),
          personal = engine.config().personal](const HeldViewer& held) {
    if (held.key.empty()) return true;
    const auto& linking = line->linking();
    if (!(linking && *linking == held.key) && !line->waiting(held.key)) return false;
    return !held.pairing || !refusal_in_its_turn(personal, *held.pairing, public_key_of(held.key), *trust, *failures);
  };
}

// Which viewers at the door may take the link made for `announced`: its own
// viewer; another announced viewer only when this host could serve it at all
// (its record still waits, it is not locked out, a personal host has it
// paired, and it is not pairing, which would use up the code), since it goes
// ahead of a viewer that may be on its way.
std::function<ViewerFit(const HeldViewer&)> fit_for(const HostContext& ctx, net::Bytes announced) {
  return [engine = ctx.engine, personal = ctx.personal, announced = std::move(announced)](const HeldViewer& held) {
    if (announced.empty() || held.key == announced) return ViewerFit::Own;
    if (held.key.empty() || !held.first_frame || !engine->announced_viewers().waiting(held.key)) return ViewerFit::No;
    if (!held.pairing || *held.pairing) return ViewerFit::No;  // no AuthStart, or pairing
    // The door proved the key (or the relay session its record named); the
    // handshake proves it again, so this only orders.
    const auto key = public_key_of(held.key);
    if (!key || refusal_in_its_turn(personal, false, key, *engine->trust(), engine->auth_failures())) {
      return ViewerFit::No;
    }
    return ViewerFit::Ahead;
  };
}

// The network a viewer asked from, as the server saw it: its IPv4 address,
// or the /64 of its IPv6 one.
std::string network_of(const net::IncomingConnect& record) {
  if (!record.viewer_endpoint) return {};
  const auto addr = net::endpoint_to_socket_addr(*record.viewer_endpoint);
  return addr ? net::network_key(addr->address()) : std::string();
}

// Dials the relay sessions of records in line whose viewers are at the relay
// by now (their direct stage is over): a viewer that can only come through
// the relay then shows itself there, as a direct viewer does at the door,
// instead of waiting for every record ahead. A viewer waiting there shows
// itself at once; one that does not within a glance is taken as gone, and
// its relay connection let go for the next. Anyone who knows this PC's ID
// can have requests announced from a network of their own, so the records of
// networks with the fewest requests in line go first, the newest first
// among them.
std::function<void(std::size_t)> relays_of_waiting_viewers(const HostContext& ctx) {
  return [engine = ctx.engine, timings = ctx.link.timings, relay_only = relay_forced(ctx.link.env)](std::size_t room) {
    struct Candidate {
      std::string network;
      std::chrono::steady_clock::time_point received_at;
      net::RelayHint relay;
      net::Bytes key;
      std::chrono::milliseconds stream_wait;
    };
    const auto& lobby = engine->viewer_lobby();
    const auto now = engine->config().tuning.request_clock();
    std::unordered_map<std::string, std::size_t> per_network;
    std::vector<Candidate> candidates;
    engine->announced_viewers().newest_first([&](const net::ReceivedIncoming& r) {
      std::string network = network_of(r.record);
      ++per_network[network];
      const auto relay = non_empty(r.record.relay);
      if (!relay || r.record.viewer_pub_key.empty() || lobby->relay_dialed(relay->session_key)) return true;
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - r.received_at);
      const LinkStages stages = link_stages(timings, true, relay_only, std::max(waited, std::chrono::milliseconds(0)));
      if (stages.direct.count() > 0) return true;  // its viewer is still dialing this host
      candidates.push_back({std::move(network), r.received_at, *relay, r.record.viewer_pub_key,
                            std::min(stages.relay_stream, timings.relay_glance_wait)});
      return true;
    });
    std::ranges::sort(candidates, [&](const Candidate& a, const Candidate& b) {
      const auto na = per_network[a.network];
      const auto nb = per_network[b.network];
      return na != nb ? na < nb : a.received_at > b.received_at;
    });
    for (auto& c : candidates) {
      if (room-- == 0) break;
      lobby->dial_relay(std::move(c.relay), std::move(c.key), timings.relay_dial_limit, c.stream_wait);
    }
  };
}

// Whether the viewer's answer to the host's AuthFinish is its own valid key
// confirmation. Anything else (another message, a broken frame, the end of
// the stream or connection, silence for `wait`) is not.
asio::awaitable<bool> viewer_confirms(net::QuicConnection& conn, net::RecvStream& recv, const crypto::Key& expected,
                                      std::chrono::milliseconds wait, std::chrono::milliseconds silence) {
  auto raced = co_await (read_control(recv, wait) || conn.until_silent(silence));
  if (raced.index() == 1) {
    log::info(kLog, "viewer did not confirm the key", {log::kv("reason", "the viewer stopped answering")});
    co_return false;
  }
  auto& reply = std::get<0>(raced);
  std::string why;
  if (!reply) {
    why = "no key confirmation within " + duration_text(wait);
  } else if (!*reply) {
    why = (*reply).error().message();
  } else if (const auto* finish = std::get_if<net::AuthFinish>(&(**reply).body)) {
    if (crypto::confirmation_matches(expected, finish->key_confirm)) co_return true;
    why = "key confirmation does not match";
  } else {
    why = "a message other than its key confirmation";
  }
  log::info(kLog, "viewer did not confirm the key", {log::kv("reason", why)});
  co_return false;
}

bool is_rejection(const zelk::Error& error) {
  const auto* e = error.as<EngineError>();
  return e && e->kind == EngineError::Kind::Rejected;
}

// Until the viewer closes the connection, or `limit` passes.
asio::awaitable<void> wait_for_close(net::QuicConnection& conn, std::chrono::milliseconds limit) {
  co_await zelk::with_timeout(conn.closed(), limit);
}

}  // namespace

asio::awaitable<zelk::Error> reject_viewer(net::SendStream& send, std::string code, std::string message) {
  // The viewer may already be gone; the refusal stands either way.
  net::Bytes bytes = refusal_frame(Refusal{code, message});
  co_await write_handshake_frame(send, std::move(bytes));
  co_await send.finish();
  co_return zelk::Error(rejected(std::move(code), std::move(message)));
}

asio::awaitable<zelk::Result<HostAuthOutcome>> host_handshake(HostContext& ctx, HostLink& link) {
  const HostTimings& t = ctx.options.timings;
  Engine& engine = *ctx.engine;

  // A direct link already read the AuthStart to know it is the announced viewer.
  std::optional<std::expected<net::ControlMsg, EngineError>> first;
  if (link.first_frame) {
    first = decode_control_msg(*link.first_frame);
  } else {
    // A viewer that died says nothing more: no need to wait the whole time.
    auto raced = co_await (read_control(*link.recv, t.auth_message_wait) ||
                           link.connection->until_silent(ctx.link.timings.peer_silence_limit));
    if (raced.index() == 0) first = std::move(std::get<0>(raced));
  }
  if (!first) {
    co_return zelk::fail(EngineError::secure("viewer sent no AuthStart within " + duration_text(t.auth_message_wait)));
  }
  if (!*first) co_return zelk::fail(first->error());
  auto* start = std::get_if<net::AuthStart>(&(*first)->body);
  if (!start) co_return zelk::fail(EngineError::unexpected_message("host_handshake:auth_start"));

  auto refuse = [&](Refusal r) { return reject_viewer(*link.send, std::string(r.code), std::string(r.message)); };

  const auto viewer_transcript = crypto::viewer_auth_transcript(ctx.host_id, start->pairing, start->spake_msg);
  const std::optional<PublicKey> verified_key =
      verify_device_signature(start->device_pub_key, start->device_sig, viewer_transcript);
  // A copy of an AuthStart seen before (caught on the path) is not an
  // attempt: refused before anything is tried or counted.
  if (verified_key && !engine.auth_replays().admit(*verified_key, start->spake_msg)) {
    co_return std::unexpected(co_await refuse(kReplayed));
  }

  // The secret, and the refusals that come before any key exchange.
  std::string password;
  std::optional<std::string> stored_name;
  if (start->pairing) {
    if (!verified_key) co_return std::unexpected(co_await refuse(kBadSignature));
    auto code = engine.trust()->take_pairing_code();
    if (!code) co_return zelk::fail(EngineError::secure(code.error().message()));
    if (!*code) co_return std::unexpected(co_await refuse(kNoPairing));
    password = std::move(**code);
  } else if (ctx.personal) {
    if (!verified_key) co_return std::unexpected(co_await refuse(kNotPaired));
    if (engine.auth_failures().is_locked_out(*verified_key)) co_return std::unexpected(co_await refuse(kLockedOut));
    auto device = engine.trust()->find_paired_device(*verified_key);
    if (!device) co_return std::unexpected(co_await refuse(kNotPaired));
    stored_name = device->name;
    password = ctx.session_password;
  } else {
    password = ctx.session_password;
  }
  // Without a session password nobody proves one: an empty secret would
  // admit anyone who tries the empty text.
  const bool provable = start->pairing || !password.empty();

  auto spake = crypto::spake2_start_host(crypto::as_bytes(password));
  const crypto::SpakeMessage host_message = spake.message;
  auto shared = crypto::spake2_finish(std::move(spake.state), start->spake_msg);
  if (!shared) co_return zelk::fail(EngineError::secure(shared.error().message()));
  const crypto::SessionKeys keys = crypto::derive_session_keys(*shared, true);
  const crypto::Key own_confirmation = crypto::key_confirmation(keys.send, keys.recv);
  const crypto::Key expected_confirmation = crypto::key_confirmation(keys.recv, keys.send);

  const auto host_transcript = crypto::host_auth_transcript(ctx.host_id, start->spake_msg, host_message);
  const Signature host_sig = engine.identity()->sign(host_transcript);
  const PublicKey& host_key = engine.identity()->public_key();
  net::AuthFinish finish{
      .spake_msg = net::Bytes(host_message.begin(), host_message.end()),
      .key_confirm = net::Bytes(own_confirmation.begin(), own_confirmation.end()),
      .device_pub_key = net::Bytes(host_key.begin(), host_key.end()),
      .device_sig = net::Bytes(host_sig.begin(), host_sig.end()),
  };
  net::ControlMsg finish_msg{0, std::move(finish)};
  net::Bytes finish_bytes = net::encode_control_msg(finish_msg);
  if (auto w = co_await write_handshake_frame(*link.send, std::move(finish_bytes)); !w) {
    co_return zelk::fail(w.error());
  }

  // From here on the viewer can test its guess against our confirmation on
  // its own, so whatever it does next is a failed attempt unless its own
  // confirmation verifies.
  const bool confirmed = co_await viewer_confirms(*link.connection, *link.recv, expected_confirmation,
                                                  t.auth_message_wait, ctx.link.timings.peer_silence_limit) &&
                         provable;
  if (!confirmed) {
    if (!start->pairing && ctx.personal && verified_key && engine.auth_failures().record_auth_failure(*verified_key)) {
      co_return zelk::fail(rejected("locked_out", "device locked out after repeated wrong passwords"));
    }
    co_return zelk::fail(EngineError::auth_failed());
  }

  auto send_cipher = new_cipher_state(keys.send);
  auto recv_cipher = new_cipher_state(keys.recv);

  if (start->pairing) {
    auto device = engine.trust()->add_paired_device(*verified_key, start->display_name);
    if (!device) co_return zelk::fail(device.error());
    net::AuthResult paired{.ok = true, .error = {}, .granted = std::nullopt, .code = "paired"};
    net::ControlMsg result{0, std::move(paired)};
    const net::Bytes result_bytes = net::encode_control_msg(result);
    if (auto sent = co_await send_sealed(*link.send, *send_cipher, MessageType::Control, result_bytes); !sent) {
      co_return zelk::fail(sent.error());
    }
    co_return HostAuthOutcome{PairingDone{device->name}};
  }

  if (verified_key) {
    engine.auth_failures().clear_auth_failures(*verified_key);
    if (ctx.personal) (void)engine.trust()->touch_paired_device(*verified_key);
  }
  co_return HostAuthOutcome{HostedSession{
      .send = std::move(link.send),
      .send_cipher = std::move(send_cipher),
      .recv = std::move(link.recv),
      .recv_cipher = std::move(recv_cipher),
      .peer_name = stored_name ? *stored_name : sanitize_name(start->display_name, kUnnamedDevice),
  }};
}

asio::awaitable<zelk::Result<void>> drive_host_connection(HostContext ctx, net::ReceivedIncoming received) {
  const net::Bytes announced = received.record.viewer_pub_key;
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(ctx.engine->config().tuning.request_clock() -
                                                            received.received_at);
  AnnouncedViewers& line = ctx.engine->announced_viewers();
  ViewerDoor door{
      .lobby = ctx.engine->viewer_lobby(),
      .admission = door_check(*ctx.engine),
      .servable = servable_at_door(*ctx.engine),
      .fit = fit_for(ctx, announced),
      .dial_waiting_relays = relays_of_waiting_viewers(ctx),
  };
  const std::chrono::milliseconds in_line = std::max(waited, std::chrono::milliseconds(0));
  line.set_linking(announced);
  auto linking = establish_host_link(ctx.link, received.record, std::move(door), in_line);
  auto raced = co_await (std::move(linking) || ctx.stop->recv());
  line.set_linking(std::nullopt);
  if (raced.index() == 1) {
    log::info(kLog, "hosting run stopped before its viewer came; the request goes back in line");
    line.put_back(std::move(received));
    co_return zelk::Result<void>{};
  }
  auto link = std::move(std::get<0>(raced));
  if (!link) co_return std::unexpected(link.error());
  if (!announced.empty() && !link->viewer_key.empty() && link->viewer_key != announced) {
    // A viewer further back in line came first: its record is served now,
    // and the one that was being served goes back to the front of the line.
    const net::Bytes& key = link->viewer_key;
    auto came = line.take(key);
    log::info(kLog, "a viewer further back in line came first",
              {log::kv("from", short_fingerprint(key)), log::kv("passed_over", short_fingerprint(announced))});
    line.put_back(std::move(received));
    if (came && link->path != LinkPath::Relay) link->path = direct_path(*link->connection, came->record);
    SessionEvent knock = event::IncomingConnect{short_fingerprint(key)};
    co_await emit(ctx.events, std::move(knock));
  }
  std::shared_ptr<net::QuicConnection> conn = link->connection;
  log::info(kLog, "host peer link up",
            {log::kv("path", to_string(link->path)), log::kv("remote", net::socket_addr_text(conn->remote_endpoint()))});

  auto outcome = co_await host_handshake(ctx, *link);
  if (!outcome) {
    // The viewer reads the refusal and closes; do not cut it off before.
    if (is_rejection(outcome.error())) co_await wait_for_close(*conn, ctx.options.timings.close_wait);
    co_return std::unexpected(outcome.error());
  }
  if (auto* paired = std::get_if<PairingDone>(&*outcome)) {
    log::info(kLog, "device paired", {log::kv("name", paired->name)});
    SessionEvent event = event::Paired{paired->name};
    co_await emit(ctx.events, std::move(event));
    co_await wait_for_close(*conn, ctx.options.timings.close_wait);
    conn->close(0, "paired");
    co_return zelk::Result<void>{};
  }
  HostedSession session = std::move(std::get<HostedSession>(*outcome));
  co_return co_await run_hosted_session(ctx, std::move(conn), std::move(session));
}

}  // namespace zelk::core
