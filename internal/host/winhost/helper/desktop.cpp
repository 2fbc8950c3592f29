/*
 * Wraps the native desktop calls. A desktop owns one handle and closes it on destruction or
 * move-assignment; the free functions open the input desktop and attach the calling thread, and
 * turn failures into errors with a system text. deskFollower opens the input desktop on each
 * follow() and reads its name. It attaches the thread only when it holds no desktop yet or the
 * name changed, and keeps that desktop open while it is in use.
 */
#include "internal/host/winhost/helper/desktop.h"

#include <fmt/format.h>

#include "internal/agent/winplat/native/native.h"
#include "internal/base/utf8.h"

namespace winhost {

namespace {

constexpr size_t kNameUnits = 65;  // 64 units and the terminating zero
// The system's error codes that the desktop calls give.
constexpr uint32_t kErrorFileNotFound = 2, kErrorAccessDenied = 5, kErrorInvalidHandle = 6,
                   kErrorInsufficientBuffer = 122;

}  // namespace

void desktop::close() {
  if (h_ != 0) zv_desk_close(h_);
  h_ = 0;
}

base::Result<std::string> desktop::name() const {
  char16_t buf[kNameUnits] = {};
  size_t needed = 0;
  if (zv_desk_name(h_, buf, kNameUnits, &needed) != 0) {
    return std::unexpected(errOr(zv_desk_error(), "GetUserObjectInformation"));
  }
  return base::FromUTF16(buf);
}

base::Result<desktop> openInputDesktop() {
  uintptr_t d = 0;
  if (zv_desk_open_input(&d) != 0) return std::unexpected(errOr(zv_desk_error(), "OpenInputDesktop"));
  return desktop(d);
}

base::Status setThreadDesktop(const desktop& d) {
  if (zv_desk_attach(d.handle()) != 0) return std::unexpected(errOr(zv_desk_error(), "SetThreadDesktop"));
  return {};
}

std::string systemErrorText(uint32_t code) {
  switch (code) {
    case kErrorFileNotFound: return "Het systeem kan het opgegeven bestand niet vinden.";
    case kErrorAccessDenied: return "Toegang geweigerd.";
    case kErrorInvalidHandle: return "De ingang is ongeldig.";
    case kErrorInsufficientBuffer:
      return "Het gegevensgebied dat aan een systeemaanroep is doorgegeven, is te klein.";
    // Codes without a text print as a number, e.g. 1450 gives "systeemfout 1450".
    default: return fmt::format("systeemfout {}", code);
  }
}

desktop& desktop::operator=(desktop&& o) noexcept {
  if (this != &o) {
    close();
    h_ = o.h_;
    o.h_ = 0;
  }
  return *this;
}

// For example, errOr(5, "OpenInputDesktop") gives "OpenInputDesktop: Toegang geweigerd.".
base::Error errOr(uint32_t code, std::string_view call) {
  if (code == 0) return base::Error(fmt::format("{} mislukt", call));
  return base::Error(fmt::format("{}: {}", call, systemErrorText(code)));
}

deskFollower::Followed deskFollower::follow() {
  auto d = openInputDesktop();
  if (!d) return {name_, false, std::unexpected(d.error())};
  auto n = d->name();
  if (!n) return {name_, false, std::unexpected(n.error())};  // d closes itself
  // When the name is unchanged, the newly opened handle closes on return and the thread stays
  // where it is. On the first call nothing is held yet, so the thread always attaches.
  if (h_ && *n == name_) return {name_, false, {}};
  // When attaching fails, the held desktop and name stay as they were, so the next follow() tries
  // again.
  if (auto st = setThreadDesktop(*d); !st) return {name_, false, st};
  h_ = std::move(*d);  // closes the previous desktop
  name_ = std::move(*n);
  return {name_, true, {}};
}

bool onDefaultDesktop() {
  auto d = openInputDesktop();
  // Each call opens its own handle, which closes on return; the name must equal "Default" exactly.
  if (!d) return false;
  auto n = d->name();
  return n && *n == "Default";
}

}  // namespace winhost
