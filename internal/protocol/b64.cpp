/*
 * Encodes and decodes unpadded base64url through one alphabet and a 256-entry decode table built
 * at compile time from it. Encoding writes in place into a buffer sized in advance by
 * EncodedB64Len. Decoding runs a fast loop over clean four-character groups and hands the rest to
 * a loop that skips CR and LF and checks the tail.
 */
#include "internal/protocol/b64.h"

#include <array>

namespace protocol {

const base::Error ErrBytesNotString = base::Error::Sentinel("binair veld is geen string");
const base::Error ErrBytesInvalid = base::Error::Sentinel("binair veld is geen geldige base64url zonder opvulling");

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 0..63 for alphabet characters, kSkip for CR and LF, kBad for everything else.
constexpr uint8_t kBad = 0xFF;
// Both markers have the high bit set, while every alphabet value is below 64, so one test on bit
// 0x80 finds any byte outside the alphabet.
constexpr uint8_t kSkip = 0xFE;

// Built once, read only afterwards.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

void AppendB64(std::string& out, std::span<const uint8_t> data) {
  size_t start = out.size();
  // Sized exactly: each 3 bytes give 4 characters, a 1-byte tail gives 2 and a 2-byte tail gives
  // 3; e.g. 5 bytes give (20+2)/3 = 7.
  out.resize(start + EncodedB64Len(data.size()));
  char* p = out.data() + start;
  size_t i = 0;
  const size_t n = data.size();
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    p[0] = kAlphabet[v >> 18];
    p[1] = kAlphabet[(v >> 12) & 63];
    p[2] = kAlphabet[(v >> 6) & 63];
    p[3] = kAlphabet[v & 63];
    p += 4;
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    p[0] = kAlphabet[v >> 18];
    p[1] = kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    p[0] = kAlphabet[v >> 18];
    p[1] = kAlphabet[(v >> 12) & 63];
    p[2] = kAlphabet[(v >> 6) & 63];
  }
}

std::string EncodeB64(std::span<const uint8_t> data) {
  std::string out;
  AppendB64(out, data);
  return out;
}

bool DecodeB64Into(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  // An upper bound: at most n/4 full groups of 3 bytes plus a tail of at most 2. For example, 10
  // characters reserve 9, and the most they can yield is 6 + 1 = 7; the exact size is set at the
  // end.
  out.resize(text.size() / 4 * 3 + 3);
  uint8_t* dst = out.data();
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  // Whole groups of four alphabet characters; anything else (CR, LF, a bad character, the tail) goes to
  // the careful loop below.
  while (i + 4 <= n) {
    uint8_t a = kDecode[s[i]], b = kDecode[s[i + 1]], c = kDecode[s[i + 2]], d = kDecode[s[i + 3]];
    // Stops at the first group that holds CR, LF or a bad byte; acc and have below start from zero
    // because only whole groups were consumed.
    if ((a | b | c | d) & 0x80) break;
    uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    dst[0] = static_cast<uint8_t>(v >> 16);
    dst[1] = static_cast<uint8_t>(v >> 8);
    dst[2] = static_cast<uint8_t>(v);
    dst += 3;
    i += 4;
  }
  uint32_t acc = 0;
  int have = 0;
  for (; i < n; ++i) {
    uint8_t v = kDecode[s[i]];
    if (v == kSkip) continue;
    if (v == kBad) return false;
    acc = (acc << 6) | v;
    if (++have == 4) {
      dst[0] = static_cast<uint8_t>(acc >> 16);
      dst[1] = static_cast<uint8_t>(acc >> 8);
      dst[2] = static_cast<uint8_t>(acc);
      dst += 3;
      acc = 0;
      have = 0;
    }
  }
  switch (have) {
    case 0:
      break;
    case 1:
      return false;
    case 2:
      // Two characters carry 12 bits: the top 8 are the byte and the low 4 must be zero, so each
      // byte has one accepted spelling; e.g. acc 0x410 gives byte 0x41.
      if (acc & 0xF) return false;
      *dst++ = static_cast<uint8_t>(acc >> 4);
      break;
    case 3:
      // Three characters carry 18 bits: two bytes and 2 bits that must be zero.
      if (acc & 0x3) return false;
      dst[0] = static_cast<uint8_t>(acc >> 10);
      dst[1] = static_cast<uint8_t>(acc >> 2);
      dst += 2;
      break;
  }
  out.resize(static_cast<size_t>(dst - out.data()));
  return true;
}

base::Result<Bytes> DecodeB64(std::string_view text) {
  Bytes out;
  if (!DecodeB64Into(text, out)) return base::Fail(ErrBytesInvalid);
  return out;
}

}  // namespace protocol
