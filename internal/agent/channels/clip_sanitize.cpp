#include "internal/agent/channels/clip_sanitize.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <string_view>

#include "internal/base/utf8.h"
#include "internal/protocol/checks.h"

namespace agent {

const base::Error ErrClipTooBig = base::Error::Sentinel("te groot");
const base::Error ErrClipInvalid = base::Error::Sentinel("ongeldige inhoud");

base::Status limitedWriter::Write(std::span<const uint8_t> p) {
  if (p.size() > n_) return base::Fail(ErrClipTooBig);
  out_.insert(out_.end(), p.begin(), p.end());
  n_ -= p.size();
  return {};
}

namespace {

bool BoundsOK(int64_t w, int64_t h) {
  return w >= 1 && h >= 1 && w <= kMaxClipSide && h <= kMaxClipSide && w * h <= kMaxClipPixels;
}

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The picture size from the file's first chunk, which must be a whole IHDR with a good checksum.
enum class Header { kOK, kInvalid, kTooBig };
Header CheckHeader(std::span<const uint8_t> d) {
  static constexpr uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Signature, length, type, 13 bytes of data, checksum.
  if (d.size() < 33 || std::memcmp(d.data(), kSig, 8) != 0) return Header::kInvalid;
  if (BigEndian32(d.data() + 8) != 13 || std::memcmp(d.data() + 12, "IHDR", 4) != 0) return Header::kInvalid;
  if (static_cast<uint32_t>(crc32(0, d.data() + 12, 17)) != BigEndian32(d.data() + 29)) return Header::kInvalid;
  const uint32_t w = BigEndian32(d.data() + 16), h = BigEndian32(d.data() + 20);
  // Sides of 0 or above 2^31-1 are not PNG at all.
  if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return Header::kInvalid;
  return BoundsOK(w, h) ? Header::kOK : Header::kTooBig;
}

// What the library's callbacks share with the code that called it. The library reports errors by
// jumping back to the setjmp of the function that called it; those functions hold no object with a
// destructor, so nothing is skipped by the jump.
struct PNGCall {
  std::jmp_buf jump;
  bool tooBig = false;  // the output ran out of budget
  // Reading: the file and how far it has been read.
  const uint8_t* in = nullptr;
  size_t inSize = 0, inPos = 0;
  // Writing.
  limitedWriter* out = nullptr;
};

PNGCall* CallOf(png_structp png) { return static_cast<PNGCall*>(png_get_error_ptr(png)); }

[[noreturn]] void OnError(png_structp png, png_const_charp) { std::longjmp(CallOf(png)->jump, 1); }
void OnWarning(png_structp, png_const_charp) {}

void ReadMem(png_structp png, png_bytep dst, size_t n) {
  auto* c = static_cast<PNGCall*>(png_get_io_ptr(png));
  if (n > c->inSize - c->inPos) png_error(png, "short file");
  std::memcpy(dst, c->in + c->inPos, n);
  c->inPos += n;
}

void WriteMem(png_structp png, png_bytep src, size_t n) {
  auto* c = static_cast<PNGCall*>(png_get_io_ptr(png));
  if (!c->out->Write(std::span<const uint8_t>(src, n))) {
    c->tooBig = true;
    png_error(png, "budget");
  }
}
void FlushMem(png_structp) {}

// Ancillary chunks the picture does not need: skipped unread, so no compressed text or colour
// profile is ever inflated. Transparency (tRNS) is kept.
constexpr png_byte kSkipped[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0"
                                "sTER\0tEXt\0tIME\0zTXt";
constexpr int kSkippedCount = 18;

// Caps before the first byte is read: the sides, and the memory any single ancillary chunk may
// take, so that a crafted file cannot make the library allocate without end.
constexpr png_alloc_size_t kMaxChunkMemory = 1 << 20;
constexpr png_uint_32 kMaxCachedChunks = 32;

// Row filters of the new file: the one-byte-left difference costs little time and keeps screenshots small.
constexpr int kClipPNGFilters = PNG_FILTER_SUB;

// Reads the header and sets up the conversion to 8-bit RGBA; false on any library error.
bool ReadInfo(png_structp png, png_infop info, PNGCall& c, png_uint_32& w, png_uint_32& h) {
  if (setjmp(c.jump)) return false;
  png_set_user_limits(png, kMaxClipSide, kMaxClipSide);
  png_set_chunk_malloc_max(png, kMaxChunkMemory);
  png_set_chunk_cache_max(png, kMaxCachedChunks);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, kSkippedCount);
  png_set_read_fn(png, &c, ReadMem);
  png_read_info(png, info);
  w = png_get_image_width(png, info);
  h = png_get_image_height(png, info);
  const int type = png_get_color_type(png, info);
  png_set_expand(png);  // palette to RGB, small grey to 8 bits, tRNS to alpha
  png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(type & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return png_get_rowbytes(png, info) == static_cast<size_t>(w) * 4;
}

bool ReadRows(png_structp png, png_infop info, PNGCall& c, png_bytepp rows) {
  if (setjmp(c.jump)) return false;
  png_read_image(png, rows);
  png_read_end(png, info);
  return true;
}

struct ReadStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadStruct() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

base::Result<Image> DecodePNG(std::span<const uint8_t> data) {
  if (data.size() > static_cast<size_t>(protocol::kMaxClipPNG)) return base::Fail(ErrClipTooBig);
  switch (CheckHeader(data)) {
    case Header::kInvalid:
      return base::Fail(ErrClipInvalid);
    case Header::kTooBig:
      return base::Fail(ErrClipTooBig);
    case Header::kOK:
      break;
  }
  PNGCall c;
  c.in = data.data();
  c.inSize = data.size();
  ReadStruct rs;
  rs.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &c, OnError, OnWarning);
  if (!rs.png) return base::Fail(ErrClipInvalid);
  rs.info = png_create_info_struct(rs.png);
  if (!rs.info) return base::Fail(ErrClipInvalid);
  png_uint_32 w = 0, h = 0;
  if (!ReadInfo(rs.png, rs.info, c, w, h)) return base::Fail(ErrClipInvalid);
  if (!BoundsOK(w, h)) return base::Fail(ErrClipTooBig);
  Image out(static_cast<int>(w), static_cast<int>(h));
  std::vector<png_bytep> rows(h);
  for (png_uint_32 y = 0; y < h; y++) rows[y] = out.At(0, static_cast<int>(y));
  if (!ReadRows(rs.png, rs.info, c, rows.data())) return base::Fail(ErrClipInvalid);
  return out;
}

bool WriteRows(png_structp png, png_infop info, PNGCall& c, const Image& img, png_bytepp rows) {
  if (setjmp(c.jump)) return false;
  png_set_write_fn(png, &c, WriteMem, FlushMem);
  png_set_IHDR(png, info, static_cast<png_uint_32>(img.W), static_cast<png_uint_32>(img.H), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, kClipPNGFilters);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

struct WriteStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteStruct() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// Encodes at the fastest compression into at most kMaxClipPNG bytes.
base::Result<std::vector<uint8_t>> EncodePNG(const Image& img) {
  if (img.Pix.size() != static_cast<size_t>(img.W) * static_cast<size_t>(img.H) * 4) {
    return base::Fail(ErrClipInvalid);
  }
  std::vector<uint8_t> out;
  limitedWriter lw(out, static_cast<size_t>(protocol::kMaxClipPNG));
  PNGCall c;
  c.out = &lw;
  WriteStruct ws;
  ws.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &c, OnError, OnWarning);
  if (!ws.png) return base::Fail(ErrClipInvalid);
  ws.info = png_create_info_struct(ws.png);
  if (!ws.info) return base::Fail(ErrClipInvalid);
  std::vector<png_bytep> rows(static_cast<size_t>(img.H));
  for (int y = 0; y < img.H; y++) rows[static_cast<size_t>(y)] = const_cast<png_bytep>(img.At(0, y));
  if (!WriteRows(ws.png, ws.info, c, img, rows.data())) {
    return base::Fail(c.tooBig ? ErrClipTooBig : ErrClipInvalid);
  }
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
