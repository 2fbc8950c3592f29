// Feeds the descriptor, passkey-proof and enrolment-request parsers, with raw input and with input
// spliced into valid records. A record that is accepted must be written and read back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/protocol/bundle.h"
#include "internal/protocol/descriptor.h"
#include "internal/protocol/testing/records_fixtures.h"
#include "internal/protocol/testing/splice.h"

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

void CheckProof(std::string_view in) {
  // The first look and the strict parse agree on the type of an accepted proof.
  auto type = protocol::ProofType(in);
  auto proof = protocol::ParseWebAuthnES256Proof(in);
  if (proof && in.size() <= protocol::kMaxProofSize && (!type || *type != protocol::kProofWebAuthnES256)) std::abort();
  Check(in, SIZE_MAX, protocol::ParseWebAuthnES256Proof);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace protocol;
  static const std::string descriptor = ToJSON(testing::SampleDescriptor());
  static const std::string proof = ToJSON(testing::SampleProof());
  static const std::string request = ToJSON(testing::SampleEnrollRequest());
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      Check(in, kMaxDescriptorSize, ParseDescriptor);
      break;
    case 1:
      CheckProof(in);
      break;
    case 2:
      Check(in, kMaxEnrollRequestSize, ParseEnrollRequest);
      break;
    case 3:
      Check(testing::Splice(descriptor, in), kMaxDescriptorSize, ParseDescriptor);
      break;
    case 4:
      CheckProof(testing::Splice(proof, in));
      break;
    case 5:
      Check(testing::Splice(request, in), kMaxEnrollRequestSize, ParseEnrollRequest);
      break;
    default: {
      auto [code, ok] = NormalizeEnrollCode(in);
      if (ok && code.size() != 16) std::abort();
      break;
    }
  }
  return 0;
}
