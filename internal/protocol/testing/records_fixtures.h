// Valid sample records for tests: each passes its parser as built, so a test changes one thing.
#pragma once

#include <string>

#include "internal/protocol/bundle.h"
#include "internal/protocol/descriptor.h"

namespace protocol::testing {

// A fresh P-256 key's SubjectPublicKeyInfo in canonical DER (91 bytes).
Bytes NewP256SPKI();

// Two operators ("alice" with two credentials, "bob" with one), two origins, one release key,
// valid for 30 days from 2026-01-01.
Bundle SampleBundle();
Approval SampleApproval();
Descriptor SampleDescriptor();  // unattended, aimed at a device id
WebAuthnES256Proof SampleProof();
EnrollRequest SampleEnrollRequest();

}  // namespace protocol::testing
