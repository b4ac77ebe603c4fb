// Interface enumeration through getifaddrs.

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "zelk/net/candidates.hpp"

namespace zelk::net {

// Collects the IPv4 and IPv6 addresses of every interface entry in the order getifaddrs lists
// them. Entries of any other family are skipped. If getifaddrs fails, the result is errno's system
// message.
std::expected<std::vector<asio::ip::address>, std::string> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
  std::vector<asio::ip::address> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Some entries carry no address at all, so their family cannot be read.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin;
      // The bytes are copied out of the generic sockaddr instead of reading through a cast
      // pointer.
      std::memcpy(&sin, i->ifa_addr, sizeof sin);
      std::array<unsigned char, 4> b;
      std::memcpy(b.data(), &sin.sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, i->ifa_addr, sizeof sin6);
      std::array<unsigned char, 16> b;
      std::memcpy(b.data(), &sin6.sin6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b));
    }
  }
  // The vector holds its own address values, so the list can be freed before returning.
  freeifaddrs(list);
  return out;
}

}  // namespace zelk::net
