/*
 * Mirrors session-log entries and the update and rollback events into the system event log through
 * one source, with every call serialised by one mutex. Session entries first pass a limiter, which
 * may refuse them. Without a source, each call does nothing.
 */
#include "internal/host/winhost/logs/eventlog.h"

#include "internal/host/hostcore/clean.h"
#include "internal/host/hostcore/events.h"

namespace winhost {

std::string_view EventTypeName(EventType t) {
  switch (t) {
    case EventType::Error:
      return "error";
    case EventType::Warning:
      return "warning";
    case EventType::Information:
      // Information leaves the switch so that the return below also covers any value outside the
      // three named ones.
      break;
  }
  return "information";
}

events::events(Log* lg, std::unique_ptr<EventSource> el, const base::Clock& clock)
    : el_(std::move(el)), lg_(lg), now_(clock) {}

void events::report(EventType type, uint32_t id, std::string_view text) {
  if (auto st = el_->Report(type, id, text); !st && lg_ != nullptr) {
    lg_->Printf("Windows-logboek: {}", st.error().Text());
  }
}

void events::write(const agent::LogEntry& e) {
  std::lock_guard g(mu_);
  // A null source, whether given at construction or left by close, drops the entry before the
  // limiter counts it.
  if (!el_) return;
  auto v = lim_.Admit(now_.Mono(), e.Outcome);
  // The count of held-back entries is reported even when this entry is refused; a failure of that
  // report is ignored rather than logged.
  if (v.suppressed > 0) {
    (void)el_->Report(EventType::Warning, hostcore::kEventRefused, hostcore::SuppressedText(v.suppressed));
  }
  if (!v.admitted) return;
  auto ev = hostcore::EventFor("\r\n", e);
  report(ev.warning ? EventType::Warning : EventType::Information, ev.id, ev.text);
}

void events::updated(std::string_view previous, std::string_view next) {
  std::lock_guard g(mu_);
  if (el_) report(EventType::Information, hostcore::kEventUpdated, hostcore::UpdatedText(previous, next));
}

void events::rolledBack(std::string_view previous, std::string_view failed) {
  std::lock_guard g(mu_);
  if (el_) report(EventType::Warning, hostcore::kEventRolledBack, hostcore::RolledBackText(previous, failed));
}

void events::close() {
  std::lock_guard g(mu_);
  el_.reset();
}

std::unique_ptr<events> openEvents(Log* lg) {
  auto el = openEventSource();
  if (!el) {
    if (lg != nullptr) {
      lg->Printf("Windows-logboek niet te openen: {}; sessies staan alleen in sessies.log", el.error().Text());
    }
    return std::make_unique<events>(lg, nullptr);
  }
  return std::make_unique<events>(lg, std::move(*el));
}

}  // namespace winhost
