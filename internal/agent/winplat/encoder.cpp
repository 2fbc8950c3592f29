#include "internal/agent/winplat/encoder.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/agent/winplat/native/encoder.h"
#include "internal/agent/winplat/native/native.h"

namespace winplat {
namespace {

constexpr int kCodeWrap = -1;

base::Error EncodeFailure(int code) { return base::Error(fmt::format("encoderen mislukt (code {})", code)); }

// Whether the frame is one I420 buffer of the encoder's size with the planes back to back; the
// native side reads 3*W*H/2 bytes from the start of Y and nothing else guards that read.
bool Contiguous(const agent::Frame& f, const zv_enc* e) {
  if (f.Y.empty() || f.W != e->width || f.H != e->height) return false;
  size_t y = static_cast<size_t>(f.W) * static_cast<size_t>(f.H);
  return f.Y.size() == y && f.U.data() == f.Y.data() + y && f.U.size() == y / 4 && f.V.data() == f.U.data() + y / 4 &&
         f.V.size() == y / 4;
}

}  // namespace

int EncoderThreads(int logicalProcessors) { return std::clamp(logicalProcessors / 2, 1, 4); }

encoder::~encoder() { Close(); }

void encoder::Close() {
  if (e_) {
    zv_enc_close(e_);
    e_ = nullptr;
  }
}

base::Result<agent::Encoder::Encoded> encoder::Encode(const agent::Frame& frame, bool forceKey) {
  if (!e_ || !Contiguous(frame, e_)) return base::Fail(EncodeFailure(kCodeWrap));
  const uint8_t* data = nullptr;
  int len = 0, key = 0;
  int rc = zv_enc_encode(e_, frame.Y.data(), forceKey ? 1 : 0, &data, &len, &key);
  if (rc != 0) return base::Fail(EncodeFailure(rc));
  Encoded out;
  if (len == 0) return out;
  out.data.assign(data, data + len);
  out.key = key != 0;
  return out;
}

base::Status encoder::SetRate(int fps, int kbps) {
  if (e_) zv_enc_set_rate(e_, fps, kbps);
  return {};
}

}  // namespace winplat
