// Wake-on-LAN: magic packets for other PCs on the host's networks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/protocol/wol.h"

namespace agent {

inline constexpr std::chrono::seconds kWolInterval{10};   // one request per interval, process-wide
inline constexpr size_t kWolMaxTargets = 16;
inline constexpr const char kWolLimitedBroadcast[] = "255.255.255.255:9";
inline constexpr size_t kMagicPacketSize = 102;

// One network interface as the target computation sees it.
struct NetInterface {
  bool up = false;
  bool broadcast = false;
  bool loopback = false;
  struct Addr {
    std::vector<uint8_t> ip;    // 4 bytes (IPv4), or 16 (IPv6, possibly IPv4-mapped)
    std::vector<uint8_t> mask;  // as many bytes as the address family's mask
  };
  std::optional<std::vector<Addr>> addrs;  // absent when the addresses could not be read
};

using InterfaceLister = std::function<base::Result<std::vector<NetInterface>>()>;
using BroadcastSender = std::function<base::Status(const std::string& target, std::span<const uint8_t> packet)>;

// The system's interfaces, and one datagram with SO_BROADCAST to "a.b.c.d:9" (2 s limits).
base::Result<std::vector<NetInterface>> systemInterfaces();
base::Status sendBroadcast(const std::string& target, std::span<const uint8_t> packet);

// The limited broadcast first, then each broadcast-capable interface's directed broadcast address.
std::vector<std::string> wolTargets(const InterfaceLister& list);

// Parses a hardware address of six bytes in any common notation ("00:1a:..", "00-1A-..").
std::optional<std::array<uint8_t, 6>> parseMAC(std::string_view text);
std::array<uint8_t, kMagicPacketSize> magicPacket(const std::array<uint8_t, 6>& mac);

// The time of the last accepted request, shared by every run of the process.
class WolLimiter {
 public:
  explicit WolLimiter(const base::Clock& clock = base::SystemClock()) : clock_(clock) {}
  // True (and the request counts as the last accepted one) when none was accepted within the interval.
  bool Accept();
  static WolLimiter& Process();

 private:
  const base::Clock& clock_;
  std::mutex mu_;
  std::optional<base::Duration> last_;
};

struct WolEnv {
  WolLimiter* limiter = &WolLimiter::Process();
  InterfaceLister interfaces = systemInterfaces;
  BroadcastSender send = sendBroadcast;
  std::function<void(const std::string&)> out;  // the agent's output; may be empty
};

// Checks one request and the rate rule, then sends its packets; true when at least one went out.
bool handleWol(const protocol::Wol& req, const WolEnv& env);
// The sending part of handleWol, for a request that has passed both checks already.
bool sendWol(const protocol::Wol& req, const WolEnv& env);

}  // namespace agent
