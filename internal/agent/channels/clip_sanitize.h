// The one check every clipboard item passes where it crosses from one side to the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/agent/clipdata.h"
#include "internal/base/error.h"

namespace agent {

// "te groot": the item or its picture is larger than a clipboard item may be.
extern const base::Error ErrClipTooBig;
// "ongeldige inhoud": the item is not what its type says, or it is empty.
extern const base::Error ErrClipInvalid;

// The type of an item that a clipboard read found too large to take, carried as the payload of the
// read's ErrClipTooBig, so that the other side can be told what stayed behind.
struct ClipTooBigMime {
  std::string mime;
};

// The largest picture side and area a clipboard picture may have.
inline constexpr int kMaxClipSide = 8192;
inline constexpr int64_t kMaxClipPixels = 16'588'800;

// Passes bytes on to out while a budget of n bytes lasts. A write larger than what is left fails with
// ErrClipTooBig and writes nothing.
class limitedWriter {
 public:
  limitedWriter(std::vector<uint8_t>& out, size_t n) : out_(out), n_(n) {}
  base::Status Write(std::span<const uint8_t> p);

 private:
  std::vector<uint8_t>& out_;
  size_t n_;
};

// Checks an item and gives the form that may be passed on.
//  - "text/plain": at most 1 MiB of valid UTF-8; NUL bytes are removed and the rest must not be empty.
//  - "image/png": a PNG of at most 4 MiB less 1024 bytes (or, without bytes, the decoded picture in
//    Img) of 1..8192 pixels a side and at most 16,588,800 pixels. The file's header is checked before
//    anything is decoded; the picture is then decoded and encoded anew at the fastest compression, so
//    no byte of the incoming file is passed on, and the new file must also fit the limit.
//  - any other type: ErrClipInvalid.
base::Result<ClipData> SanitizeClip(const ClipData& item);

}  // namespace agent
