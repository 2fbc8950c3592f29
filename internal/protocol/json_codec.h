// How each member type is read from the tokenizer and written by the writer. Codec<T> has:
//   static bool Read(Lexer&, T&)        reads one value (strict or lenient as the lexer says)
//   static void Write(Writer&, const T&)
//   static bool Empty(const T&)         whether omitempty leaves the member out
#pragma once

#include <charconv>
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/protocol/b64.h"
#include "internal/protocol/json_lexer.h"
#include "internal/protocol/json_record.h"
#include "internal/protocol/json_write.h"

namespace protocol::json {

// Only declared; a member type without a specialization fails to compile at the point its codec is
// used.
template <class T>
struct Codec;  // no codec for this member type

// Whether two keys are equal under Unicode simple case folding (the lenient reading's second try).
bool FoldEqual(std::string_view a, std::string_view b);

// Consumes a null at the cursor when there is one.
inline bool TakeNull(Lexer& lx, bool& ok) {
  // Returns false without touching ok when no null starts here; true means a null was attempted,
  // and ok says whether the literal really was null (e.g. "nul" fails).
  if (lx.Peek() != 'n') return false;
  ok = lx.ReadLiteral("null");
  return true;
}

template <>
struct Codec<std::string> {
  static bool Read(Lexer& lx, std::string& v) {
    bool ok;
    // A null clears the string instead of failing, so absent and null read the same.
    if (TakeNull(lx, ok)) {
      v.clear();
      return ok;
    }
    if (lx.Peek() != '"') return lx.FailUnexpected("een string");
    return lx.ReadString(v);
  }
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static bool Read(Lexer& lx, bool& v) {
    char c = lx.Peek();
    if (c == 't') {
      v = true;
      return lx.ReadLiteral("true");
    }
    if (c == 'f') {
      v = false;
      return lx.ReadLiteral("false");
    }
    // A null reads as false, matching how the other codecs turn null into the zero value.
    if (c == 'n') {
      v = false;
      return lx.ReadLiteral("null");
    }
    return lx.FailUnexpected("true of false");
  }
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static bool Empty(bool v) { return !v; }
};

// Reads an integer's text; no fraction, no exponent, within the type's range.
template <class I>
bool ParseInteger(Lexer& lx, std::string_view text, I& v) {
  // The lexer's number text may carry a fraction or exponent; any of '.', 'e', 'E' makes it a
  // non-integer, so "1.0" and "1e2" both fail.
  for (char c : text) {
    if (c == '.' || c == 'e' || c == 'E') return lx.Fail("geen geheel getal: " + std::string(text));
  }
  if constexpr (std::is_unsigned_v<I>) {
    // Minus zero is zero, also for a field without sign (the grammar allows no other "-0...").
    if (text == "-0") {
      v = 0;
      return true;
    }
  }
  I tmp{};
  auto res = std::from_chars(text.data(), text.data() + text.size(), tmp);
  // Fails on out-of-range text such as "300" into uint8_t (result_out_of_range) and on anything
  // from_chars did not consume entirely.
  if (res.ec != std::errc{} || res.ptr != text.data() + text.size()) {
    return lx.Fail("getal buiten bereik: " + std::string(text));
  }
  v = tmp;
  return true;
}

// Reads a number's source text into text; a null sets v to zero and leaves text empty with done set.
template <class N>
bool ReadNumberText(Lexer& lx, N& v, std::string_view& text, bool& done) {
  bool ok;
  // Null leaves text empty and sets done, so the caller returns without parsing.
  if (TakeNull(lx, ok)) {
    v = 0;
    done = true;
    return ok;
  }
  char c = lx.Peek();
  // Only a minus or a digit can begin a JSON number; anything else fails before ReadNumber runs.
  if (c != '-' && (c < '0' || c > '9')) return lx.FailUnexpected("een getal");
  done = false;
  return lx.ReadNumber(text);
}

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool>)
struct Codec<I> {
  static bool Read(Lexer& lx, I& v) {
    std::string_view text;
    bool done = false;
    if (!ReadNumberText(lx, v, text, done)) return false;
    // done is true only after a null, which already set v to zero.
    return done || ParseInteger(lx, text, v);
  }
  // Signed types widen to int64_t and unsigned ones to uint64_t, so each integer type is written
  // without loss.
  static void Write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  }
  static bool Empty(I v) { return v == 0; }
};

bool ParseDouble(Lexer& lx, std::string_view text, double& v);

template <>
struct Codec<double> {
  static bool Read(Lexer& lx, double& v) {
    std::string_view text;
    bool done = false;
    if (!ReadNumberText(lx, v, text, done)) return false;
    return done || ParseDouble(lx, text, v);
  }
  static void Write(Writer& w, double v) { w.Double(v); }
  static bool Empty(double v) { return v == 0; }
};

bool ReadBytes(Lexer& lx, Bytes& v);

template <>
struct Codec<Bytes> {
  static bool Read(Lexer& lx, Bytes& v) { return ReadBytes(lx, v); }
  static void Write(Writer& w, const Bytes& v) { w.Base64(v.span()); }
  static bool Empty(const Bytes& v) { return v.empty(); }
};

template <>
struct Codec<RawJSON> {
  static bool Read(Lexer& lx, RawJSON& v) {
    // Peek skips leading whitespace first, so the saved start points at the value itself and the
    // stored text has no leading blanks.
    lx.Peek();
    size_t start = lx.pos();
    if (!lx.SkipValue()) return false;
    // The value's exact source text, escapes and inner whitespace kept, is copied out by position
    // after SkipValue has checked it.
    v.text.assign(lx.data().substr(start, lx.pos() - start));
    return true;
  }
  static void Write(Writer& w, const RawJSON& v) {
    // An empty RawJSON stands for absence and is written as null, so a read-back yields the text
    // null rather than empty.
    if (v.text.empty()) {
      w.Null();
    } else {
      w.Raw(v.text);
    }
  }
  static bool Empty(const RawJSON& v) { return v.text.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool Read(Lexer& lx, std::optional<T>& v) {
    bool ok;
    if (TakeNull(lx, ok)) {
      v.reset();
      return ok;
    }
    // An existing value is kept and read into; only an absent one is default-constructed first.
    if (!v) v.emplace();
    return Codec<T>::Read(lx, *v);
  }
  static void Write(Writer& w, const std::optional<T>& v) {
    if (v) {
      // Types with WriteArray (vector, List) write a present but empty value as [] instead of the
      // null their plain Write would give.
      if constexpr (requires { Codec<T>::WriteArray(w, *v); }) {
        Codec<T>::WriteArray(w, *v);  // a present list is an array, also when empty
      } else {
        Codec<T>::Write(w, *v);
      }
    } else {
      w.Null();
    }
  }
  // Counts as empty when absent or when the inner value is empty, so omitempty also drops a
  // present empty string or list.
  static bool Empty(const std::optional<T>& v) { return !v || Codec<T>::Empty(*v); }
};

// Runs a nested read between Enter and Leave.
template <class F>
bool Nested(Lexer& lx, F&& read) {
  // Enter counts nesting depth and fails past kMaxTypedDepth; Leave runs on both outcomes so the
  // count stays balanced.
  if (!lx.Enter()) return false;
  bool ok = read();
  lx.Leave();
  return ok;
}

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static bool Read(Lexer& lx, std::vector<T, A>& v) {
    return Nested(lx, [&] { return ReadList(lx, v); });
  }
  static bool ReadList(Lexer& lx, std::vector<T, A>& v) {
    bool ok;
    if (TakeNull(lx, ok)) {
      v.clear();
      return ok;
    }
    if (lx.Peek() != '[') return lx.FailUnexpected("een lijst");
    lx.Bump();
    // Cleared only after '[' is seen, so a failing read of a non-list leaves the old contents.
    v.clear();
    bool first = true;
    for (;;) {
      auto next = lx.NextElement(first);
      if (next == Lexer::Next::kEnd) return true;
      if (next == Lexer::Next::kError) return false;
      v.emplace_back();
      if (!Codec<T>::Read(lx, v.back())) {
        // The failing element's index goes in front of the path its own read already built, e.g.
        // "[2].c".
        lx.PrependIndex(v.size() - 1);
        return false;
      }
    }
  }
  // A list that was never filled cannot be told from an empty one here: both are written null. A
  // list that must show as present when empty is a std::optional<std::vector> or a List.
  static void Write(Writer& w, const std::vector<T, A>& v) {
    // An empty vector is written null, so it reads back as an empty vector either way.
    if (v.empty()) {
      w.Null();
      return;
    }
    WriteArray(w, v);
  }
  static void WriteArray(Writer& w, const std::vector<T, A>& v) {
    w.Char('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.Char(',');
      first = false;
      Codec<T>::Write(w, e);
    }
    w.Char(']');
  }
  static bool Empty(const std::vector<T, A>& v) { return v.empty(); }
};

template <class T>
struct Codec<List<T>> {
  static bool Read(Lexer& lx, List<T>& v) { return Codec<std::vector<T>>::Read(lx, v); }
  // Always written as an array, even when empty.
  static void Write(Writer& w, const List<T>& v) { Codec<std::vector<T>>::WriteArray(w, v); }
  static bool Empty(const List<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static bool Read(Lexer& lx, std::map<std::string, T>& v) {
    return Nested(lx, [&] { return ReadMap(lx, v); });
  }
  static bool ReadMap(Lexer& lx, std::map<std::string, T>& v) {
    bool ok;
    if (TakeNull(lx, ok)) {
      v.clear();
      return ok;
    }
    if (lx.Peek() != '{') return lx.FailUnexpected("een object");
    lx.Bump();
    v.clear();
    bool first = true;
    std::string scratch;
    for (;;) {
      std::string_view key;
      auto next = lx.NextMember(first, key, scratch);
      if (next == Lexer::Next::kEnd) return true;
      if (next == Lexer::Next::kError) return false;
      // A repeated key reuses its slot; resetting it to T{} first makes the last occurrence win
      // with no state from the earlier one.
      T& slot = v[std::string(key)];
      slot = T{};
      if (!Codec<T>::Read(lx, slot)) {
        lx.PrependPath(key);
        return false;
      }
    }
  }
  static void Write(Writer& w, const std::map<std::string, T>& v) {
    w.Char('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) w.Char(',');
      first = false;
      w.String(k);
      w.Char(':');
      Codec<T>::Write(w, e);
    }
    w.Char('}');
  }
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
};

template <Record R>
struct Codec<R> {
  static bool Read(Lexer& lx, R& v) {
    return Nested(lx, [&] { return ReadObject(lx, v); });
  }
  static bool ReadObject(Lexer& lx, R& v) {
    bool ok;
    // A null resets the whole record to its defaults.
    if (TakeNull(lx, ok)) {
      v = R{};
      return ok;
    }
    if (lx.Peek() != '{') return lx.FailUnexpected("een object");
    lx.Bump();
    // Members absent from the input keep whatever value the record already held.
    bool first = true;
    std::string scratch;
    for (;;) {
      std::string_view key;
      auto next = lx.NextMember(first, key, scratch);
      if (next == Lexer::Next::kEnd) return true;
      if (next == Lexer::Next::kError) return false;
      if (!ReadMember(lx, v, key)) return false;
    }
  }

  static bool ReadMember(Lexer& lx, R& v, std::string_view key) {
    bool found = false;
    bool ok = true;
    // Fold over the members tuple: the first member whose key matches exactly is read, and found
    // stops every later match.
    std::apply(
        [&](const auto&... m) {
          ((!found && m.key == key ? (found = true, ok = ReadField(lx, v.*(m.ptr), m.key)) : false), ...);
        },
        R::members);
    if (found) return ok;
    // Strict mode refuses any key the record does not declare, with the key as the failure path.
    if (!lx.lenient()) {
      lx.PrependPath(key);
      return lx.Fail("onbekend veld");
    }
    // Lenient second pass matches keys under case folding, then skips values of keys still
    // unknown.
    std::apply(
        [&](const auto&... m) {
          ((!found && FoldEqual(m.key, key) ? (found = true, ok = ReadField(lx, v.*(m.ptr), m.key)) : false), ...);
        },
        R::members);
    if (found) return ok;
    return lx.SkipValue();
  }

  template <class F>
  static bool ReadField(Lexer& lx, F& field, std::string_view key) {
    if (Codec<F>::Read(lx, field)) return true;
    lx.PrependPath(key);
    return false;
  }

  static void Write(Writer& w, const R& v) {
    w.Char('{');
    bool first = true;
    std::apply(
        [&](const auto&... m) {
          (
              [&] {
                const auto& field = v.*(m.ptr);
                using F = std::remove_cvref_t<decltype(field)>;
                // A member marked omitempty is left out when its codec calls it empty; the first
                // written member gets no comma.
                if (m.flags.has(omitempty) && Codec<F>::Empty(field)) return;
                if (!first) w.Char(',');
                first = false;
                w.String(m.key);
                w.Char(':');
                Codec<F>::Write(w, field);
              }(),
              ...);
        },
        R::members);
    w.Char('}');
  }
  // A record is never empty, so omitempty only drops a nested record when it sits in a
  // std::optional that is absent.
  static bool Empty(const R&) { return false; }
};

// The top-level names that the record itself declares as required, in declared order.
template <Record R>
std::vector<std::string_view> DeclaredRequired() {
  // Collects keys flagged required, in members-tuple order.
  std::vector<std::string_view> out;
  std::apply([&](const auto&... m) { ((m.flags.has(required) ? out.push_back(m.key) : void()), ...); }, R::members);
  return out;
}

}  // namespace protocol::json
