// Feeds the signed-record parsers of the operators' side. The first byte picks the parser; a record
// that is accepted must be written and read back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/protocol/bundle.h"

namespace {

template <class T, class Parse>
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
  switch (data[0] % 3) {
    case 0:
      Check<protocol::Bundle>(in, protocol::kMaxBundleSize, protocol::ParseBundle);
      break;
    case 1:
      Check<protocol::Approval>(in, protocol::kMaxApprovalSize, protocol::ParseApproval);
      break;
    default:
      Check<std::vector<protocol::ChainLink>>(in, SIZE_MAX, protocol::ParseChain);
      break;
  }
  return 0;
}
