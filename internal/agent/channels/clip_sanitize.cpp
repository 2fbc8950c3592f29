#include "internal/agent/channels/clip_sanitize.h"

#include <png.h>

#include <cstring>
#include <string_view>

#include "internal/base/utf8.h"
#include "internal/protocol/checks.h"

namespace agent {

const base::Error ErrClipTooBig = base::Error::Sentinel("te groot");
const base::Error ErrClipInvalid = base::Error::Sentinel("ongeldige inhoud");

namespace {

bool BoundsOK(int64_t w, int64_t h) {
  return w >= 1 && h >= 1 && w <= kMaxClipSide && h <= kMaxClipSide && w * h <= kMaxClipPixels;
}

// Frees a simplified-API image on every way out.
struct PNGImage {
  png_image img;
  PNGImage() {
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
  }
  ~PNGImage() { png_image_free(&img); }
  PNGImage(const PNGImage&) = delete;
  PNGImage& operator=(const PNGImage&) = delete;
};

base::Result<Image> DecodePNG(const std::vector<uint8_t>& data) {
  if (data.size() > static_cast<size_t>(protocol::kMaxClipPNG)) return base::Fail(ErrClipTooBig);
  PNGImage p;
  if (!png_image_begin_read_from_memory(&p.img, data.data(), data.size())) return base::Fail(ErrClipInvalid);
  if (!BoundsOK(p.img.width, p.img.height)) return base::Fail(ErrClipTooBig);
  p.img.format = PNG_FORMAT_RGBA;
  Image out(static_cast<int>(p.img.width), static_cast<int>(p.img.height));
  if (!png_image_finish_read(&p.img, nullptr, out.Pix.data(), 0, nullptr)) return base::Fail(ErrClipInvalid);
  return out;
}

// Encodes at the fast setting into at most kMaxClipPNG bytes.
base::Result<std::vector<uint8_t>> EncodePNG(const Image& img) {
  if (img.Pix.size() != static_cast<size_t>(img.W) * static_cast<size_t>(img.H) * 4) {
    return base::Fail(ErrClipInvalid);
  }
  PNGImage p;
  p.img.width = static_cast<png_uint_32>(img.W);
  p.img.height = static_cast<png_uint_32>(img.H);
  p.img.format = PNG_FORMAT_RGBA;
  p.img.flags = PNG_IMAGE_FLAG_FAST;
  std::vector<uint8_t> out(static_cast<size_t>(protocol::kMaxClipPNG));
  png_alloc_size_t n = out.size();
  if (!png_image_write_to_memory(&p.img, out.data(), &n, 0, img.Pix.data(), 0, nullptr)) {
    // A changed count means only the room ran out.
    if (n > out.size()) return base::Fail(ErrClipTooBig);
    return base::Fail(ErrClipInvalid);
  }
  out.resize(n);
  return out;
}

}  // namespace

base::Result<ClipData> SanitizeClip(const ClipData& item) {
  if (item.Mime == kMimePNG) {
    Image pic;
    if (!item.Data.empty()) {
      auto dec = DecodePNG(item.Data);
      if (!dec) return std::unexpected(dec.error());
      pic = std::move(*dec);
    } else if (item.Img) {
      pic = *item.Img;
    } else {
      return base::Fail(ErrClipInvalid);
    }
    if (!BoundsOK(pic.W, pic.H)) return base::Fail(ErrClipTooBig);
    auto enc = EncodePNG(pic);
    if (!enc) return std::unexpected(enc.error());
    return ClipData{std::string(kMimePNG), std::move(*enc), std::move(pic)};
  }
  if (item.Mime == kMimeText) {
    if (item.Data.size() > static_cast<size_t>(protocol::kMaxClipText)) return base::Fail(ErrClipTooBig);
    std::string_view text(reinterpret_cast<const char*>(item.Data.data()), item.Data.size());
    if (!base::ValidUTF8(text)) return base::Fail(ErrClipInvalid);
    std::vector<uint8_t> clean;
    clean.reserve(item.Data.size());
    for (uint8_t b : item.Data) {
      if (b != 0) clean.push_back(b);
    }
    if (clean.empty()) return base::Fail(ErrClipInvalid);
    return ClipData{std::string(kMimeText), std::move(clean), std::nullopt};
  }
  return base::Fail(ErrClipInvalid);
}

}  // namespace agent
