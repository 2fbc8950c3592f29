// Strict and lenient JSON decoding into declared records, and the one JSON writer.
//
// Strict decoding (DecodeStrict) runs in this order, the first failure counting:
//   1. the whole input is valid UTF-8                      "geen geldige UTF-8"
//   2. one top-level object, no member twice in any object, at most 32 levels deep
//                                                          "verwacht een JSON-object", "dubbele sleutel %q",
//                                                          "JSON te diep genest", "ongeldige JSON-sleutel",
//                                                          "ongeldige JSON", "ongeldige JSON: <syntax>"
//   3. the required top-level names are present           "verplicht veld %q ontbreekt"
//   4. typed decode: known members only (at any depth), each of its field's JSON type, integers in range,
//      nothing but whitespace after the value             "ongeldige JSON: <description>"
// Steps 1 to 3 leave the target untouched; after a step-4 failure the target is partly filled and must be
// discarded.
//
// Lenient decoding ignores unknown members, matches names exactly or else by simple case folding, lets a
// repeated member's last value count, and reads invalid UTF-8 in strings as U+FFFD.
#pragma once

#include <memory>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/b64.h"
#include "internal/protocol/json_codec.h"
#include "internal/protocol/json_lexer.h"
#include "internal/protocol/json_record.h"
#include "internal/protocol/json_write.h"

namespace protocol {

// Fixed refusals of the strict decoder.
extern const base::Error ErrInvalidUTF8;  // "geen geldige UTF-8"
extern const base::Error ErrNotObject;    // "verwacht een JSON-object"
extern const base::Error ErrNotArray;     // "verwacht een JSON-lijst"
extern const base::Error ErrTooDeep;      // "JSON te diep genest"
extern const base::Error ErrBadKey;       // "ongeldige JSON-sleutel"
extern const base::Error ErrInvalidJSON;  // "ongeldige JSON" (and the cause of every "ongeldige JSON: ...")

// The deepest nesting the strict decoder accepts; the top-level object or array is depth 1.
inline constexpr int kMaxDepth = 32;

namespace json {

// Member names of one object, compared after unescaping.
class KeySet {
 public:
  // False when the name was there already. The name is copied when it does not point into data.
  bool Insert(std::string_view name, std::string_view data);
  bool Contains(std::string_view name) const;
  size_t size() const { return list_.size(); }

 private:
  std::vector<std::string_view> list_;
  std::unordered_set<std::string_view> set_;  // used once the object grows large
  std::vector<std::unique_ptr<std::string>> owned_;  // names that were unescaped (stable addresses)
};

// Steps 1 and 2 for a top-level object; fills the top-level key set.
base::Status ScanTopObject(std::string_view data, KeySet& keys);
// Step 1 and the scan of a top-level array.
base::Status ScanTopArray(std::string_view data);
// Step 3: the caller's names in order, then the record's declared ones.
base::Status CheckRequired(const KeySet& keys, std::span<const std::string_view> names,
                           const std::vector<std::string_view>& declared);
// The error of a failed typed decode: "ongeldige JSON: [veld %q: ]<description>".
base::Error DecodeError(const Lexer& lx);

template <class T>
base::Status DecodeWith(Lexer& lx, T& out, bool whole) {
  if (!Codec<T>::Read(lx, out) || (whole && !lx.Finish())) return std::unexpected(DecodeError(lx));
  return {};
}

}  // namespace json

// Decodes one JSON object strictly into a record; the required names are top-level member names.
template <Record T>
base::Status DecodeStrict(std::string_view data, T& out, std::span<const std::string_view> required) {
  json::KeySet keys;
  if (auto st = json::ScanTopObject(data, keys); !st) return st;
  if (auto st = json::CheckRequired(keys, required, json::DeclaredRequired<T>()); !st) return st;
  json::Lexer lx(data);
  return json::DecodeWith(lx, out, true);
}
template <Record T>
base::Status DecodeStrict(std::string_view data, T& out, std::initializer_list<std::string_view> required = {}) {
  return DecodeStrict(data, out, std::span<const std::string_view>(required.begin(), required.size()));
}

// Decodes a top-level JSON array strictly into a list (of records, normally).
template <class T>
base::Status DecodeStrictArray(std::string_view data, std::vector<T>& out) {
  if (auto st = json::ScanTopArray(data); !st) return st;
  json::Lexer lx(data);
  return json::DecodeWith(lx, out, true);
}

// Steps 1 and 2 of DecodeStrict only: valid UTF-8 and one top-level object without duplicate names (nor
// too deep, nor malformed up to its closing brace). What follows the object is not looked at.
base::Status CheckNoDuplicateKeys(std::string_view data);

// Reads a whole text leniently; only whitespace may follow the value.
template <class T>
base::Status DecodeLenient(std::string_view data, T& out) {
  json::Lexer lx(data, true);
  return json::DecodeWith(lx, out, true);
}

// Reads the first complete value of a stream leniently; what follows it is not examined.
template <class T>
base::Status DecodeLenientStream(std::string_view data, T& out) {
  json::Lexer lx(data, true);
  return json::DecodeWith(lx, out, false);
}

// Writes a value by the output rules. A NaN or infinite double is written as null; use EncodeJSON where
// that must fail instead.
template <class T>
std::string ToJSON(const T& value) {
  json::Writer w;
  json::Codec<T>::Write(w, value);
  return w.Take();
}

// As ToJSON, but a NaN or infinite double fails the writing.
base::Error UnsupportedNumberError();
template <class T>
base::Result<std::string> EncodeJSON(const T& value) {
  json::Writer w;
  json::Codec<T>::Write(w, value);
  if (!w.ok()) return std::unexpected(UnsupportedNumberError());
  return w.Take();
}

}  // namespace protocol
