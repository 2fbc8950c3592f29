#include "internal/agent/channels/keymap.h"

#include <string>
#include <unordered_map>

namespace agent {

namespace {

using Table = std::unordered_map<std::string_view, scanCode>;

// Codes listed in order with their first scan code; each following code takes the next one.
void run(Table& t, std::initializer_list<std::string_view> codes, uint16_t first, bool extended = false) {
  for (auto c : codes) t.emplace(c, scanCode{first++, extended});
}

// Codes with scan codes that do not follow one another.
void each(Table& t, std::initializer_list<std::pair<std::string_view, uint16_t>> codes, bool extended) {
  for (auto [c, s] : codes) t.emplace(c, scanCode{s, extended});
}

const Table& table() {
  static const Table* t = [] {
    auto* m = new Table;
    Table& t = *m;
    run(t, {"Escape", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9",
            "Digit0", "Minus", "Equal", "Backspace", "Tab", "KeyQ", "KeyW", "KeyE", "KeyR", "KeyT", "KeyY", "KeyU",
            "KeyI", "KeyO", "KeyP", "BracketLeft", "BracketRight", "Enter", "ControlLeft", "KeyA", "KeyS", "KeyD",
            "KeyF", "KeyG", "KeyH", "KeyJ", "KeyK", "KeyL", "Semicolon", "Quote", "Backquote", "ShiftLeft",
            "Backslash", "KeyZ", "KeyX", "KeyC", "KeyV", "KeyB", "KeyN", "KeyM", "Comma", "Period", "Slash",
            "ShiftRight", "NumpadMultiply", "AltLeft", "Space", "CapsLock", "F1", "F2", "F3", "F4", "F5", "F6", "F7",
            "F8", "F9", "F10", "NumLock", "ScrollLock", "Numpad7", "Numpad8", "Numpad9", "NumpadSubtract",
            "Numpad4", "Numpad5", "Numpad6", "NumpadAdd", "Numpad1", "Numpad2", "Numpad3", "Numpad0",
            "NumpadDecimal"},
        0x01);
    run(t, {"IntlBackslash", "F11", "F12", "NumpadEqual"}, 0x56);
    run(t, {"F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23"}, 0x64);
    each(t, {{"IntlRo", 0x73}, {"F24", 0x76}, {"Convert", 0x79}, {"NonConvert", 0x7B}, {"IntlYen", 0x7D},
             {"NumpadComma", 0x7E}},
         false);
    each(t, {{"NumpadEnter", 0x1C}, {"ControlRight", 0x1D}, {"NumpadDivide", 0x35}, {"PrintScreen", 0x37},
             {"AltRight", 0x38}, {"Home", 0x47}, {"ArrowUp", 0x48}, {"PageUp", 0x49}, {"ArrowLeft", 0x4B},
             {"ArrowRight", 0x4D}, {"End", 0x4F}, {"ArrowDown", 0x50}, {"PageDown", 0x51}, {"Insert", 0x52},
             {"Delete", 0x53}, {"MetaLeft", 0x5B}, {"MetaRight", 0x5C}, {"ContextMenu", 0x5D},
             {"AudioVolumeMute", 0x20}, {"AudioVolumeDown", 0x2E}, {"AudioVolumeUp", 0x30},
             {"MediaPlayPause", 0x22}, {"MediaStop", 0x24}, {"MediaTrackPrevious", 0x10}, {"MediaTrackNext", 0x19}},
         true);
    return m;
  }();
  return *t;
}

}  // namespace

std::optional<scanCode> keyMap(std::string_view code) {
  const auto& t = table();
  auto it = t.find(code);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

size_t keyMapSize() { return table().size(); }

}  // namespace agent
