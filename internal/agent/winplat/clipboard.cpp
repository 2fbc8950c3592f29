/*
 * Maps the agent's clipboard items onto the native clipboard through the zv_clip_* calls. Read
 * tries text, then the registered PNG format, then the two bitmap formats, and returns the first
 * one present. Write turns text into zero-terminated little-endian UTF-16 with CR LF line breaks,
 * or puts a picture on as PNG bytes together with a bitmap encoded from the decoded picture.
 */
#include "internal/agent/winplat/clipboard.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/channels/clip_sanitize.h"
#include "internal/agent/channels/dib.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/base/utf8.h"

namespace winplat {

// Sentinels, so callers and tests compare errors by identity and not only by text.
const base::Error ErrClipRead = base::Error::Sentinel("klembord niet te lezen");
const base::Error ErrClipWrite = base::Error::Sentinel("klembord niet te zetten");
const base::Error ErrClipNoPicture = base::Error::Sentinel("afbeelding ontbreekt");
const base::Error ErrClipUnknownKind = base::Error::Sentinel("onbekende soort");

namespace {

// The desktop's clipboard formats.
constexpr uint32_t kCfDIB = 8;
constexpr uint32_t kCfUnicodeText = 13;
constexpr uint32_t kCfDIBV5 = 17;

// Lets unique_ptr release the buffer from zv_clip_get with std::free.
struct Freer {
  void operator()(uint8_t* p) const { std::free(p); }
};

// One format's data: nothing when absent.
base::Result<std::optional<std::vector<uint8_t>>> clipGet(uint32_t format, size_t limit, std::string_view mime) {
  // owned takes the buffer before the code is checked, so it is freed on every path, errors
  // included. A code of 1 means the format is absent, -2 means the data is over limit, and any
  // other failure or a null buffer gives ErrClipRead.
  uint8_t* raw = nullptr;
  size_t len = 0;
  const int code = zv_clip_get(format, &raw, &len, limit);
  std::unique_ptr<uint8_t, Freer> owned(raw);
  if (code == 1) return std::nullopt;
  if (code == -2) return base::Fail(agent::ErrClipTooBig.WithPayload(agent::ClipTooBigMime{std::string(mime)}));
  if (code != 0 || !raw) return base::Fail(ErrClipRead);
  return std::vector<uint8_t>(raw, raw + len);
}

// UTF-16 units (little-endian, up to the first zero unit; a last odd byte is ignored) as UTF-8, with
// an unpaired surrogate as U+FFFD and every CR LF as LF.
std::string TextFromUnits(const std::vector<uint8_t>& d) {
  // The loop needs two bytes per unit, so for 5 bytes only i = 0 and 2 run and the last byte is
  // dropped. Bytes 0x3D, 0xD8 make the unit 0xD83D.
  std::u16string u;
  u.reserve(d.size() / 2);
  for (size_t i = 0; i + 1 < d.size(); i += 2) {
    const auto c = static_cast<char16_t>(d[i] | (d[i + 1] << 8));
    if (c == 0) break;
    u.push_back(c);
  }
  const std::string s = base::FromUTF16(u);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    // Drops only a CR that is followed by LF, so "d\rrie" keeps its CR.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// UTF-8 text as little-endian UTF-16 with every line break as CR LF (a lone CR stays) and a
// terminating zero unit.
std::vector<uint8_t> UnitsFromText(std::string_view text) {
  // The extra 1/16 reserved room is space for the CRs that get inserted. "a\nb\r\nc\rd" becomes
  // "a\r\nb\r\nc\rd": the CR of an existing CR LF is skipped and written again before its LF.
  std::string lines;
  lines.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF writes CR LF
    if (text[i] == '\n') lines.push_back('\r');
    lines.push_back(text[i]);
  }
  std::u16string u = base::ToUTF16(lines);
  u.push_back(0);
  std::vector<uint8_t> out;
  out.reserve(u.size() * 2);
  for (char16_t c : u) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// The text write passes format 0 with no data as its second pair. Any non-zero native result
// becomes ErrClipWrite, and the native code is lost.
base::Status Set(uint32_t f1, const std::vector<uint8_t>& d1, uint32_t f2, const std::vector<uint8_t>& d2) {
  if (zv_clip_set(f1, d1.data(), d1.size(), f2, d2.data(), d2.size()) != 0) return base::Fail(ErrClipWrite);
  return {};
}

}  // namespace

uint32_t Clipboard::Seq() { return zv_clip_seq(); }

base::Result<std::optional<agent::ClipData>> Clipboard::Read() {
  // A failed text read ends Read at once, even when pictures are present.
  auto text = clipGet(kCfUnicodeText, kMaxClipTextData, agent::kMimeText);
  if (!text) return std::unexpected(text.error());
  if (*text) {
    // Data under two bytes holds no whole unit. It returns nothing without looking at the picture
    // formats beside it.
    if ((*text)->size() < 2) return std::nullopt;
    std::string s = TextFromUnits(**text);
    return agent::ClipData{std::string(agent::kMimeText), std::vector<uint8_t>(s.begin(), s.end()), std::nullopt};
  }
  auto png = clipGet(zv_clip_png_format(), kMaxClipPNGData, agent::kMimePNG);
  if (!png) return std::unexpected(png.error());
  // PNG bytes are passed on as they are, with no decoded picture.
  if (*png) return agent::ClipData{std::string(agent::kMimePNG), std::move(**png), std::nullopt};
  // CF_DIBV5 is tried before CF_DIB. A bitmap that fails to decode lets the next format be tried,
  // but an over-limit or read error stops the loop.
  for (uint32_t f : {kCfDIBV5, kCfDIB}) {
    auto dib = clipGet(f, kMaxClipDIBData, agent::kMimePNG);
    if (!dib) return std::unexpected(dib.error());
    if (!*dib) continue;
    auto pic = agent::DecodeDIB(**dib);
    if (!pic) continue;
    return agent::ClipData{std::string(agent::kMimePNG), {}, std::move(*pic)};
  }
  return std::nullopt;
}

// The text bytes are taken as UTF-8 and converted as they are.
base::Status Clipboard::Write(const agent::ClipData& item) {
  if (item.Mime == agent::kMimeText) {
    std::string_view text(reinterpret_cast<const char*>(item.Data.data()), item.Data.size());
    return Set(kCfUnicodeText, UnitsFromText(text), 0, {});
  }
  if (item.Mime == agent::kMimePNG) {
    if (!item.Img || item.Data.empty()) return base::Fail(ErrClipNoPicture);
    // Both formats go out in one native call, so nothing is written when either the picture or the
    // PNG bytes are missing.
    return Set(zv_clip_png_format(), item.Data, kCfDIB, agent::EncodeDIB(*item.Img));
  }
  return base::Fail(ErrClipUnknownKind);
}

}  // namespace winplat
