#include "internal/agent/vdesk/paint.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <vector>

namespace vdesk::paint {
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
  const Trace trace(pts, width, w_, h_);
  const Inked inked{&trace, c};
  DrawTraces(std::span(&inked, 1));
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

// One segment of a stroke from a to b, worked out row by row: a disc at b (and one at a for the first
// segment) and the band between them. Row by row their union is one span, as the shape is convex.
struct Segment {
  enum Kind : uint8_t { kPoint, kHorizontal, kVertical, kSlanted };
  int32_t ax, ay, bx, by;
  int32_t top, bottom;  // the rows it reaches, inclusive
  bool startDisc;
  Kind kind;
  // The band on row y, as u = x - ax with v = y - ay. Slanted: points whose projection falls on
  // the segment and whose distance from its line is at most r, u within
  // [max(v * sx - e, -v * ty + w0), min(v * sx + e, -v * ty + w1)]. Horizontal: rows |v| <= r,
  // u within [w0, w1]. Vertical: rows v within [w0, w1], |u| <= r.
  double sx = 0, e = 0, ty = 0, w0 = 0, w1 = 0;
};

Segment MakeSegment(Point a, Point b, bool startDisc, const Pen& pen) {
  Segment s{a.x, a.y, b.x, b.y, 0, 0, startDisc, Segment::kPoint};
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
  uint64_t four[2] = {two, two};
  if (n < 8) {  // the first four and the last four
    std::memcpy(p, four, 16);
    std::memcpy(p + n - 4, four, 16);
    return;
  }
  uint64_t eight[4] = {two, two, two, two};
  if (n < 16) {  // the first eight and the last eight
    std::memcpy(p, eight, 32);
    std::memcpy(p + n - 8, eight, 32);
    return;
  }
  // Sixteen pixels at a time, the last sixteen ending at the span's end.
  uint64_t sixteen[8] = {two, two, two, two, two, two, two, two};
  uint32_t* last = p + n - 16;
  std::memcpy(last, sixteen, 64);
  for (; p < last; p += 16) std::memcpy(p, sixteen, 64);
}

constexpr int32_t kBand = 32;        // rows of a segment worked out together
constexpr int32_t kDrawBand = 64;    // rows drawn together

// Rounds within the columns of a picture, cut to [-1, 65535]: floor(v) and ceil(v) as K +- v stays
// positive there, and truncation of a positive value is its floor.
constexpr double kRound = 1 << 17;
inline int32_t Floor(double v) { return static_cast<int32_t>(static_cast<int64_t>(kRound + v) - static_cast<int64_t>(kRound)); }
inline int32_t Ceil(double v) { return static_cast<int32_t>(static_cast<int64_t>(kRound) - static_cast<int64_t>(kRound - v)); }

// The columns the segment covers on the rows [top, bottom] (at most a band of them), from[i] to
// to[i] on row top + i, cut to [-1, w]; none where from[i] > to[i].
// First the band between the ends on every row, then the discs.
template <Segment::Kind kind>
void RowsOf(const Segment& seg, int32_t top, int32_t bottom, const Pen& pen, int32_t w, int32_t* from, int32_t* to) {
  constexpr double kEps = 1e-9;  // a centre exactly r away is drawn
  constexpr int32_t kNone = INT32_MAX / 2;
  const Segment s = seg;  // kept in registers: the stores below could alias the fields
  const int32_t rows = bottom - top + 1;
  const double left = -1, right = w;  // far enough out that cutting there changes no pixel of the area
  auto column = [w](int64_t x) { return static_cast<int32_t>(std::clamp<int64_t>(x, -1, w)); };
  auto near = [top, bottom](int32_t y, int32_t reach) {  // the rows [y - reach, y + reach] among these
    return std::pair{static_cast<int32_t>(std::max<int64_t>(int64_t{y} - reach, top)),
                     static_cast<int32_t>(std::min<int64_t>(int64_t{y} + reach, bottom))};
  };
  const int64_t ax = s.ax, bx = s.bx;
  const auto v0 = static_cast<double>(int64_t{top} - s.ay);
  if constexpr (kind == Segment::kSlanted) {
    // u within [max(v * sx - e, -v * ty + w0), min(v * sx + e, -v * ty + w1)], u = x - ax.
    const auto c = static_cast<double>(ax) + v0 * s.sx, d = static_cast<double>(ax) - v0 * s.ty;
    const double cl = c - s.e - kEps, ch = c + s.e + kEps, dl = d + s.w0 - kEps, dh = d + s.w1 + kEps;
    for (int32_t i = 0; i < rows; i++) {
      const double di = i;
      const double lo = std::clamp(std::max(cl + di * s.sx, dl - di * s.ty), left, right);
      const double hi = std::clamp(std::min(ch + di * s.sx, dh - di * s.ty), left, right);
      const int32_t f = Ceil(lo), t = Floor(hi);
      const bool none = f > t;  // so that a disc is not joined to it
      from[i] = none ? kNone : f;
      to[i] = none ? -kNone : t;
    }
  } else {
    for (int32_t i = 0; i < rows; i++) {
      from[i] = kNone;
      to[i] = -kNone;
    }
    if constexpr (kind == Segment::kHorizontal) {
      // Rows |v| <= r, u within [w0, w1]: whole numbers.
      const auto [a, b] = near(s.ay, pen.reach);
      const int32_t lo = column(ax + static_cast<int64_t>(s.w0)), hi = column(ax + static_cast<int64_t>(s.w1));
      for (int32_t y = a; y <= b; y++) {
        from[y - top] = lo;
        to[y - top] = hi;
      }
    } else if constexpr (kind == Segment::kVertical) {
      // Rows v within [w0, w1], |u| <= r.
      const auto a = static_cast<int32_t>(std::max<double>(s.ay + s.w0, top));
      const auto b = static_cast<int32_t>(std::min<double>(s.ay + s.w1, bottom));
      for (int32_t y = a; y <= b; y++) {
        from[y - top] = column(ax - pen.reach);
        to[y - top] = column(ax + pen.reach);
      }
    }
  }
  // The discs: at b, and at a for a stroke's first segment.
  auto disc = [&](int64_t cx, int32_t cy) {
    const auto [a, b] = near(cy, pen.reach);
    for (int32_t y = a; y <= b; y++) {
      const int32_t h = pen.half[static_cast<size_t>(std::abs(int64_t{y} - cy))];
      from[y - top] = std::min(from[y - top], column(cx - h));
      to[y - top] = std::max(to[y - top], column(cx + h));
    }
  };
  disc(bx, s.by);
  if (s.startDisc) disc(ax, s.ay);
}

void SegmentRows(const Segment& s, int32_t top, int32_t bottom, const Pen& pen, int32_t w, int32_t* from, int32_t* to) {
  switch (s.kind) {
    case Segment::kSlanted: return RowsOf<Segment::kSlanted>(s, top, bottom, pen, w, from, to);
    case Segment::kHorizontal: return RowsOf<Segment::kHorizontal>(s, top, bottom, pen, w, from, to);
    case Segment::kVertical: return RowsOf<Segment::kVertical>(s, top, bottom, pen, w, from, to);
    case Segment::kPoint: return RowsOf<Segment::kPoint>(s, top, bottom, pen, w, from, to);
  }
}

}  // namespace

Trace::Trace(std::span<const Point> pts, int32_t width, int32_t w, int32_t h) {
  if (pts.empty() || width <= 0 || w <= 0 || h <= 0) return;
  const Pen pen(width);
  w = std::min(w, 65535);
  // Every segment's run on every row it covers, then per row sorted and joined.
  struct Piece {
    int32_t row;
    Run run;
  };
  std::vector<Piece> pieces;
  int32_t top = INT32_MAX, bottom = INT32_MIN;
  auto add = [&](const Segment& seg) {
    const int32_t first = std::max(seg.top, 0), last = std::min(seg.bottom, h - 1);
    int32_t from[kBand], to[kBand];
    for (int32_t at = first; at <= last; at += kBand) {
      const auto end = static_cast<int32_t>(std::min<int64_t>(last, int64_t{at} + kBand - 1));
      SegmentRows(seg, at, end, pen, w, from, to);
      for (int32_t i = 0; i <= end - at; i++) {
        const int32_t f = std::max(from[i], 0), t = std::min(to[i], w - 1);
        if (f > t) continue;
        pieces.push_back(Piece{at + i, Run{static_cast<uint16_t>(f), static_cast<uint16_t>(t)}});
        top = std::min(top, at + i);
        bottom = std::max(bottom, at + i);
      }
      if (end == last) break;
    }
  };
  if (pts.size() == 1) add(MakeSegment(pts[0], Point{pts[0].x + 1, pts[0].y}, true, pen));
  for (size_t i = 1; i < pts.size(); i++) add(MakeSegment(pts[i - 1], pts[i], i == 1, pen));
  if (pieces.empty()) return;
  // By row (counting), then within a row by column, runs that meet or touch joined.
  const auto rows = static_cast<size_t>(bottom - top) + 1;
  std::vector<uint32_t> at(rows + 1, 0);
  for (const Piece& p : pieces) at[static_cast<size_t>(p.row - top) + 1]++;
  for (size_t r = 0; r < rows; r++) at[r + 1] += at[r];
  std::vector<Run> byRow(pieces.size());
  {
    std::vector<uint32_t> next(at.begin(), at.end() - 1);
    for (const Piece& p : pieces) byRow[next[static_cast<size_t>(p.row - top)]++] = p.run;
  }
  top_ = top;
  rowStart_.resize(rows + 1);
  runs_.reserve(byRow.size());
  for (size_t r = 0; r < rows; r++) {
    rowStart_[r] = static_cast<uint32_t>(runs_.size());
    const auto first = byRow.begin() + at[r], last = byRow.begin() + at[r + 1];
    std::sort(first, last, [](const Run& a, const Run& b) { return a.from < b.from; });
    const size_t rowFirst = runs_.size();
    for (auto it = first; it != last; ++it) {
      if (runs_.size() > rowFirst && it->from <= runs_.back().to + 1) {
        runs_.back().to = std::max(runs_.back().to, it->to);
      } else {
        runs_.push_back(*it);
      }
    }
  }
  rowStart_[rows] = static_cast<uint32_t>(runs_.size());
  runs_.shrink_to_fit();
}

void Canvas::DrawTraces(std::span<const Inked> items) {
  if (items.empty() || clip_.w <= 0 || clip_.h <= 0) return;
  const int32_t x0 = clip_.x, x1 = clip_.x + clip_.w, y0 = clip_.y, y1 = clip_.y + clip_.h;
  // What each band looks at, side by side: which traces reach into it.
  struct Item {
    int32_t top, bottom;
    const Trace* trace;
    uint64_t two;
  };
  std::vector<Item> list;
  list.reserve(items.size());
  for (const Inked& in : items) {
    const Trace& t = *in.trace;
    if (t.runs_.empty()) continue;
    const int32_t top = std::max(t.top_, y0), bottom = std::min(t.top_ + static_cast<int32_t>(t.rowStart_.size()) - 2, y1 - 1);
    if (top > bottom) continue;
    const uint32_t value = 0xFF000000u | uint32_t{in.colour.r} << 16 | uint32_t{in.colour.g} << 8 | in.colour.b;
    list.push_back(Item{top, bottom, &t, uint64_t{value} << 32 | value});
  }
  if (list.empty()) return;
  cairo_surface_flush(surface_);
  uint8_t* data = cairo_image_surface_get_data(surface_);
  const size_t stride = Pitch();
  // Drawn in bands of rows, each band's traces in their order: a band's rows stay in the cache
  // while everything in it is drawn.
  for (int32_t bandTop = y0; bandTop < y1; bandTop += kDrawBand) {
    const int32_t bandBottom = std::min(bandTop + kDrawBand, y1) - 1;
    // Where a trace's rows in this band start; the next trace's are fetched while one is drawn.
    auto startOf = [bandTop](const Item& it) {
      return it.trace->rowStart_.data() + (std::max(it.top, bandTop) - it.trace->top_);
    };
    auto fetch = [&](const Item& it) {
      if (it.top > bandBottom || it.bottom < bandTop) return;
      const uint32_t* start = startOf(it);
      __builtin_prefetch(start);
      __builtin_prefetch(it.trace->runs_.data() + *start);
    };
    for (size_t i = 0; i < list.size(); i++) {
      const Item& it = list[i];
      if (i + 1 < list.size()) fetch(list[i + 1]);
      const int32_t top = std::max(it.top, bandTop), bottom = std::min(it.bottom, bandBottom);
      if (top > bottom) continue;
      const Trace::Run* runs = it.trace->runs_.data();
      const uint32_t* start = startOf(it);
      uint32_t* rowAt = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(top) * stride);
      uint32_t k = *start++;
      for (int32_t y = top; y <= bottom; y++, rowAt += stride / 4) {
        for (const uint32_t end = *start++; k < end; k++) {
          const Trace::Run r = runs[k];  // read before the stores, which could alias it
          const int32_t f = std::max<int32_t>(r.from, x0), t = std::min<int32_t>(r.to, x1 - 1);
          if (f <= t) Span(rowAt, f, t, it.two);
        }
      }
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

}  // namespace vdesk::paint
