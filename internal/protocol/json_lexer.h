// The JSON tokenizer under the strict and lenient decoders: one pass over the text, one token at a time.
//
// Strings come out unescaped (names included), numbers as their source text, and a value's exact source
// text can be cut out by position. Every syntax error, a byte-order mark and a premature end included,
// leaves a description (without the "ongeldige JSON: " prefix) in error().
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace protocol::json {

// Nesting depth at which the lexer's own skipping gives up (the strict scan stops far earlier).
inline constexpr int kMaxSkipDepth = 10000;
// Nesting depth at which typed decoding gives up.
inline constexpr int kMaxTypedDepth = 1000;

class Lexer {
 public:
  // lenient: bytes that are not valid UTF-8 inside strings read as U+FFFD (the strict decoder checks the
  // whole input before it tokenizes, so it never meets them).
  explicit Lexer(std::string_view data, bool lenient = false) : s_(data), lenient_(lenient) {}

  bool lenient() const { return lenient_; }
  std::string_view data() const { return s_; }
  size_t pos() const { return pos_; }

  // The next byte after whitespace, '\0' at the end of the input (a real NUL is never valid JSON).
  char Peek() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return c;
      ++pos_;
    }
    return '\0';
  }
  bool AtEnd() { return Peek() == '\0' && pos_ >= s_.size(); }
  void Bump() { ++pos_; }

  // A string at the cursor: its contents without the quotes; escaped says whether it holds backslash
  // escapes (then ReadString is needed for its value). Control characters and bad escapes are refused.
  bool ScanString(std::string_view& contents, bool& escaped);
  // A string at the cursor, unescaped into out (replacing its contents).
  bool ReadString(std::string& out);
  // A string at the cursor as a view: into the input when it has no escapes, else into scratch.
  bool ReadStringView(std::string_view& out, std::string& scratch);
  // A number at the cursor, by the JSON grammar, as its source text.
  bool ReadNumber(std::string_view& text);
  // The literal word (true, false or null) at the cursor.
  bool ReadLiteral(std::string_view word);
  // Any one value at the cursor, checked and skipped. Nesting is followed without recursion.
  bool SkipValue();

  enum class Next { kItem, kEnd, kError };
  // Inside an object whose '{' was consumed: reads the separating comma (unless first), a member name
  // and its colon; kEnd when the closing brace was consumed instead.
  Next NextMember(bool& first, std::string_view& name, std::string& scratch);
  // Inside an array whose '[' was consumed: kItem when another element follows (its comma consumed).
  Next NextElement(bool& first);
  // Only whitespace may remain.
  bool Finish();

  // Typed decoding steps into a nested record, list or map; false (with a failure) past the limit, so that
  // a record type that contains itself cannot exhaust the stack on deep input.
  bool Enter() {
    if (++nesting_ > kMaxTypedDepth) return Fail("JSON te diep genest");
    return true;
  }
  void Leave() { --nesting_; }

  // Records a failure description (the first one counts) and returns false.
  bool Fail(std::string description);
  // The standard description for an unexpected byte (or the end) at the cursor.
  bool FailUnexpected(std::string_view expecting);
  // Records a failure that carries a fixed error value (its text is the description).
  bool FailWith(const base::Error& cause);
  const std::string& error() const { return err_; }
  const base::Error* cause() const { return has_cause_ ? &cause_ : nullptr; }
  bool failed() const { return !err_.empty(); }

  // Where in the value a typed decode failed ("a.b[2].c"), built while the failure unwinds.
  void PrependPath(std::string_view key);
  void PrependIndex(size_t index);
  const std::string& path() const { return path_; }

 private:
  bool Unescape(std::string_view contents, std::string& out);

  std::string_view s_;
  size_t pos_ = 0;
  bool lenient_;
  std::string err_;
  base::Error cause_;
  bool has_cause_ = false;
  std::string path_;
  int nesting_ = 0;
};


}  // namespace protocol::json
