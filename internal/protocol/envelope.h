// The envelope around every message between host and server.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/protocol/json.h"

namespace protocol {

// The largest envelope, as bytes on the wire.
inline constexpr size_t kMaxEnvelope = 65536;
// The length of a session id.
inline constexpr size_t kSessionIDLen = 16;

struct Envelope {
  std::string t;  // message type; required, not empty
  Bytes sid;      // session id; empty when absent, else 16 bytes
  RawJSON d;      // the message record's exact JSON text; required

  static constexpr auto members = std::tuple{
      member("t", &Envelope::t), member("sid", &Envelope::sid, omitempty), member("d", &Envelope::d)};
};

extern const base::Error ErrMessageTooLarge;  // "bericht te groot"
extern const base::Error ErrTypeMissing;      // "t ontbreekt"
extern const base::Error ErrSidLength;        // "sid moet 16 bytes zijn"

// Parses one message: size limit, strict decoding with t and d required, t not empty, sid empty or 16 bytes.
base::Result<Envelope> ParseEnvelope(std::string_view msg);

// Writes the envelope around an already written record; fails with "bericht %s te groot".
base::Result<std::string> MarshalRaw(std::string_view type, std::span<const uint8_t> sid, std::string_view record);

// Writes the record and the envelope {t, sid (left out when empty), d} by the output rules; fails when the
// record cannot be written or the envelope is larger than kMaxEnvelope ("bericht %s te groot").
template <class T>
base::Result<std::string> Marshal(std::string_view type, std::span<const uint8_t> sid, const T& record) {
  auto d = EncodeJSON(record);
  if (!d) return std::unexpected(d.error());
  return MarshalRaw(type, sid, *d);
}

// Strict decoding of the envelope's d; an error gets the message type in front ("offer: ...").
base::Error PrefixType(const Envelope& env, const base::Error& err);
template <Record T>
base::Status DecodeD(const Envelope& env, T& out, std::span<const std::string_view> required) {
  auto st = DecodeStrict(env.d.text, out, required);
  if (!st) return std::unexpected(PrefixType(env, st.error()));
  return {};
}
template <Record T>
base::Status DecodeD(const Envelope& env, T& out, std::initializer_list<std::string_view> required = {}) {
  return DecodeD(env, out, std::span<const std::string_view>(required.begin(), required.size()));
}

}  // namespace protocol
