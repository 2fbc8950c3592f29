// The framed protocol on the pipes between the service and its helper process.
//
// A frame is a 4-byte big-endian length, one type byte and the payload; the length counts the type
// byte, so it is the payload length plus one. Both sides refuse a bad length or type before they
// read any payload byte, so a broken peer can never make them allocate or wait for more than 4 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace ipc {

// The kind of a frame's payload.
enum class Type : uint8_t {
  Status = 1,   // helper to service: a status record (JSON)
  Command = 2,  // service to helper: a command record (JSON)
  Video = 3,    // helper to service: one encoded video frame
  Clip = 4,     // both ways: one clipboard item
  // 5 and 6 are reserved for the helper's file access; they pass the framing but nobody sends them.
  FileRequest = 5,
  FileReply = 6,
};

inline constexpr size_t kMaxPayload = 4 * 1024 * 1024;  // 4,194,304 bytes
inline constexpr size_t kHeaderSize = 5;

// The end of the pipe before a frame began (nothing of it was read).
extern const base::Error ErrEOF;
// The end of the pipe in the middle of a frame.
extern const base::Error ErrUnexpectedEOF;

// The byte sink a frame is written to. A frame is handed over in one call; an implementation that
// cannot take it at once keeps writing until all of it is out or it fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::span<const uint8_t> data) = 0;
};

// The byte source frames are read from. Read gives at least one byte, or 0 at the end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// A Writer and a Reader on a file descriptor the caller owns (a pipe end).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Status Write(std::span<const uint8_t> data) override;

 private:
  int fd_;
};

class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  int fd_;
};

// Writes one frame with a single call to w. Refuses a type outside 1..6 ("onbekend berichttype %d")
// and a payload above 4 MiB ("bericht te groot"); the writer's own error is given back unchanged.
base::Status Write(Writer& w, uint8_t type, std::span<const uint8_t> payload);
inline base::Status Write(Writer& w, Type type, std::span<const uint8_t> payload) {
  return Write(w, static_cast<uint8_t>(type), payload);
}

struct Frame {
  Type type{};
  std::vector<uint8_t> payload;
};

// Reads exactly one frame. Any error leaves the stream unusable.
base::Result<Frame> Read(Reader& r);

// One encoded video frame: how long the picture stays on screen, whether it is a key frame, and the
// encoded bytes.
struct Video {
  int64_t Dur = 0;  // nanoseconds
  bool Key = false;
  std::vector<uint8_t> Data;
};

// Longest time one picture may stay on screen.
inline constexpr uint64_t kMaxVideoDuration = 10'000'000'000;  // 10 s in nanoseconds

// One clipboard item.
struct Clip {
  uint8_t Kind = 0;  // kClipText or kClipPNG
  std::vector<uint8_t> Data;
};
inline constexpr uint8_t kClipText = 1;  // text/plain as UTF-8
inline constexpr uint8_t kClipPNG = 2;   // image/png
inline constexpr size_t kMaxClipText = 1'048'576;
inline constexpr size_t kMaxClipPNG = 4'193'280;  // 4 MiB less 1024

// One type-3 frame: the duration as a signed 64-bit big-endian number, the key byte and the data.
// Nothing is checked here beyond the frame limit.
base::Status WriteVideo(Writer& w, const Video& v);
// One type-4 frame: the kind byte and the data.
base::Status WriteClip(Writer& w, const Clip& c);

// The reading side's checks of a video payload ("videopakket te kort", "videopakket ongeldig").
base::Result<Video> ParseVideo(std::span<const uint8_t> payload);
// The reading side's checks of a clipboard payload ("klembordbericht te kort",
// "klembordbericht ongeldig of te groot").
base::Result<Clip> ParseClip(std::span<const uint8_t> payload);

}  // namespace ipc
