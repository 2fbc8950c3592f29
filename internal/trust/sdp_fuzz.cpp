// SDP fingerprint lines from outside input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/trust/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fps = trust::SDPFingerprints(std::string_view(reinterpret_cast<const char*>(data), size));
  if (fps && fps->empty()) __builtin_trap();  // success always names at least one fingerprint
  return 0;
}
