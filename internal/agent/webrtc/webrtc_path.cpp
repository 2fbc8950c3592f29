/*
 * Picks a succeeded candidate pair from a stats report and names its local and remote candidate
 * types for console output.
 */
#include "internal/agent/webrtc/webrtc_path.h"

#include <fmt/format.h>

namespace agent {

namespace {

std::string Name(const StatsCandidate& c, bool local) {
  const std::string& t = c.candidateType;
  // Only a local relay candidate gets its relay protocol added; a remote one reads as its plain
  // type.
  if (t == "relay" && local && !c.relayProtocol.empty()) return "relay via " + c.relayProtocol;
  return t;
}

}  // namespace

std::string describePath(const StatsReport& report) {
  const StatsCandidatePair* pick = nullptr;
  for (const auto& p : report.pairs) {
    if (p.state != "succeeded") continue;
    // The first succeeded pair stays unless a later one is nominated and it is not: an unnominated
    // A, then a nominated B, gives B.
    if (!pick || (p.nominated && !pick->nominated)) pick = &p;
  }
  if (!pick) return "";
  const StatsCandidate* l = report.Find(pick->localCandidateId);
  const StatsCandidate* r = report.Find(pick->remoteCandidateId);
  if (!l || !r || !l->isCandidate || !r->isCandidate) return "";
  return fmt::format("hier {}, andere kant {}", Name(*l, true), Name(*r, false));
}

}  // namespace agent
