/*
 * Returns a copy of the options with zero durations, a missing console and a missing user
 * interface set to defaults.
 */
#include "internal/agent/options.h"

namespace agent {

Options WithDefaults(Options o) {
  if (o.ConsentTimeout == base::Duration::zero()) o.ConsentTimeout = kDefaultConsentTimeout;
  if (o.MaxSession == base::Duration::zero()) o.MaxSession = kDefaultMaxSession;
  if (!o.Out) o.Out = DiscardWriter();
  if (!o.UI) o.UI = std::make_shared<noUI>();
  return o;
}

}  // namespace agent
