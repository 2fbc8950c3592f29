/*
 * Tests the target computation against fixed interface lists, MAC parsing and packet layout, and
 * handleWol with a fake clock and a recording sender, covering the rate limit and rejected
 * requests. A final root-only test sends real datagrams through the default sender and interface
 * lister inside a fresh network namespace, run in a child process that reports through its exit
 * code.
 */
#include "internal/agent/signalling/wol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace agent {
namespace {

using Addr = NetInterface::Addr;

// By default the interface is up, can broadcast and is not loopback.
NetInterface iface(std::vector<Addr> addrs, bool up = true, bool bcast = true, bool loop = false) {
  NetInterface n;
  n.up = up;
  n.broadcast = bcast;
  n.loopback = loop;
  n.addrs = std::move(addrs);
  return n;
}

Addr v4(std::initializer_list<uint8_t> ip, std::initializer_list<uint8_t> mask) { return Addr{ip, mask}; }

InterfaceLister fixed(std::vector<NetInterface> list) {
  // Captures a copy of the list, so every call returns the same interfaces.
  return [list] { return base::Result<std::vector<NetInterface>>(list); };
}

TEST(Wol, Targets) {
  Addr mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 172, 16, 5, 9}, {255, 255, 0, 0}};
  Addr ipv6{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, std::vector<uint8_t>(16, 0xFF)};
  auto t = wolTargets(fixed({
      iface({v4({192, 168, 1, 20}, {255, 255, 255, 0}), ipv6}),
      iface({v4({10, 0, 0, 7}, {255, 255, 255, 255})}),        // a /32 is its own target
      iface({v4({10, 1, 0, 1}, {255, 0, 0, 0})}, false),        // down
      iface({v4({10, 2, 0, 1}, {255, 0, 0, 0})}, true, false),  // point-to-point, no broadcast
      iface({v4({127, 0, 0, 1}, {255, 0, 0, 0})}, true, true, true),
      iface({mapped}),
      iface({v4({192, 168, 1, 30}, {255, 255, 255, 0})}),  // same network again: kept twice
      iface({v4({0, 0, 0, 0}, {0, 0, 0, 0})}),            // would be the limited broadcast itself
  }));
  EXPECT_EQ(t, (std::vector<std::string>{"255.255.255.255:9", "192.168.1.255:9", "10.0.0.7:9", "172.16.255.255:9",
                                         "192.168.1.255:9"}));

  std::vector<NetInterface> many;
  // Twenty /16 networks, but the cap is 16: the limited broadcast plus i = 0..14, so the last one
  // is 10.14.255.255.
  for (uint8_t i = 0; i < 20; ++i) many.push_back(iface({v4({10, i, 0, 1}, {255, 255, 0, 0})}));
  t = wolTargets(fixed(many));
  ASSERT_EQ(t.size(), 16u);
  EXPECT_EQ(t[15], "10.14.255.255:9");

  // A failed listing still leaves the limited broadcast.
  t = wolTargets([] { return base::Result<std::vector<NetInterface>>(base::Fail("geen lijst")); });
  EXPECT_EQ(t, std::vector<std::string>{"255.255.255.255:9"});
}

TEST(Wol, PacketAndParsing) {
  auto mac = parseMAC("00:1a:2b:3c:4d:5e");
  ASSERT_TRUE(mac);
  auto p = magicPacket(*mac);
  EXPECT_EQ(p.size(), 102u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xFF);
  // Byte 1 of each of the 16 copies is the MAC's second byte, 0x1a.
  for (int r = 0; r < 16; ++r) EXPECT_EQ(p[6 + r * 6 + 1], 0x1a);
  EXPECT_EQ(parseMAC("00-1A-2B-3C-4D-5E"), mac);
  EXPECT_EQ(parseMAC("001a.2b3c.4d5e"), mac);
  // Rejected: only five groups, mixed separators, a non-hex 'g', and the empty string.
  for (auto bad : {"00:1a:2b:3c:4d", "00:1a-2b:3c:4d:5e", "0g:1a:2b:3c:4d:5e", ""}) EXPECT_FALSE(parseMAC(bad)) << bad;
}

struct Sent {
  std::vector<std::string> targets;
  std::vector<std::string> lines;
};

WolEnv fakeEnv(WolLimiter& lim, Sent& sent) {
  WolEnv env;
  env.limiter = &lim;
  env.interfaces = fixed({iface({v4({192, 168, 1, 20}, {255, 255, 255, 0})}), iface({v4({10, 0, 0, 2}, {255, 0, 0, 0})})});
  env.send = [&sent](const std::string& t, std::span<const uint8_t> packet) -> base::Status {
    EXPECT_EQ(packet.size(), 102u);
    sent.targets.push_back(t);
    return {};
  };
  env.out = [&sent](const std::string& line) { sent.lines.push_back(line); };
  return env;
}

TEST(Wol, OneRequestPerTenSecondsForTheWholeProcess) {
  base::FakeClock clock;
  WolLimiter lim(clock);
  Sent sent;
  WolEnv env = fakeEnv(lim, sent);
  protocol::Wol req{{"00:1a:2b:3c:4d:5e", "01:00:5e:00:00:01"}};

  EXPECT_TRUE(handleWol(req, env));
  // 2 MACs times 3 targets give 6 sends.
  EXPECT_EQ(sent.targets.size(), 6u);
  EXPECT_EQ(sent.lines, std::vector<std::string>{"Wake-on-LAN: magic packet voor 2 MAC-adres(sen), 6 keer verstuurd\n"});

  // At 9 s the request is rejected and nothing is sent or written; at 10 s in total it is accepted
  // again.
  clock.Advance(std::chrono::seconds(9));
  EXPECT_FALSE(handleWol(req, env));
  EXPECT_EQ(sent.targets.size(), 6u);
  EXPECT_EQ(sent.lines.size(), 1u);

  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(handleWol(req, env));
  EXPECT_EQ(sent.targets.size(), 12u);
}

TEST(Wol, InvalidRequestsSendNothingAndDoNotCountAgainstTheLimit) {
  base::FakeClock clock;
  WolLimiter lim(clock);
  Sent sent;
  WolEnv env = fakeEnv(lim, sent);
  struct Case {
    std::vector<std::string> macs;
    std::string err;
  } cases[] = {
      {{}, "wol: aantal MAC-adressen"},
      {std::vector<std::string>(9, "00:1a:2b:3c:4d:5e"), "wol: aantal MAC-adressen"},
      {{"00:1A:2B:3C:4D:5E"}, "wol: MAC ongeldig"},
      {{"00-1a-2b-3c-4d-5e"}, "wol: MAC ongeldig"},
      {{"00:1a:2b:3c:4d:5e", "00:00:00:00:00:00"}, "wol: MAC ongeldig"},
      {{"ff:ff:ff:ff:ff:ff"}, "wol: MAC ongeldig"},
  };
  // Each case fails Validate with its own text, and handleWol sends nothing; because the limiter
  // is never asked, the valid request at the end is accepted without moving the clock.
  for (const auto& c : cases) {
    protocol::Wol req{c.macs};
    auto v = req.Validate();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), c.err);
    EXPECT_FALSE(handleWol(req, env));
  }
  EXPECT_TRUE(sent.targets.empty());
  EXPECT_TRUE(handleWol(protocol::Wol{{"00:1a:2b:3c:4d:5e"}}, env));
}

// Real datagrams, inside a network namespace of the test's own with two veth interfaces; nothing
// leaves it. Runs in a child process so the namespace ends with the test.
[[noreturn]] void wolInOwnNamespace() {
  // Exit codes 77 to 83 each mark the step that failed; the test accepts only 0.
  if (::unshare(CLONE_NEWNET) != 0) _exit(77);
  // Two veth ends, each with its own /24, plus a default route so the limited broadcast has a
  // route out.
  if (std::system("ip link set lo up && ip link add bmw0 type veth peer name bmw1 && "
                  "ip addr add 10.99.0.1/24 dev bmw0 && ip addr add 10.99.1.1/24 dev bmw1 && "
                  "ip link set bmw0 up && ip link set bmw1 up && ip route add default dev bmw0") != 0)
    _exit(78);
  int l = ::socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  // The listener is bound to port 9 on any address, so it receives both limited and directed
  // broadcasts.
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(79);

  // Only the limiter and output are replaced; the real interface lister and sender are used.
  WolLimiter lim;
  std::string line;
  WolEnv env;
  env.limiter = &lim;
  env.out = [&line](const std::string& s) { line = s; };
  if (!handleWol(protocol::Wol{{"00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5f"}}, env)) _exit(80);
  // The limited broadcast and the two interfaces' directed broadcasts, for each address.
  if (line != "Wake-on-LAN: magic packet voor 2 MAC-adres(sen), 6 keer verstuurd\n") _exit(81);
  int got = 0;
  uint8_t buf[2048];
  pollfd p{l, POLLIN, 0};
  // Reads until 500 ms pass with no datagram; each one must be 102 bytes, start with 0xFF, and
  // carry 00 1a at offset 6, which holds for both MACs.
  while (::poll(&p, 1, 500) == 1) {
    ssize_t n = ::recv(l, buf, sizeof buf, 0);
    if (n != 102 || buf[0] != 0xFF || buf[6] != 0x00 || buf[7] != 0x1a) _exit(82);
    ++got;
  }
  _exit(got >= 6 ? 0 : 83);
}

TEST(WolDeathTest, RealBroadcastsInsideOwnNetworkNamespace) {
  // Creating a network namespace needs root, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // The threadsafe style re-runs the test binary for the child, so the child runs only this test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(wolInOwnNamespace(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace agent
