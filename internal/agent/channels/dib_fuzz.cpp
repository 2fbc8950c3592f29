// Clipboard bitmaps come from whatever program filled the clipboard: decoding must never read out of
// bounds, and whatever it accepts must survive a round trip through the encoder.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/agent/channels/dib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto img = agent::DecodeDIB(std::span<const uint8_t>(data, size));
  if (!img) return 0;
  if (img->W < 1 || img->H < 1 || img->Pix.size() != size_t(img->W) * size_t(img->H) * 4) std::abort();
  auto back = agent::DecodeDIB(agent::EncodeDIB(*img));
  if (!back || back->W != img->W || back->H != img->H) std::abort();
  bool anyAlpha = false;
  for (size_t i = 3; i < img->Pix.size(); i += 4) anyAlpha |= img->Pix[i] != 0;
  for (size_t i = 0; i < img->Pix.size(); ++i) {
    const bool alphaByte = i % 4 == 3;
    const uint8_t want = alphaByte && !anyAlpha ? 255 : img->Pix[i];
    if (back->Pix[i] != want) std::abort();
  }
  return 0;
}
