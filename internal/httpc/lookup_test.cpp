#include "internal/httpc/lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/httpc/testing/held_lookup.h"

namespace httpc {
namespace {

using namespace std::chrono_literals;
using Endpoints = base::Result<std::vector<boost::asio::ip::tcp::endpoint>>;

const GiveUp kWhy{base::Error(std::string("afgebroken")), base::Error(std::string("time-out"))};

// Waits (in real time, generously) until n waits are in progress on the clock.
bool waitersReach(const base::FakeClock& clock, int n) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (clock.Waiters() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::vector<std::future<Endpoints>> dial(const std::vector<std::string>& hosts, const Lookup& lookup,
                                         const base::Clock& clock, std::stop_token stop) {
  std::vector<std::future<Endpoints>> out;
  for (const auto& h : hosts) {
    out.push_back(std::async(std::launch::async, [=, &clock] {
      return Resolve(h, 443, lookup, clock, stop, std::chrono::hours(1), kWhy);
    }));
  }
  return out;
}

// A lookup that never answers, and dials that keep coming for the same name: they all wait for the
// one lookup in flight, later ones included, however often the earlier ones gave up; its answer
// reaches every one that still waits.
TEST(Lookup, DialsOfOneNameJoinTheLookupInFlight) {
  testing::HeldLookup lookup;
  base::FakeClock clock;
  const std::vector<std::string> same(20, "server.test");

  std::stop_source first;
  auto waits = dial(same, lookup.Fn(), clock, first.get_token());
  ASSERT_TRUE(waitersReach(clock, 20));
  EXPECT_EQ(lookup.Asked(), 1);
  // A stop ends the waits, though the lookup has not answered.
  first.request_stop();
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready) << "a stop did not end the wait";
    auto r = w.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "afgebroken");
  }

  // Later dials find the same lookup still in flight and wait for it, not for a new one.
  std::stop_source later;
  waits = dial(same, lookup.Fn(), clock, later.get_token());
  ASSERT_TRUE(waitersReach(clock, 20));
  EXPECT_EQ(lookup.Asked(), 1);
  lookup.Answer({"192.0.2.7"});
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    auto r = w.get();
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().address().to_string(), "192.0.2.7");
  }
  // Once answered, the name is looked up anew.
  auto again = dial({"server.test"}, lookup.Fn(), clock, later.get_token());
  ASSERT_TRUE(waitersReach(clock, 1));
  EXPECT_EQ(lookup.Asked(), 2);
  lookup.Answer();
  ASSERT_TRUE(again[0].get());
}

// Dials to many names that never answer: no more than the cap of lookups is ever started; a dial
// past it fails at once with its own error instead of starting one, and dials that join a name in
// flight still wait for it. Once the lookups answer, new ones can start.
TEST(Lookup, LookupsInFlightHaveACap) {
  testing::HeldLookup lookup;
  base::FakeClock clock;
  std::stop_source stop;
  std::vector<std::string> names;
  for (int i = 0; i < kMaxLookups; ++i) names.push_back("n" + std::to_string(i) + ".test");
  auto waits = dial(names, lookup.Fn(), clock, stop.get_token());
  ASSERT_TRUE(waitersReach(clock, kMaxLookups));
  EXPECT_EQ(lookup.Asked(), kMaxLookups);

  // Past the cap: a new name fails at once, without a wait and without a lookup.
  for (int i = 0; i < 3 * kMaxLookups; ++i) {
    const std::string name = "extra" + std::to_string(i) + ".test";
    auto past = dial({name}, lookup.Fn(), clock, stop.get_token());
    ASSERT_EQ(past[0].wait_for(10s), std::future_status::ready) << name << " waited past the cap";
    auto r = past[0].get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), name + ": te veel naamopzoekingen tegelijk");
  }
  EXPECT_EQ(lookup.Asked(), kMaxLookups);
  // A name in flight is joined, cap or not.
  auto joined = dial({"n0.test"}, lookup.Fn(), clock, stop.get_token());
  ASSERT_TRUE(waitersReach(clock, kMaxLookups + 1));
  EXPECT_EQ(lookup.Asked(), kMaxLookups);

  lookup.Answer();
  for (auto& w : waits) ASSERT_TRUE(w.get());
  ASSERT_TRUE(joined[0].get());
  auto after = dial({"extra0.test"}, lookup.Fn(), clock, stop.get_token());
  ASSERT_TRUE(waitersReach(clock, 1));
  EXPECT_EQ(lookup.Asked(), kMaxLookups + 1);
  lookup.Answer();
  ASSERT_TRUE(after[0].get());
}

// The rest runs inside a network and a mount namespace of the test's own (root only), in a child process
// so that both end with it: the system's lookup asks a name server of the test on 127.0.0.1, named by a
// resolv.conf bind-mounted over /etc/resolv.conf there only; nothing leaves the namespace.
struct OwnNameServer {
  int udp = -1;
};

// Exits with a code of 70 and up when the namespace cannot be set up.
OwnNameServer enterOwnNamespace() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) _exit(70);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(71);
  char dir[] = "/tmp/bm-lookup-XXXXXX";
  if (!::mkdtemp(dir)) _exit(72);
  const std::string conf = std::string(dir) + "/resolv.conf";
  // The resolver's own time-out is longer than any wait of the test.
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) _exit(73);
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
  if (::ioctl(s, SIOCGIFFLAGS, &lo) != 0) _exit(74);
  lo.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &lo) != 0) _exit(75);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(76);
  return {s};
}

// Answers one query that arrives within 20 s: an A query with addr, any other with no records. False
// when none came.
bool answerOne(const OwnNameServer& ns, const char* addr) {
  pollfd p{ns.udp, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return false;
  uint8_t q[512];
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  const ssize_t n = ::recvfrom(ns.udp, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 12) return false;
  size_t i = 12;
  while (i < static_cast<size_t>(n) && q[i] != 0) i += 1 + q[i];
  if (i + 5 > static_cast<size_t>(n)) return false;
  const bool a = q[i + 1] == 0 && q[i + 2] == 1;
  std::vector<uint8_t> r(q, q + i + 5);  // header and question
  r[2] = 0x80 | (q[2] & 0x01);           // an answer; recursion desired as asked
  r[3] = 0x80;                           // recursion available, no error
  r[4] = 0, r[5] = 1, r[6] = 0, r[7] = a ? 1 : 0;
  r[8] = r[9] = r[10] = r[11] = 0;
  if (a) {
    const uint8_t rr[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    r.insert(r.end(), std::begin(rr), std::end(rr));
    in_addr v4{};
    ::inet_pton(AF_INET, addr, &v4);
    const auto* b = reinterpret_cast<const uint8_t*>(&v4);
    r.insert(r.end(), b, b + 4);
  }
  return ::sendto(ns.udp, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen) ==
         static_cast<ssize_t>(r.size());
}

// A caller that joins the system's lookup of a name while its starter is still starting it, and gives up
// at once: the starter still waits for that lookup, so it goes on and its answer reaches the starter.
[[noreturn]] void joinerGivesUpWhileTheLookupStarts() {
  const OwnNameServer ns = enterOwnNamespace();
  base::FakeClock clock;
  std::atomic<bool> joined{false};
  std::string joinerGot;
  testing::SetStartingHook([&](const std::string& host) {
    if (joined.load()) return;
    std::stop_source gone;
    gone.request_stop();
    std::thread([&] {
      auto r = Resolve(host, 443, {}, clock, gone.get_token(), std::chrono::hours(1), kWhy);
      joinerGot = r ? "an answer" : r.error().Text();
    }).join();
    joined = true;
  });
  std::stop_source stop;
  auto first = std::async(std::launch::async, [&] {
    return Resolve("held.bm-test", 443, {}, clock, stop.get_token(), std::chrono::hours(1), kWhy);
  });
  // The name server answers (the A and the AAAA query) only once the joiner has given up.
  for (auto until = std::chrono::steady_clock::now() + 20s; !joined.load();) {
    if (std::chrono::steady_clock::now() > until) _exit(80);
    std::this_thread::sleep_for(1ms);
  }
  if (joinerGot != "afgebroken") _exit(81);
  for (int i = 0; i < 2; ++i) {
    if (!answerOne(ns, "192.0.2.7")) _exit(82);
  }
  if (first.wait_for(20s) != std::future_status::ready) _exit(83);
  auto r = first.get();
  if (!r) {
    std::fprintf(stderr, "the starter got: %s\n", r.error().Text().c_str());
    _exit(84);
  }
  _exit(r->size() == 1 && r->front().address().to_string() == "192.0.2.7" ? 0 : 85);
}

TEST(LookupDeathTest, AJoinerThatGivesUpLeavesTheStartersLookupRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces of its own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(joinerGivesUpWhileTheLookupStarts(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace httpc
