// The native capture object: one monitor by desktop duplication or by screen copies, or all
// monitors as one picture made of one such capture per monitor. Every new picture is converted
// into one I420 buffer that is allocated once, pre-filled black and rewritten in place.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "internal/agent/vdesk/vdesk.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/native/native_posix.h"

namespace {

constexpr int kMethodDuplication = 1;
constexpr int kMethodCopy = 2;
constexpr int kFormatBgra = 87;
constexpr int kMaxParts = 16;
constexpr int kMaxSide = 16000;
constexpr int64_t kMaxPixels = 16'588'800;  // two 3840x2160 screens

constexpr int kErrIndex = -100, kErrObject = -101, kErrBuffer = -102, kErrTooFew = -110, kErrAllSize = -111,
              kErrOutside = -112;
constexpr int kErrScreenDC = -1, kErrDib = -2, kErrPrevious = -3;
constexpr int kNextFailed = -1, kNextAccessLost = -2;

}  // namespace

struct zv_capture {
  int method = 0;
  int32_t x = 0, y = 0;
  int width = 0, height = 0;
  uint8_t* buffer = nullptr;
  bool hasPicture = false;
  // duplication
  std::unique_ptr<vdesk::Duplication> dup;
  uint8_t* staging = nullptr;
  size_t stagingPitch = 0;
  // screen copies
  uint8_t* dib = nullptr;
  uint8_t* previous = nullptr;
  // all monitors
  int partCount = 0;
  zv_capture* parts[kMaxParts] = {};
  int partX[kMaxParts] = {};
  int partY[kMaxParts] = {};

  ~zv_capture() {
    for (int i = 0; i < partCount; i++) delete parts[i];
    std::free(buffer);
    std::free(staging);
    std::free(dib);
    std::free(previous);
  }
};

namespace {

size_t PlaneSize(const zv_capture* c) { return static_cast<size_t>(c->width) * static_cast<size_t>(c->height); }

int AllocateBuffer(zv_capture* c) {
  size_t y = PlaneSize(c);
  c->buffer = static_cast<uint8_t*>(std::malloc(y * 3 / 2 + 1));
  if (!c->buffer) return kErrBuffer;
  std::memset(c->buffer, 16, y);
  std::memset(c->buffer + y, 128, y / 2);
  return 0;
}

bool TryDuplication(zv_capture* c, vdesk::Monitor handle) {
  std::unique_ptr<vdesk::Duplication> dup = vdesk::DuplicateOutput(handle);
  if (!dup) return false;
  vdesk::Duplication::Desc d = dup->Description();
  if (d.format != kFormatBgra || (d.rotation != 0 && d.rotation != 1) || d.width <= 0 || d.height <= 0) return false;
  size_t pitch = static_cast<size_t>(d.width) * 4;
  uint8_t* staging = static_cast<uint8_t*>(std::malloc(pitch * static_cast<size_t>(d.height)));
  if (!staging) return false;
  c->dup = std::move(dup);
  c->staging = staging;
  c->stagingPitch = pitch;
  c->width = d.width & ~1;
  c->height = d.height & ~1;
  c->method = kMethodDuplication;
  return true;
}

int OpenCopy(zv_capture* c, const vdesk::Rect& r) {
  c->method = kMethodCopy;
  c->x = r.left;
  c->y = r.top;
  c->width = (r.right - r.left) & ~1;
  c->height = (r.bottom - r.top) & ~1;
  size_t bytes = PlaneSize(c) * 4;
  if (vdesk::GetVirtualScreen().w <= 0) return kErrScreenDC;
  c->dib = static_cast<uint8_t*>(std::malloc(bytes + 1));
  if (!c->dib) return kErrDib;
  c->previous = static_cast<uint8_t*>(std::malloc(bytes + 1));
  if (!c->previous) {
    std::free(c->dib);
    c->dib = nullptr;
    return kErrPrevious;
  }
  return 0;
}

zv_capture* OpenOne(int index, int* code) {
  vdesk::Monitor handle;
  vdesk::Rect rect;
  if (!winplat::native::MonitorEntry(index, &handle, &rect)) {
    *code = kErrIndex;
    return nullptr;
  }
  std::unique_ptr<zv_capture> c(new (std::nothrow) zv_capture);
  if (!c) {
    *code = kErrObject;
    return nullptr;
  }
  c->x = rect.left;
  c->y = rect.top;
  if (!TryDuplication(c.get(), handle)) {
    if (int rc = OpenCopy(c.get(), rect); rc != 0) {
      *code = rc;
      return nullptr;
    }
  }
  if (int rc = AllocateBuffer(c.get()); rc != 0) {
    *code = rc;
    return nullptr;
  }
  *code = 0;
  return c.release();
}

zv_capture* OpenAll(int* code) {
  int count = winplat::native::MonitorCount();
  if (count < 2) {
    *code = kErrTooFew;
    return nullptr;
  }
  zv_rect u;
  monitor_union(&u);
  int w = (u.right - u.left) & ~1, h = (u.bottom - u.top) & ~1;
  if (w < 2 || w > kMaxSide || h < 2 || h > kMaxSide || static_cast<int64_t>(w) * h > kMaxPixels) {
    *code = kErrAllSize;
    return nullptr;
  }
  std::unique_ptr<zv_capture> c(new (std::nothrow) zv_capture);
  if (!c) {
    *code = kErrObject;
    return nullptr;
  }
  c->x = u.left;
  c->y = u.top;
  c->width = w;
  c->height = h;
  c->method = kMethodDuplication;
  for (int i = 0; i < count && i < kMaxParts; i++) {
    int rc = 0;
    zv_capture* part = OpenOne(i, &rc);
    if (!part) {
      *code = rc;
      return nullptr;
    }
    c->parts[c->partCount++] = part;
    vdesk::Monitor handle;
    vdesk::Rect rect;
    if (!winplat::native::MonitorEntry(i, &handle, &rect)) {
      *code = kErrIndex;
      return nullptr;
    }
    int ox = (rect.left - u.left) & ~1, oy = (rect.top - u.top) & ~1;
    if (ox < 0 || oy < 0 || ox + part->width > w || oy + part->height > h) {
      *code = kErrOutside;
      return nullptr;
    }
    c->partX[i] = ox;
    c->partY[i] = oy;
    if (part->method == kMethodCopy) c->method = kMethodCopy;
  }
  if (int rc = AllocateBuffer(c.get()); rc != 0) {
    *code = rc;
    return nullptr;
  }
  *code = 0;
  return c.release();
}

int NextDuplication(zv_capture* c, uint32_t timeoutMs) {
  int64_t lastPresent = 0;
  switch (c->dup->AcquireNextFrame(timeoutMs, &lastPresent)) {
    case vdesk::Duplication::Acquire::kFrame: break;
    case vdesk::Duplication::Acquire::kTimeout: return 0;
    case vdesk::Duplication::Acquire::kAccessLost: return kNextAccessLost;
    case vdesk::Duplication::Acquire::kFailed: return kNextFailed;
  }
  if (lastPresent == 0 && c->hasPicture) {
    c->dup->ReleaseFrame();  // only the pointer changed
    return 0;
  }
  c->dup->CopyFrame(c->staging, c->stagingPitch);
  c->dup->ReleaseFrame();
  bgra_to_i420(c->staging, static_cast<int>(c->stagingPitch), c->width, c->height, c->buffer);
  c->hasPicture = true;
  return 1;
}

int NextCopy(zv_capture* c) {
  size_t pitch = static_cast<size_t>(c->width) * 4;
  if (!vdesk::ScreenCopy(c->x, c->y, c->width, c->height, c->dib, pitch)) return kNextFailed;
  size_t bytes = pitch * static_cast<size_t>(c->height);
  if (c->hasPicture && std::memcmp(c->dib, c->previous, bytes) == 0) return 0;
  std::memcpy(c->previous, c->dib, bytes);
  bgra_to_i420(c->dib, static_cast<int>(pitch), c->width, c->height, c->buffer);
  c->hasPicture = true;
  return 1;
}

void CopyPart(zv_capture* whole, int i) {
  const zv_capture* p = whole->parts[i];
  size_t W = static_cast<size_t>(whole->width), H = static_cast<size_t>(whole->height);
  size_t pw = static_cast<size_t>(p->width), ph = static_cast<size_t>(p->height);
  size_t ox = static_cast<size_t>(whole->partX[i]), oy = static_cast<size_t>(whole->partY[i]);
  for (size_t row = 0; row < ph; row++) {
    std::memcpy(whole->buffer + (oy + row) * W + ox, p->buffer + row * pw, pw);
  }
  uint8_t* wu = whole->buffer + W * H;
  uint8_t* wv = wu + W * H / 4;
  const uint8_t* pu = p->buffer + pw * ph;
  const uint8_t* pv = pu + pw * ph / 4;
  for (size_t row = 0; row < ph / 2; row++) {
    std::memcpy(wu + (oy / 2 + row) * (W / 2) + ox / 2, pu + row * (pw / 2), pw / 2);
    std::memcpy(wv + (oy / 2 + row) * (W / 2) + ox / 2, pv + row * (pw / 2), pw / 2);
  }
}

int NextAll(zv_capture* c, uint32_t timeoutMs) {
  bool copied = false;
  for (int i = 0; i < c->partCount; i++) {
    int rc = zv_capture_next(c->parts[i], i == 0 ? static_cast<int>(timeoutMs) : 0);
    if (rc < 0) return rc;
    if (rc == 1 || !c->hasPicture) {
      CopyPart(c, i);
      copied = true;
    }
  }
  c->hasPicture = true;
  return copied ? 1 : 0;
}

}  // namespace

extern "C" zv_capture* zv_capture_open(int index, int* code) {
  return index == 16 ? OpenAll(code) : OpenOne(index, code);
}

extern "C" int zv_capture_next(zv_capture* c, int timeout_ms) {
  if (!c) return kNextFailed;
  uint32_t t = timeout_ms > 0 ? static_cast<uint32_t>(timeout_ms) : 0;
  if (c->partCount > 0) return NextAll(c, t);
  if (c->method == kMethodDuplication) return NextDuplication(c, t);
  return NextCopy(c);
}

extern "C" uint8_t* zv_capture_buffer(zv_capture* c) { return c ? c->buffer : nullptr; }

extern "C" void zv_capture_size(zv_capture* c, int* w, int* h) {
  *w = c ? c->width : 0;
  *h = c ? c->height : 0;
}

extern "C" int zv_capture_method(zv_capture* c) { return c ? c->method : 0; }

extern "C" void zv_capture_close(zv_capture* c) { delete c; }
