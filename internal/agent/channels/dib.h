// Conversion between the desktop clipboard's device-independent bitmaps (a bitmap information
// header, optional colour masks and colour table, then the pixel rows; no file header) and pictures.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/agent/image.h"
#include "internal/base/error.h"

namespace agent {

// The one error of every refused bitmap.
extern const base::Error ErrBadDIB;

// Accepts only uncompressed true-colour bitmaps: 24 or 32 bits per pixel, plain or with byte-aligned
// 8-bit channel masks, at most 8192 pixels a side and 16,588,800 pixels in all. A colour table is
// skipped. The picture comes out top row first.
base::Result<Image> DecodeDIB(std::span<const uint8_t> data);

// A 40-byte header and 32-bit rows, bottom row first, blue-green-red-alpha. Checks no limits.
std::vector<uint8_t> EncodeDIB(const Image& img);

}  // namespace agent
