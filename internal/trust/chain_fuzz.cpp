// Approval chains from outside input, against a bundle that has approvals switched on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/trust/chain.h"
#include "internal/trust/testing/signer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static trust::testing::World world;
  static const protocol::Bundle bundle = *protocol::ParseBundle(world.bundle.JSON());
  (void)trust::VerifyChain(&bundle, std::string_view(reinterpret_cast<const char*>(data), size), world.now);
  return 0;
}
