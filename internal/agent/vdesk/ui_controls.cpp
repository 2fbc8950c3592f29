/*
 * Keeps one window's controls in a vector in the order they were added and paints them in that
 * order, so later controls cover earlier ones. Add and SetText cut texts to a control's limit,
 * HitTest searches from the last control back, and focus is just a stored id. Paint moves the
 * canvas origin to the client area, lets each painter fill, frame and clip its own rectangle, then
 * lays the strip over everything. TextHeight measures with the same wrap rule as PaintStatic so
 * callers can size static controls.
 */
#include "internal/agent/vdesk/ui_controls.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "internal/base/utf8.h"

namespace vdesk::ui {

namespace {

constexpr Colour kButtonFace{225, 225, 225};
constexpr Colour kButtonEdge{173, 173, 173};
constexpr Colour kDefaultEdge{0, 120, 215};
constexpr Colour kEditEdge{122, 122, 122};
constexpr Colour kScrollTrack{240, 240, 240};
constexpr Colour kScrollThumb{192, 192, 192};

// A one-pixel border drawn as four one-pixel fills along the inside of r; the corners are painted
// twice.
void Frame(paint::Canvas& c, const Rect& r, Colour col) {
  c.FillRect(r.x, r.y, r.w, 1, col);
  c.FillRect(r.x, r.y + r.h - 1, r.w, 1, col);
  c.FillRect(r.x, r.y, 1, r.h, col);
  c.FillRect(r.x + r.w - 1, r.y, 1, r.h, col);
}

// Converts the DIP height to pixels at dpi, keeping the weight.
paint::Font FontAt(const Font& f, int dpi) {
  return paint::Font{.weight = f.weight, .pixelHeight = paint::ScaleDip(f.dip, dpi)};
}

// Drawing inside r only, until the object goes.
class ClipTo {
 public:
  // The save comes before the clip so that the destructor's restore removes the clip again;
  // negative sizes become 0, so an empty rectangle clips all drawing away.
  ClipTo(paint::Canvas& c, const Rect& r) : cr_(c.Cairo()) {
    cairo_save(cr_);
    cairo_rectangle(cr_, r.x, r.y, std::max(r.w, 0), std::max(r.h, 0));
    cairo_clip(cr_);
  }
  ~ClipTo() { cairo_restore(cr_); }

 private:
  cairo_t* cr_;
};

// The wrap width is kept at least 1 so a narrow control still wraps rather than getting a zero
// width.
void PaintStatic(paint::Canvas& cv, const Control& c, int dpi) {
  cv.FillRect(c.rect.x, c.rect.y, c.rect.w, c.rect.h, kWhite);
  ClipTo clip(cv, c.rect);
  cv.DrawText(base::FromUTF16(c.text), FontAt(c.font, dpi), {.wrapWidth = std::max(c.rect.w, 1)}, c.rect.x, c.rect.y,
              c.colour);
}

void PaintButton(paint::Canvas& cv, const Control& c, int dpi, bool focused) {
  cv.FillRect(c.rect.x, c.rect.y, c.rect.w, c.rect.h, kButtonFace);
  // A default button and a focused button both get the accent edge.
  Frame(cv, c.rect, c.isDefault || focused ? kDefaultEdge : kButtonEdge);
  ClipTo clip(cv, c.rect);
  const auto text = base::FromUTF16(c.text);
  const auto font = FontAt(c.font, dpi);
  const auto size = cv.MeasureText(text, font, {});
  // Centred by measured size; text wider than the button gets a negative offset and is cut on both
  // sides, e.g. w 80 and text 100 start 10 px left of the button.
  cv.DrawText(text, font, {}, c.rect.x + (c.rect.w - size.w) / 2, c.rect.y + (c.rect.h - size.h) / 2, kTextDark);
}

// A single line whose end stays in view, as automatic horizontal scrolling keeps the caret there.
void PaintEdit(paint::Canvas& cv, const Control& c, int dpi, bool focused) {
  cv.FillRect(c.rect.x, c.rect.y, c.rect.w, c.rect.h, kWhite);
  Frame(cv, c.rect, focused ? kDefaultEdge : kEditEdge);
  // The text area sits 3 px in from each side and 1 px in from the top and bottom.
  const Rect inner{c.rect.x + 3, c.rect.y + 1, c.rect.w - 6, c.rect.h - 2};
  ClipTo clip(cv, inner);
  const auto text = base::FromUTF16(c.text);
  const auto font = FontAt(c.font, dpi);
  const auto size = cv.MeasureText(text, font, {});
  // At least the font's pixel height, so the caret keeps its height when the text is empty.
  const int lineH = std::max(size.h, font.pixelHeight);
  // Overflowing text is right-aligned with 2 px left for the caret: inner.x 10, inner.w 100, text
  // 150 puts x at -42 so the text ends at 108.
  const int x = size.w > inner.w - 2 ? inner.x + inner.w - 2 - size.w : inner.x;
  const int y = inner.y + (inner.h - lineH) / 2;
  cv.DrawText(text, font, {}, x, y, c.colour);
  if (focused) cv.FillRect(std::min(x + size.w, inner.x + inner.w - 2), y, 1, lineH, c.colour);  // the caret
}

// Wrapped lines with a vertical scroll bar, scrolled to the end as the caret follows what was appended.
void PaintHistory(paint::Canvas& cv, const Control& c, int dpi) {
  cv.FillRect(c.rect.x, c.rect.y, c.rect.w, c.rect.h, kWhite);
  Frame(cv, c.rect, kEditEdge);
  // The scroll bar is 17 DIP wide; the text area loses it plus 1 px on the right.
  const int bar = paint::ScaleDip(17, dpi);
  const Rect inner{c.rect.x + 3, c.rect.y + 1, c.rect.w - 4 - bar, c.rect.h - 2};
  const Rect track{c.rect.x + c.rect.w - 1 - bar, c.rect.y + 1, bar, c.rect.h - 2};
  cv.FillRect(track.x, track.y, track.w, track.h, kScrollTrack);
  const auto text = base::FromUTF16(c.text);
  const auto font = FontAt(c.font, dpi);
  const paint::TextBox box{.wrapWidth = std::max(inner.w, 1)};
  const auto size = cv.MeasureText(text, font, box);
  // How far the wrapped text is taller than the area; drawing it that far up shows the last lines.
  const int over = std::max(0, size.h - inner.h);
  {
    ClipTo clip(cv, inner);
    cv.DrawText(text, font, box, inner.x, inner.y - over, c.colour);
  }
  if (size.h > 0 && track.h > 0) {
    // The thumb is the visible fraction of the track, at least 8 DIP: track 200, area 200, text
    // 800 gives 50 px, placed at the bottom while scrolled.
    const int thumbH = std::max(paint::ScaleDip(8, dpi), track.h * std::min(inner.h, size.h) / size.h);
    const int thumbY = over > 0 ? track.y + track.h - thumbH : track.y;
    cv.FillRect(track.x + 2, thumbY, track.w - 4, thumbH, kScrollThumb);
  }
}

// The program's icon: this build carries none, so a small drawn stand-in.
void PaintIcon(paint::Canvas& cv, const Control& c) {
  // A blue square with an orange disc at its centre, its radius a quarter of the width.
  cv.FillRect(c.rect.x, c.rect.y, c.rect.w, c.rect.h, kTitleBlue);
  cairo_t* cr = cv.Cairo();
  cairo_set_source_rgb(cr, kStripOrange.r / 255.0, kStripOrange.g / 255.0, kStripOrange.b / 255.0);
  cairo_new_path(cr);
  cairo_arc(cr, c.rect.x + c.rect.w / 2.0, c.rect.y + c.rect.h / 2.0, c.rect.w / 4.0, 0, 2 * M_PI);
  cairo_fill(cr);
}

}  // namespace

int TextHeight(std::u16string_view text, const Font& font, int width, int dpi) {
  // A 1x1 canvas serves only for measuring.
  paint::Canvas cv(1, 1);
  return cv.MeasureText(base::FromUTF16(text), FontAt(font, dpi), {.wrapWidth = std::max(width, 1)}).h;
}

Control& Form::Add(Control c) {
  // The limit counts UTF-16 units and applies to any kind of control.
  if (c.limit && c.text.size() > c.limit) c.text = base::CutUTF16(c.text, c.limit);
  controls_.push_back(std::move(c));
  // Valid only until the next Add, since push_back may move the vector's elements; the same holds
  // for pointers from Find and HitTest.
  return controls_.back();
}

// Linear search; ids are not checked for uniqueness, so the first match wins.
Control* Form::Find(int id) {
  for (auto& c : controls_) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

bool Form::SetText(int id, std::u16string_view text) {
  Control* c = Find(id);
  if (!c) return false;
  std::u16string t = c->limit ? base::CutUTF16(text, c->limit) : std::u16string(text);
  // Compared after cutting, so a too-long text whose cut equals the current text reports no
  // change.
  if (t == c->text) return false;
  c->text = std::move(t);
  return true;
}

void Form::Show(int id, bool on) {
  if (Control* c = Find(id)) c->visible = on;
}

void Form::Place(int id, const Rect& r) {
  if (Control* c = Find(id)) c->rect = r;
}

Control* Form::HitTest(int x, int y) {
  // Backwards, so the control painted on top wins; statics, history and icons are never hit.
  for (auto it = controls_.rbegin(); it != controls_.rend(); ++it) {
    if (it->visible && (it->kind == Kind::kButton || it->kind == Kind::kEdit) && it->rect.Contains(x, y)) return &*it;
  }
  return nullptr;
}

int Form::NextTabStop() const {
  std::vector<int> stops;
  for (const auto& c : controls_) {
    if (c.visible && c.tabStop) stops.push_back(c.id);
  }
  if (stops.empty()) return 0;
  auto it = std::find(stops.begin(), stops.end(), focus_);
  // A focus that is not a visible stop, or the last stop, wraps to the first one.
  if (it == stops.end() || ++it == stops.end()) return stops.front();
  return *it;
}

int Form::DefaultButton() const {
  for (const auto& c : controls_) {
    // The first in insertion order; visibility is not checked.
    if (c.kind == Kind::kButton && c.isDefault) return c.id;
  }
  return 0;
}

bool Form::Type(std::u16string_view text) {
  Control* c = Find(focus_);
  if (!c || c->kind != Kind::kEdit || !c->visible) return false;
  // Always appends at the end; there is no caret position.
  std::u16string t = c->text + std::u16string(text);
  c->text = c->limit ? base::CutUTF16(t, c->limit) : std::move(t);
  return true;
}

void Form::Paint(paint::Canvas& cv, int ox, int oy, int width, int height, int dpi, int stripDip) const {
  cairo_t* cr = cv.Cairo();
  cairo_save(cr);
  // Control rectangles are in client pixels, so the translate places them; the restore undoes it.
  cairo_translate(cr, ox, oy);
  cv.FillRect(0, 0, width, height, kWhite);
  for (const auto& c : controls_) {
    if (!c.visible || c.rect.w <= 0 || c.rect.h <= 0) continue;
    switch (c.kind) {
      case Kind::kStatic: PaintStatic(cv, c, dpi); break;
      case Kind::kButton: PaintButton(cv, c, dpi, c.id == focus_); break;
      case Kind::kEdit: PaintEdit(cv, c, dpi, c.id == focus_); break;
      case Kind::kHistory: PaintHistory(cv, c, dpi); break;
      case Kind::kIcon: PaintIcon(cv, c); break;
    }
  }
  // Painted last, so it covers any control under the top edge.
  if (stripDip > 0) cv.FillRect(0, 0, width, paint::ScaleDip(stripDip, dpi), kStripOrange);
  cairo_restore(cr);
}

}  // namespace vdesk::ui
