// The controls of the session bar and the chat window: static text, push buttons, single-line and
// multi-line edits and an icon, kept per window with their focus, and painted on the window's canvas
// by the window's own thread. Not locked: only that thread uses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/vdesk/paint.h"

namespace vdesk::ui {

using Colour = paint::Colour;

// A rectangle in a window's client pixels.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
  bool Contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

inline constexpr Colour kWhite{255, 255, 255};
inline constexpr Colour kTextDark{23, 26, 54};
inline constexpr Colour kTitleBlue{64, 77, 159};
inline constexpr Colour kNoteGrey{75, 80, 112};
inline constexpr Colour kStripOrange{244, 164, 9};

struct Font {
  int dip = 15;     // height in DIP at 96 DPI
  int weight = 400; // 400 normal, 600 semibold, 700 bold
  bool operator==(const Font&) const = default;
};

enum class Kind { kStatic, kButton, kEdit, kHistory, kIcon };

struct Control {
  int id = 0;
  Kind kind = Kind::kStatic;
  Rect rect;  // in the window's client pixels
  bool visible = true;
  bool tabStop = false;
  bool isDefault = false;   // the default push button (Enter presses it)
  size_t limit = 0;         // the edit's length limit in units; 0 none
  std::u16string text;
  Colour colour = kTextDark;
  Font font;
};

// The height in pixels that a static text takes wrapped at width pixels, as a control of that width
// paints it.
int TextHeight(std::u16string_view text, const Font& font, int width, int dpi);

// The controls of one window.
class Form {
 public:
  Control& Add(Control c);
  Control* Find(int id);
  const std::vector<Control>& Controls() const { return controls_; }

  // Sets a control's text (an edit's cut at its limit); false when it showed that text already.
  bool SetText(int id, std::u16string_view text);
  void Show(int id, bool on);
  void Place(int id, const Rect& r);

  // The visible button or edit at a client point.
  Control* HitTest(int x, int y);
  int Focus() const { return focus_; }
  void SetFocus(int id) { focus_ = id; }
  // The next visible tab stop after the focus (the first when none has it); 0 when there is none.
  int NextTabStop() const;
  // The default button's id, 0 without one.
  int DefaultButton() const;
  // Typed text into the focused edit, up to its limit; false when the focus is on no editable control.
  bool Type(std::u16string_view text);

  // Paints the client area at (ox, oy) of the canvas, width x height pixels: a white background, the
  // controls, and a strip of stripDip along its top (none for 0).
  void Paint(paint::Canvas& canvas, int ox, int oy, int width, int height, int dpi, int stripDip) const;

 private:
  std::vector<Control> controls_;
  int focus_ = 0;
};

}  // namespace vdesk::ui
