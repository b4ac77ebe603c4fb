#pragma once
// Batched UDP system calls for the QUIC endpoint: sendmsg with UDP_SEGMENT
// (one call sends many equal-sized datagrams), recvmsg with UDP_GRO (one call
// returns many datagrams that arrived back to back), and single datagrams with
// a chosen TTL / hop limit. Asio's own send/receive cannot carry the control
// messages these need, so they work on the socket's native, non-blocking handle.
//
// THREADING: plain functions; the endpoint calls them on its executor.

#include <cstddef>
#include <cstdint>
#include <span>

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/ip/udp.hpp>

namespace zelk::net::detail {

// A socket address in the form the system calls and ngtcp2 take.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }

  static SockAddr from(const asio::ip::udp::endpoint& ep);
  // IPv4-mapped IPv6 addresses come back as IPv4.
  asio::ip::udp::endpoint to_endpoint() const;
  bool same_as(const SockAddr& other) const;
};

// Turns on UDP_GRO; false when the kernel refuses.
bool enable_gro(int fd);

// The most datagrams one UDP_SEGMENT send may carry, and their total size.
inline constexpr std::size_t kMaxGsoSegments = 64;
inline constexpr std::size_t kMaxGsoBytes = 65000;

struct SendResult {
  std::size_t sent = 0;  // bytes handed to the kernel
  int err = 0;           // errno of the call that stopped, 0 when everything went
};

// Sends data[0, len) as datagrams of `segment` bytes each (the last may be
// shorter): in one sendmsg when `gso` is set, else one datagram per call.
SendResult send_datagrams(int fd, const SockAddr& to, const std::uint8_t* data, std::size_t len,
                          std::size_t segment, bool gso);

struct RecvResult {
  std::size_t len = 0;
  std::size_t segment = 0;  // size of each datagram within len (GRO), 0: one datagram
  SockAddr from;
  int err = 0;
};

RecvResult recv_datagrams(int fd, std::uint8_t* buf, std::size_t cap);

// One datagram with the given IPv4 TTL or IPv6 hop limit; returns errno or 0.
int send_with_hop_limit(int fd, const SockAddr& to, std::span<const std::uint8_t> bytes, int hop_limit);

}  // namespace zelk::net::detail
