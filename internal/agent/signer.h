// The key with which the agent proves itself: the device key, or, in the attended mode, a key of
// its own that lives for one run.
#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/base/signer.h"

namespace agent {

using Signer = base::Signer;

// A fresh P-256 key from the system's random source; it exists only in memory, so every run that
// makes one has a new identity.
base::Result<std::unique_ptr<Signer>> NewEphemeralSigner();

}  // namespace agent
