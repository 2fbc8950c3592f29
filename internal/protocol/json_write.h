// The one JSON writer of the system: no whitespace between tokens, no line end, and strings escaped so
// that the text is safe inside HTML too (<, > and & as \u escapes, U+2028 and U+2029 escaped, invalid
// UTF-8 written as U+FFFD).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace protocol::json {

class Writer {
 public:
  std::string& out() { return out_; }
  std::string Take() { return std::move(out_); }
  // False when a value could not be written (a NaN or infinite number, written as null meanwhile).
  bool ok() const { return ok_; }

  void Raw(std::string_view text) { out_.append(text); }
  void Char(char c) { out_.push_back(c); }
  void String(std::string_view s);
  void Bool(bool v) { out_.append(v ? "true" : "false"); }
  void Null() { out_.append("null"); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Base64(std::span<const uint8_t> data);

 private:
  std::string out_;
  bool ok_ = true;
};

// Appends s as a JSON string (quotes included) by the escaping rules above.
void AppendQuoted(std::string& out, std::string_view s);
// The shortest text that reads back as v, in the same form as the reference float64 writer: plain
// digits for 1e-6 <= |v| < 1e21, otherwise an exponent (1e-07 written 1e-7). v must be finite.
void AppendDouble(std::string& out, double v);

}  // namespace protocol::json
