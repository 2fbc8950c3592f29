#include "internal/agent/webrtc/webrtc_silence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace agent {
namespace {

using std::chrono::milliseconds;
constexpr auto C = PeerState::Connected;
constexpr auto D = PeerState::Disconnected;

// One life of a connection with a silence limit of 5 s: what the library says, what the received
// count reads at each look, and what the session is told.
TEST(SilenceWatch, ReportsASilentPeerAndItsReturn) {
  struct Step {
    bool library;  // a state from the library, else a look at the count
    PeerState state;
    uint64_t received;
    int ms;
    std::optional<PeerState> want;
  };
  const Step steps[] = {
      {true, PeerState::New, 0, 0, PeerState::New},
      {true, PeerState::Connecting, 0, 0, PeerState::Connecting},
      {false, {}, 0, 9000, std::nullopt},  // not connected yet: no silence to speak of
      {true, C, 7, 10000, C},
      {false, {}, 7, 14999, std::nullopt},  // measured from the connection, not from the last packet
      {false, {}, 8, 14999, std::nullopt},
      {false, {}, 8, 19998, std::nullopt},
      {false, {}, 8, 19999, D},
      {false, {}, 8, 30000, std::nullopt},  // said once
      {false, {}, 9, 30100, C},             // heard again
      {false, {}, 9, 35099, std::nullopt},
      {false, {}, 9, 35100, D},
      {true, D, 9, 35200, std::nullopt},    // the library agrees: not said twice
      {false, {}, 10, 35300, std::nullopt},  // packets alone do not undo the library's word
      {true, C, 10, 36000, C},              // the library reconnects: a fresh start
      {true, C, 10, 36500, std::nullopt},   // a repeat is no fresh start
      {false, {}, 10, 40999, std::nullopt},
      {false, {}, 10, 41000, D},
      {true, PeerState::Failed, 10, 42000, PeerState::Failed},
      {false, {}, 11, 42100, std::nullopt},  // packets do not undo a failure of the library
      {false, {}, 11, 60000, std::nullopt},
      {true, C, 11, 61000, C},
      {false, {}, 11, 65999, std::nullopt},
      {true, PeerState::Closed, 11, 66000, PeerState::Closed},
      {false, {}, 11, 90000, std::nullopt},
      {false, {}, 12, 90001, std::nullopt},
  };
  SilenceWatch w(std::chrono::seconds(5));
  int i = 0;
  for (const auto& s : steps) {
    auto got = s.library ? w.OnLibraryState(s.state, s.received, milliseconds(s.ms)) : w.OnTick(s.received, milliseconds(s.ms));
    EXPECT_EQ(got, s.want) << "step " << i << " at " << s.ms << " ms";
    i++;
  }
}

}  // namespace
}  // namespace agent
