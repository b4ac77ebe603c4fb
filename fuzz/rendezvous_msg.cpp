// Rendezvous messages, and what an engine makes of the endpoints the server
// sends: socket addresses, texts and the LAN candidates it races.

#include "fuzz_target.hpp"
#include "message_round_trip.hpp"
#include "zelk/net/candidates.hpp"
#include "zelk/wire/rendezvous_msg.hpp"

namespace {

using namespace zelk;

void check_endpoint(const net::Endpoint& e) {
  auto addr = net::endpoint_to_socket_addr(e);
  if (addr) {
    // The whole text is the address: nothing after it is dropped unread.
    ZELK_FUZZ_CHECK(e.ip.find('\0') == std::string::npos);
    ZELK_FUZZ_CHECK(addr->port() == e.port);
  }
  (void)net::endpoint_text(e);
  (void)net::debug_string(e);
}

template <class Reply>
void check_peer(const Reply& reply, const std::optional<net::Endpoint>& peer) {
  for (const auto& e : reply.peer_local_endpoints) check_endpoint(e);
  if (peer) check_endpoint(*peer);
  const asio::ip::address own[] = {asio::ip::make_address("192.168.1.20"), asio::ip::make_address("127.0.0.1")};
  auto set = net::peer_lan_candidates(reply.peer_local_endpoints, peer, reply.same_public_ip, own, 40000);
  ZELK_FUZZ_CHECK(set.lan.size() <= reply.peer_local_endpoints.size());
}

}  // namespace

ZELK_FUZZ_TARGET(rendezvous_msg) {
  fuzz::check_round_trip<net::RendezvousMsg>(data, net::decode_rendezvous_msg, net::encode_rendezvous_msg);
  auto msg = net::decode_rendezvous_msg(data);
  if (!msg) return;
  if (auto* response = std::get_if<net::ConnectResponse>(&msg->body)) check_peer(*response, response->peer_endpoint);
  if (auto* incoming = std::get_if<net::IncomingConnect>(&msg->body)) check_peer(*incoming, incoming->viewer_endpoint);
  if (auto* reg = std::get_if<net::Register>(&msg->body)) {
    for (const auto& e : reg->local_endpoints) check_endpoint(e);
  }
}
