#pragma once
// Where this PC can be reached on its local network, and which of a peer's
// local addresses are worth trying.
//
// interface_endpoints() lists this PC's IPv4 interface addresses as Endpoint
// records with the QUIC endpoint's port (loopback addresses last, 127.0.0.1
// added when there is none); a device sends that list to the rendezvous
// service. peer_lan_candidates() picks the peer's local endpoints that a
// viewer races before it punches to the peer's public endpoint, and
// endpoint_in_list() tells the host whether an inbound connection came from
// the viewer's local network.
//
// The interface enumeration is a parameter (InterfaceLister) so that tests,
// and engines that must pretend to sit elsewhere, can supply their own list.
//
// THREADING: pure functions, apart from the system call of
// list_interface_addresses(); safe from any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "zelk/wire/rendezvous_msg.hpp"

namespace zelk::net {

// This PC's interface addresses in the order the system reports them, or the
// text of the enumeration's failure.
using InterfaceLister = std::function<std::expected<std::vector<asio::ip::address>, std::string>()>;

std::expected<std::vector<asio::ip::address>, std::string> list_interface_addresses();

// The interface endpoints for `addresses` and `port`: IPv4 only, without
// 169.254.x.x, 0.0.0.0 and 255.255.255.255; loopback (127.x.x.x) entries
// after the others, 127.0.0.1 when there is no loopback entry; an entry equal
// to the one right before it is dropped.
std::vector<Endpoint> endpoints_from_addresses(std::span<const asio::ip::address> addresses, std::uint16_t port);

// endpoints_from_addresses over the lister's addresses and the port of
// `local`; empty when `local` is absent or its port is 0. A failing lister is
// logged and counts as no interfaces.
std::vector<Endpoint> interface_endpoints(const std::optional<asio::ip::udp::endpoint>& local,
                                          const InterfaceLister& lister = list_interface_addresses);

// The addresses of interface_endpoints(), in its order (always holding a
// loopback address).
std::vector<asio::ip::address> local_ip_addrs(const InterfaceLister& lister = list_interface_addresses);

struct CandidateSet {
  std::vector<asio::ip::udp::endpoint> lan;             // to race, in the peer's order
  std::optional<asio::ip::udp::endpoint> public_addr;  // the peer's public endpoint, when it converts
};

CandidateSet peer_lan_candidates(const std::vector<Endpoint>& peer_local, const std::optional<Endpoint>& peer_public,
                                 bool same_public_ip, std::span<const asio::ip::address> own_addresses,
                                 std::optional<std::uint16_t> own_port);

// True when some endpoint of the list has the IP address (not the port) of `addr`.
bool endpoint_in_list(const asio::ip::udp::endpoint& addr, const std::vector<Endpoint>& endpoints);

// The socket address of an Endpoint; nullopt when `ip` is not an IPv4 or IPv6
// address text (scoped IPv6 texts included) or `port` is above 65535.
std::optional<asio::ip::udp::endpoint> endpoint_to_socket_addr(const Endpoint& endpoint);

// "192.0.2.10:50123"; IPv6 texts without brackets ("fe80::1:5").
std::string endpoint_text(const Endpoint& endpoint);

// "192.0.2.10:50123", "[2001:db8::1]:443".
std::string socket_addr_text(const asio::ip::udp::endpoint& addr);

// The network one party controls, as a compact map key: the 4 bytes of an
// IPv4 address (IPv4-mapped IPv6 counts as IPv4), or the first 8 bytes of an
// IPv6 address (a home or host gets a whole /64).
std::string network_key(const asio::ip::address& addr);

// The party that holds an address, for sharing out what several networks
// compete for: an IPv4 address (as network_key()), or the IPv6 /48 around
// it. A provider hands one customer a /48 or a /56 of many /64s, so one
// household spread over its /64s weighs as the one holder it is.
std::string holder_key(const asio::ip::address& addr);

// Every IPv4 address before every IPv6 address, each family in its given order.
void sort_addrs_ipv4_first(std::vector<asio::ip::udp::endpoint>& addrs);

}  // namespace zelk::net
