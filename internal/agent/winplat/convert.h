// The BGRA-to-I420 conversion behind bgra_to_i420: a vector path and the plain reference it must
// match byte for byte.
#pragma once

#include <cstdint>

namespace winplat::detail {

void BgraToI420(const uint8_t* src, int pitch, int w, int h, uint8_t* dst);
void BgraToI420Scalar(const uint8_t* src, int pitch, int w, int h, uint8_t* dst);

}  // namespace winplat::detail
