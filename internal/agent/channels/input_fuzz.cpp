// Any bytes as input messages, then releaseAll: nothing may crash and nothing may stay held.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>

#include "internal/agent/channels/input.h"

namespace {

// Tracks what the handler holds down on the desktop.
class HeldInjector final : public agent::SASInjector {
 public:
  void Key(uint16_t scanCode, bool extended, bool down) override { track({scanCode, extended}, down); }
  void MouseButton(uint8_t button, bool down) override { track({0x1000 + button, false}, down); }
  void MouseMove(int x, int y) override {
    if (x < 0 || x > 65535 || y < 0 || y > 65535) std::abort();
  }
  void SetMonitor(int) override {}
  void Unicode(std::span<const uint16_t> units) override {
    if (units.empty() || units.size() > 128) std::abort();
  }
  void Wheel(int dx, int dy) override {
    if ((dx == 0 && dy == 0) || dx < -1200 || dx > 1200 || dy < -1200 || dy > 1200) std::abort();
  }
  void SecureAttention() override {
    if (!held.empty()) std::abort();  // held keys are released first
  }
  std::set<std::pair<int, bool>> held;

 private:
  void track(std::pair<int, bool> k, bool down) {
    if (down) held.insert(k);
    else held.erase(k);
  }
};

}  // namespace

// Messages are separated by newlines; a message starting with '+' first moves the clock by a second.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::FakeClock clock;
  auto inj = std::make_shared<HeldInjector>();
  agent::inputHandler h(inj, clock);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    auto nl = in.find('\n');
    std::string_view msg = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    if (!msg.empty() && msg[0] == '+') {
      clock.Advance(std::chrono::seconds(1));
      msg.remove_prefix(1);
    }
    h.handle(msg);
  }
  h.releaseAll();
  if (!inj->held.empty()) std::abort();
  return 0;
}
