// Binary values inside JSON: unpadded base64url with one strict codec for the whole system.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace protocol {

// A byte string, written in JSON as unpadded base64url text. Empty bytes are written as "" (never null);
// a JSON null reads as empty bytes. The type sets no length; each record checks its own bounds.
struct Bytes : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
  Bytes() = default;
  Bytes(std::vector<uint8_t> v) : std::vector<uint8_t>(std::move(v)) {}  // NOLINT: implicit on purpose
  explicit Bytes(std::string_view s) : std::vector<uint8_t>(s.begin(), s.end()) {}

  std::span<const uint8_t> span() const { return {data(), size()}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }
};

// Refusals of a binary JSON field (the decoder puts the field's context in front).
extern const base::Error ErrBytesNotString;  // "binair veld is geen string"
extern const base::Error ErrBytesInvalid;    // "binair veld is geen geldige base64url zonder opvulling"

// Unpadded base64url (alphabet A-Z a-z 0-9 - _).
std::string EncodeB64(std::span<const uint8_t> data);
inline std::string EncodeB64(std::string_view data) {
  return EncodeB64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
// Appends the unpadded base64url text of data to out.
void AppendB64(std::string& out, std::span<const uint8_t> data);

// Strict decoding: refuses '=', '+', '/', every other character outside the alphabet, a length that leaves
// one dangling character, and a last character with non-zero leftover bits. CR and LF are skipped.
// Fails with ErrBytesInvalid.
base::Result<Bytes> DecodeB64(std::string_view text);
// The same into an existing buffer (replacing its contents); false when the text is refused.
bool DecodeB64Into(std::string_view text, std::vector<uint8_t>& out);

// The length of the text EncodeB64 gives for n bytes: ceil(4n/3).
constexpr size_t EncodedB64Len(size_t n) { return (n * 4 + 2) / 3; }

}  // namespace protocol
