// Frames from a hostile peer: Read must refuse or return frames within the limits, never crash or
// allocate beyond them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/host/ipc/frame.h"

namespace {
class BytesReader final : public ipc::Reader {
 public:
  BytesReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Short reads, as a pipe gives them.
    size_t k = std::min({buf.size(), n_ - pos_, size_t{7}});
    if (k > 0) std::memcpy(buf.data(), p_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesReader r(data, size);
  for (;;) {
    auto f = ipc::Read(r);
    if (!f) break;
    if (f->payload.size() > ipc::kMaxPayload) std::abort();
    if (f->type == ipc::Type::Video) (void)ipc::ParseVideo(f->payload);
    if (f->type == ipc::Type::Clip) (void)ipc::ParseClip(f->payload);
  }
  return 0;
}
