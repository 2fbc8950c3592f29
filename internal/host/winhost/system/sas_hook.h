// How the secure-attention stand-in reaches the desktop: the helper installs a hook that shows the
// secure desktop, and tests count the calls.
#pragma once

#include <functional>

namespace winhost {

// Called on every secure-attention request (after the call is counted); replaces an earlier hook.
void SetSASHook(std::function<void()> hook);
// How many secure-attention requests this process made.
int SASCalls();

}  // namespace winhost
