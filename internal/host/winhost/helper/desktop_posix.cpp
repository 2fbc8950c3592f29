// The desktop calls on the virtual desktop: its named input desktop and per-thread attachment.
#include <fmt/format.h>

#include "internal/agent/vdesk/vdesk.h"
#include "internal/base/utf8.h"
#include "internal/host/winhost/helper/desktop.h"

namespace winhost {
namespace {

// Matches the room for 64 units and the terminating zero given for desktop::name.
constexpr size_t kNameUnits = 65;  // 64 units and the terminating zero

}  // namespace

// Zero marks an empty desktop, so a second close does not call CloseDesktop again.
void desktop::close() {
  if (h_ != 0) vdesk::CloseDesktop(h_);
  h_ = 0;
}

base::Result<std::string> desktop::name() const {
  char16_t buf[kNameUnits] = {};
  size_t needed = 0;
  // This call reports failure as false, and the code is then read from LastDesktopError.
  if (!vdesk::GetDesktopName(h_, buf, kNameUnits, &needed)) {
    return std::unexpected(errOr(vdesk::LastDesktopError(), "GetUserObjectInformation"));
  }
  return base::FromUTF16(buf);
}

base::Result<desktop> openInputDesktop() {
  vdesk::Desk d = vdesk::OpenInputDesktop();
  // A zero desk means the open failed.
  if (d == 0) return std::unexpected(errOr(vdesk::LastDesktopError(), "OpenInputDesktop"));
  return desktop(d);
}

base::Status setThreadDesktop(const desktop& d) {
  if (!vdesk::SetThreadDesktop(d.handle())) {
    return std::unexpected(errOr(vdesk::LastDesktopError(), "SetThreadDesktop"));
  }
  return {};
}

// Gives the same texts as the native version, keyed on the virtual desktop's error constants, so
// both produce identical messages.
std::string systemErrorText(uint32_t code) {
  switch (code) {
    case vdesk::kErrorFileNotFound: return "Het systeem kan het opgegeven bestand niet vinden.";
    case vdesk::kErrorAccessDenied: return "Toegang geweigerd.";
    case vdesk::kErrorInvalidHandle: return "De ingang is ongeldig.";
    case vdesk::kErrorInsufficientBuffer:
      return "Het gegevensgebied dat aan een systeemaanroep is doorgegeven, is te klein.";
    default: return fmt::format("systeemfout {}", code);
  }
}

}  // namespace winhost
