#include "internal/host/winhost/helper/desktop.h"

#include <fmt/format.h>

namespace winhost {

desktop& desktop::operator=(desktop&& o) noexcept {
  if (this != &o) {
    close();
    h_ = o.h_;
    o.h_ = 0;
  }
  return *this;
}

base::Error errOr(uint32_t code, std::string_view call) {
  if (code == 0) return base::Error(fmt::format("{} mislukt", call));
  return base::Error(fmt::format("{}: {}", call, systemErrorText(code)));
}

deskFollower::Followed deskFollower::follow() {
  auto d = openInputDesktop();
  if (!d) return {name_, false, std::unexpected(d.error())};
  auto n = d->name();
  if (!n) return {name_, false, std::unexpected(n.error())};  // d closes itself
  if (h_ && *n == name_) return {name_, false, {}};
  if (auto st = setThreadDesktop(*d); !st) return {name_, false, st};
  h_ = std::move(*d);  // closes the previous desktop
  name_ = std::move(*n);
  return {name_, true, {}};
}

bool onDefaultDesktop() {
  auto d = openInputDesktop();
  if (!d) return false;
  auto n = d->name();
  return n && *n == "Default";
}

}  // namespace winhost
