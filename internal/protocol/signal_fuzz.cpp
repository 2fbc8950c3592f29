// Feeds the strict decoding of the records that the server sends; the offer gets most of the
// inputs. A record that is accepted must be written and read back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/protocol/signal.h"

namespace {

template <class T>
void Check(std::string_view data) {
  T v{};
  if (!protocol::DecodeStrict(data, v)) return;
  const std::string again = protocol::ToJSON(v);
  T back{};
  if (!protocol::DecodeStrict(again, back) || !(back == v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
    case 1:
    case 2:
      Check<protocol::Offer>(in);
      break;
    case 3:
      Check<protocol::Welcome>(in);
      break;
    case 4:
      Check<protocol::ICE>(in);
      break;
    case 5:
      Check<protocol::Error>(in);
      break;
    case 6:
      Check<protocol::HostChallenge>(in);
      break;
    default:
      Check<protocol::NonceReq>(in);
      break;
  }
  return 0;
}
