/*
 * Parses and writes the envelope {t, sid, d} around each message. ParseEnvelope checks size,
 * decodes strictly with t and d required, then rejects an empty t and a sid that is neither empty
 * nor 16 bytes. MarshalRaw writes the text directly and checks the size afterwards.
 */
#include "internal/protocol/envelope.h"

#include <fmt/format.h>

namespace protocol {

// These are sentinels, so callers can recognise them with base::Is.
const base::Error ErrMessageTooLarge = base::Error::Sentinel("bericht te groot");
const base::Error ErrTypeMissing = base::Error::Sentinel("t ontbreekt");
const base::Error ErrSidLength = base::Error::Sentinel("sid moet 16 bytes zijn");

base::Result<Envelope> ParseEnvelope(std::string_view msg) {
  if (msg.size() > kMaxEnvelope) return base::Fail(ErrMessageTooLarge);
  Envelope env;
  if (auto st = DecodeStrict(msg, env, {"t", "d"}); !st) return std::unexpected(st.error());
  if (env.t.empty()) return base::Fail(ErrTypeMissing);
  // An absent sid and "" both leave sid empty, and both are accepted.
  if (!env.sid.empty() && env.sid.size() != kSessionIDLen) return base::Fail(ErrSidLength);
  return env;
}

base::Result<std::string> MarshalRaw(std::string_view type, std::span<const uint8_t> sid, std::string_view record) {
  json::Writer w;
  w.Raw("{\"t\":");
  w.String(type);
  if (!sid.empty()) {
    w.Raw(",\"sid\":");
    w.Base64(sid);
  }
  w.Raw(",\"d\":");
  w.Raw(record);
  w.Char('}');
  // The size is checked after writing because escaping can lengthen the output. The error names
  // the type.
  if (w.out().size() > kMaxEnvelope) return base::Fail(fmt::format("bericht {} te groot", type));
  return w.Take();
}

// Prefixes the error with the message type, giving texts such as "offer: ...".
base::Error PrefixType(const Envelope& env, const base::Error& err) { return base::Wrap(err, env.t); }

}  // namespace protocol
