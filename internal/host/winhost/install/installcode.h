// Installation codes as the one-click installer finds them: in the downloaded program's file name,
// or typed by the user (an 8-digit help code is turned into one at the server).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace winhost {

// The code in the base name of the program's path, "BrindlemarkHost-<16 characters of a-z and
// 2-7>.exe" in any letter case, optionally with the copy number (1 to 3 digits in parentheses, with
// or without one blank before them) that a browser adds to a repeated download. Lower case.
std::optional<std::string> InstallCodeFromPath(std::string_view path);

// A typed installation code: at most 64 bytes; surrounding white space trimmed, blanks, hyphens and
// tabs removed, lower case; then 16 characters of a-z and 2-7.
std::optional<std::string> NormalizeInstallCode(std::string_view text);

// Turns 8 digits into an installation code at the server: the code, empty when the server knows
// none for them, or an error.
using resolveFunc = std::function<base::Result<std::string>(std::string_view digits)>;

// What a typed text leads to: the code, or a title and message for the user.
struct typedCode {
  std::string code;
  std::string title;
  std::string message;
};
// A valid installation code is taken as it is; 8 digits are looked up with resolve (none given: not
// looked up).
typedCode ResolveTypedCode(std::string_view typed, const resolveFunc& resolve);

}  // namespace winhost
