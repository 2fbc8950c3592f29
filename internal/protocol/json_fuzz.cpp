// Strict and lenient decoding of arbitrary input: no crash, no hang, and whatever decodes strictly is
// written and read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/protocol/json.h"

namespace {

using namespace protocol;

struct Leaf {
  std::string s;
  int64_t n = 0;
  Bytes b;
  static constexpr auto members =
      std::tuple{member("s", &Leaf::s, omitempty), member("n", &Leaf::n, omitempty), member("b", &Leaf::b, omitempty)};
  bool operator==(const Leaf&) const = default;
};

struct Doc {
  std::string t;
  Bytes sid;
  RawJSON d;
  bool f = false;
  uint16_t u = 0;
  int8_t i = 0;
  double x = 0;
  std::optional<Leaf> leaf;
  std::vector<Leaf> leaves;
  std::optional<std::vector<std::string>> tags;
  std::map<std::string, int32_t> m;
  static constexpr auto members = std::tuple{
      member("t", &Doc::t),          member("sid", &Doc::sid, omitempty), member("d", &Doc::d),
      member("f", &Doc::f),          member("u", &Doc::u),                member("i", &Doc::i, omitempty),
      member("x", &Doc::x),          member("leaf", &Doc::leaf, omitempty), member("leaves", &Doc::leaves),
      member("tags", &Doc::tags),    member("m", &Doc::m, omitempty)};
  // NaN never comes out of a decode, so plain equality is right here.
  bool operator==(const Doc&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  (void)CheckNoDuplicateKeys(in);

  Doc doc;
  if (DecodeStrict(in, doc, {"t"})) {
    std::string out = ToJSON(doc);
    Doc again;
    // An absent raw member that is always written comes back as the present text null; the written
    // text is the same either way.
    if (doc.d.empty()) doc.d.text = "null";
    if (!DecodeStrict(out, again, {"t"}) || !(again == doc) || ToJSON(again) != out) std::abort();
  }

  std::vector<Leaf> list;
  (void)DecodeStrictArray(in, list);

  Doc lenient;
  (void)DecodeLenient(in, lenient);
  Doc stream;
  (void)DecodeLenientStream(in, stream);

  auto b = DecodeB64(in);
  if (b && DecodeB64(EncodeB64(*b)).value() != *b) std::abort();
  return 0;
}
