// Feeds the descriptor, passkey-proof and enrolment-request parsers. The first byte picks the
// parser; a record that is accepted must be written and read back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/protocol/bundle.h"
#include "internal/protocol/descriptor.h"

namespace {

template <class Parse>
void Check(std::string_view data, size_t limit, Parse parse) {
  auto r = parse(data);
  if (!r) return;
  const std::string again = protocol::ToJSON(*r);
  if (again.size() > limit) return;  // escaping may lengthen a text that fitted
  auto back = parse(again);
  if (!back || !(*back == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      Check(in, protocol::kMaxDescriptorSize, protocol::ParseDescriptor);
      break;
    case 1: {
      // The first look and the strict parse must agree on the type of an accepted proof.
      auto type = protocol::ProofType(in);
      auto proof = protocol::ParseWebAuthnES256Proof(in);
      if (proof && (!type || *type != protocol::kProofWebAuthnES256)) std::abort();
      Check(in, protocol::kMaxProofSize, protocol::ParseWebAuthnES256Proof);
      break;
    }
    case 2:
      Check(in, protocol::kMaxEnrollRequestSize, protocol::ParseEnrollRequest);
      break;
    default: {
      auto [code, ok] = protocol::NormalizeEnrollCode(in);
      if (ok && code.size() != 16) std::abort();
      break;
    }
  }
  return 0;
}
