// Parsing arbitrary messages as envelopes: no crash, no hang, and an accepted envelope is written back
// to one that parses the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/protocol/envelope.h"

namespace {

struct Record {
  std::string k;
  protocol::Bytes data;
  std::vector<int64_t> n;
  static constexpr auto members = std::tuple{protocol::member("k", &Record::k), protocol::member("data", &Record::data),
                                             protocol::member("n", &Record::n)};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto env = protocol::ParseEnvelope(in);
  if (!env) return 0;
  Record rec;
  (void)protocol::DecodeD(*env, rec, {"k"});

  auto out = protocol::MarshalRaw(env->t, env->sid.span(), env->d.text);
  if (!out) return 0;  // escaping can make a legal envelope longer than the limit
  auto again = protocol::ParseEnvelope(*out);
  if (!again || again->t != env->t || again->sid != env->sid || again->d != env->d) std::abort();
  return 0;
}
