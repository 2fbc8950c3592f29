// Any sequence of messages from the console into the clipboard channel: nothing may crash, and
// nothing but a "nack" may be sent while no item is applied.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/agent/channels/clip.h"

namespace {

class NullClipboard final : public agent::Clipboard {
 public:
  uint32_t Seq() override { return 1; }
  base::Result<std::optional<agent::ClipData>> Read() override { return std::nullopt; }
  base::Status Write(const agent::ClipData&) override { return {}; }
};

class Channel final : public agent::DataChannel {
 public:
  std::string Label() const override { return "clip"; }
  bool Ordered() const override { return true; }
  std::optional<int> MaxRetransmits() const override { return std::nullopt; }
  std::optional<int> MaxPacketLifetime() const override { return std::nullopt; }
  bool IsOpen() const override { return true; }
  bool IsClosed() const override { return false; }
  uint64_t BufferedAmount() const override { return 0; }
  void SetBufferedAmountLowThreshold(uint64_t) override {}
  base::Status SendText(std::string_view text) override {
    if (text.find("\"nack\"") == std::string_view::npos) std::abort();
    return {};
  }
  base::Status Send(std::span<const uint8_t>) override { std::abort(); }
  void Close() override {}
  void SetHandlers(Handlers) override {}
};

}  // namespace

// Each message: a kind byte (bit 0: text, bit 1: the clock moves a second first), a two-byte
// little-endian length, then that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::FakeClock clock;
  std::stop_source end;
  agent::clipSession s(std::make_shared<NullClipboard>(), std::make_shared<Channel>(), nullptr, end.get_token(), clock);
  while (size >= 3) {
    const uint8_t kind = data[0];
    size_t n = data[1] | (size_t{data[2]} << 8);
    data += 3;
    size -= 3;
    if (n > size) n = size;
    if (kind & 2) clock.Advance(std::chrono::seconds(1));
    if (kind & 1) {
      s.handleText(std::string_view(reinterpret_cast<const char*>(data), n));
    } else {
      s.handleBinary(std::span<const uint8_t>(data, n));
    }
    data += n;
    size -= n;
  }
  return 0;
}
