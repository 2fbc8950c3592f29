// The native VP8 encoder on libvpx, tuned for screen content in real time: one pass, constant bit
// rate, no look-ahead, no dropped frames, error resilience, key frames on request or automatically.
#include <vpx/vp8cx.h>
#include <vpx/vpx_image.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "internal/agent/winplat/native/encoder.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/native/sysinfo.h"

namespace {

constexpr int kErrNoMemory = -1, kErrConfig = -2, kErrInit = -3;
constexpr int kErrWrap = -1, kErrEncode = -2, kErrOutput = -3;
constexpr uint32_t kFirstDuration = 33;

}  // namespace

extern "C" zv_enc* zv_enc_open(int w, int h, int /*fps*/, int kbps, int threads, int speed, int static_threshold,
                               int* code) {
  zv_enc* e = new (std::nothrow) zv_enc;
  if (!e) {
    *code = kErrNoMemory;
    return nullptr;
  }
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &e->cfg, 0) != VPX_CODEC_OK) {
    delete e;
    *code = kErrConfig;
    return nullptr;
  }
  vpx_codec_enc_cfg_t& c = e->cfg;
  c.g_threads = static_cast<unsigned>(threads);
  c.g_w = static_cast<unsigned>(w);
  c.g_h = static_cast<unsigned>(h);
  c.g_timebase.num = 1;
  c.g_timebase.den = 1000;
  c.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  c.g_pass = VPX_RC_ONE_PASS;
  c.g_lag_in_frames = 0;
  c.rc_dropframe_thresh = 0;
  c.rc_end_usage = VPX_CBR;
  c.rc_target_bitrate = static_cast<unsigned>(kbps);
  c.rc_min_quantizer = 4;
  c.rc_max_quantizer = 56;
  c.rc_undershoot_pct = 50;
  c.rc_overshoot_pct = 50;
  c.rc_buf_sz = 1000;
  c.rc_buf_initial_sz = 500;
  c.rc_buf_optimal_sz = 600;
  c.kf_mode = VPX_KF_AUTO;
  c.kf_max_dist = 3000;
  e->width = w;
  e->height = h;
  if (vpx_codec_enc_init_ver(&e->codec, vpx_codec_vp8_cx(), &e->cfg, 0, VPX_ENCODER_ABI_VERSION) != VPX_CODEC_OK) {
    delete e;
    *code = kErrInit;
    return nullptr;
  }
  vpx_codec_control(&e->codec, VP8E_SET_CPUUSED, speed);
  vpx_codec_control(&e->codec, VP8E_SET_SCREEN_CONTENT_MODE, 1u);
  vpx_codec_control(&e->codec, VP8E_SET_NOISE_SENSITIVITY, 0u);
  vpx_codec_control(&e->codec, VP8E_SET_STATIC_THRESHOLD, static_cast<unsigned>(static_threshold));
  vpx_codec_control(&e->codec, VP8E_SET_MAX_INTRA_BITRATE_PCT, 300u);
  vpx_codec_control(&e->codec, VP8E_SET_TOKEN_PARTITIONS, threads > 1 ? VP8_TWO_TOKENPARTITION : VP8_ONE_TOKENPARTITION);
  e->frequency = sysinfo::QueryPerformanceFrequency();
  e->start = sysinfo::QueryPerformanceCounter();
  e->lastPts = -1;
  *code = 0;
  return e;
}

extern "C" int zv_enc_encode(zv_enc* e, const uint8_t* i420, int force_key, const uint8_t** data, int* len, int* key) {
  *data = nullptr;
  *len = 0;
  *key = 0;
  vpx_image_t img;
  if (!e || !i420 ||
      !vpx_img_wrap(&img, VPX_IMG_FMT_I420, static_cast<unsigned>(e->width), static_cast<unsigned>(e->height), 1,
                    const_cast<uint8_t*>(i420))) {
    return kErrWrap;
  }
  int64_t pts = (sysinfo::QueryPerformanceCounter() - e->start) * 1000 / e->frequency;
  if (pts <= e->lastPts) pts = e->lastPts + 1;
  uint32_t duration = e->lastPts < 0 ? kFirstDuration : static_cast<uint32_t>(pts - e->lastPts);
  e->lastPts = pts;
  e->lastDuration = duration;
  vpx_enc_frame_flags_t flags = force_key ? VPX_EFLAG_FORCE_KF : 0;
  if (vpx_codec_encode(&e->codec, &img, pts, duration, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) return kErrEncode;
  size_t total = 0;
  bool isKey = false;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&e->codec, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    size_t need = total + pkt->data.frame.sz;
    if (need > e->outCap) {
      uint8_t* grown = static_cast<uint8_t*>(std::realloc(e->out, need * 2));
      if (!grown) return kErrOutput;
      e->out = grown;
      e->outCap = need * 2;
    }
    std::memcpy(e->out + total, pkt->data.frame.buf, pkt->data.frame.sz);
    total = need;
    if (pkt->data.frame.flags & VPX_FRAME_IS_KEY) isKey = true;
  }
  *data = e->out;
  *len = static_cast<int>(total);
  *key = isKey ? 1 : 0;
  return 0;
}

extern "C" int zv_enc_set_rate(zv_enc* e, int /*fps*/, int kbps) {
  if (!e) return -1;
  unsigned old = e->cfg.rc_target_bitrate;
  e->cfg.rc_target_bitrate = static_cast<unsigned>(kbps);
  if (vpx_codec_enc_config_set(&e->codec, &e->cfg) != VPX_CODEC_OK) {
    e->cfg.rc_target_bitrate = old;  // the previous rate stays in force
    return -1;
  }
  return 0;
}

extern "C" void zv_enc_close(zv_enc* e) {
  if (!e) return;
  vpx_codec_destroy(&e->codec);
  std::free(e->out);
  delete e;
}
