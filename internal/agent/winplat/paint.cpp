#include "internal/agent/winplat/paint.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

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

Canvas::Canvas(int32_t w, int32_t h) : w_(std::max(w, 1)), h_(std::max(h, 1)) {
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

void Canvas::FillRect(int32_t x, int32_t y, int32_t w, int32_t h, Colour c) {
  Source(cr_, c);
  cairo_rectangle(cr_, x, y, w, h);
  cairo_fill(cr_);
}

void Canvas::Polyline(std::span<const Point> pts, int32_t width, Colour c) {
  if (pts.empty()) return;
  Source(cr_, c);
  cairo_set_line_width(cr_, width);
  cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
  // Pixel centres, so that a line through pixel (x, y) covers it.
  cairo_move_to(cr_, pts[0].x + 0.5, pts[0].y + 0.5);
  if (pts.size() == 1) {
    cairo_line_to(cr_, pts[0].x + 1.5, pts[0].y + 0.5);
  } else {
    for (size_t i = 1; i < pts.size(); i++) cairo_line_to(cr_, pts[i].x + 0.5, pts[i].y + 0.5);
  }
  cairo_stroke(cr_);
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
