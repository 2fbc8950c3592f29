// Any bytes as a PNG item: the check either refuses it or gives a PNG that passes the check again
// with the same picture.
#include <cstdint>
#include <cstdlib>

#include "internal/agent/channels/clip_sanitize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::ClipData in{std::string(agent::kMimePNG), std::vector<uint8_t>(data, data + size), std::nullopt};
  auto r = agent::SanitizeClip(in);
  if (!r) return 0;
  if (!r->Img || r->Data.empty()) std::abort();
  auto again = agent::SanitizeClip({std::string(agent::kMimePNG), r->Data, std::nullopt});
  if (!again || again->Img != r->Img) std::abort();
  return 0;
}
