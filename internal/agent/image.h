// An 8-bit RGBA picture, not premultiplied: what the clipboard carries between the PNG form and the
// desktop's bitmaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace agent {

struct Image {
  int W = 0;
  int H = 0;
  // Rows top row first, 4*W bytes each: red, green, blue, alpha.
  std::vector<uint8_t> Pix;

  Image() = default;
  Image(int w, int h) : W(w), H(h), Pix(static_cast<size_t>(w) * static_cast<size_t>(h) * 4) {}

  size_t Offset(int x, int y) const { return (static_cast<size_t>(y) * static_cast<size_t>(W) + x) * 4; }
  uint8_t* At(int x, int y) { return Pix.data() + Offset(x, y); }
  const uint8_t* At(int x, int y) const { return Pix.data() + Offset(x, y); }

  bool operator==(const Image&) const = default;
};

}  // namespace agent
