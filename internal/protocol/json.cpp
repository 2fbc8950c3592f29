/*
 * Runs the structural pass of strict JSON decoding and supplies helpers for the typed decode.
 * ScanTopObject and ScanTopArray first check that the whole input is UTF-8, then drive a Scanner
 * whose Lexer walks the text, checking syntax, depth and duplicate member names without converting
 * any value. The top-level KeySet belongs to the caller so that CheckRequired can consult it
 * afterwards; each nested object gets its own. Scanner methods return false and park the first
 * error in err_, which the entry points take and return. ParseDouble, ReadBytes, FoldEqual and
 * DecodeError serve the typed Lexer-driven decode.
 */
#include "internal/protocol/json.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <fmt/format.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unicode/uchar.h>

#include "internal/base/format.h"
#include "internal/base/utf8.h"

namespace protocol {

const base::Error ErrInvalidUTF8 = base::Error::Sentinel("geen geldige UTF-8");
const base::Error ErrNotObject = base::Error::Sentinel("verwacht een JSON-object");
const base::Error ErrNotArray = base::Error::Sentinel("verwacht een JSON-lijst");
const base::Error ErrTooDeep = base::Error::Sentinel("JSON te diep genest");
const base::Error ErrBadKey = base::Error::Sentinel("ongeldige JSON-sleutel");
const base::Error ErrInvalidJSON = base::Error::Sentinel("ongeldige JSON");

namespace json {

namespace {

// Up to this many names a KeySet searches its list linearly; the 17th insert builds the hash set.
constexpr size_t kSmallKeySet = 16;

// UTF-8 check with a fast path over ASCII.
bool ValidUTF8Fast(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  // Each round skips ASCII in 32-byte SSE2 blocks, then 8-byte words, then single bytes, and
  // decodes the first byte at or above 0x80 as a rune.
  while (p < end) {
#if defined(__SSE2__)
    while (end - p >= 32) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      // movemask collects the top bit of all 32 bytes; nonzero means a non-ASCII byte somewhere,
      // so the narrower loops below locate it.
      if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
      p += 32;
    }
#endif
    while (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      // The mask tests the high bit of all eight bytes at once; memcpy avoids an unaligned load.
      if (x & 0x8080808080808080ULL) break;
      p += 8;
    }
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    if (p >= end) break;
    auto [r, n] = base::DecodeRune(s, static_cast<size_t>(p - s.data()));
    // Only a one-byte error marks an invalid sequence; a literal U+FFFD in the input decodes with
    // length 3 and is accepted.
    if (r == base::kRuneError && n == 1) return false;
    p += n;
  }
  return true;
}

// Wraps the lexer's message, giving "ongeldige JSON: <syntax>".
base::Error SyntaxError(const Lexer& lx) { return base::Wrap(base::Error(lx.error()), "ongeldige JSON"); }

// Bytes that can begin a JSON value; they separate a whole but misplaced token from text that is
// no token at all.
bool ValueStart(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

// The duplicate scan: checks structure, names and depth; values are not converted.
class Scanner {
 public:
  explicit Scanner(std::string_view data) : data_(data), lx_(data) {}

  Lexer& lx() { return lx_; }
  base::Error TakeError() { return std::move(err_); }

  bool Syntax() {
    err_ = SyntaxError(lx_);
    return false;
  }
  bool Fail(base::Error e) {
    err_ = std::move(e);
    return false;
  }

  // A top-level value that is not the container expected: either the wrong kind (a whole token) or a
  // tokenizer error.
  bool WrongTop(const base::Error& wrong) {
    // The token is consumed only to classify it: for ScanTopObject, input 42 reads as a number and
    // yields ErrNotObject, while tru fails ReadLiteral and yields a syntax error.
    char c = lx_.Peek();
    bool ok = true;
    if (c == '"') {
      std::string_view contents;
      bool escaped;
      ok = lx_.ScanString(contents, escaped);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::string_view num;
      ok = lx_.ReadNumber(num);
    } else if (c == 't') {
      ok = lx_.ReadLiteral("true");
    } else if (c == 'f') {
      ok = lx_.ReadLiteral("false");
    } else if (c == 'n') {
      ok = lx_.ReadLiteral("null");
    } else if (c != '{' && c != '[') {
      ok = lx_.FailUnexpected("een JSON-waarde");
    }
    // A '{' or '[' leaves ok true, so ScanTopArray on an object gets ErrNotArray.
    return ok ? Fail(wrong) : Syntax();
  }

  // Reads the token that starts with c where a member name belongs (c starts a value, not a string);
  // false with the tokenizer's error when it is no token.
  bool ReadKeyToken(char c) {
    // For example {1:2} reads 1 as a number and the caller reports ErrBadKey.
    switch (c) {
      case 't':
        return lx_.ReadLiteral("true");
      case 'f':
        return lx_.ReadLiteral("false");
      case 'n':
        return lx_.ReadLiteral("null");
      case '{':
      case '[':
        return true;  // a delimiter is a token of its own
      default: {
        std::string_view num;
        return lx_.ReadNumber(num);
      }
    }
  }

  // The cursor is just after '{'.
  bool ScanObject(int depth, KeySet& keys) {
    if (depth > kMaxDepth) return Fail(ErrTooDeep);
    char c = lx_.Peek();
    if (c == '}') {
      lx_.Bump();
      return true;
    }
    // A name unescaped here is copied by KeySet::Insert, so reusing this buffer for the next name
    // leaves stored keys intact.
    std::string scratch;
    for (;;) {
      c = lx_.Peek();
      if (c != '"') {
        // A whole token that is no member name is a bad key; what is not even a token (such as a
        // bare word) is the tokenizer's error.
        if (!ValueStart(c)) {
          lx_.FailUnexpected("een sleutel");
          return Syntax();
        }
        return ReadKeyToken(c) ? Fail(ErrBadKey) : Syntax();
      }
      std::string_view name;
      if (!lx_.ReadStringView(name, scratch)) return Syntax();
      if (!keys.Insert(name, data_)) return Fail(base::Error(fmt::format("dubbele sleutel {}", base::Quote(name))));
      if (lx_.Peek() != ':') {
        lx_.FailUnexpected("':'");
        return Syntax();
      }
      lx_.Bump();
      if (!ScanValue(depth)) return false;
      c = lx_.Peek();
      if (c == ',') {
        lx_.Bump();
        continue;
      }
      if (c == '}') {
        lx_.Bump();
        return true;
      }
      lx_.FailUnexpected("',' of '}'");
      return Syntax();
    }
  }

  // The elements of an array at depth; the cursor is just after '['.
  bool ScanElements(int depth) {
    if (lx_.Peek() == ']') {
      lx_.Bump();
      return true;
    }
    for (;;) {
      if (!ScanValue(depth)) return false;
      char c = lx_.Peek();
      if (c == ',') {
        lx_.Bump();
        continue;
      }
      if (c == ']') {
        lx_.Bump();
        return true;
      }
      lx_.FailUnexpected("',' of ']'");
      return Syntax();
    }
  }

  // One value inside a container at depth.
  bool ScanValue(int depth) {
    char c = lx_.Peek();
    switch (c) {
      case '[':
        // Arrays are depth-checked here before '[' is consumed; objects check on entry to
        // ScanObject.
        if (depth + 1 > kMaxDepth) return Fail(ErrTooDeep);
        lx_.Bump();
        return ScanElements(depth + 1);
      case '{': {
        lx_.Bump();
        // A fresh set per object means the same name in sibling or nested objects is allowed.
        KeySet inner;
        return ScanObject(depth + 1, inner);
      }
      // A closer where a value belongs, as in [1,], gives the bare ErrInvalidJSON rather than a
      // tokenizer message.
      case ']':
      case '}':
        return Fail(ErrInvalidJSON);
      case '"': {
        std::string_view contents;
        bool escaped;
        // Syntax() records the error and returns false, so the whole expression is the result.
        return lx_.ScanString(contents, escaped) || Syntax();
      }
      case 't':
        return lx_.ReadLiteral("true") || Syntax();
      case 'f':
        return lx_.ReadLiteral("false") || Syntax();
      case 'n':
        return lx_.ReadLiteral("null") || Syntax();
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          std::string_view num;
          return lx_.ReadNumber(num) || Syntax();
        }
        lx_.FailUnexpected("een waarde");
        return Syntax();
    }
  }

 private:
  std::string_view data_;
  Lexer lx_;
  base::Error err_;
};

locale_t CLocale() {
  // Built once on first call; the C locale keeps '.' as the decimal point whatever the process
  // locale is.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

}  // namespace

bool KeySet::Insert(std::string_view name, std::string_view data) {
  if (Contains(name)) return false;
  // A view into data lives as long as data; any other view (an unescaped name in a scratch buffer)
  // is copied, and the unique_ptr keeps the copy's address fixed as owned_ grows.
  bool inside = !data.empty() && name.data() >= data.data() && name.data() + name.size() <= data.data() + data.size();
  if (!inside) {
    owned_.push_back(std::make_unique<std::string>(name));
    name = *owned_.back();
  }
  list_.push_back(name);
  // Once the set exists every name goes into it; below the threshold only the list holds names.
  if (!set_.empty()) {
    set_.insert(name);
  } else if (list_.size() > kSmallKeySet) {
    set_.insert(list_.begin(), list_.end());
  }
  return true;
}

bool KeySet::Contains(std::string_view name) const {
  // An empty set means the object is still small, so the list is searched.
  if (!set_.empty()) return set_.contains(name);
  for (const auto& k : list_) {
    if (k == name) return true;
  }
  return false;
}

base::Status ScanTopObject(std::string_view data, KeySet& keys) {
  if (!ValidUTF8Fast(data)) return base::Fail(ErrInvalidUTF8);
  Scanner sc(data);
  if (sc.lx().Peek() != '{') {
    sc.WrongTop(ErrNotObject);
    return base::Fail(sc.TakeError());
  }
  sc.lx().Bump();
  // The top-level object counts as depth 1, so 32 nested levels are accepted.
  if (!sc.ScanObject(1, keys)) return base::Fail(sc.TakeError());
  return {};
}

base::Status ScanTopArray(std::string_view data) {
  if (!ValidUTF8Fast(data)) return base::Fail(ErrInvalidUTF8);
  Scanner sc(data);
  if (sc.lx().Peek() != '[') {
    sc.WrongTop(ErrNotArray);
    return base::Fail(sc.TakeError());
  }
  sc.lx().Bump();
  if (!sc.ScanElements(1)) return base::Fail(sc.TakeError());
  return {};
}

base::Status CheckRequired(const KeySet& keys, std::span<const std::string_view> names,
                           const std::vector<std::string_view>& declared) {
  // The first missing name fails, the caller's names being checked before the declared ones.
  for (auto n : names) {
    if (!keys.Contains(n)) return base::Fail(fmt::format("verplicht veld {} ontbreekt", base::Quote(n)));
  }
  for (auto n : declared) {
    if (!keys.Contains(n)) return base::Fail(fmt::format("verplicht veld {} ontbreekt", base::Quote(n)));
  }
  return {};
}

base::Error DecodeError(const Lexer& lx) {
  // A cause recorded by the lexer wins over its plain message; a non-empty path adds "veld <quoted
  // path>: " before it.
  base::Error inner = lx.cause() ? *lx.cause() : base::Error(lx.error());
  if (!lx.path().empty()) inner = base::Wrap(inner, "veld " + base::Quote(lx.path()));
  return base::Wrap(inner, "ongeldige JSON");
}

bool ParseDouble(Lexer& lx, std::string_view text, double& v) {
  // The text follows the JSON number grammar already; strtod in the C locale reads it exactly.
  std::string buf(text);
  errno = 0;
  char* end = nullptr;
  double d = strtod_l(buf.c_str(), &end, CLocale());
  // All of the text must be consumed.
  if (end != buf.c_str() + buf.size()) return lx.Fail("ongeldig getal: " + buf);
  // Only overflow fails, as in 1e400; underflow such as 1e-400 also sets ERANGE but yields a
  // finite value that is kept.
  if (errno == ERANGE && std::isinf(d)) return lx.Fail("getal buiten bereik: " + buf);
  v = d;
  return true;
}

bool ReadBytes(Lexer& lx, Bytes& v) {
  char c = lx.Peek();
  // null clears the bytes and still consumes the literal.
  if (c == 'n') {
    v.clear();
    return lx.ReadLiteral("null");
  }
  if (c != '"') {
    // A whole token of another kind is ErrBytesNotString; anything else is the tokenizer's own
    // error.
    if (!ValueStart(c)) return lx.FailUnexpected("een string");
    return lx.FailWith(ErrBytesNotString);
  }
  std::string_view text;
  std::string scratch;
  if (!lx.ReadStringView(text, scratch)) return false;
  if (!DecodeB64Into(text, v)) return lx.FailWith(ErrBytesInvalid);
  return true;
}

bool FoldEqual(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      // ASCII pairs compare bytewise, folding only when the bytes differ, as with "Name" and
      // "nAME".
      if (ca != cb && u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) return false;
      ++i;
      ++j;
      continue;
    }
    // Mixed or non-ASCII positions decode a rune on each side, so byte lengths may differ: 'k'
    // matches U+212A KELVIN SIGN, which folds to 'k'.
    auto [ra, na] = base::DecodeRune(a, i);
    auto [rb, nb] = base::DecodeRune(b, j);
    if (ra != rb && u_foldCase(static_cast<UChar32>(ra), U_FOLD_CASE_DEFAULT) !=
                        u_foldCase(static_cast<UChar32>(rb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += na;
    j += nb;
  }
  // Both strings must be used up, so a prefix is not equal.
  return i == a.size() && j == b.size();
}

}  // namespace json

base::Status CheckNoDuplicateKeys(std::string_view data) {
  // The key set is thrown away; only the scan's status matters.
  json::KeySet keys;
  return json::ScanTopObject(data, keys);
}

base::Error UnsupportedNumberError() { return base::Error("JSON: een getal is NaN of oneindig en niet te schrijven"); }

}  // namespace protocol
