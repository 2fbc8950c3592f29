/*
 * Turns a Wake-on-LAN request into UDP datagrams: handleWol checks the request, then asks the
 * process-wide WolLimiter for a slot, and only then calls sendWol. sendWol works out the broadcast
 * targets once from the interface list, parses each MAC text, builds its 102-byte magic packet and
 * hands it to the sender for every target. It counts the datagrams that went out and writes one
 * summary line when an output is set. The limiter's only shared state is the time of the last
 * accepted request, kept under its mutex.
 */
#include "internal/agent/signalling/wol.h"

#include <fmt/format.h>

namespace agent {

namespace {

// Returns -1 for any non-hex character, so byteAt can reject the whole address.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isIPv4Mapped(const std::vector<uint8_t>& ip) {
  if (ip.size() != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xFF && ip[11] == 0xFF;
}

}  // namespace

std::optional<std::array<uint8_t, 6>> parseMAC(std::string_view s) {
  std::array<uint8_t, 6> mac{};
  // Combines the two hex digits at i and i+1, e.g. "4d" gives 4*16+13 = 77; the size checks below
  // keep i+1 in range.
  auto byteAt = [&](size_t i) -> int {
    int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
  };
  // Byte k starts at 3k and its separator is at 3k+2, which must match s[2]; so "00:1a-2b:..."
  // fails at k=1, where s[5] is '-' and not ':'.
  if (s.size() == 17 && (s[2] == ':' || s[2] == '-')) {
    // aa:bb:cc:dd:ee:ff or aa-bb-cc-dd-ee-ff
    for (size_t k = 0; k < 6; ++k) {
      if (k < 5 && s[3 * k + 2] != s[2]) return std::nullopt;
      int b = byteAt(3 * k);
      if (b < 0) return std::nullopt;
      mac[k] = static_cast<uint8_t>(b);
    }
    return mac;
  }
  if (s.size() == 14 && s[4] == '.' && s[9] == '.') {
    // aabb.ccdd.eeff
    size_t pos = 0;
    for (size_t k = 0; k < 6; ++k) {
      // Skips the dots at 4 and 9, so the bytes are read at positions 0, 2, 5, 7, 10 and 12.
      if (pos == 4 || pos == 9) ++pos;
      int b = byteAt(pos);
      if (b < 0) return std::nullopt;
      mac[k] = static_cast<uint8_t>(b);
      pos += 2;
    }
    return mac;
  }
  return std::nullopt;
}

std::array<uint8_t, kMagicPacketSize> magicPacket(const std::array<uint8_t, 6>& mac) {
  std::array<uint8_t, kMagicPacketSize> p{};
  // Six 0xFF bytes, then 16 copies of the MAC at offset 6: 6 + 16*6 = 102 = kMagicPacketSize.
  for (size_t i = 0; i < 6; ++i) p[i] = 0xFF;
  for (size_t r = 0; r < 16; ++r) {
    for (size_t i = 0; i < 6; ++i) p[6 + r * 6 + i] = mac[i];
  }
  return p;
}

std::vector<std::string> wolTargets(const InterfaceLister& list) {
  // The limited broadcast stays first and is returned even when the interfaces cannot be listed.
  std::vector<std::string> targets{kWolLimitedBroadcast};
  auto ifaces = list();
  if (!ifaces) return targets;
  for (const auto& ifc : *ifaces) {
    // Interfaces that are down, have no broadcast, are loopback, or whose addresses could not be
    // read give no target.
    if (!ifc.up || !ifc.broadcast || ifc.loopback || !ifc.addrs) continue;
    for (const auto& a : *ifc.addrs) {
      std::array<uint8_t, 4> ip{}, mask{};
      if (a.ip.size() == 4) {
        std::copy(a.ip.begin(), a.ip.end(), ip.begin());
      } else if (isIPv4Mapped(a.ip)) {
        // An IPv4-mapped address keeps its last four bytes, but it is still skipped unless its
        // mask has four bytes.
        std::copy(a.ip.begin() + 12, a.ip.end(), ip.begin());
      } else {
        continue;
      }
      if (a.mask.size() != 4) continue;
      std::copy(a.mask.begin(), a.mask.end(), mask.begin());
      std::string t = fmt::format("{}.{}.{}.{}:9", ip[0] | static_cast<uint8_t>(~mask[0]),
                                  ip[1] | static_cast<uint8_t>(~mask[1]), ip[2] | static_cast<uint8_t>(~mask[2]),
                                  ip[3] | static_cast<uint8_t>(~mask[3]));
      if (targets.size() >= kWolMaxTargets || t == kWolLimitedBroadcast) continue;
      targets.push_back(std::move(t));
    }
  }
  return targets;
}

bool WolLimiter::Accept() {
  std::lock_guard g(mu_);
  base::Duration now = clock_.Mono();
  // The first call is always accepted; a rejected call leaves last_ alone, so the window is
  // measured from the last accepted request. Because the check is strict, 9 s later is rejected
  // and 10 s later is accepted.
  if (last_ && now - *last_ < kWolInterval) return false;
  last_ = now;
  return true;
}

WolLimiter& WolLimiter::Process() {
  // A single limiter for the whole process, built on first use with the system clock.
  static WolLimiter limiter;
  return limiter;
}

bool handleWol(const protocol::Wol& req, const WolEnv& env) {
  if (!req.Validate()) return false;
  // Validation comes first, so an invalid request never uses up the interval.
  if (!env.limiter->Accept()) return false;
  return sendWol(req, env);
}

bool sendWol(const protocol::Wol& req, const WolEnv& env) {
  std::vector<std::string> targets = wolTargets(env.interfaces);
  int sent = 0;
  for (const auto& text : req.macs) {
    auto mac = parseMAC(text);
    // A MAC that does not parse is skipped without a message.
    if (!mac) continue;
    auto packet = magicPacket(*mac);
    for (const auto& t : targets) {
      // Counts datagrams, not addresses: 2 MACs and 3 targets give 6.
      if (env.send(t, packet)) ++sent;
    }
  }
  if (env.out) {
    env.out(fmt::format("Wake-on-LAN: magic packet voor {} MAC-adres(sen), {} keer verstuurd\n", req.macs.size(), sent));
  }
  return sent > 0;
}

}  // namespace agent
