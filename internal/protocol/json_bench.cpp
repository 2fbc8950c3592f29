// Strict decoding of a realistic offer envelope (about 10 KB: SDP, descriptor, passkey proof, one approval
// link) against a general DOM parser and the fastest DOM parser we know of.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstdlib>
#include <string>

#include "internal/protocol/envelope.h"

namespace {

using namespace protocol;

// Decoded as a nested record inside Offer; its members tuple maps each JSON key to a field, and
// none carries omitempty, so all three keys are written whenever the enclosing optional is
// present.
struct TURN {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  static constexpr auto members = std::tuple{member("urls", &TURN::urls), member("username", &TURN::username),
                                             member("credential", &TURN::credential)};
};

// The three members without omitempty are the ones BM_StrictOffer passes as required; chain, turn
// and resume are left out of the written text when their codec reports them empty.
struct Offer {
  Bytes descriptor_b64;
  RawJSON proof;
  std::string sdp;
  RawJSON chain;
  std::optional<TURN> turn;
  Bytes resume;
  static constexpr auto members = std::tuple{
      member("descriptor_b64", &Offer::descriptor_b64), member("proof", &Offer::proof), member("sdp", &Offer::sdp),
      member("chain", &Offer::chain, omitempty),        member("turn", &Offer::turn, omitempty),
      member("resume", &Offer::resume, omitempty)};
};

// Deterministic filler: byte i is i*131+seed cut to eight bits, e.g. i=2, seed=1 gives 263, stored
// as 7; each call site uses its own seed, so fields differ.
Bytes Filler(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + seed);
  return b;
}

// Built as literal JSON text so it can be stored verbatim through RawJSON, both as the offer's
// proof and inside the chain entry.
std::string Proof() {
  return R"({"type":"webauthn-es256","credential_id":")" + EncodeB64(Filler(64, 1)) + R"(","authenticator_data":")" +
         EncodeB64(Filler(37, 2)) + R"(","client_data_json":")" + EncodeB64(Filler(240, 3)) + R"(","signature":")" +
         EncodeB64(Filler(71, 4)) + R"("})";
}

std::string OfferEnvelope() {
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n";
  // Two media sections, the first video and the second a data channel; each gets 24 payload types
  // of three lines and 10 host candidates, giving the sdp string realistic bulk.
  for (int m = 0; m < 2; ++m) {
    sdp += m == 0 ? "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100 101\r\n" : "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    sdp += "c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:Xy7q\r\na=ice-pwd:5vJd0bq2rWm1N3xk9s8TzYhA\r\n"
           "a=ice-options:trickle\r\na=fingerprint:sha-256 "
           "4A:1F:9C:22:7B:E0:55:13:AB:CD:EF:01:23:45:67:89:9A:BC:DE:F0:12:34:56:78:9A:BC:DE:F0:11:22:33:44\r\n"
           "a=setup:actpass\r\n";
    sdp += "a=mid:" + std::to_string(m) + "\r\n";
    for (int i = 0; i < 24; ++i) {
      sdp += "a=rtpmap:" + std::to_string(96 + i) + " VP8/90000\r\na=rtcp-fb:" + std::to_string(96 + i) +
             " goog-remb\r\na=rtcp-fb:" + std::to_string(96 + i) + " transport-cc\r\n";
    }
    for (int i = 0; i < 10; ++i) {
      sdp += "a=candidate:" + std::to_string(1000 + i) +
             " 1 udp 2122260223 192.168.1." + std::to_string(10 + i) + " 5" + std::to_string(1000 + i) +
             " typ host generation 0 network-id 1\r\n";
    }
  }
  std::string descriptor = R"({"type":"brindlemark.session","v":1,"session_id":")" + EncodeB64(Filler(16, 5)) +
                           R"(","mode":"unattended","host":"ungWv48Bz-pBQUDeXa4iIw","fingerprint":")" +
                           EncodeB64(Filler(32, 6)) + R"(","nonce":")" + EncodeB64(Filler(32, 7)) +
                           R"(","operator":"op-17","credential":")" + EncodeB64(Filler(64, 8)) +
                           R"(","created":"2026-12-13T15:00:00Z","expires":"2026-12-13T15:05:00Z"})";
  std::string approval = EncodeB64(Filler(700, 9));
  // The approval is a base64 string inside the chain's raw JSON, so a decode into Offer only
  // checks and skips it rather than decoding it.
  std::string chain = R"([{"approval_b64":")" + approval + R"(","signer":")" + EncodeB64(Filler(64, 10)) +
                      R"(","proof":)" + Proof() + "}]";
  // Filled through the same record type the benchmark decodes into, so the marshalled keys are
  // exactly those the strict decode accepts.
  Offer offer;
  offer.descriptor_b64 = Bytes(descriptor);
  offer.proof = RawJSON(Proof());
  offer.sdp = sdp;
  offer.chain = RawJSON(chain);
  offer.turn = TURN{{"turns:turn.zephorin.example:443?transport=tcp"}, "1765638000:op-17", EncodeB64(Filler(20, 11))};
  offer.resume = Filler(32, 12);
  auto msg = Marshal("offer", Filler(16, 13), offer);
  // A failed marshal aborts, since timing a decode of a missing envelope would measure nothing.
  if (!msg) std::abort();
  return *msg;
}

// Built on first call and kept in a function-local static, so envelope construction runs once and
// never inside a timed loop.
const std::string& Text() {
  static const std::string text = OfferEnvelope();
  return text;
}

// Times the full typed path: tokenizing the envelope and decoding the offer into a record, with
// descriptor_b64, proof and sdp required.
void BM_StrictOffer(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    auto env = ParseEnvelope(text);
    Offer offer;
    auto st = DecodeD(*env, offer, {"descriptor_b64", "proof", "sdp"});
    // A failed decode aborts so a broken decoder cannot report a fast time.
    if (!st) std::abort();
    // Keeps the decoded record observable so the optimizer cannot drop the decode.
    benchmark::DoNotOptimize(offer);
  }
  // Throughput is iterations times envelope size, so all three benchmarks report comparable bytes
  // per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // Also reports the envelope size itself, which depends on how Marshal lays the offer out.
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_StrictOffer);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    // parse throws on malformed input, which would end the run rather than abort.
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_SimdjsonDom(benchmark::State& state) {
  const std::string& text = Text();
  // Parser and padded copy are made once outside the loop, so only parsing is timed; the parser's
  // internal buffers are reused across iterations.
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  for (auto _ : state) {
    simdjson::dom::element doc;
    // get returns a nonzero error code on failure, which aborts.
    if (parser.parse(padded).get(doc)) std::abort();
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonDom);

}  // namespace

BENCHMARK_MAIN();
