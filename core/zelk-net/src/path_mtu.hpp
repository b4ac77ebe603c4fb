#pragma once
// How large a datagram a connection may try: the interface towards the peer
// says what it carries (1500 on Ethernet, 9000 with jumbo frames, 65,536 on
// loopback), and path MTU probing tries that size first, then the usual
// smaller ones, keeping the largest that the peer acknowledges. The socket
// sends every datagram unfragmented, so that a probe too large for some link
// on the way is lost, and the next smaller size is tried, rather than
// arriving as fragments.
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

// The largest UDP payload that the interface towards `remote` carries in one
// IP packet (its MTU less the IP and UDP headers), or std::nullopt when the
// system does not tell.
std::optional<std::size_t> interface_max_udp_payload(const asio::ip::udp::endpoint& remote);

// The payload sizes to probe, largest first: the interface's own (the
// default when unknown), then 8972 (jumbo frames), 1472, 1452, 1400 and 1280,
// each only when smaller than the first. Never empty.
std::vector<std::uint16_t> pmtu_probes(std::optional<std::size_t> interface_max);

// Asks the kernel to send every datagram of `fd` with Don't Fragment set and
// never to fragment one itself (IPv4 and IPv6). Best effort.
void send_unfragmented(int fd);

}  // namespace zelk::net::detail
