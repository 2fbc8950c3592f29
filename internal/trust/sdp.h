// DTLS certificate fingerprints as an SDP announces them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace trust {

using Fingerprint = std::array<uint8_t, 32>;

// The SHA-256 fingerprints of every fingerprint line of sdp, in order. Every line that mentions
// "fingerprint" in any case must be a well-formed a=fingerprint:sha-256 line, and at least one
// must be present. LF and CRLF line ends read alike.
base::Result<std::vector<Fingerprint>> SDPFingerprints(std::string_view sdp);

// 32 colon-separated pairs of hex digits (either case) as bytes.
base::Result<Fingerprint> ParseFingerprintHex(std::string_view value);

}  // namespace trust
