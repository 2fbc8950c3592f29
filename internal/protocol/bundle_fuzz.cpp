// Feeds the signed-record parsers of the operators' side, with raw input and with input spliced
// into valid records. A record that is accepted must be written and read back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/protocol/bundle.h"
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

const std::string& ValidChain() {
  static const std::string chain = "[{\"approval_b64\":\"" +
                                   protocol::EncodeB64(protocol::ToJSON(protocol::testing::SampleApproval())) +
                                   "\",\"proof\":{\"type\":\"webauthn-es256\"}}]";
  return chain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace protocol;
  static const std::string bundle = ToJSON(testing::SampleBundle());
  static const std::string approval = ToJSON(testing::SampleApproval());
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      Check(in, kMaxBundleSize, ParseBundle);
      break;
    case 1:
      Check(in, kMaxApprovalSize, ParseApproval);
      break;
    case 2:
      Check(in, SIZE_MAX, ParseChain);
      break;
    case 3:
      Check(testing::Splice(bundle, in), kMaxBundleSize, ParseBundle);
      break;
    case 4:
      Check(testing::Splice(approval, in), kMaxApprovalSize, ParseApproval);
      break;
    default:
      Check(testing::Splice(ValidChain(), in), SIZE_MAX, ParseChain);
      break;
  }
  return 0;
}
