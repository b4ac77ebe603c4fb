/*
 * Moves QUIC packets between the endpoint and a non-blocking UDP socket through raw
 * sendmsg/recvmsg, so that UDP_SEGMENT, UDP_GRO and TTL/hop-limit control messages can ride along.
 * SockAddr holds a peer address as raw sockaddr bytes: it is built from an Asio endpoint, filled
 * in by recv_datagrams with the sender, and handed to the send functions as the destination. Every
 * call uses MSG_DONTWAIT and retries only on EINTR, so a full socket buffer comes back as
 * EAGAIN/EWOULDBLOCK in the result instead of blocking the executor.
 */
#include "quic_udp.hpp"

#include <cerrno>
#include <cstring>

#include <netinet/udp.h>

namespace zelk::net::detail {

SockAddr SockAddr::from(const asio::ip::udp::endpoint& ep) {
  SockAddr a;
  // Copies Asio's native sockaddr bytes unchanged; len records how many of them are meaningful,
  // the size of the IPv4 or IPv6 struct.
  std::memcpy(&a.storage, ep.data(), ep.size());
  a.len = static_cast<socklen_t>(ep.size());
  return a;
}

asio::ip::udp::endpoint SockAddr::to_endpoint() const {
  asio::ip::udp::endpoint ep;
  // Copies only the struct size of the stored family; any other family leaves ep
  // default-constructed.
  if (family() == AF_INET) {
    std::memcpy(ep.data(), &storage, sizeof(sockaddr_in));
  } else if (family() == AF_INET6) {
    std::memcpy(ep.data(), &storage, sizeof(sockaddr_in6));
    // A v4-mapped IPv6 address is returned as the plain IPv4 address it carries, with the same
    // port.
    if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped()) {
      return {asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port()};
    }
  }
  return ep;
}

bool SockAddr::same_as(const SockAddr& o) const {
  // Compares only family, port and address, plus scope id for IPv6, so other sockaddr fields do
  // not matter; an IPv4 address and its v4-mapped IPv6 form have different families and never
  // match.
  if (family() != o.family()) return false;
  if (family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&o.storage);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&o.storage);
    return a->sin6_port == b->sin6_port && a->sin6_scope_id == b->sin6_scope_id &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return false;
}

bool enable_gro(int fd) {
  int one = 1;
  return setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
}

namespace {

int sendmsg_once(int fd, const SockAddr& to, const std::uint8_t* data, std::size_t len, std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.get());
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
  // The control message is attached only when the segment size actually splits the buffer: len
  // 3000 with segment 1200 goes out as datagrams of 1200, 1200 and 600 bytes, while segment 0 or
  // segment >= len sends one plain datagram.
  if (segment > 0 && segment < len) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  }
  for (;;) {
    // EINTR is retried; any other failure, EAGAIN included, is returned as its errno rather than
    // -1.
    if (sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

SendResult send_datagrams(int fd, const SockAddr& to, const std::uint8_t* data, std::size_t len,
                          std::size_t segment, bool gso) {
  SendResult r;
  // With GSO the kernel takes the whole batch in one call or none of it, so sent is either len or
  // 0.
  if (gso) {
    r.err = sendmsg_once(fd, to, data, len, segment);
    if (r.err == 0) r.sent = len;
    return r;
  }
  while (r.sent < len) {
    // Without GSO, len 3000 with segment 1200 takes three calls of 1200, 1200 and 600 bytes.
    const std::size_t n = std::min(segment, len - r.sent);
    r.err = sendmsg_once(fd, to, data + r.sent, n, 0);
    // A datagram the network refuses outright is lost like any other; only a
    // full socket buffer stops the batch.
    if (r.err == EAGAIN || r.err == EWOULDBLOCK) return r;
    // Errors other than a full buffer still count the datagram as sent, and the loop moves on to
    // the next one.
    r.sent += n;
  }
  // Clears an error left by the last datagram, so err is non-zero only when EAGAIN/EWOULDBLOCK
  // stopped the batch.
  r.err = 0;
  return r;
}

RecvResult recv_datagrams(int fd, std::uint8_t* buf, std::size_t cap) {
  RecvResult r;
  iovec iov{buf, cap};
  msghdr msg{};
  msg.msg_name = &r.from.storage;
  // msg_namelen goes in as the buffer size and comes back as the sender's actual address length,
  // which is copied into from.len below.
  msg.msg_namelen = sizeof r.from.storage;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for exactly one int-sized control message, the UDP_GRO segment size.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    r.err = errno;
    return r;
  }
  r.len = static_cast<std::size_t>(n);
  r.from.len = msg.msg_namelen;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      // segment stays 0 when no GRO message arrived or it carried 0, which callers read as one
      // datagram of len bytes.
      if (seg > 0) r.segment = static_cast<std::size_t>(seg);
    }
  }
  return r;
}

int send_with_hop_limit(int fd, const SockAddr& to, std::span<const std::uint8_t> bytes, int hop_limit) {
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.get());
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  // An IPv4-mapped destination leaves through the IPv4 stack, which takes IP_TTL.
  bool v4 = to.family() == AF_INET;
  if (!v4) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&to.storage);
    v4 = IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr);
  }
  c->cmsg_level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
  c->cmsg_type = v4 ? IP_TTL : IPV6_HOPLIMIT;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  // hop_limit is passed as an int for both IP_TTL and IPV6_HOPLIMIT, matching the int-sized
  // control buffer.
  std::memcpy(CMSG_DATA(c), &hop_limit, sizeof hop_limit);
  for (;;) {
    if (sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace zelk::net::detail
