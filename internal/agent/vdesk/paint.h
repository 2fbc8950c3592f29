// Painting for the desktop's own windows: a BGRA picture drawn with cairo, text laid out with Pango
// through fontconfig (word wrap, centring and measuring, for any script). Fonts are asked for by
// family name; fontconfig picks the nearest one installed (DejaVu Sans for "Segoe UI" here).
//
// Shapes are drawn without anti-aliasing, so that a colour-keyed window gets no blended edges
// against its key; text is anti-aliased.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace vdesk::paint {

struct Colour {
  uint8_t r = 0, g = 0, b = 0;
};

struct Point {
  int32_t x = 0, y = 0;
};

struct Font {
  std::string family = "Segoe UI";
  int weight = 400;      // 400 normal, 600 semibold, 700 bold
  int pixelHeight = 15;  // the em height in pixels
};

struct Size {
  int32_t w = 0, h = 0;
};

// Text layout: lines wrapped at word boundaries to wrapWidth (none when not above 0), each line
// centred within it when centre is set.
struct TextBox {
  int32_t wrapWidth = 0;
  bool centre = false;
};

// The pixels a line drawn as Canvas::Polyline covers, kept so that drawing it again costs only the
// stores: per row, the runs of columns covered, sorted and apart. Only the pixels of a picture of
// w x h are kept (at most 65535 columns, more than a picture has).
class Trace {
 public:
  Trace(std::span<const Point> pts, int32_t width, int32_t w, int32_t h);

 private:
  friend class Canvas;
  struct Run {
    uint16_t from, to;  // columns, inclusive
  };
  int32_t top_ = 0;                 // its first row
  std::vector<uint32_t> rowStart_;  // per row from top_, where its runs start; then where they end
  std::vector<Run> runs_;
};

class Canvas {
 public:
  // An opaque black picture of w x h pixels (at least 1 x 1).
  Canvas(int32_t w, int32_t h);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  int32_t Width() const { return w_; }
  int32_t Height() const { return h_; }
  // The pixels, BGRA rows Pitch() bytes apart; valid until the next drawing call.
  const uint8_t* Data();
  size_t Pitch() const;

  void Fill(Colour c);
  void FillRect(int32_t x, int32_t y, int32_t w, int32_t h, Colour c);
  // Limits every drawing call to the rectangle (cut to the picture) until ResetClip.
  void Clip(int32_t x, int32_t y, int32_t w, int32_t h);
  void ResetClip();

  // A solid line through the points with round caps and joins; a single point is drawn as a line
  // from (x, y) to (x + 1, y). Drawn directly on the pixels: every pixel whose centre lies within
  // width / 2 of the path through the points' pixel centres.
  void Polyline(std::span<const Point> pts, int32_t width, Colour c);
  // Lines worked out before, each in its colour over the ones before.
  struct Inked {
    const Trace* trace;
    Colour colour;
  };
  void DrawTraces(std::span<const Inked> items);
  // A hollow circle: its outline of the given width around (cx, cy).
  void Circle(int32_t cx, int32_t cy, int32_t radius, int32_t width, Colour c);

  // The size of UTF-8 text laid out in box.
  Size MeasureText(std::string_view text, const Font& font, const TextBox& box);
  // Draws UTF-8 text laid out in box with its top-left corner at (x, y); gives its size.
  Size DrawText(std::string_view text, const Font& font, const TextBox& box, int32_t x, int32_t y, Colour c);

  // For drawing that these calls do not cover.
  cairo_t* Cairo() { return cr_; }

 private:
  struct ClipRect {
    int32_t x, y, w, h;
  };
  int32_t w_, h_;
  ClipRect clip_;
  cairo_surface_t* surface_;
  cairo_t* cr_;
};

// Windows' scaling of a size in device-independent pixels: v * dpi / 96 rounded, a dpi that is not
// above 0 counting as 96.
int32_t ScaleDip(int32_t v, int32_t dpi);

}  // namespace vdesk::paint
