// The clipboard as the agent and a platform share it: one item, and the clipboard that holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/image.h"
#include "internal/base/error.h"

namespace agent {

inline constexpr std::string_view kMimeText = "text/plain";
inline constexpr std::string_view kMimePNG = "image/png";

struct ClipData {
  std::string Mime;           // kMimeText or kMimePNG
  std::vector<uint8_t> Data;  // UTF-8 text or a PNG file
  std::optional<Image> Img;   // the decoded picture of an image, when at hand

  bool operator==(const ClipData&) const = default;
};

// The local clipboard.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Changes whenever the clipboard's content changes.
  virtual uint32_t Seq() = 0;
  // The item on the clipboard; nothing when it holds nothing usable.
  virtual base::Result<std::optional<ClipData>> Read() = 0;
  virtual base::Status Write(const ClipData& item) = 0;
};

}  // namespace agent
