#include "internal/agent/webrtc/webrtc_sctp.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::gstrtc {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v);
}

// A chunk of the given type with its body, padded to four bytes; `len` overrides the length field.
Bytes Chunk(uint8_t type, const Bytes& body, int len = -1) {
  Bytes c{type, 0};
  Put16(c, len >= 0 ? uint32_t(len) : uint32_t(4 + body.size()));
  c.insert(c.end(), body.begin(), body.end());
  while (c.size() % 4) c.push_back(0);
  return c;
}

Bytes Data(uint32_t tsn, uint16_t stream, uint32_t ppid, size_t payload) {
  Bytes body;
  Put32(body, tsn);
  Put16(body, stream);
  Put16(body, 0);  // stream sequence number
  Put32(body, ppid);
  body.insert(body.end(), payload, 'x');
  return Chunk(0, body);
}

Bytes Packet(std::initializer_list<Bytes> chunks) {
  Bytes p(12, 0);  // ports, verification tag, checksum
  for (const auto& c : chunks) p.insert(p.end(), c.begin(), c.end());
  return p;
}

std::vector<uint16_t> Feed(SctpSentCount& n, const Bytes& p) {
  std::vector<uint16_t> grown;
  n.Packet(p, grown);
  return grown;
}

TEST(SctpSentCount, CountsEachMessageChunkOnceOnItsStream) {
  SctpSentCount n;
  const Bytes sack = Chunk(3, Bytes(12, 0));
  // Bundled with a SACK, an odd payload padded, two streams.
  EXPECT_EQ(Feed(n, Packet({Data(100, 1, 51, 23), sack, Data(101, 3, 53, 5)})), (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(n.Sent(1), 23u);
  EXPECT_EQ(n.Sent(3), 5u);
  // A retransmission of both is not sent again; the channel establishment messages are not the
  // application's, but their TSN moves on.
  EXPECT_TRUE(Feed(n, Packet({Data(100, 1, 51, 23), Data(101, 3, 53, 5)})).empty());
  EXPECT_TRUE(Feed(n, Packet({Data(102, 1, 50, 4)})).empty());
  EXPECT_TRUE(Feed(n, Packet({Data(102, 1, 51, 40)})).empty());
  Feed(n, Packet({Data(103, 1, 51, 40)}));
  EXPECT_EQ(n.Sent(1), 63u);
  EXPECT_EQ(n.Sent(7), 0u);
  EXPECT_FALSE(n.Blind());
}

TEST(SctpSentCount, FollowsTheTsnAcrossItsWrap) {
  SctpSentCount n;
  Feed(n, Packet({Data(0xfffffffe, 2, 51, 10), Data(0xffffffff, 2, 51, 10)}));
  Feed(n, Packet({Data(0, 2, 51, 10), Data(1, 2, 51, 10)}));
  Feed(n, Packet({Data(0xffffffff, 2, 51, 10)}));  // an old one again
  EXPECT_EQ(n.Sent(2), 40u);
}

TEST(SctpSentCount, SkipsWhatItCannotRead) {
  const struct {
    const char* name;
    Bytes packet;
    uint64_t sent;  // on stream 1
  } cases[] = {
      {"shorter than the common header", Bytes(8, 0), 0},
      {"a chunk longer than the packet", Packet({Chunk(0, Bytes(20, 0), 200)}), 0},
      {"a chunk length below its header", Packet({Chunk(0, Bytes(20, 0), 2), Data(5, 1, 51, 9)}), 0},
      {"a data chunk without its header", Packet({Chunk(0, Bytes(4, 0)), Data(5, 1, 51, 9)}), 9},
      {"good, then cut short", [] {
         Bytes p = Packet({Data(5, 1, 51, 9), Data(6, 1, 51, 9)});
         p.resize(p.size() - 6);  // into the second chunk's payload, not only its padding
         return p;
       }(), 9},
  };
  for (const auto& c : cases) {
    SctpSentCount n;
    Feed(n, c.packet);
    EXPECT_EQ(n.Sent(1), c.sent) << c.name;
  }
}

TEST(SctpSentCount, InterleavedDataCannotBeFollowed) {
  SctpSentCount n;
  Feed(n, Packet({Chunk(64, Bytes(16, 0))}));
  EXPECT_TRUE(n.Blind());
}

}  // namespace
}  // namespace agent::gstrtc
