// Ctrl+Alt+Del on the virtual desktop: the secure-attention call shows the logon desktop.
#include "internal/agent/vdesk/vdesk.h"
#include "internal/host/winhost/system/sas_hook.h"

namespace winhost {

void installSASDesktop() {
  SetSASHook([] { vdesk::SwitchInputDesktop("Winlogon"); });
}

}  // namespace winhost
