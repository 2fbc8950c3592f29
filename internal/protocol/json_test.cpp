/*
 * Tests the protocol JSON layer end to end. It covers strict decoding and the order in which it
 * refuses input, and the depth limit shared by CheckNoDuplicateKeys and the decoders. It also
 * covers lenient and stream decoding, the output of ToJSON, EncodeJSON and AppendDouble, the
 * base64 codec behind Bytes, and a random round trip. The record types at the top are decode
 * targets only, and Rec holds one member of each supported kind. Nest builds deeply nested input,
 * and ErrText turns a status into text that can be compared. The round trip uses a fixed seed, so
 * every run sees the same documents.
 */
#include "internal/protocol/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace protocol {
namespace {

struct Inner {
  std::string b;
  int64_t n = 0;
  // Both members are omitempty, so a default Inner is written as {}, as the OutputRules test
  // expects for inner and for list[0].
  static constexpr auto members = std::tuple{member("b", &Inner::b, omitempty), member("n", &Inner::n, omitempty)};
  bool operator==(const Inner&) const = default;
};

// Only t and nums lack omitempty, so these two are always written: a default Rec with just t set
// is written with "nums":null.
struct Rec {
  std::string t;
  Bytes bin;
  RawJSON raw;
  bool flag = false;
  int32_t i32 = 0;
  uint8_t u8 = 0;
  double f = 0;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  std::optional<std::vector<int64_t>> nums;
  std::map<std::string, int> m;
  static constexpr auto members = std::tuple{
      member("t", &Rec::t),         member("bin", &Rec::bin, omitempty), member("raw", &Rec::raw, omitempty),
      member("flag", &Rec::flag, omitempty), member("i32", &Rec::i32, omitempty), member("u8", &Rec::u8, omitempty),
      member("f", &Rec::f, omitempty),     member("inner", &Rec::inner, omitempty), member("list", &Rec::list, omitempty),
      member("nums", &Rec::nums),   member("m", &Rec::m, omitempty)};
  bool operator==(const Rec&) const = default;
};

struct Req {
  std::string a, b;
  // Only a carries the required flag. b becomes required only when a caller passes its name.
  static constexpr auto members = std::tuple{member("a", &Req::a, required), member("b", &Req::b)};
};

// One field per integer width and sign, plus a double, so each range limit can be checked on its
// own.
struct Nums {
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  static constexpr auto members = std::tuple{member("i8", &Nums::i8), member("u8", &Nums::u8),
                                             member("i64", &Nums::i64), member("u64", &Nums::u64),
                                             member("d", &Nums::d)};
};

// No flags at all, so ToJSON shows how empty bytes, absent raw text and an unfilled vector are
// written when nothing is omitted.
struct Plain {
  Bytes b;
  RawJSON r;
  std::vector<int> v;
  static constexpr auto members = std::tuple{member("b", &Plain::b), member("r", &Plain::r), member("v", &Plain::v)};
};

struct F {
  double f = 0;
  static constexpr auto members = std::tuple{member("f", &F::f)};
};

// The single key k lets lenient decoding show case folding on a non-ASCII key.
struct K {
  std::string k;
  static constexpr auto members = std::tuple{member("k", &K::k)};
};

// A record that contains itself.
struct Node {
  // The vector makes Node recursive without limit, so arbitrarily deep input can be aimed at a
  // decoder.
  std::vector<Node> kids;
  static constexpr auto members = std::tuple{member("kids", &Node::kids)};
};

// The top-level object counts as one container, so Nest(levels) holds levels+1 containers. For
// example, Nest(2,'[',']') gives {"a":[[1]]}. Nest(31) is accepted and Nest(32) is refused as too
// deep, so 32 containers in all is the limit.
std::string Nest(int levels, char open, char close) {
  // levels containers inside the top-level object: {"a":[[...]]} or {"a":{"a":...}}
  std::string s = "{\"a\":";
  for (int i = 0; i < levels; ++i) s += open == '{' ? "{\"a\":" : "[";
  s += "1";
  for (int i = 0; i < levels; ++i) s += close;
  s += "}";
  return s;
}

// Success maps to "<ok>", so a case that should fail but passes shows up as a readable mismatch
// and error() is never called on an OK status.
std::string ErrText(const base::Status& st) { return st ? std::string("<ok>") : st.error().Text(); }

TEST(DecodeStrict, RefusalsInStepOrder) {
  struct Case {
    std::string in;
    std::vector<std::string_view> required;
    std::string want;  // exact text, or a prefix when it ends in "..."
  };
  // Some pairs pin down the step order. A duplicate key beats a missing required name. A missing
  // required name beats an unknown member. Invalid UTF-8 after the value beats the trailing-text
  // refusal.
  const std::vector<Case> cases = {
      {R"({"t":"a","t":"b"})", {}, R"(dubbele sleutel "t")"},
      {R"({"t":"a","\u0074":"b"})", {}, R"(dubbele sleutel "t")"},
      {R"({"t":"x","inner":{"b":"1","b":"2"}})", {}, R"(dubbele sleutel "b")"},
      {R"({"t":"x","list":[{"b":"1"},{"n":1,"n":2}]})", {}, R"(dubbele sleutel "n")"},
      {R"({"a\n":1,"a\n":2})", {}, R"(dubbele sleutel "a\n")"},
      {R"([{"t":"x"}])", {}, "verwacht een JSON-object"},
      {R"("t")", {}, "verwacht een JSON-object"},
      {"", {}, "ongeldige JSON: ..."},
      {"  \n", {}, "ongeldige JSON: ..."},
      {"\xEF\xBB\xBF{\"t\":\"x\"}", {}, "ongeldige JSON: byte-order mark..."},
      {R"({"T":"x"})", {"t"}, R"(verplicht veld "t" ontbreekt)"},
      {R"({"t":"x","t":"y"})", {"d"}, R"(dubbele sleutel "t")"},
      {R"({"t":"x","zz":1})", {"d"}, R"(verplicht veld "d" ontbreekt)"},
      {R"({"t":"x","zz":1})", {}, R"(ongeldige JSON: veld "zz": onbekend veld)"},
      {R"({"t":"x","inner":{"zz":1}})", {}, R"(ongeldige JSON: veld "inner.zz": onbekend veld)"},
      {R"({"t":"x","list":[{},{"zz":1}]})", {}, R"(ongeldige JSON: veld "list[1].zz": onbekend veld)"},
      {R"({"t":"x"} {})", {"t"}, "ongeldige JSON: tekst na de waarde..."},
      {"{\"t\":\"x\"} \xff", {"t"}, "geen geldige UTF-8"},
      {"{\"t\":\"\xc3\x28\"}", {}, "geen geldige UTF-8"},
      {R"({"t":})", {}, "ongeldige JSON"},
      {R"({"t":[1,]})", {}, "ongeldige JSON"},
      {R"({1:2})", {}, "ongeldige JSON-sleutel"},
      {R"({"t":"x",null:2})", {}, "ongeldige JSON-sleutel"},
      // Not a token at all: the tokenizer's error, not a bad key.
      {R"({tx:1})", {}, "ongeldige JSON: ..."},
      {R"({"t":"x",nul:1})", {}, "ongeldige JSON: ..."},
      {R"({-:1})", {}, "ongeldige JSON: ..."},
      {R"({1.:1})", {}, "ongeldige JSON: ..."},
      {R"({"t":"x",})", {}, "ongeldige JSON: ..."},
      {R"({"t" "x"})", {}, "ongeldige JSON: ..."},
      {R"({"t":"x")", {}, "ongeldige JSON: onverwacht einde..."},
      {R"({"t":"x\q"})", {}, "ongeldige JSON: ongeldige escape..."},
      {"{\"t\":\"a\tb\"}", {}, "ongeldige JSON: stuurteken..."},
      {R"({"t":01})", {}, "ongeldige JSON: ..."},
      {R"({"t":tru})", {}, "ongeldige JSON: ..."},
      {R"({"t":5})", {}, R"(ongeldige JSON: veld "t": ...)"},
      {R"({"t":"x","flag":"true"})", {}, R"(ongeldige JSON: veld "flag": ...)"},
      {R"({"t":"x","inner":[]})", {}, R"(ongeldige JSON: veld "inner": ...)"},
      {R"({"t":"x","list":{}})", {}, R"(ongeldige JSON: veld "list": ...)"},
      {Nest(31, '{', '}'), {}, "ongeldige JSON: veld \"a\": ..."},  // passes the scan; Rec has no "a"
      {Nest(32, '{', '}'), {}, "JSON te diep genest"},
      {Nest(31, '[', ']'), {}, "ongeldige JSON: veld \"a\": ..."},
      {Nest(32, '[', ']'), {}, "JSON te diep genest"},
  };
  for (const auto& c : cases) {
    Rec r;
    std::string got = ErrText(DecodeStrict(c.in, r, c.required));
    // A want ending in "..." has the dots cut off, and got only has to start with the rest. So
    // "ongeldige JSON: ..." accepts any syntax message.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << c.in << " gave: " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

TEST(DecodeStrict, DepthLimitIsExactAndNamesInDifferentObjectsDoNotClash) {
  for (char open : {'{', '['}) {
    char close = open == '{' ? '}' : ']';
    // The duplicate-key check enforces the depth limit on its own, before any decoding. It gives
    // exactly ErrTooDeep at the 33rd container.
    EXPECT_TRUE(CheckNoDuplicateKeys(Nest(31, open, close))) << open;
    auto st = CheckNoDuplicateKeys(Nest(32, open, close));
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrTooDeep));
  }
  // Keys are compared only within one object, so b may appear once in each of several objects.
  EXPECT_TRUE(CheckNoDuplicateKeys(R"({"b":1,"x":{"b":2},"y":[{"b":3},{"b":4}]})"));
  // Only steps 1 and 2: trailing text and unknown members are not its business, invalid UTF-8 is.
  EXPECT_TRUE(CheckNoDuplicateKeys(R"({"a":1} trailing)"));
  EXPECT_EQ(ErrText(CheckNoDuplicateKeys("{\"a\":1} \xff")), "geen geldige UTF-8");
  // A deep input far beyond the limit is refused without exhausting the stack.
  EXPECT_EQ(ErrText(CheckNoDuplicateKeys("{\"a\":" + std::string(100000, '['))), "JSON te diep genest");
}

TEST(DecodeStrict, NullAndPresenceRules) {
  Rec r;
  // Both required names are present, though with null, and that counts as present. Null leaves the
  // string empty, clears the optionals and Bytes, and is kept as the text "null" in RawJSON.
  ASSERT_TRUE(DecodeStrict(R"({"t":null,"raw":null,"bin":null,"nums":null,"inner":null})", r, {"t", "raw"}));
  EXPECT_EQ(r.t, "");
  EXPECT_EQ(r.raw.text, "null");
  EXPECT_TRUE(r.raw.present());
  EXPECT_TRUE(r.bin.empty());
  EXPECT_FALSE(r.nums.has_value());
  EXPECT_FALSE(r.inner.has_value());

  Rec e;
  // RawJSON keeps the spaces inside the value but not those around it: the raw member reads as {
  // "k" : [1, 2] } without the leading and trailing blank.
  ASSERT_TRUE(DecodeStrict(R"({"t":"x","nums":[],"raw": { "k" : [1, 2] } })", e));
  ASSERT_TRUE(e.nums.has_value());
  EXPECT_TRUE(e.nums->empty());
  EXPECT_EQ(e.raw.text, R"({ "k" : [1, 2] })");

  // Steps 1 to 3 leave the target untouched.
  Rec keep;
  keep.t = "kept";
  EXPECT_FALSE(DecodeStrict(R"({"t":"a","t":"b"})", keep));
  EXPECT_FALSE(DecodeStrict(R"({"x":1})", keep, {"t"}));
  EXPECT_EQ(keep.t, "kept");
}

TEST(DecodeStrict, DeclaredRequiredMembers) {
  Req r;
  EXPECT_EQ(ErrText(DecodeStrict(R"({"b":"x"})", r)), R"(verplicht veld "a" ontbreekt)");
  // The caller's names are checked first.
  EXPECT_EQ(ErrText(DecodeStrict(R"({})", r, {"b"})), R"(verplicht veld "b" ontbreekt)");
  EXPECT_TRUE(DecodeStrict(R"({"a":null})", r));
}

TEST(DecodeStrict, BinaryFields) {
  struct Case {
    std::string json;
    std::optional<std::vector<uint8_t>> want;  // nullopt: refused
    const base::Error* err;
  };
  // "AAEC_-8" shows the URL-safe, unpadded alphabet. In "AB", after one byte is read, the low four
  // bits of B are left over and nonzero, and the case is refused. "AAB" is refused the same way
  // with two bits left. Five characters can never be a whole encoding. The escaped CR LF is
  // skipped, but a plain space is refused.
  const std::vector<Case> cases = {
      {R"("AA")", std::vector<uint8_t>{0}, nullptr},
      {R"("")", std::vector<uint8_t>{}, nullptr},
      {"null", std::vector<uint8_t>{}, nullptr},
      {R"("AAEC_-8")", std::vector<uint8_t>{0, 1, 2, 0xff, 0xef}, nullptr},
      {R"("AA\r\nEC")", std::vector<uint8_t>{0, 1, 2}, nullptr},
      {R"("\u0041A")", std::vector<uint8_t>{0}, nullptr},
      {R"("AA==")", std::nullopt, &ErrBytesInvalid},
      {R"("+A")", std::nullopt, &ErrBytesInvalid},
      {R"("/A")", std::nullopt, &ErrBytesInvalid},
      {R"("AB")", std::nullopt, &ErrBytesInvalid},
      {R"("AAB")", std::nullopt, &ErrBytesInvalid},
      {R"("AAAAA")", std::nullopt, &ErrBytesInvalid},
      {R"("AA A")", std::nullopt, &ErrBytesInvalid},
      {"5", std::nullopt, &ErrBytesNotString},
      {"[]", std::nullopt, &ErrBytesNotString},
  };
  for (const auto& c : cases) {
    Rec r;
    auto st = DecodeStrict(R"({"t":"","bin":)" + c.json + "}", r);
    if (c.want) {
      ASSERT_TRUE(st) << c.json << ": " << st.error().Text();
      EXPECT_EQ(std::vector<uint8_t>(r.bin), *c.want) << c.json;
    } else {
      ASSERT_FALSE(st) << c.json;
      EXPECT_TRUE(base::Is(st.error(), *c.err)) << c.json;
      // Field errors keep their identity for base::Is, while their text is prefixed with the field
      // path.
      EXPECT_EQ(st.error().Text(), "ongeldige JSON: veld \"bin\": " + c.err->Text()) << c.json;
    }
  }
  // The codec alone.
  EXPECT_EQ(EncodeB64(Bytes(std::vector<uint8_t>(16, 0xff))).size(), 22u);
  EXPECT_EQ(EncodeB64(Bytes(std::vector<uint8_t>(32, 1))).size(), 43u);
  EXPECT_EQ(EncodeB64(Bytes(std::vector<uint8_t>(64, 2))).size(), 86u);
  // Lengths 0 to 69 cover every remainder modulo 3. EncodedB64Len must predict each length
  // exactly, and decoding must give the bytes back.
  for (size_t n = 0; n < 70; ++n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37 + n);
    auto text = EncodeB64(v);
    EXPECT_EQ(text.size(), EncodedB64Len(n));
    auto back = DecodeB64(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(std::vector<uint8_t>(*back), v);
  }
}

TEST(DecodeStrict, NumbersKeepTheirFieldsRange) {
  struct Case {
    std::string json;
    bool ok;
  };
  // Minus zero is accepted as 0 even for unsigned fields, but -00 is bad syntax and -0.0 has a
  // fraction. The i64 minimum is accepted, and one past either maximum is refused. 1e400 overflows
  // a double and is refused, while 1e-400 underflows and is accepted.
  const std::vector<Case> cases = {
      {R"({"i8":-128,"u8":255})", true},
      {R"({"i8":128})", false},
      {R"({"u8":256})", false},
      {R"({"u8":-1})", false},
      {R"({"u8":-0,"u64":-0})", true},  // minus zero is zero, for a field without sign too
      {R"({"u64":-00})", false},
      {R"({"u64":-0.0})", false},
      {R"({"i8":-0})", true},
      {R"({"i64":9223372036854775807,"u64":18446744073709551615})", true},
      {R"({"i64":9223372036854775808})", false},
      {R"({"i64":-9223372036854775808})", true},
      {R"({"u64":18446744073709551616})", false},
      {R"({"i64":1.0})", false},
      {R"({"i64":1e2})", false},
      {R"({"i64":"1"})", false},
      {R"({"d":1.5e300,"i64":0})", true},
      {R"({"d":1e400})", false},
      {R"({"d":1e-400})", true},
      {R"({"d":-0.0})", true},
  };
  for (const auto& c : cases) {
    Nums n;
    EXPECT_EQ(static_cast<bool>(DecodeStrict(c.json, n)), c.ok) << c.json;
  }
  Nums n;
  ASSERT_TRUE(DecodeStrict(R"({"d":0.1,"i64":-42})", n));
  EXPECT_EQ(n.d, 0.1);
  EXPECT_EQ(n.i64, -42);
}

TEST(DecodeStrictArray, ListsOfRecords) {
  std::vector<Inner> out;
  ASSERT_TRUE(DecodeStrictArray(R"([{"b":"x"},{"n":2}])", out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].n, 2);
  EXPECT_EQ(ErrText(DecodeStrictArray(R"({"b":"x"})", out)), "verwacht een JSON-lijst");
  EXPECT_EQ(ErrText(DecodeStrictArray(R"([{"b":"x","b":"y"}])", out)), R"(dubbele sleutel "b")");
  EXPECT_TRUE(ErrText(DecodeStrictArray(R"([{"q":1}])", out)).starts_with("ongeldige JSON: "));
  EXPECT_TRUE(ErrText(DecodeStrictArray("[] x", out)).starts_with("ongeldige JSON: "));
  // The top-level array is depth 1: 31 nested levels inside it pass, 32 do not.
  std::string ok = std::string(32, '[') + std::string(32, ']');
  std::vector<std::vector<std::vector<int>>> deep;
  // The target holds only three list levels, so 32 levels may fail for a type reason. The test
  // only checks that the depth limit is not what refuses it.
  EXPECT_NE(ErrText(DecodeStrictArray(ok, deep)), "JSON te diep genest");
  std::string too = std::string(33, '[') + std::string(33, ']');
  EXPECT_EQ(ErrText(DecodeStrictArray(too, deep)), "JSON te diep genest");
}

TEST(ToJSON, OutputRules) {
  Rec r;
  r.t = "<a&b>\u2028\u2029\x01\"\\\n";
  // The escaped characters are <, >, &, U+2028, U+2029, the control byte 0x01, the quote, the
  // backslash and the newline. nums has no omitempty and is absent, so it is written as null.
  EXPECT_EQ(ToJSON(r), R"({"t":"\u003ca\u0026b\u003e\u2028\u2029\u0001\"\\\n","nums":null})");

  r = Rec{};
  r.t = "bad\xff\xfe";
  r.nums = std::vector<int64_t>{};
  r.list = {Inner{}, Inner{"<", 5}};
  r.bin = Bytes(std::vector<uint8_t>(16, 0));
  r.raw = RawJSON(R"({ "x" : 1 })");
  r.inner = Inner{};
  r.m = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(ToJSON(r),
            R"({"t":"bad\ufffd\ufffd","bin":"AAAAAAAAAAAAAAAAAAAAAA","raw":{ "x" : 1 },"inner":{},)"
            R"("list":[{},{"b":"\u003c","n":5}],"nums":[],"m":{"a":2,"z":1}})");

  // Empty bytes are "" when not omitted; an absent raw member is null, and so is a list that was
  // never filled or was read as null. A present empty optional list is [].
  EXPECT_EQ(ToJSON(Plain{}), R"({"b":"","r":null,"v":null})");
  Plain p;
  ASSERT_TRUE(DecodeStrict(R"({"v":null})", p));
  EXPECT_EQ(ToJSON(p), R"({"b":"","r":null,"v":null})");
  ASSERT_TRUE(DecodeStrict(R"({"v":[7]})", p));
  EXPECT_EQ(ToJSON(p), R"({"b":"","r":null,"v":[7]})");
}

TEST(ToJSON, NumbersAsTheReferenceWriterWritesThem) {
  struct Case {
    double v;
    const char* want;
  };
  // Numbers from 1e-6 up to but not including 1e21 are written in plain digits. Beyond that range
  // an exponent is used with an explicit + and no leading zero. 5e-324 is the smallest subnormal.
  const Case cases[] = {
      {0, "0"},          {-0.0, "-0"},        {1, "1"},          {0.1, "0.1"},       {123.5, "123.5"},
      {1e20, "100000000000000000000"},        {1e21, "1e+21"},   {1e-6, "0.000001"}, {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"}, {-2.5e300, "-2.5e+300"}, {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::AppendDouble(out, c.v);
    EXPECT_EQ(out, c.want);
  }
  // EncodeJSON reports failure for NaN and infinity instead of producing text.
  EXPECT_FALSE(EncodeJSON(F{std::numeric_limits<double>::quiet_NaN()}));
  EXPECT_FALSE(EncodeJSON(F{std::numeric_limits<double>::infinity()}));
  EXPECT_EQ(EncodeJSON(F{2.5}).value(), R"({"f":2.5})");
}

TEST(DecodeLenient, ReadingRules) {
  Rec r;
  // Lenient matching ignores case ("T", "INNER", "B") and skips unknown members of any shape, at
  // the top level and inside nested records.
  ASSERT_TRUE(DecodeLenient(R"({"T":"upper","unknown":{"deep":[1,{"x":null}]},"INNER":{"B":"b","zz":1}})", r));
  EXPECT_EQ(r.t, "upper");
  ASSERT_TRUE(r.inner);
  EXPECT_EQ(r.inner->b, "b");

  // An exact match and a repeated member: the last value counts.
  Rec d;
  ASSERT_TRUE(DecodeLenient(R"({"t":"one","t":"two"})", d));
  EXPECT_EQ(d.t, "two");

  // Invalid UTF-8 inside strings reads as U+FFFD, one per byte.
  Rec u;
  ASSERT_TRUE(DecodeLenient("{\"t\":\"a\xff\xfe\"}", u));
  EXPECT_EQ(u.t, "a\uFFFD\uFFFD");

  // Unicode simple case folding: the Kelvin sign folds to k.
  K k;
  ASSERT_TRUE(DecodeLenient("{\"\u212A\":\"kelvin\"}", k));
  EXPECT_EQ(k.k, "kelvin");

  Rec bad;
  // Leniency covers names only. A wrong type, trailing text and a truncated document still fail,
  // including truncation inside a skipped unknown member.
  EXPECT_FALSE(DecodeLenient(R"({"t":5})", bad));
  EXPECT_FALSE(DecodeLenient(R"({"t":"x"} x)", bad));
  EXPECT_FALSE(DecodeLenient(R"({"t":"x")", bad));
  EXPECT_FALSE(DecodeLenient(R"({"unknown":[1,2)", bad));

  // A self-containing record type on very deep input fails instead of exhausting the stack.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{\"kids\":[";
  Node node;
  auto st = DecodeLenient(deep, node);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("ongeldige JSON: ")) << st.error().Text().substr(0, 100);

  Rec s;
  // The stream form stops after the first complete value and ignores whatever follows, but that
  // first value must still be complete.
  ASSERT_TRUE(DecodeLenientStream(R"({"t":"first"} {"t":"second"} garbage)", s));
  EXPECT_EQ(s.t, "first");
  EXPECT_FALSE(DecodeLenientStream(R"({"t":"first")", s));
}

// A random document for Rec, mostly well-formed, sometimes with a defect.
std::string RandomDoc(std::mt19937& rng) {
  // Gives a value from 0 to n-1.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto str = [&] {
    static const char* parts[] = {"a", "\\u003c", "\\n", "é", "\\ud83d\\ude00", "\\\"", "\\\\", "<>&", " ", "\\u2028",
                                  "\\ud800", "z"};
    std::string s = "\"";
    for (int i = pick(5); i > 0; --i) s += parts[pick(12)];
    return s + "\"";
  };
  auto b64 = [&] {
    std::string s = "\"";
    static const char alpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The length runs from 0 to 11 characters, so some strings have an impossible length or
    // nonzero leftover bits and are refused.
    for (int i = pick(12); i > 0; --i) s += alpha[pick(64)];
    return s + "\"";
  };
  auto inner = [&] {
    std::string s = "{";
    if (pick(2)) s += "\"b\":" + str();
    // rng() yields 32 bits, so subtracting 2^31 gives values from -2^31 up to 2^31-1.
    if (pick(2)) s += std::string(s.size() > 1 ? "," : "") + "\"n\":" + std::to_string(static_cast<int64_t>(rng()) - (int64_t{1} << 31));
    return s + "}";
  };
  std::vector<std::string> members;
  members.push_back("\"t\":" + str());
  if (pick(2)) members.push_back("\"bin\":" + b64());
  if (pick(2)) members.push_back(R"("raw":)" + std::string(pick(2) ? R"( [1, {"x" : "y"}] )" : "null"));
  if (pick(2)) members.push_back(std::string("\"flag\":") + (pick(2) ? "true" : "false"));
  if (pick(2)) members.push_back("\"i32\":" + std::to_string(static_cast<int32_t>(rng())));
  // Values 256 to 299 do not fit uint8_t, so those documents are refused.
  if (pick(2)) members.push_back("\"u8\":" + std::to_string(pick(300)));
  if (pick(2)) {
    static const char* nums[] = {"0", "-1.5", "1e21", "3.14159", "1E-7", "-0", "12345678901234567890"};
    members.push_back(std::string("\"f\":") + nums[pick(7)]);
  }
  if (pick(2)) members.push_back("\"inner\":" + (pick(4) ? inner() : std::string("null")));
  if (pick(2)) {
    std::string l = "[";
    for (int i = pick(3); i > 0; --i) l += (l.size() > 1 ? "," : "") + inner();
    members.push_back("\"list\":" + l + "]");
  }
  if (pick(2)) members.push_back(std::string("\"nums\":") + (pick(3) ? (pick(2) ? "[1,-2,3]" : "[]") : "null"));
  // The second key is an escaped j, so the two keys differ and no duplicate arises.
  if (pick(2)) members.push_back(R"("m":{"k":1,"\u006a":2})");
  std::shuffle(members.begin(), members.end(), rng);
  std::string doc = "{";
  for (size_t i = 0; i < members.size(); ++i) doc += (i ? "," : "") + members[i];
  doc += "}";
  // One document in four gets a defect: a random byte, a deleted byte, or an inserted character
  // out of 11 structural ones. Most such documents then fail strict decoding and are skipped.
  if (pick(4) == 0) {
    // A defect: flip, drop or insert a byte.
    size_t at = rng() % doc.size();
    switch (pick(3)) {
      case 0: doc[at] = static_cast<char>(rng()); break;
      case 1: doc.erase(at, 1); break;
      default: doc.insert(at, 1, "{}[],:\"\\x0 "[pick(11)]); break;
    }
  }
  return doc;
}

// Each document that decodes strictly must be written, decoded back to an equal Rec, and written
// again to identical text. So a single write already reaches a fixed point.
TEST(RoundTrip, WhatDecodesStrictlyIsWrittenAndReadBackUnchanged) {
  std::mt19937 rng(20261213);
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string doc = RandomDoc(rng);
    Rec first;
    if (!DecodeStrict(doc, first)) continue;
    ++decoded;
    std::string out = ToJSON(first);
    Rec second;
    auto st = DecodeStrict(out, second);
    ASSERT_TRUE(st) << doc << "\nwritten: " << out << "\n" << st.error().Text();
    ASSERT_EQ(first, second) << doc << "\nwritten: " << out;
    ASSERT_EQ(ToJSON(second), out);
  }
  // This guards against a generator whose documents are nearly all refused, which would leave the
  // round trip untested.
  EXPECT_GT(decoded, 5000);
}

}  // namespace
}  // namespace protocol
