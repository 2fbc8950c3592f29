#include "internal/agent/winplat/native.h"

// The silent hide of the privacy screen, used when the local user ends input blocking with Esc.
// This build has no privacy window, so there is never one to hide.
extern "C" void privacy_hide(void) {}
