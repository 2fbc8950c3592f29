#include "internal/host/ipc/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace ipc {
namespace {

// An in-memory stream that hands out at most `chunk` bytes per call and remembers how far it got.
class MemReader final : public Reader {
 public:
  explicit MemReader(std::vector<uint8_t> data, size_t chunk = SIZE_MAX) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    largest = std::max(largest, buf.size());
    size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
    if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }
  // The largest buffer a Read call was given: what the reader had made room for.
  size_t largest = 0;

 private:
  std::vector<uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
};

class MemWriter final : public Writer {
 public:
  base::Status Write(std::span<const uint8_t> data) override {
    ++calls;
    out.insert(out.end(), data.begin(), data.end());
    return {};
  }
  int calls = 0;
  std::vector<uint8_t> out;
};

std::vector<uint8_t> Header(uint32_t len, uint8_t type) {
  return {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), type};
}

TEST(Frame, HeaderChecksComeBeforeThePayload) {
  struct Case {
    uint32_t len;
    uint8_t type;
    std::string err;  // empty: accepted
  } cases[] = {
      {0, 1, "ongeldige lengte 0"},
      {1, 1, ""},  // empty payload
      {4'194'305, 2, ""},
      {4'194'306, 2, "ongeldige lengte 4194306"},
      {0xFFFFFFFF, 1, "ongeldige lengte 4294967295"},
      {3, 0, "onbekend berichttype 0"},
      {3, 5, ""},
      {3, 6, ""},
      {3, 7, "onbekend berichttype 7"},
      {3, 255, "onbekend berichttype 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "len " << c.len << " type " << int(c.type));
    std::vector<uint8_t> data = Header(c.len, c.type);
    size_t payload = c.err.empty() ? c.len - 1 : 64;  // refused frames still have bytes behind them
    data.resize(data.size() + payload, 0xAB);
    MemReader r(data);
    auto f = Read(r);
    if (c.err.empty()) {
      ASSERT_TRUE(f.has_value()) << f.error().Text();
      EXPECT_EQ(static_cast<uint8_t>(f->type), c.type);
      EXPECT_EQ(f->payload.size(), c.len - 1);
      EXPECT_EQ(r.consumed(), data.size());
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().Text(), c.err);
      EXPECT_EQ(r.consumed(), kHeaderSize) << "read past the header of a refused frame";
    }
  }
}

TEST(Frame, EndOfStream) {
  {
    MemReader r({});
    auto f = Read(r);
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::Is(f.error(), ErrEOF));
  }
  {
    MemReader r({0, 0});
    auto f = Read(r);
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::Is(f.error(), ErrUnexpectedEOF));
  }
  {
    auto d = Header(10, 1);
    d.resize(d.size() + 4);
    MemReader r(d);
    auto f = Read(r);
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::Is(f.error(), ErrUnexpectedEOF));
  }
}

TEST(Frame, RoomGrowsWithTheBytesThatArrive) {
  // A frame that declares the full 4 MiB and then ends: the reader never makes room for more than a
  // small step beyond what it already holds.
  for (size_t sent : {size_t{0}, size_t{10}, size_t{200'000}}) {
    SCOPED_TRACE(sent);
    auto d = Header(uint32_t(kMaxPayload + 1), 3);
    d.resize(d.size() + sent, 0x5A);
    MemReader r(d, 4096);
    auto f = Read(r);
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::Is(f.error(), ErrUnexpectedEOF));
    EXPECT_LE(r.largest, std::max<size_t>(64 * 1024, 2 * sent));
  }
}

TEST(Frame, WriteIsOneCallAndReadsBackInPieces) {
  MemWriter w;
  std::vector<uint8_t> big(kMaxPayload, 7);
  ASSERT_TRUE(Write(w, Type::Command, big));
  EXPECT_EQ(w.calls, 1);
  ASSERT_TRUE(Write(w, Type::Status, std::span<const uint8_t>()));
  EXPECT_EQ(w.calls, 2);

  MemReader r(w.out, 1000);  // a pipe hands out data in small reads
  auto a = Read(r);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->type, Type::Command);
  EXPECT_EQ(a->payload, big);
  auto b = Read(r);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, Type::Status);
  EXPECT_TRUE(b->payload.empty());

  big.push_back(0);
  EXPECT_EQ(Write(w, Type::Command, big).error().Text(), "bericht te groot");
  EXPECT_EQ(Write(w, uint8_t{0}, {}).error().Text(), "onbekend berichttype 0");
  EXPECT_EQ(Write(w, uint8_t{7}, {}).error().Text(), "onbekend berichttype 7");
  EXPECT_EQ(w.calls, 2);
}

TEST(Frame, WriterErrorIsGivenBackUnchanged) {
  static const base::Error kBroken = base::Error::Sentinel("pipe weg");
  struct Failing final : Writer {
    base::Status Write(std::span<const uint8_t>) override { return std::unexpected(kBroken); }
  } w;
  auto st = Write(w, Type::Status, std::span<const uint8_t>());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kBroken));
}

TEST(Frame, VideoAndClipThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter w(fds[1]);
  FdReader r(fds[0]);
  ASSERT_TRUE(WriteVideo(w, Video{int64_t{16'000'000}, true, {1, 2, 3}}));
  ASSERT_TRUE(WriteClip(w, Clip{kClipText, {'h', 'i'}}));
  ::close(fds[1]);

  auto f = Read(r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, Type::Video);
  auto v = ParseVideo(f->payload);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Dur, 16'000'000);
  EXPECT_TRUE(v->Key);
  EXPECT_EQ(v->Data, (std::vector<uint8_t>{1, 2, 3}));

  f = Read(r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, Type::Clip);
  auto c = ParseClip(f->payload);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Kind, kClipText);
  EXPECT_EQ(c->Data, (std::vector<uint8_t>{'h', 'i'}));

  f = Read(r);
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), ErrEOF));
  ::close(fds[0]);
}

std::vector<uint8_t> VideoPayload(uint64_t dur, uint8_t key, size_t data) {
  std::vector<uint8_t> p(9 + data, 0x55);
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(dur >> (56 - 8 * i));
  p[8] = key;
  return p;
}

TEST(Frame, VideoChecks) {
  struct Case {
    std::vector<uint8_t> payload;
    std::string err;
  } cases[] = {
      {VideoPayload(1, 0, 0), "videopakket te kort"},  // 9 bytes
      {VideoPayload(10'000'000'000, 1, 1), ""},
      {VideoPayload(10'000'000'001, 1, 1), "videopakket ongeldig"},
      {VideoPayload(uint64_t(-1), 0, 1), "videopakket ongeldig"},  // negative
      {VideoPayload(0, 2, 1), "videopakket ongeldig"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto v = ParseVideo(cases[i].payload);
    if (cases[i].err.empty()) {
      EXPECT_TRUE(v) << i;
    } else {
      ASSERT_FALSE(v) << i;
      EXPECT_EQ(v.error().Text(), cases[i].err) << i;
    }
  }
}

TEST(Frame, ClipChecks) {
  auto clip = [](uint8_t kind, size_t n) {
    std::vector<uint8_t> p(1 + n, 'a');
    p[0] = kind;
    return p;
  };
  struct Case {
    std::vector<uint8_t> payload;
    std::string err;
  } cases[] = {
      {clip(1, 0), "klembordbericht te kort"},
      {clip(1, 1), ""},
      {clip(1, kMaxClipText), ""},
      {clip(1, kMaxClipText + 1), "klembordbericht ongeldig of te groot"},
      {clip(2, kMaxClipPNG), ""},
      {clip(2, kMaxClipPNG + 1), "klembordbericht ongeldig of te groot"},
      {clip(0, 5), "klembordbericht ongeldig of te groot"},
      {clip(3, 5), "klembordbericht ongeldig of te groot"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto c = ParseClip(cases[i].payload);
    if (cases[i].err.empty()) {
      EXPECT_TRUE(c) << i;
    } else {
      ASSERT_FALSE(c) << i;
      EXPECT_EQ(c.error().Text(), cases[i].err) << i;
    }
  }
}

}  // namespace
}  // namespace ipc
