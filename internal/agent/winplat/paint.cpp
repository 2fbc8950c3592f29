#include "internal/agent/winplat/paint.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <memory>
#include <vector>

namespace winplat::paint {
namespace {

void Source(cairo_t* cr, Colour c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

PangoLayout* Layout(cairo_t* cr, std::string_view text, const Font& font, const TextBox& box) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, font.family.c_str());
  pango_font_description_set_weight(desc, static_cast<PangoWeight>(font.weight));
  pango_font_description_set_absolute_size(desc, static_cast<double>(font.pixelHeight) * PANGO_SCALE);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  if (box.wrapWidth > 0) {
    pango_layout_set_width(layout, box.wrapWidth * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  pango_layout_set_alignment(layout, box.centre ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  return layout;
}

}  // namespace

Canvas::Canvas(int32_t w, int32_t h) : w_(std::max(w, 1)), h_(std::max(h, 1)), clip_{0, 0, w_, h_} {
  surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w_, h_);
  cr_ = cairo_create(surface_);
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
  Fill(Colour{});
}

Canvas::~Canvas() {
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

const uint8_t* Canvas::Data() {
  cairo_surface_flush(surface_);
  return cairo_image_surface_get_data(surface_);
}

size_t Canvas::Pitch() const { return static_cast<size_t>(cairo_image_surface_get_stride(surface_)); }

void Canvas::Fill(Colour c) {
  cairo_save(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  Source(cr_, c);
  cairo_paint(cr_);
  cairo_restore(cr_);
}

void Canvas::Clip(int32_t x, int32_t y, int32_t w, int32_t h) {
  const int32_t x0 = std::clamp(x, 0, w_), y0 = std::clamp(y, 0, h_);
  const int32_t x1 = std::clamp(x + std::max(w, 0), x0, w_), y1 = std::clamp(y + std::max(h, 0), y0, h_);
  clip_ = ClipRect{x0, y0, x1 - x0, y1 - y0};
  cairo_reset_clip(cr_);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, x0, y0, x1 - x0, y1 - y0);
  cairo_clip(cr_);
}

void Canvas::ResetClip() {
  clip_ = ClipRect{0, 0, w_, h_};
  cairo_reset_clip(cr_);
}

void Canvas::FillRect(int32_t x, int32_t y, int32_t w, int32_t h, Colour c) {
  Source(cr_, c);
  cairo_rectangle(cr_, x, y, w, h);
  cairo_fill(cr_);
}

void Canvas::Polyline(std::span<const Point> pts, int32_t width, Colour c) {
  const Line line{pts, c};
  Polylines(std::span(&line, 1), width);
}

namespace {

// The pen: a pixel is drawn when its centre lies within r = width / 2 of the path. Seen from a
// point of the path, the rows up to reach away are drawn up to half[d] pixels to either side.
struct Pen {
  double r = 0;
  int32_t reach = 0;
  std::vector<int32_t> half;
  explicit Pen(int32_t width) : r(width / 2.0), reach(width / 2), half(static_cast<size_t>(reach) + 1) {
    for (int32_t d = 0; d <= reach; d++) {
      int32_t h = 0;
      while (4 * (int64_t{h + 1} * (h + 1) + int64_t{d} * d) <= int64_t{width} * width) h++;
      half[static_cast<size_t>(d)] = h;
    }
  }
};

// One segment of a stroke from a to b, drawn row by row: a disc at b (and one at a for the first
// segment) and the band between them. Row by row their union is one span, as the shape is convex.
struct Segment {
  enum Kind : uint8_t { kPoint, kHorizontal, kVertical, kSlanted };
  int32_t ax, ay, bx, by;
  int32_t top, bottom;  // the rows it reaches, inclusive
  uint32_t value;
  bool startDisc;
  Kind kind;
  // The band on row y, as u = x - ax with v = y - ay. Slanted: points whose projection falls on
  // the segment and whose distance from its line is at most r, u within
  // [max(v * sx - e, -v * ty + w0), min(v * sx + e, -v * ty + w1)]. Horizontal: rows |v| <= r,
  // u within [w0, w1]. Vertical: rows v within [w0, w1], |u| <= r.
  double sx = 0, e = 0, ty = 0, w0 = 0, w1 = 0;
};

Segment MakeSegment(Point a, Point b, bool startDisc, uint32_t value, const Pen& pen) {
  Segment s{a.x, a.y, b.x, b.y, 0, 0, value, startDisc, Segment::kPoint};
  const int64_t top = int64_t{std::min(a.y, b.y)} - pen.reach, bottom = int64_t{std::max(a.y, b.y)} + pen.reach;
  s.top = static_cast<int32_t>(std::max<int64_t>(top, INT32_MIN));
  s.bottom = static_cast<int32_t>(std::min<int64_t>(bottom, INT32_MAX));
  const double dx = static_cast<double>(int64_t{b.x} - a.x), dy = static_cast<double>(int64_t{b.y} - a.y);
  if (dx == 0 && dy == 0) return s;
  if (dy == 0) {
    s.kind = Segment::kHorizontal;
    s.w0 = std::min(0.0, dx);
    s.w1 = std::max(0.0, dx);
  } else if (dx == 0) {
    s.kind = Segment::kVertical;
    s.w0 = std::min(0.0, dy);
    s.w1 = std::max(0.0, dy);
  } else {
    s.kind = Segment::kSlanted;
    const double len2 = dx * dx + dy * dy;
    s.sx = dx / dy;
    s.e = pen.r * std::sqrt(len2) / std::abs(dy);
    s.ty = dy / dx;
    s.w0 = std::min(0.0, len2 / dx);
    s.w1 = std::max(0.0, len2 / dx);
  }
  return s;
}

// Fills the columns [from, to] of one row (from <= to).
inline void Span(uint32_t* row, int32_t from, int32_t to, uint64_t two) {
  uint32_t* p = row + from;
  const size_t n = static_cast<size_t>(to - from) + 1;
  if (n < 4) {  // one to three pixels
    std::memcpy(p, &two, 4);
    std::memcpy(p + n / 2, &two, 4);
    std::memcpy(p + n - 1, &two, 4);
    return;
  }
  // Four pixels at a time, the last four ending at the span's end: a span of up to eight pixels (a pen's
  // width, mostly) is two stores.
  uint32_t* last = p + n - 4;
  std::memcpy(last, &two, 8);
  std::memcpy(last + 2, &two, 8);
  std::memcpy(p, &two, 8);
  std::memcpy(p + 2, &two, 8);
  for (p += 4; p < last; p += 4) {
    std::memcpy(p, &two, 8);
    std::memcpy(p + 2, &two, 8);
  }
}

// Draws the rows [top, bottom] of the segment, cut to the columns [x0, x1).
template <Segment::Kind kind>
void DrawRows(const Segment& seg, int32_t top, int32_t bottom, const Pen& pen, uint8_t* data, size_t stride, int32_t x0, int32_t x1) {
  constexpr double kEps = 1e-9;  // a centre exactly r away is drawn
  const Segment s = seg;  // kept in registers: the pixel stores could alias the fields
  const int32_t reach = pen.reach;
  const int32_t* half = pen.half.data();
  const uint64_t two = uint64_t{s.value} << 32 | s.value;
  const double left = x0, right = x1 - 1;
  // Slanted: the band's edges on the current row, c = ax + v * sx and d = ax - v * ty, stepped a row
  // at a time (a band of rows is short, so the steps add no error that matters).
  double c = 0, d = 0;
  if constexpr (kind == Segment::kSlanted) {
    const auto v = static_cast<double>(int64_t{top} - s.ay);
    c = s.ax + v * s.sx;
    d = s.ax - v * s.ty;
  }
  uint8_t* rowAt = data + static_cast<size_t>(top) * stride;
  for (int32_t y = top; y <= bottom; y++, rowAt += stride) {
    int64_t from = INT64_MAX, to = INT64_MIN;  // none yet
    const int64_t dy = int64_t{y} - s.ay;
    if constexpr (kind == Segment::kSlanted) {
      double lo = std::max(c - s.e, d + s.w0) - kEps, hi = std::min(c + s.e, d + s.w1) + kEps;
      c += s.sx;
      d -= s.ty;
      lo = std::max(lo, left);
      hi = std::min(hi, right);
      if (lo <= hi) {  // both within the picture's columns: truncation is floor
        const auto f = static_cast<int32_t>(lo), t = static_cast<int32_t>(hi);
        if (f + (lo > f) <= t) {
          from = f + (lo > f);
          to = t;
        }
      }
    } else if constexpr (kind == Segment::kHorizontal) {
      if (std::abs(dy) <= reach) {  // |v| <= r, v being whole
        const double lo = std::max(s.ax + s.w0, left), hi = std::min(s.ax + s.w1, right);
        if (lo <= hi) {  // whole numbers within the picture's columns
          from = static_cast<int64_t>(lo);
          to = static_cast<int64_t>(hi);
        }
      }
    } else if constexpr (kind == Segment::kVertical) {
      if (static_cast<double>(dy) >= s.w0 && static_cast<double>(dy) <= s.w1) {
        from = int64_t{s.ax} - reach;
        to = int64_t{s.ax} + reach;
      }
    }
    const int64_t db = std::abs(int64_t{y} - s.by);
    if (db <= reach) {
      const int32_t h = half[db];
      from = std::min(from, int64_t{s.bx} - h);
      to = std::max(to, int64_t{s.bx} + h);
    }
    if (s.startDisc && std::abs(dy) <= reach) {
      const int32_t h = half[std::abs(dy)];
      from = std::min(from, int64_t{s.ax} - h);
      to = std::max(to, int64_t{s.ax} + h);
    }
    from = std::max<int64_t>(from, x0);
    to = std::min<int64_t>(to, x1 - 1);
    if (from <= to) Span(reinterpret_cast<uint32_t*>(rowAt), static_cast<int32_t>(from), static_cast<int32_t>(to), two);
  }
}

void DrawSegment(const Segment& s, int32_t top, int32_t bottom, const Pen& pen, uint8_t* data, size_t stride, int32_t x0, int32_t x1) {
  switch (s.kind) {
    case Segment::kSlanted: return DrawRows<Segment::kSlanted>(s, top, bottom, pen, data, stride, x0, x1);
    case Segment::kHorizontal: return DrawRows<Segment::kHorizontal>(s, top, bottom, pen, data, stride, x0, x1);
    case Segment::kVertical: return DrawRows<Segment::kVertical>(s, top, bottom, pen, data, stride, x0, x1);
    case Segment::kPoint: return DrawRows<Segment::kPoint>(s, top, bottom, pen, data, stride, x0, x1);
  }
}

}  // namespace

// What Polylines keeps between calls, so that drawing many lines allocates nothing once warm: the
// segments of each band of rows, copied there so that drawing a band reads them in one sweep.
struct Canvas::Scratch {
  std::vector<std::vector<Segment>> inBand;
};

void Canvas::Polylines(std::span<const Line> lines, int32_t width) {
  if (lines.empty() || width <= 0 || clip_.w <= 0 || clip_.h <= 0) return;
  const Pen pen(width);
  if (!scratch_) scratch_ = std::make_unique<Scratch>();
  const int32_t x0 = clip_.x, x1 = clip_.x + clip_.w, y0 = clip_.y, y1 = clip_.y + clip_.h;
  // Drawn in bands of rows, each band's segments in their order: a band's rows stay in the cache
  // while everything in it is drawn.
  constexpr int32_t kBand = 32;
  const int32_t bands = (y1 - y0 + kBand - 1) / kBand;
  std::vector<std::vector<Segment>>& inBand = scratch_->inBand;
  if (inBand.size() < static_cast<size_t>(bands)) inBand.resize(static_cast<size_t>(bands));
  for (auto& band : inBand) band.clear();
  bool any = false;
  auto add = [&](const Segment& seg) {
    const int32_t top = std::max(seg.top, y0), bottom = std::min(seg.bottom, y1 - 1);
    if (top > bottom) return;
    any = true;
    for (int32_t b = (top - y0) / kBand; b <= (bottom - y0) / kBand; b++) inBand[static_cast<size_t>(b)].push_back(seg);
  };
  for (const Line& l : lines) {
    if (l.pts.empty()) continue;
    const uint32_t value = 0xFF000000u | uint32_t{l.colour.r} << 16 | uint32_t{l.colour.g} << 8 | l.colour.b;
    if (l.pts.size() == 1) {
      add(MakeSegment(l.pts[0], Point{l.pts[0].x + 1, l.pts[0].y}, true, value, pen));
      continue;
    }
    for (size_t i = 1; i < l.pts.size(); i++) add(MakeSegment(l.pts[i - 1], l.pts[i], i == 1, value, pen));
  }
  if (!any) return;
  cairo_surface_flush(surface_);
  uint8_t* data = cairo_image_surface_get_data(surface_);
  const size_t stride = Pitch();
  for (int32_t b = 0; b < bands; b++) {
    const int32_t bandTop = y0 + b * kBand, bandBottom = std::min(bandTop + kBand, y1) - 1;
    for (const Segment& s : inBand[static_cast<size_t>(b)]) {
      const int32_t top = std::max(s.top, bandTop), bottom = std::min(s.bottom, bandBottom);
      if (top <= bottom) DrawSegment(s, top, bottom, pen, data, stride, x0, x1);
    }
  }
  cairo_surface_mark_dirty(surface_);
}

void Canvas::Circle(int32_t cx, int32_t cy, int32_t radius, int32_t width, Colour c) {
  Source(cr_, c);
  cairo_set_line_width(cr_, width);
  cairo_new_path(cr_);
  cairo_arc(cr_, cx + 0.5, cy + 0.5, radius, 0, 2 * M_PI);
  cairo_stroke(cr_);
}

Size Canvas::MeasureText(std::string_view text, const Font& font, const TextBox& box) {
  PangoLayout* layout = Layout(cr_, text, font, box);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  return Size{w, h};
}

Size Canvas::DrawText(std::string_view text, const Font& font, const TextBox& box, int32_t x, int32_t y, Colour c) {
  PangoLayout* layout = Layout(cr_, text, font, box);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  cairo_save(cr_);
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
  Source(cr_, c);
  cairo_move_to(cr_, x, y);
  pango_cairo_show_layout(cr_, layout);
  cairo_restore(cr_);
  g_object_unref(layout);
  return Size{w, h};
}

int32_t ScaleDip(int32_t v, int32_t dpi) {
  if (dpi <= 0) dpi = 96;
  const int64_t n = int64_t{v} * dpi;
  return static_cast<int32_t>(n >= 0 ? (n + 48) / 96 : (n - 48) / 96);
}

}  // namespace winplat::paint
