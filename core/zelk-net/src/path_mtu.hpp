#pragma once
// How large a datagram a connection may try: the interface towards the peer
// says what it carries (1500 on Ethernet, 9000 with jumbo frames, 65,536 on
// loopback), and path MTU probing climbs towards that size, keeping the
// largest that the peer acknowledges. The socket sends every datagram
// unfragmented, so that a probe too large for some link on the way is lost
// (and nothing larger is tried) rather than arriving as fragments.
//
// Probing climbs rather than starting at the top because it starts as the
// handshake completes, when the congestion window holds ten 1,200-byte
// datagrams: a probe counts against that window and the pacer, so a 65,507-
// byte one would hold back the connection's first requests for several round
// trips.
//
// THREADING: plain functions, callable from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <asio/ip/udp.hpp>

namespace zelk::net::detail {

// The largest UDP payload ngtcp2 takes or offers.
inline constexpr std::size_t kMaxUdpPayload = 65527;
// What we try when the interface does not say: a 1500-byte IPv4 link.
inline constexpr std::size_t kDefaultMaxUdpPayload = 1472;
// A 9000-byte (jumbo frame) IPv4 link.
inline constexpr std::uint16_t kJumboUdpPayload = 8972;

// The largest UDP payload that the interface towards `remote` carries in one
// IP packet (its MTU less the IP and UDP headers), or std::nullopt when the
// system does not tell. ZELK_LINK_MTU (1280 to 65536) lowers the MTU the
// interface tells: a path on loopback that stands in for a network is then
// probed as that network would be, not with 64 KB datagrams that no network
// carries.
std::optional<std::size_t> interface_max_udp_payload(const asio::ip::udp::endpoint& remote);
// ZELK_LINK_MTU when it holds a number from 1280 to 65536 and nothing else;
// read again on each call.
std::optional<std::size_t> link_mtu_override();

// The payload sizes to probe, in the order tried: those of 1472, 1452, 1400
// and 1280 that the interface carries, largest first (the first that passes
// ends them), then 8972 (jumbo frames) and the interface's own size (the
// default when unknown), each when larger than 1472 and what comes before
// it. The largest is the interface's size. Never empty.
std::vector<std::uint16_t> pmtu_probes(std::optional<std::size_t> interface_max);

// Asks the kernel to send every datagram of `fd` with Don't Fragment set and
// never to fragment one itself (IPv4 and IPv6). Best effort.
void send_unfragmented(int fd);

}  // namespace zelk::net::detail
