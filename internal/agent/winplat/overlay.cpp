/*
 * Forwards the Drawer's calls to the process's native overlay functions, dropping any result they
 * return, and asks the native side whether windows can be kept out of capture.
 */
#include "internal/agent/winplat/overlay.h"

#include <vector>

#include "internal/agent/winplat/native/native.h"

namespace winplat {

void overlay::DrawPoint(int x, int y, int colour) { (void)zv_ov_point(x, y, colour); }

void overlay::DrawLine(std::span<const int> points, int colour) {
  if (points.size() < 2 || points.size() % 2 != 0) return;
  // Copies into int32_t, the type the native call takes, and passes the count of x,y pairs: 6
  // values make 3 points.
  std::vector<int32_t> pts(points.begin(), points.end());
  (void)zv_ov_line(pts.data(), static_cast<int>(pts.size() / 2), colour);
}

void overlay::DrawClear() { zv_ov_clear(); }

bool PrivacySupported() { return zv_priv_supported() != 0; }

}  // namespace winplat
