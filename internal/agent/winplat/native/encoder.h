// The native VP8 encoder object; its layout is shared with the tests, which read the time stamps.
#pragma once

#include <vpx/vpx_encoder.h>

#include <cstddef>
#include <cstdint>

struct zv_enc {
  vpx_codec_ctx_t codec{};
  vpx_codec_enc_cfg_t cfg{};
  int width = 0, height = 0;
  int64_t frequency = 0, start = 0;
  int64_t lastPts = -1;   // milliseconds since opening; -1 before the first picture
  uint32_t lastDuration = 0;
  uint8_t* out = nullptr;
  size_t outCap = 0;
};
