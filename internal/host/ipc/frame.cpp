/*
 * Frames messages on a byte stream as a 4-byte big-endian length, a 1-byte type and a payload,
 * where the length also counts the type byte. Write and Read do the framing over the Reader and
 * Writer interfaces, and FdReader and FdWriter adapt file descriptors to them. The Video and Clip
 * helpers build payloads for Write or check payloads taken from a read Frame. A clean end of
 * stream before a header gives ErrEOF; an end anywhere else gives ErrUnexpectedEOF.
 */
#include "internal/host/ipc/frame.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

namespace ipc {

const base::Error ErrEOF = base::Error::Sentinel("EOF");
const base::Error ErrUnexpectedEOF = base::Error::Sentinel("unexpected EOF");

namespace {

// The first piece of a payload that the reader makes room for; later pieces double what it holds.
constexpr size_t kReadStep = 64 * 1024;

// Both Write and Read accept only types 1 to 6.
bool ValidType(uint8_t t) { return t >= 1 && t <= 6; }

base::Error UnknownType(unsigned t) { return base::Error(fmt::format("onbekend berichttype {}", t)); }

// Fills buf completely. Nothing read at all at the end of the stream gives ErrEOF, part of it
// ErrUnexpectedEOF.
base::Status ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return std::unexpected(n.error());
    // A zero-byte read means end of stream, and telling none from part lets Read treat an end
    // between frames as normal.
    if (*n == 0) return std::unexpected(got == 0 ? ErrEOF : ErrUnexpectedEOF);
    got += *n;
  }
  return {};
}

// Writes from the last byte back, so the most significant byte lands in p[0].
void PutBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

base::Status FdWriter::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  // write may take only part of the buffer, so the loop resumes from done until everything is out,
  // and EINTR just retries.
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("write: {}", std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

base::Result<size_t> FdReader::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    // Zero is passed through as end of stream, which ReadFull relies on.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(fmt::format("read: {}", std::strerror(errno)));
  }
}

base::Status Write(Writer& w, uint8_t type, std::span<const uint8_t> payload) {
  if (!ValidType(type)) return std::unexpected(UnknownType(type));
  if (payload.size() > kMaxPayload) return base::Fail("bericht te groot");
  std::vector<uint8_t> frame(kHeaderSize + payload.size());
  // The length counts the type byte, so an empty payload is sent as length 1.
  const uint32_t len = static_cast<uint32_t>(payload.size() + 1);
  frame[0] = static_cast<uint8_t>(len >> 24);
  frame[1] = static_cast<uint8_t>(len >> 16);
  frame[2] = static_cast<uint8_t>(len >> 8);
  frame[3] = static_cast<uint8_t>(len);
  frame[4] = type;
  if (!payload.empty()) std::memcpy(frame.data() + kHeaderSize, payload.data(), payload.size());
  return w.Write(frame);
}

base::Result<Frame> Read(Reader& r) {
  uint8_t hdr[kHeaderSize];
  if (auto st = ReadFull(r, hdr); !st) return std::unexpected(st.error());
  const uint32_t len = (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) | (uint32_t{hdr[2]} << 8) | hdr[3];
  // Length 0 would leave no type byte, and the zero check comes first so the subtraction cannot
  // wrap.
  if (len == 0 || len - 1 > kMaxPayload) return base::Fail(fmt::format("ongeldige lengte {}", len));
  if (!ValidType(hdr[4])) return std::unexpected(UnknownType(hdr[4]));
  Frame f;
  f.type = static_cast<Type>(hdr[4]);
  // The buffer grows with what arrives, never ahead of it by more than it holds already: a peer
  // that declares 4 MiB and sends a few bytes costs no more than those bytes.
  const size_t want = len - 1;
  size_t got = 0;
  while (got < want) {
    // For want 200 KiB the steps are 64, 64 and 72 KiB: each step is the larger of 64 KiB and what
    // is held, capped by what remains.
    const size_t step = std::min(want - got, std::max(kReadStep, got));
    f.payload.resize(got + step);
    if (auto st = ReadFull(r, std::span(f.payload).subspan(got)); !st) {
      // The header has already arrived, so even a clean end of stream here is reported as
      // ErrUnexpectedEOF.
      return std::unexpected(base::Is(st.error(), ErrEOF) ? ErrUnexpectedEOF : st.error());
    }
    got += step;
  }
  return f;
}

base::Status WriteVideo(Writer& w, const Video& v) {
  // Nine payload bytes come before the data, an 8-byte big-endian duration and a key flag, so the
  // data may be at most kMaxPayload minus 9.
  if (v.Data.size() > kMaxPayload - 9) return base::Fail("bericht te groot");
  std::vector<uint8_t> payload(9 + v.Data.size());
  PutBE64(payload.data(), static_cast<uint64_t>(v.Dur));
  payload[8] = v.Key ? 1 : 0;
  if (!v.Data.empty()) std::memcpy(payload.data() + 9, v.Data.data(), v.Data.size());
  return Write(w, Type::Video, payload);
}

base::Status WriteClip(Writer& w, const Clip& c) {
  // One kind byte comes before the data.
  if (c.Data.size() > kMaxPayload - 1) return base::Fail("bericht te groot");
  std::vector<uint8_t> payload(1 + c.Data.size());
  payload[0] = c.Kind;
  if (!c.Data.empty()) std::memcpy(payload.data() + 1, c.Data.data(), c.Data.size());
  return Write(w, Type::Clip, payload);
}

base::Result<Video> ParseVideo(std::span<const uint8_t> payload) {
  // Ten bytes are the nine-byte prefix plus at least one byte of data, so a packet without data is
  // refused here.
  if (payload.size() < 10) return base::Fail("videopakket te kort");
  uint64_t dur = 0;
  for (int i = 0; i < 8; ++i) dur = (dur << 8) | payload[i];
  // Compared unsigned, so a negative duration is refused as well.
  if (dur > kMaxVideoDuration || payload[8] > 1) return base::Fail("videopakket ongeldig");
  Video v;
  v.Dur = static_cast<int64_t>(dur);
  v.Key = payload[8] == 1;
  v.Data.assign(payload.begin() + 9, payload.end());
  return v;
}

base::Result<Clip> ParseClip(std::span<const uint8_t> payload) {
  // A clip needs its kind byte and at least one data byte.
  if (payload.size() < 2) return base::Fail("klembordbericht te kort");
  const uint8_t kind = payload[0];
  const size_t n = payload.size() - 1;
  // Only the text and PNG kinds are accepted, each with its own size limit on the data after the
  // kind byte.
  if ((kind == kClipText && n > kMaxClipText) || (kind == kClipPNG && n > kMaxClipPNG) ||
      (kind != kClipText && kind != kClipPNG)) {
    return base::Fail("klembordbericht ongeldig of te groot");
  }
  return Clip{kind, std::vector<uint8_t>(payload.begin() + 1, payload.end())};
}

}  // namespace ipc
