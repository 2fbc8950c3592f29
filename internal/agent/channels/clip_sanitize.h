// The one check every clipboard item passes where it crosses from one side to the other.
#pragma once

#include "internal/agent/clipdata.h"
#include "internal/base/error.h"

namespace agent {

// "te groot": the item or its picture is larger than a clipboard item may be.
extern const base::Error ErrClipTooBig;
// "ongeldige inhoud": the item is not what its type says, or it is empty.
extern const base::Error ErrClipInvalid;

// The largest picture side and area a clipboard picture may have.
inline constexpr int kMaxClipSide = 8192;
inline constexpr int64_t kMaxClipPixels = 16'588'800;

// Checks an item and gives the form that may be passed on.
//  - "text/plain": at most 1 MiB of valid UTF-8; NUL bytes are removed and the rest must not be empty.
//  - "image/png": a PNG of at most 4 MiB less 1024 bytes (or, without bytes, the decoded picture in
//    Img) of 1..8192 pixels a side and at most 16,588,800 pixels; it is decoded and encoded anew, so
//    no byte of the incoming file is passed on, and the new file must also fit the limit.
//  - any other type: ErrClipInvalid.
base::Result<ClipData> SanitizeClip(const ClipData& item);

}  // namespace agent
