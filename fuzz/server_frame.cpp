// The rendezvous server's reaction to each frame a client sends, without
// sockets: two clients' sessions on one service take the input's frames in
// turn. Registration signatures cannot be guessed, so a Register that names
// one of the harness's keys and carries no signature is signed here over the
// challenge that client was given; and PC IDs are drawn at random, so a
// ConnectRequest for "#0" or "#1" goes to the ID that client got. A
// registration that passes its first checks is finished on the harness's
// loop (its signature check and PC ID take turns there). Every
// request gets exactly one answer,
// a keepalive or an unknown message none, and an undecodable frame ends the
// connection.

#include <sodium.h>

#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "client_session.hpp"
#include "fuzz_target.hpp"
#include "rendezvous_service.hpp"
#include "zelk/base/log.hpp"
#include "zelk/crypto/session.hpp"
#include "zelk/files/testing/scratch_dir.hpp"

namespace {

using namespace zelk;
using namespace zelk::rendezvous;
using asio::ip::udp;

struct Key {
  crypto::PublicKey pub{};
  crypto::SecretKey secret{};
};

const Key& harness_key(int i) {
  static const auto keys = [] {
    std::array<Key, 2> out;
    for (int k = 0; k < 2; ++k) {
      std::array<std::uint8_t, 32> seed{};
      seed.fill(static_cast<std::uint8_t>(0x51 + k));
      crypto_sign_seed_keypair(out[k].pub.data(), out[k].secret.data(), seed.data());
    }
    return out;
  }();
  return keys[i];
}

struct Harness {
  Harness() {
    log::set_filter("off");
    auto store = Store::open(dir.path());
    if (!store) std::abort();
    // Inputs come by the million: the harness's two clients must not run out of tokens.
    Limits roomy;
    roomy.connects_per_device = roomy.connects_per_target = roomy.new_devices_per_network = {1e12, 1e12};
    service = std::make_shared<RendezvousService>(
        io.get_executor(), StoreWorker::start(std::move(*store)),
        Broker("198.18.0.1:7701", std::make_shared<RelayOffers>(), std::chrono::seconds(60)), Timeouts{}, roomy);
  }
  files::testing::ScratchDir dir{"zelk-fuzz-server"};
  asio::io_context io;
  std::shared_ptr<RendezvousService> service;
};

Harness& harness() {
  static Harness h;
  return h;
}

struct Client {
  std::shared_ptr<ClientSession> session;
  net::Bytes nonce;       // the last challenge it was given
  std::string device_id;  // the last PC ID it was given
  bool closed = false;
};

// The frame with the harness's stand-ins filled in (see the top).
net::Bytes completed(fuzz::Input frame, const Client& sender, const std::array<Client, 2>& clients) {
  auto msg = net::decode_rendezvous_msg(frame);
  if (!msg) return net::Bytes(frame.begin(), frame.end());
  if (auto* reg = std::get_if<net::Register>(&msg->body); reg && reg->signature.empty()) {
    for (int k = 0; k < 2; ++k) {
      const Key& key = harness_key(k);
      if (!std::ranges::equal(reg->pub_key, key.pub)) continue;
      const auto sig = crypto::sign(key.secret, crypto::register_transcript(sender.nonce, key.pub));
      reg->signature.assign(sig.begin(), sig.end());
    }
  }
  if (auto* req = std::get_if<net::ConnectRequest>(&msg->body)) {
    if (req->target_id == "#0" || req->target_id == "#1") req->target_id = clients[req->target_id[1] - '0'].device_id;
  }
  return net::encode_rendezvous_msg(*msg);
}

// The answer to a registration react() let through, finished on the harness's loop.
net::RendezvousMsg finished(Harness& h, ClientSession& session, ClientSession::Registration pending) {
  std::optional<net::RendezvousMsg> answer;
  asio::co_spawn(h.io, session.finish(std::move(pending)), [&](std::exception_ptr e, net::RendezvousMsg msg) {
    if (e) std::abort();
    answer = std::move(msg);
  });
  h.io.restart();
  while (!answer) h.io.run_one();
  return std::move(*answer);
}

bool is_request(const net::RendezvousMsg& msg) {
  return std::holds_alternative<net::RegisterHello>(msg.body) || std::holds_alternative<net::Register>(msg.body) ||
         std::holds_alternative<net::ConnectRequest>(msg.body);
}

}  // namespace

ZELK_FUZZ_TARGET(server_frame) {
  Harness& h = harness();
  std::array<Client, 2> clients;
  clients[0].session = std::make_shared<ClientSession>(h.service, udp::endpoint(asio::ip::make_address("198.18.0.10"), 50000));
  clients[1].session = std::make_shared<ClientSession>(h.service, udp::endpoint(asio::ip::make_address("198.18.0.20"), 50001));
  fuzz::Reader r(data);
  while (!r.empty()) {
    Client& c = clients[r.u8() & 1];
    const net::Bytes frame = completed(r.piece(), c, clients);
    if (c.closed) continue;
    const auto msg = net::decode_rendezvous_msg(frame);
    auto reaction = c.session->react(frame);
    ZELK_FUZZ_CHECK(std::holds_alternative<ClientSession::Undecodable>(reaction) == !msg.has_value());
    if (!msg) {
      c.closed = true;
      continue;
    }
    ZELK_FUZZ_CHECK(std::holds_alternative<std::monostate>(reaction) == !is_request(*msg));
    if (auto* pending = std::get_if<ClientSession::Registration>(&reaction)) {
      auto registration = std::move(*pending);
      reaction = finished(h, *c.session, std::move(registration));
    }
    if (auto* answer = std::get_if<net::RendezvousMsg>(&reaction)) {
      if (auto* challenge = std::get_if<net::RegisterChallenge>(&answer->body)) c.nonce = challenge->nonce;
      if (auto* ack = std::get_if<net::RegisterAck>(&answer->body)) {
        ZELK_FUZZ_CHECK(ack->ok != ack->device_id.empty());
        if (ack->ok) c.device_id = ack->device_id;
      }
    }
    if (auto* intro = std::get_if<ClientSession::Introduction>(&reaction)) {
      const auto& to_viewer = std::get<net::ConnectResponse>(intro->to_viewer.body);
      const auto& to_host = std::get<net::IncomingConnect>(intro->to_host.body);
      ZELK_FUZZ_CHECK(to_viewer.ok && to_viewer.relay && to_host.relay && *to_viewer.relay == *to_host.relay);
    }
  }
  for (auto& c : clients) c.session->end();
  ZELK_FUZZ_CHECK(h.service->directory().size() == 0);
}
