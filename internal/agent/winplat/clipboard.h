// The clipboard of the user's session as the agent's clipboard: text as "text/plain" (UTF-8 with LF
// line breaks) and pictures as "image/png". Reads run on the caller's thread; writes go through the
// clipboard window, which owns what it puts on the clipboard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "internal/agent/clipdata.h"
#include "internal/base/error.h"

namespace winplat {

// "klembord niet te lezen": the clipboard could not be opened or its data not be copied.
extern const base::Error ErrClipRead;
// "klembord niet te zetten": every failed write, whatever the cause.
extern const base::Error ErrClipWrite;
// "afbeelding ontbreekt": a picture item without its picture or its PNG bytes.
extern const base::Error ErrClipNoPicture;
// "onbekende soort": an item of another type.
extern const base::Error ErrClipUnknownKind;

// Largest clipboard data taken, per format, in bytes.
inline constexpr size_t kMaxClipTextData = 2'097'154;  // 1,048,576 UTF-16 units and the zero unit
inline constexpr size_t kMaxClipPNGData = 4'193'280;
inline constexpr size_t kMaxClipDIBData = 66'356'224;  // 16,588,800 32-bit pixels and 1024 bytes of header

class Clipboard final : public agent::Clipboard {
 public:
  uint32_t Seq() override;
  // The first of text, "PNG", CF_DIBV5 and CF_DIB that is present. A bitmap that does not decode
  // counts as absent; a picture from a bitmap comes without PNG bytes. Data above a format's limit
  // gives agent::ErrClipTooBig, with the item's type as its ClipTooBigMime payload.
  base::Result<std::optional<agent::ClipData>> Read() override;
  // Text goes on as CF_UNICODETEXT with CR LF line breaks; a picture, which must carry both its PNG
  // bytes and its decoded picture, as "PNG" and CF_DIB together.
  base::Status Write(const agent::ClipData& item) override;
};

}  // namespace winplat
