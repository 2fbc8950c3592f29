/*
 * Tests the meter's summary over unordered, non-finite, single and over-capacity input, the
 * session line's wording and rounding, and describePath's choice of the succeeded pair and how it
 * names both candidates, from a table of cases run against one shared candidate list.
 */
#include "internal/agent/media/pacer_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/agent/webrtc/webrtc_path.h"

namespace agent {
namespace {

TEST(meter, SummaryOfSamples) {
  meter m;
  EXPECT_EQ(m.summary().count, 0u);
  for (int i = 20; i >= 1; i--) m.add(i);  // order of arrival does not matter
  m.add(std::nan(""));
  m.add(std::numeric_limits<double>::infinity());
  m.add(-std::numeric_limits<double>::infinity());
  auto s = m.summary();
  // The three non-finite values are dropped, so only 1..20 count: mean 210 / 20 = 10.5, and the
  // nearest-rank p95 is the 19th value, 19.
  EXPECT_EQ(s.count, 20u);
  EXPECT_DOUBLE_EQ(s.mean, 10.5);
  EXPECT_DOUBLE_EQ(s.p95, 19);
  EXPECT_DOUBLE_EQ(s.max, 20);

  meter one;
  one.add(7.5);
  s = one.summary();
  EXPECT_EQ(s.count, 1u);
  EXPECT_DOUBLE_EQ(s.mean, 7.5);
  EXPECT_DOUBLE_EQ(s.p95, 7.5);
  EXPECT_DOUBLE_EQ(s.max, 7.5);

  meter full;
  for (size_t i = 0; i < meter::kMaxSamples + 10; i++) full.add(1);
  // Arrives after the cap is reached, so it must be dropped and the maximum stays 1.
  full.add(1000);
  EXPECT_EQ(full.summary().count, meter::kMaxSamples);
  EXPECT_DOUBLE_EQ(full.summary().max, 1);
}

TEST(sessionSummary, Lines) {
  EXPECT_EQ(sessionSummary({}, {}), "[meting] sessie: geen metingen (er is geen beeld verstuurd)");
  // Summaries are given as count, mean, p95 and max; the line rounds to one decimal (31.96 to
  // 32.0, 30.05 to 30.1), and the count it shows is the CPU meter's.
  EXPECT_EQ(sessionSummary({3, 12.25, 20.04, 31.96}, {3, 29.55, 30, 30.05}),
            "[meting] sessie: CPU gemiddeld 12.2%, p95 20.0%, max 32.0%; agent-fps gemiddeld 29.6, max 30.1 "
            "(3 metingen van 1 s)");
}

TEST(describePath, NamesBothSidesOfTheSucceededPair) {
  StatsCandidate hostL{"L1", true, "host", "10.0.0.2", 5000, "udp", ""};
  StatsCandidate relayL{"L2", true, "relay", "192.0.2.9", 6000, "udp", "tcp"};
  StatsCandidate relayNoProto{"L3", true, "relay", "192.0.2.9", 6000, "udp", ""};
  StatsCandidate srflxR{"R1", true, "srflx", "198.51.100.7", 7000, "udp", ""};
  StatsCandidate relayR{"R2", true, "relay", "198.51.100.8", 7001, "udp", "udp"};
  StatsCandidate notCand{"X", false, "", "", 0, "", ""};
  const std::vector<StatsCandidate> all = {hostL, relayL, relayNoProto, srflxR, relayR, notCand};

  struct Case {
    const char* name;
    std::vector<StatsCandidatePair> pairs;
    std::string want;
  };
  // Pairs are id, state, nominated, local id and remote id; only the local relay names its
  // protocol, and an unknown id or an entry that is no candidate yields an empty string.
  const Case cases[] = {
      {"no pairs", {}, ""},
      {"none succeeded", {{"p", "in-progress", true, "L1", "R1"}}, ""},
      {"host to srflx", {{"p", "succeeded", false, "L1", "R1"}}, "hier host, andere kant srflx"},
      {"local relay names its protocol, remote does not", {{"p", "succeeded", true, "L2", "R2"}},
       "hier relay via tcp, andere kant relay"},
      {"relay without known protocol", {{"p", "succeeded", true, "L3", "R1"}}, "hier relay, andere kant srflx"},
      {"nominated pair wins",
       {{"a", "succeeded", false, "L1", "R1"}, {"b", "succeeded", true, "L2", "R1"}, {"c", "succeeded", false, "L3", "R1"}},
       "hier relay via tcp, andere kant srflx"},
      {"missing candidate", {{"p", "succeeded", true, "L1", "nope"}}, ""},
      {"entry that is not a candidate", {{"p", "succeeded", true, "X", "R1"}}, ""},
  };
  for (const auto& c : cases) {
    StatsReport r{c.pairs, all};
    EXPECT_EQ(describePath(r), c.want) << c.name;
  }
}

}  // namespace
}  // namespace agent
