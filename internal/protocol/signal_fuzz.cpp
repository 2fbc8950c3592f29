// Feeds the strict decoding of the records that the server sends; the offer gets most of the
// inputs, raw and spliced into a full offer. A record that is accepted must be written and read back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/protocol/signal.h"
#include "internal/protocol/testing/splice.h"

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
      Check<protocol::Offer>(in);
      break;
    case 2: {
      static const std::string offer = protocol::ToJSON(
          protocol::Offer{protocol::Bytes(std::string_view("{}")), protocol::RawJSON(R"({"type":"webauthn-es256"})"),
                          "v=0\r\n", protocol::RawJSON("[]"), protocol::TURN{{"turn:relay.example:3478"}, "u", "p"},
                          protocol::Bytes(std::string_view("token"))});
      Check<protocol::Offer>(protocol::testing::Splice(offer, in));
      break;
    }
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
