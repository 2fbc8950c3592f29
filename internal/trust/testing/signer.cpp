/*
 * Builds signed test records with real keys. Base64url and JSON-string helpers feed spec structs
 * whose JSON() methods write bundles, approvals and descriptors as text, and Ed25519Key and
 * Passkey sign the exact bytes of that text. Passkey::Assert wraps a challenge in WebAuthn
 * authenticator data and clientDataJSON and returns a proof object; Approve and World::MakeOffer
 * give it context hashes of approval or descriptor bytes. World ties one root key, a two-operator
 * bundle, a device key and a console fingerprint to one point in time. Its Policy captures this,
 * so the World must outlive that policy; any OpenSSL failure aborts through Die.
 */
#include "internal/trust/testing/signer.h"

#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstdio>

namespace trust::testing {
namespace {

// Aborts instead of returning an error, so every helper here can return plain values.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test signer: %s\n", what);
  std::abort();
}

struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MDCtx = std::unique_ptr<EVP_MD_CTX, MDCtxFree>;

std::string Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// Unpadded base64url: each full 3-byte group gives 4 characters, a 1-byte tail gives 2 and a
// 2-byte tail gives 3, with no '=' padding. Example: {0xFF} gives v = 0xFF0000 and indices 63 and
// 48, so "_w".
std::string B64(std::span<const uint8_t> data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // (n*4+2)/3 is the exact unpadded length: 1 byte gives 2, 2 give 3, 3 give 4.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes big-endian into 24 bits; the four 6-bit slices are then read from the top.
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (data.size() - i == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (data.size() - i == 2) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

std::string B64(std::string_view data) { return B64(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())); }

std::string JSONString(std::string_view text) {
  std::string out = "\"";
  // Iterating as unsigned char makes bytes 0x80 and above compare as large values, so the < 0x20
  // test does not turn them into escapes.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string ToText(std::span<const uint8_t> data) { return std::string(data.begin(), data.end()); }
std::string UTC(base::Time t) { return t.RFC3339(); }

// Hashes the context, one zero byte, then msg; the zero byte marks where the context ends.
// Ed25519Key::Sign uses the same framing but signs the raw bytes instead of their hash.
crypto::Digest ContextHash(std::string_view context, std::span<const uint8_t> msg) {
  Bytes framed(context.begin(), context.end());
  framed.push_back(0);
  framed.insert(framed.end(), msg.begin(), msg.end());
  return crypto::Sha256(framed);
}
// The two challenges differ only in their context string, so the same bytes give a different
// challenge in each role.
crypto::Digest SessionChallenge(std::span<const uint8_t> d) { return ContextHash("brindlemark/session/v1", d); }
crypto::Digest ApprovalChallenge(std::span<const uint8_t> a) { return ContextHash("brindlemark/approve/v1", a); }

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  crypto::RandomBytes(out);
  return out;
}

// --- Ed25519 ---

Ed25519Key::Ed25519Key(uint8_t seed) {
  // The raw private key is 32 copies of the seed byte before byte 0 is overwritten, so one seed
  // gives the same key on every run.
  std::array<uint8_t, 32> raw{};
  raw.fill(seed);
  raw[0] = 0xB7;  // keeps test seeds apart from any all-same-byte key used elsewhere
  key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  if (!key_) Die("Ed25519 key");
}

Bytes Ed25519Key::Public() const {
  Bytes out(32);
  size_t n = out.size();
  // n goes in as the buffer size and comes back as the length written; anything other than 32
  // bytes aborts.
  if (EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &n) != 1 || n != 32) Die("Ed25519 public key");
  return out;
}

std::string Ed25519Key::PublicB64() const { return B64(Public()); }

// Pure Ed25519 signs the whole message in one EVP_DigestSign call with no digest named, so the
// framed bytes are built in full first.
Bytes Ed25519Key::Sign(std::string_view context, std::span<const uint8_t> msg) const {
  Bytes framed(context.begin(), context.end());
  framed.push_back(0);
  framed.insert(framed.end(), msg.begin(), msg.end());
  MDCtx ctx(EVP_MD_CTX_new());
  Bytes sig(64);
  size_t n = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, framed.data(), framed.size()) != 1 || n != 64) {
    Die("Ed25519 sign");
  }
  return sig;
}

// --- Passkey ---

Passkey::Passkey(Bytes credential_id) : id_(std::move(credential_id)) {
  // An empty id is replaced by 16 random bytes, so a Passkey never has an empty credential id.
  if (id_.empty()) id_ = RandomBytes(16);
  // Each construction generates a new random P-256 key, unlike the seeded Ed25519Key.
  key_.reset(EVP_EC_gen("P-256"));
  if (!key_) Die("P-256 key");
}

Bytes Passkey::SPKI() const {
  // i2d_PUBKEY allocates the DER buffer because der starts null and returns its length; the bytes
  // are copied out before OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key_.get(), &der);
  if (n <= 0) Die("SPKI");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Bytes Passkey::SignDER(std::span<const uint8_t> data) const {
  MDCtx ctx(EVP_MD_CTX_new());
  // The first EVP_DigestSign call, with a null output, only reports the maximum size. The second
  // call signs, and the resize trims to the actual DER length, which varies from one ECDSA
  // signature to the next.
  size_t n = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1) {
    Die("ECDSA sign");
  }
  Bytes sig(n);
  if (EVP_DigestSign(ctx.get(), sig.data(), &n, data.data(), data.size()) != 1) Die("ECDSA sign");
  sig.resize(n);
  return sig;
}

std::string Passkey::Assert(std::span<const uint8_t> challenge, const AssertOptions& o) const {
  // authenticatorData is SHA-256(rp_id), one flags byte and a big-endian 4-byte sign count: 37
  // bytes, with no attested data or extensions. Example: sign_count 7 appends 00 00 00 07.
  const crypto::Digest rp = crypto::Sha256(o.rp_id);
  Bytes auth(rp.begin(), rp.end());
  auth.push_back(o.flags);
  for (int shift = 24; shift >= 0; shift -= 8) auth.push_back(static_cast<uint8_t>(o.sign_count >> shift));

  std::string client;
  // client_data replaces the whole clientDataJSON verbatim. Otherwise it is built with type,
  // challenge, origin and the optional crossOrigin in that order; the challenge is the base64url
  // of its bytes unless challenge_text overrides it.
  if (o.client_data) {
    client = *o.client_data;
  } else {
    client = fmt::format(R"({{"type":{},"challenge":{},"origin":{})", JSONString(o.type),
                         JSONString(o.challenge_text ? *o.challenge_text : B64(challenge)), JSONString(o.origin));
    if (o.cross_origin) client += fmt::format(R"(,"crossOrigin":{})", Bool(*o.cross_origin));
    client += "}";
  }

  // The signature covers authenticatorData followed by SHA-256 of the exact clientDataJSON text.
  const crypto::Digest ch = crypto::Sha256(client);
  Bytes signed_data = auth;
  signed_data.insert(signed_data.end(), ch.begin(), ch.end());
  Bytes sig = SignDER(signed_data);
  // Flips the low bit of the last DER byte, which belongs to the s integer, so the length and the
  // DER structure stay the same.
  if (o.corrupt_signature) sig.back() ^= 0x01;

  // Authenticator data, clientDataJSON and signature are all base64url in the proof;
  // clientDataJSON is encoded from its exact text.
  return fmt::format(
      R"({{"type":{},"credential_id":"{}","authenticator_data":"{}","client_data_json":"{}","signature":"{}"}})",
      JSONString(o.proof_type), B64(o.credential_id ? *o.credential_id : id_), B64(auth), B64(client), B64(sig));
}

// --- Records ---

CredentialSpec CredentialSpec::Of(const Passkey& key, std::string label, bool unattended, bool approver) {
  CredentialSpec c;
  c.id = key.ID();
  c.spki = key.SPKI();
  c.label = std::move(label);
  c.unattended = unattended;
  c.approver = approver;
  return c;
}

// Members are written in a fixed order, with commas placed by index. approval_epoch appears only
// when nonzero, and a credential's unattended and approver appear only when true.
std::string BundleSpec::JSON() const {
  std::string s = fmt::format(R"({{"type":{},"v":{},"serial":{},"issued":"{}","expires":"{}","rp_id":{},"origins":[)",
                              JSONString(type), v, serial, UTC(issued), UTC(expires), JSONString(rp_id));
  for (size_t i = 0; i < origins.size(); ++i) {
    if (i) s += ',';
    s += JSONString(origins[i]);
  }
  s += R"(],"operators":[)";
  for (size_t i = 0; i < operators.size(); ++i) {
    const OperatorSpec& op = operators[i];
    s += fmt::format(R"({}{{"id":{},"name":{},"org":{},"credentials":[)", i ? "," : "", JSONString(op.id),
                     JSONString(op.name), JSONString(op.org));
    for (size_t j = 0; j < op.credentials.size(); ++j) {
      const CredentialSpec& c = op.credentials[j];
      s += fmt::format(R"({}{{"id":"{}","alg":{},"spki":"{}","label":{})", j ? "," : "", B64(c.id), JSONString(c.alg),
                       B64(c.spki), JSONString(c.label));
      if (c.unattended) s += R"(,"unattended":true)";
      if (c.approver) s += R"(,"approver":true)";
      s += "}";
    }
    s += "]}";
  }
  s += R"(],"release_keys":[)";
  for (size_t i = 0; i < release_keys.size(); ++i) {
    const ReleaseKeySpec& k = release_keys[i];
    s += fmt::format(R"({}{{"id":{},"alg":{},"key":"{}"}})", i ? "," : "", JSONString(k.id), JSONString(k.alg),
                     B64(k.key));
  }
  s += "]";
  if (approval_epoch != 0) s += fmt::format(R"(,"approval_epoch":{})", approval_epoch);
  s += "}";
  return s;
}

std::string SignedBundle::JSON() const {
  return fmt::format(R"({{"root_key_id":{},"bundle_b64":"{}","sig":"{}"}})", JSONString(root_key_id), B64(bundle),
                     B64(sig));
}

// Assigns the raw bundle bytes to bundle_b64; only JSON() encodes them as base64url.
protocol::BundleEnvelope SignedBundle::Record() const {
  protocol::BundleEnvelope e;
  e.root_key_id = root_key_id;
  e.bundle_b64 = bundle;
  e.sig = sig;
  return e;
}

// Signs under the bundle context before the bytes are moved into the record; signing after the
// move would use a moved-from buffer.
SignedBundle SignBundle(const Ed25519Key& root, std::string root_key_id, Bytes bundle) {
  SignedBundle sb;
  sb.root_key_id = std::move(root_key_id);
  sb.sig = root.Sign("brindlemark/bundle/v1", bundle);
  sb.bundle = std::move(bundle);
  return sb;
}

// approver is always written, as true or false; unattended only when true. issued and expires
// close the object.
std::string ApprovalSpec::JSON() const {
  std::string s = fmt::format(
      R"({{"type":{},"v":{},"epoch":{},"operator":{},"credential":{{"id":"{}","alg":{},"spki":"{}","label":{}}},"approver":{})",
      JSONString(type), v, epoch, JSONString(op), B64(credential_id), JSONString(alg), B64(spki), JSONString(label),
      Bool(approver));
  if (unattended) s += R"(,"unattended":true)";
  s += fmt::format(R"(,"issued":"{}","expires":"{}"}})", UTC(issued), UTC(expires));
  return s;
}

// The approval bytes are hashed into the challenge before they are moved into the link, so the
// proof covers exactly the stored bytes.
ChainLink Approve(const Passkey& approver, Bytes approval_bytes, const AssertOptions& opts) {
  ChainLink link;
  link.proof = approver.Assert(ApprovalChallenge(approval_bytes), opts);
  link.approval = std::move(approval_bytes);
  return link;
}

// Serialises the spec once, so the signed bytes and the stored bytes are the same text.
ChainLink Approve(const Passkey& approver, const ApprovalSpec& approval, const AssertOptions& opts) {
  return Approve(approver, ToBytes(approval.JSON()), opts);
}

// Each proof is already JSON and is inserted unquoted, while each approval is written as a
// base64url string.
std::string ChainJSON(std::span<const ChainLink> links) {
  std::string s = "[";
  for (size_t i = 0; i < links.size(); ++i) {
    s += fmt::format(R"({}{{"approval_b64":"{}","proof":{}}})", i ? "," : "", B64(links[i].approval), links[i].proof);
  }
  return s + "]";
}

// target holds agent_key, device_id, both joined by a comma, or neither; with both empty it
// becomes {}.
std::string DescriptorSpec::JSON() const {
  std::string target;
  if (!agent_key.empty()) target += fmt::format(R"("agent_key":"{}")", B64(agent_key));
  if (!device_id.empty()) target += fmt::format(R"({}"device_id":{})", target.empty() ? "" : ",", JSONString(device_id));
  return fmt::format(
      R"({{"type":{},"v":{},"session_id":"{}","mode":{},"target":{{{}}},"operator":{},"credential_id":"{}","agent_nonce":"{}","console_fp":{{"alg":{},"value":"{}"}},"created":"{}"}})",
      JSONString(type), v, B64(session_id), JSONString(mode), target, JSONString(op), B64(credential_id),
      B64(agent_nonce), JSONString(fp_alg), B64(console_fp), UTC(created));
}

// Example: {0x0A, 0xFF} gives 0A:FF; an empty span gives an empty string.
std::string FingerprintHex(std::span<const uint8_t> fp) {
  std::string s;
  for (size_t i = 0; i < fp.size(); ++i) s += fmt::format("{}{:02X}", i ? ":" : "", fp[i]);
  return s;
}

// With no media_fps, two media sections reuse fp, so all three fingerprint lines agree. eol also
// follows the last line.
std::string OfferSDP(std::span<const uint8_t> fp, std::string_view eol, const std::vector<Bytes>& media_fps) {
  std::vector<Bytes> media = media_fps;
  if (media.empty()) media = {Bytes(fp.begin(), fp.end()), Bytes(fp.begin(), fp.end())};
  std::string s;
  auto line = [&](std::string_view l) {
    s += l;
    s += eol;
  };
  line("v=0");
  line("o=- 4611731400430051336 2 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  line("a=group:BUNDLE 0 1");
  line("a=fingerprint:sha-256 " + FingerprintHex(fp));
  for (size_t i = 0; i < media.size(); ++i) {
    // The first media section is video and any later ones are data channels; each gets its own mid
    // and fingerprint line.
    if (i == 0) {
      line("m=video 9 UDP/TLS/RTP/SAVPF 96");
    } else {
      line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
    }
    line("c=IN IP4 0.0.0.0");
    line(fmt::format("a=mid:{}", i));
    line("a=ice-ufrag:Wb3f");
    line("a=ice-pwd:q0hWqk8vG4RjE2Dd3bVtQe6F");
    line("a=fingerprint:sha-256 " + FingerprintHex(media[i]));
    line("a=setup:actpass");
  }
  return s;
}

std::string Offer::JSON() const {
  // proof and chain are spliced in as raw JSON; the descriptor is base64url and the SDP a JSON
  // string.
  std::string s = fmt::format(R"({{"descriptor_b64":"{}","proof":{},"sdp":{})", B64(descriptor), proof, JSONString(sdp));
  if (chain) s += R"(,"chain":)" + *chain;
  return s + "}";
}

protocol::Offer Offer::Record() const {
  protocol::Offer o;
  o.descriptor_b64 = descriptor;
  o.proof = protocol::RawJSON(proof);
  o.sdp = sdp;
  if (chain) o.chain = protocol::RawJSON(*chain);
  return o;
}

// --- World ---

World::World(base::Time t) : now(t) {
  // Issued one day before now and expiring 30 days after it, so the bundle is valid at now with
  // room to move the clock.
  bundle.issued = now.Add(-std::chrono::hours(24));
  bundle.expires = now.Add(std::chrono::hours(24 * 30));
  bundle.approval_epoch = 1;
  // The first operator's credential is both unattended and approver, the second's neither.
  // Approval() copies approval_epoch 1 into each approval.
  bundle.operators = {
      OperatorSpec{"anna", "Anna de Vries", "Brindlemark Support",
                   {CredentialSpec::Of(anna, "Anna's sleutel", /*unattended=*/true, /*approver=*/true)}},
      OperatorSpec{"bert", "Bert Jansen", "Brindlemark Support",
                   {CredentialSpec::Of(bert, "Bert's sleutel", /*unattended=*/false, /*approver=*/false)}},
  };
  // The device id is the base64url of the first 16 bytes of SHA-256 over the device SPKI; 16 bytes
  // give 22 characters.
  const Bytes spki = device.SPKI();
  const crypto::Digest h = crypto::Sha256(spki);
  device_id = B64(std::span(h.data(), 16));
  // SHA-256 of a constant text. Descriptor and MakeOffer both use it, so the descriptor's
  // console_fp matches every fingerprint line in the SDP.
  const crypto::Digest cert = crypto::Sha256("console certificate");
  console_fp.assign(cert.begin(), cert.end());
}

// Serialises the bundle at call time, so changes made to bundle before this call are signed.
SignedBundle World::Signed() const { return SignBundle(root, root_id, ToBytes(bundle.JSON())); }

trust::Policy World::Policy() const {
  trust::Policy p;
  p.roots.emplace(root_id, root.Public());
  p.min_serial = 1;
  // Captures this, so the World must outlive the Policy; now is read on each call.
  p.now = [this] { return now; };
  return p;
}

trust::HostIdentity World::Host() const { return trust::HostIdentity{{}, device_id, "unattended"}; }

AssertOptions World::Assertion() const {
  AssertOptions o;
  o.rp_id = bundle.rp_id;
  // An empty origins list gives an empty origin instead of failing.
  o.origin = bundle.origins.empty() ? "" : bundle.origins.front();
  return o;
}

DescriptorSpec World::Descriptor(const Passkey& key, std::string op, std::span<const uint8_t> nonce) const {
  DescriptorSpec d;
  // Each descriptor gets a fresh random 16-byte session id.
  d.session_id = RandomBytes(16);
  d.device_id = device_id;
  d.op = std::move(op);
  d.credential_id = key.ID();
  d.agent_nonce.assign(nonce.begin(), nonce.end());
  d.console_fp = console_fp;
  d.created = now;
  return d;
}

ApprovalSpec World::Approval(const Passkey& approved, std::string op, bool approver, bool unattended) const {
  ApprovalSpec a;
  a.epoch = bundle.approval_epoch;
  a.op = std::move(op);
  a.credential_id = approved.ID();
  a.spki = approved.SPKI();
  a.approver = approver;
  a.unattended = unattended;
  a.issued = now.Add(-std::chrono::hours(1));
  a.expires = now.Add(std::chrono::hours(24 * 30));
  return a;
}

Offer World::MakeOffer(const Bytes& descriptor, const Passkey& key, const AssertOptions& opts,
                       std::optional<std::string> chain) const {
  Offer o;
  o.descriptor = descriptor;
  // The proof covers SessionChallenge over the descriptor's exact bytes, and the SDP carries the
  // world's console_fp on all three fingerprint lines.
  o.proof = key.Assert(SessionChallenge(descriptor), opts);
  o.sdp = OfferSDP(console_fp);
  o.chain = std::move(chain);
  return o;
}

Offer World::MakeOffer(const DescriptorSpec& d, const Passkey& key, std::optional<std::string> chain) const {
  // Uses Assertion(), so the proof matches the bundle's relying party and first origin.
  return MakeOffer(ToBytes(d.JSON()), key, Assertion(), std::move(chain));
}

}  // namespace trust::testing
