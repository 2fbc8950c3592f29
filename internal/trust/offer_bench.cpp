// CheckOffer on valid offers, next to the two signature checks alone.
#include <benchmark/benchmark.h>

#include <vector>

#include "internal/trust/crypto.h"
#include "internal/trust/offer.h"
#include "internal/trust/testing/signer.h"

namespace trust {
namespace {

using testing::Bytes;

// Offers are built in batches of the store's capacity, outside the timed region, since every
// offer needs a nonce of its own.
void RunOffers(benchmark::State& state, bool chained) {
  testing::World w;
  testing::Passkey k1, k2, k3;
  std::optional<std::string> chain;
  const testing::Passkey* signer = &w.anna;
  if (chained) {
    const testing::ChainLink links[] = {
        testing::Approve(w.anna, w.Approval(k1, "anna", true, true), w.Assertion()),
        testing::Approve(k1, w.Approval(k2, "anna", true, true), w.Assertion()),
        testing::Approve(k2, w.Approval(k3, "anna", false, true), w.Assertion()),
    };
    chain = testing::ChainJSON(links);
    signer = &k3;
  }
  const protocol::BundleEnvelope env = w.Signed().Record();
  const Policy policy = w.Policy();
  const HostIdentity host = w.Host();
  NonceStore store;
  std::vector<protocol::Offer> batch;
  size_t next = kMaxOpenNonces;
  for (auto _ : state) {
    if (next == batch.size() || batch.empty()) {
      state.PauseTiming();
      batch.clear();
      for (size_t i = 0; i < kMaxOpenNonces; ++i) {
        testing::DescriptorSpec d = w.Descriptor(*signer, "anna", store.Issue());
        batch.push_back(w.MakeOffer(d, *signer, chain).Record());
      }
      next = 0;
      state.ResumeTiming();
    }
    const OfferCheck r = CheckOffer(policy, host, &env, batch[next++], &store);
    if (!r.ok()) {
      state.SkipWithError(r.status.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.verified.descriptor_hash.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CheckOfferDirect(benchmark::State& state) { RunOffers(state, false); }
void BM_CheckOfferThreeLinkChain(benchmark::State& state) { RunOffers(state, true); }

// The crypto-only bound of a direct offer: one Ed25519 and one ECDSA P-256 verification.
void BM_SignatureChecksOnly(benchmark::State& state) {
  testing::World w;
  const testing::SignedBundle sb = w.Signed();
  Bytes framed = testing::ToBytes("brindlemark/bundle/v1");
  framed.push_back(0);
  framed.insert(framed.end(), sb.bundle.begin(), sb.bundle.end());
  const Bytes root = w.root.Public();
  const Bytes data = testing::ToBytes("authenticator data and client data hash, about seventy bytes long....");
  const Bytes der = w.anna.SignDER(data);
  auto key = crypto::KeyFromSPKI(w.anna.SPKI());
  for (auto _ : state) {
    bool ok = crypto::VerifyEd25519(root, framed, sb.sig) && crypto::VerifyES256DER(key.get(), data, der);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CheckOfferDirect);
BENCHMARK(BM_CheckOfferThreeLinkChain);
BENCHMARK(BM_SignatureChecksOnly);

}  // namespace
}  // namespace trust

BENCHMARK_MAIN();
