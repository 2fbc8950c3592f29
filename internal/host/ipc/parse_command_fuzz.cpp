// Hostile command payloads: ParseCommand must refuse or accept without crashing, and whatever it
// accepts must survive being written and parsed again unchanged.
#include <cstdint>
#include <cstdlib>

#include "internal/host/ipc/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = ipc::ParseCommand({data, size});
  if (!r) return 0;
  auto text = protocol::EncodeJSON(*r);
  if (!text) std::abort();
  auto again = ipc::ParseCommand({reinterpret_cast<const uint8_t*>(text->data()), text->size()});
  if (!again || !(*again == *r)) std::abort();
  return 0;
}
