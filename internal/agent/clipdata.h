// One clipboard item as it passes between the agent, the platform and the operator's console.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "internal/agent/image.h"

namespace agent {

inline constexpr std::string_view kMimeText = "text/plain";
inline constexpr std::string_view kMimePNG = "image/png";

struct ClipData {
  std::string Mime;           // kMimeText or kMimePNG
  std::vector<uint8_t> Data;  // UTF-8 text or a PNG file
  std::optional<Image> Img;   // the decoded picture of an image, when at hand

  bool operator==(const ClipData&) const = default;
};

}  // namespace agent
