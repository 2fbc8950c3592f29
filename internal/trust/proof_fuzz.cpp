// Proof objects and the client data inside them, from outside input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/trust/proof.h"
#include "internal/trust/testing/signer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const protocol::Bundle bundle = [] {
    trust::testing::World w;
    return *protocol::ParseBundle(w.bundle.JSON());
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)trust::ParseProof(text);

  // The same bytes as the client data of an otherwise well-formed assertion.
  protocol::WebAuthnES256Proof p;
  p.authenticator_data.assign(37, 0x05);
  p.client_data_json.assign(data, data + size);
  const uint8_t challenge[32] = {};
  (void)trust::detail::CheckAssertionData(bundle, challenge, p);
  return 0;
}
