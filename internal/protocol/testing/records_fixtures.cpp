/*
 * Builds valid sample records for tests, filling every field so each record passes its parser
 * unchanged. Keys come from NewP256SPKI, which makes a new key on each call, so no two credentials
 * or approvals share an SPKI. Other binary fields are filled vectors of a fixed byte, of the
 * length their field expects. The bundle's approval epoch equals the sample approval's epoch.
 */
#include "internal/protocol/testing/records_fixtures.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace protocol::testing {

Bytes NewP256SPKI() {
  // EVP_PKEY_Q_keygen returns null on failure, which is turned into an exception.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                          &EVP_PKEY_free);
  if (!key) throw std::runtime_error("P-256 key generation failed");
  unsigned char* der = nullptr;
  // i2d_PUBKEY allocates the buffer because der starts null; n is its length in bytes.
  const int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) throw std::runtime_error("SPKI encoding failed");
  // The bytes are copied before the buffer is freed.
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Bundle SampleBundle() {
  Bundle b;
  b.type = "brindlemark.bundle";
  b.v = 1;
  b.serial = 12;
  b.issued = "2026-01-01T00:00:00Z";
  b.expires = "2026-01-31T00:00:00Z";
  b.rp_id = "console.example";
  b.origins = {"https://console.example", "https://backup.console.example:8443"};
  // Each credential gets its own fresh key; only the first credential of the first operator has
  // both trailing flags set.
  b.operators = {
      Operator{"alice",
               "Alice de Vries",
               "Helpdesk Noord",
               {Credential{Bytes(std::string_view("alice-key-1")), "ES256", NewP256SPKI(), "Laptop", true, true},
                Credential{Bytes(std::string_view("alice-key-2")), "ES256", NewP256SPKI(), "Telefoon", false, false}}},
      Operator{"bob",
               "Bob Jansen",
               "Helpdesk Zuid",
               {Credential{Bytes(std::string_view("bob-key-1")), "ES256", NewP256SPKI(), "Sleutel", false, false}}},
  };
  // 32 bytes, the length of an Ed25519 public key.
  b.release_keys = std::vector<ReleaseKey>{ReleaseKey{"release-2026", "Ed25519", Bytes(std::vector<uint8_t>(32, 7))}};
  // Equals SampleApproval's epoch, so the sample approval belongs to this bundle.
  b.approval_epoch = 3;
  return b;
}

Approval SampleApproval() {
  Approval a;
  a.type = "brindlemark.approval";
  a.v = 1;
  a.epoch = 3;
  // This operator id is not among the sample bundle's operators.
  a.op = "carol";
  // A fresh key, so it never matches an SPKI in the sample bundle.
  a.credential = ApprovedCredential{Bytes(std::string_view("carol-key")), "ES256", NewP256SPKI(), "Werkplek"};
  a.approver = true;
  a.unattended = false;
  a.issued = "2026-01-01T00:00:00Z";
  a.expires = "2026-03-01T00:00:00Z";
  return a;
}

Descriptor SampleDescriptor() {
  Descriptor d;
  d.type = "brindlemark.session";
  d.v = 1;
  d.session_id = Bytes(std::vector<uint8_t>(16, 1));
  d.mode = "unattended";
  d.target.device_id = "AAECAwQFBgcICQoLDA0ODw";  // bytes 0..15
  d.op = "alice";
  // The id of the first operator's first credential in SampleBundle, so descriptor and bundle
  // agree.
  d.credential_id = Bytes(std::string_view("alice-key-1"));
  d.agent_nonce = Bytes(std::vector<uint8_t>(32, 2));
  // 32 bytes, the length of a SHA-256 digest.
  d.console_fp = Fingerprint{"sha-256", Bytes(std::vector<uint8_t>(32, 3))};
  // Carries fractional seconds, so the time format with a fraction is exercised.
  d.created = "2026-01-02T10:00:00.5Z";
  return d;
}

WebAuthnES256Proof SampleProof() {
  WebAuthnES256Proof p;
  p.type = "webauthn-es256";
  p.credential_id = Bytes(std::string_view("alice-key-1"));
  // 37 bytes: WebAuthn's minimum authenticator data, a 32-byte RP id hash, one flags byte and a
  // 4-byte counter.
  p.authenticator_data = Bytes(std::vector<uint8_t>(37, 5));
  p.client_data_json = Bytes(std::string_view(R"({"type":"webauthn.get"})"));
  p.signature = Bytes(std::vector<uint8_t>(70, 9));
  return p;
}

EnrollRequest SampleEnrollRequest() {
  EnrollRequest r;
  r.type = "brindlemark.enroll";
  r.v = 1;
  r.code = "abcdefghijklmnop";
  // A fresh key per request, in the same canonical form ParseP256SPKI accepts.
  r.device_key = NewP256SPKI();
  r.host = "WERKPLEK-07";
  r.os = "Windows 10.0.19045";
  r.build = "0.2.90";
  r.created = "2026-01-02T10:00:00Z";
  return r;
}

}  // namespace protocol::testing
