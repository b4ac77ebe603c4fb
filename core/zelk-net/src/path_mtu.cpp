#include "path_mtu.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelk::net::detail {
namespace {

// The IP total length is a 16-bit field: a packet never exceeds 65,535 bytes
// whatever the interface's MTU (IPv6 counts its payload without the header).
constexpr std::size_t kMaxIpPacket = 65535;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kSmallest = 1280;

}  // namespace

std::optional<std::size_t> link_mtu_override() {
  const char* raw = std::getenv("ZELK_LINK_MTU");
  if (!raw) return std::nullopt;
  const std::string_view text(raw);
  std::size_t mtu = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mtu);
  if (ec != std::errc{} || end != text.data() + text.size() || mtu < kSmallest || mtu > 65536) return std::nullopt;
  return mtu;
}

std::optional<std::size_t> interface_max_udp_payload(const asio::ip::udp::endpoint& remote) {
  const bool v4 = remote.address().is_v4();
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Connecting a UDP socket sends nothing; it only picks the route, whose
  // MTU the socket then reports.
  int mtu = 0;
  socklen_t len = sizeof mtu;
  const bool ok = ::connect(fd, remote.data(), static_cast<socklen_t>(remote.size())) == 0 &&
                  (v4 ? ::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len)
                      : ::getsockopt(fd, IPPROTO_IPV6, IPV6_MTU, &mtu, &len)) == 0;
  ::close(fd);
  if (!ok || mtu < static_cast<int>(kSmallest)) return std::nullopt;
  auto m = static_cast<std::size_t>(mtu);
  if (const auto link = link_mtu_override()) m = std::min(m, *link);
  const std::size_t payload =
      v4 ? std::min(m, kMaxIpPacket) - kIpv4Header - kUdpHeader : std::min(m - kIpv6Header, kMaxIpPacket) - kUdpHeader;
  return std::min(payload, kMaxUdpPayload);
}

std::vector<std::uint16_t> pmtu_probes(std::optional<std::size_t> interface_max) {
  const std::size_t top = std::clamp<std::size_t>(interface_max.value_or(kDefaultMaxUdpPayload), kSmallest, kMaxUdpPayload);
  std::vector<std::uint16_t> probes;
  // The usual sizes, largest first: the first one the path carries ends this
  // part, as each probe after a success must be larger than what passed.
  for (const std::uint16_t size : {1472, 1452, 1400, 1280}) {
    if (size <= top) probes.push_back(size);
  }
  // Then upwards, each only once the one below has passed (or, lost, rules
  // out everything above it).
  if (kJumboUdpPayload < top) probes.push_back(kJumboUdpPayload);
  if (top > probes.front()) probes.push_back(static_cast<std::uint16_t>(top));
  return probes;
}

void send_unfragmented(int fd) {
  const int v4 = IP_PMTUDISC_PROBE;
  const int v6 = IPV6_PMTUDISC_PROBE;
  // A dual-stack socket sends IPv4-mapped traffic under the IPv4 option.
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof v4);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof v6);
}

}  // namespace zelk::net::detail
