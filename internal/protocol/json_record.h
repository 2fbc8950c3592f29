// Declaring a record's JSON members once, for strict decoding, lenient decoding and writing alike.
//
//   struct Envelope {
//     std::string t; Bytes sid; RawJSON d;
//     static constexpr auto members = std::tuple{
//         member("t", &Envelope::t), member("sid", &Envelope::sid, omitempty), member("d", &Envelope::d)};
//   };
//
// Members are written in the declared order under their keys. Flags:
//   omitempty  left out when false, 0, "", an empty or absent list, absent bytes/raw text or an absent
//              (std::optional) record or value;
//   required   must be present at the top level when the record is decoded strictly (in addition to the
//              names the caller passes); a member present with null counts as present.
//
// Member types: std::string, bool, every integer type (range-checked; no fraction or exponent), double,
// Bytes, RawJSON, nested records (any type with `members`), std::optional<T> (absent: written null, or
// left out with omitempty), std::vector<T> (empty counts as never filled: written null),
// std::optional<std::vector<T>> where an absent list (null) and an empty one ([]) differ, List<T> for a
// list that always exists (empty: written []), and std::map<std::string, T> (keys written sorted).
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace protocol {

struct MemberFlags {
  unsigned bits = 0;
  constexpr MemberFlags operator|(MemberFlags o) const { return {bits | o.bits}; }
  constexpr bool has(MemberFlags o) const { return (bits & o.bits) == o.bits && o.bits != 0; }
};
inline constexpr MemberFlags omitempty{1};
inline constexpr MemberFlags required{2};

template <class C, class F>
struct Member {
  using Class = C;
  using Field = F;
  std::string_view key;
  F C::*ptr;
  MemberFlags flags;
};

template <class C, class F>
constexpr Member<C, F> member(std::string_view key, F C::*ptr, MemberFlags flags = {}) {
  return {key, ptr, flags};
}

// A type that declares its members.
template <class T>
concept Record = requires { T::members; };

// A list that always exists, so that an empty one is written [] rather than null.
template <class T>
struct List : std::vector<T> {
  using std::vector<T>::vector;
};

// A member's exact JSON text, kept undecoded. Empty text means the member was absent (written as null);
// a JSON null that was present is held as the four characters "null".
struct RawJSON {
  std::string text;

  RawJSON() = default;
  explicit RawJSON(std::string t) : text(std::move(t)) {}

  bool present() const { return !text.empty(); }
  bool empty() const { return text.empty(); }
  // Present with the value null.
  bool null() const { return text == "null"; }
  bool operator==(const RawJSON&) const = default;
};

}  // namespace protocol
