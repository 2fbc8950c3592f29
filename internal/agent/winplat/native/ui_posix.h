// What the UI thread shows, for tests and the test host: the controls' texts as GetWindowText gives
// them, the windows, and how often the chat window was flashed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/vdesk/vdesk_window.h"

namespace winplat::ui {

inline constexpr const char* kBarClass = "BrindlemarkAgent";
inline constexpr const char* kChatClass = "BrindlemarkChat";

// The text of control id in the window of class cls; none for an unknown control or before the UI
// started.
std::optional<std::string> ControlText(std::string_view cls, int id);
int ChatFlashes();
vdesk::Window BarWindow();
vdesk::Window ChatWindow();

}  // namespace winplat::ui
