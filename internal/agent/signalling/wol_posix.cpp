// Interfaces and broadcast datagrams through the POSIX socket API.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "internal/agent/signalling/wol.h"

namespace agent {

namespace {

// Closes the socket on every return path of sendBroadcast.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads errno when it is called, so it must come right after the call that failed.
base::Error sysError(std::string_view what) { return base::Error(fmt::format("{}: {}", what, std::strerror(errno))); }

}  // namespace

// getifaddrs gives one entry for each address of an interface; entries are grouped by name, and
// order keeps first-seen order, which the map alone would replace with sorted order.
base::Result<std::vector<NetInterface>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(sysError("interfaces"));
  std::map<std::string, NetInterface> byName;
  std::vector<std::string> order;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    std::string name = it->ifa_name ? it->ifa_name : "";
    auto [pos, inserted] = byName.try_emplace(name);
    if (inserted) order.push_back(name);
    NetInterface& ifc = pos->second;
    // Each entry with the same name overwrites the flags, so the last entry's flags are the ones
    // kept.
    ifc.up = (it->ifa_flags & IFF_UP) != 0;
    ifc.broadcast = (it->ifa_flags & IFF_BROADCAST) != 0;
    ifc.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    // An interface with no usable address still gets an empty list, so it counts as read rather
    // than unreadable.
    if (!ifc.addrs) ifc.addrs.emplace();
    // Entries without an address or netmask add nothing.
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
    NetInterface::Addr a;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* ip = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      const auto* mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
      // sin_addr holds the address in network order, so ip[0] is the first octet.
      const auto* ipb = reinterpret_cast<const uint8_t*>(&ip->sin_addr);
      const auto* mb = reinterpret_cast<const uint8_t*>(&mask->sin_addr);
      a.ip.assign(ipb, ipb + 4);
      a.mask.assign(mb, mb + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* ip = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const auto* mask = reinterpret_cast<const sockaddr_in6*>(it->ifa_netmask);
      a.ip.assign(ip->sin6_addr.s6_addr, ip->sin6_addr.s6_addr + 16);
      a.mask.assign(mask->sin6_addr.s6_addr, mask->sin6_addr.s6_addr + 16);
    } else {
      continue;
    }
    ifc.addrs->push_back(std::move(a));
  }
  ::freeifaddrs(list);
  std::vector<NetInterface> out;
  // Moves the interfaces out in first-seen order.
  for (const auto& n : order) out.push_back(std::move(byName[n]));
  return out;
}

base::Status sendBroadcast(const std::string& target, std::span<const uint8_t> packet) {
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return base::Fail("doel ongeldig");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
  if (::inet_pton(AF_INET, target.substr(0, colon).c_str(), &addr.sin_addr) != 1) return base::Fail("doel ongeldig");
  Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return base::Fail(sysError("socket"));
  int one = 1;
  // Without SO_BROADCAST the kernel refuses to send to a broadcast address.
  if (::setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return base::Fail(sysError("SO_BROADCAST"));
  // A UDP connect does not wait on the network; the 2 s write limit covers a full send buffer.
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return base::Fail(sysError("connect"));
  pollfd p{s.fd, POLLOUT, 0};
  // Waits up to 2000 ms for room in the send buffer; the send itself is then non-blocking, so it
  // cannot hang.
  if (::poll(&p, 1, 2000) != 1) return base::Fail("schrijven duurde te lang");
  ssize_t n = ::send(s.fd, packet.data(), packet.size(), MSG_DONTWAIT);
  if (n < 0) return base::Fail(sysError("send"));
  // A datagram sent only in part counts as a failure.
  if (static_cast<size_t>(n) != packet.size()) return base::Fail("datagram niet heel verstuurd");
  return {};
}

}  // namespace agent
