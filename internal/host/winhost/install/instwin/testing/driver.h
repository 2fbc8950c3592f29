// Acts on the installer's windows as the person at the PC would, for tests: finds controls by their
// id or label and presses them, types into the focused field, presses keys, closes the window. Each
// call runs on the thread that runs the windows and waits for it.
#pragma once

#include <string>
#include <string_view>

namespace winhost::testing {

// One command, answered with one text:
//   windows              the titles of the shown windows, newest first, joined by " | "
//   show                 the newest window's controls in order, one per line: "label:<text>",
//                        "icon:<name>", "button:<id>:<aan|uit>:<label>", "entry:<id>:<text>", "progress"
//   click <id or label>  presses that button: "ok", "niet gevonden" or "uitgeschakeld"
//   type <text>          types the text into the focused control, key by key: "ok"
//   key <name>           presses one key by its name (Return, Escape, Tab): "ok"
//   close                the window's close box: "ok"
//   clipboard            the clipboard's text as another program reads it
// "geen venster" when no window is shown, "geen antwoord" when no window loop took the command
// within timeoutMs.
std::string Drive(std::string_view command, int timeoutMs = 5000);

}  // namespace winhost::testing
