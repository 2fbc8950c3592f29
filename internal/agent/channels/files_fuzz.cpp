// The file channel's requests come from the operator's console, and its paths end at the system's
// calls. The first byte chooses: 0 checks one path; anything else feeds the rest to a file service,
// split at 0xFF bytes into messages (a message beginning with 0xFE is a binary chunk), over a file
// system that answers every request.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <thread>

#include "internal/agent/channels/files_channel.h"
#include "internal/agent/channels/files_local.h"

namespace {

using namespace agent;

// Properties every accepted path must hold: a colon and a backslash after the first character, no
// further colon, no empty, '.' or '..' element, and no trailing backslash past the root. Cleaning
// the result again must leave it unchanged. Any breach aborts, so the fuzzer records it as a
// crash.
void checkPath(std::string_view in) {
  auto p = checkLocalPath(in);
  if (!p) return;
  const std::string& s = *p;
  if (s.size() < 3 || s[1] != ':' || s[2] != '\\' || s.find(':', 2) != std::string::npos) std::abort();
  if (s.find("\\\\") != std::string::npos || (s.size() > 3 && s.back() == '\\')) std::abort();
  if (s.find("\\..\\") != std::string::npos || s.ends_with("\\..") || s.find("\\.\\") != std::string::npos) std::abort();
  auto again = checkLocalPath(s);
  if (!again || *again != s) std::abort();
}

// Always open with nothing buffered, so sending never has to wait. It aborts on text over
// kMaxFileOut or a binary piece over kFileChunk, which makes the outgoing size limits part of what
// is fuzzed.
struct sink final : DataChannel {
  std::string Label() const override { return "file"; }
  bool Ordered() const override { return true; }
  std::optional<int> MaxRetransmits() const override { return std::nullopt; }
  std::optional<int> MaxPacketLifetime() const override { return std::nullopt; }
  bool IsOpen() const override { return true; }
  bool IsClosed() const override { return false; }
  uint64_t BufferedAmount() const override { return 0; }
  void SetBufferedAmountLowThreshold(uint64_t) override {}
  base::Status SendText(std::string_view t) override {
    if (t.size() > kMaxFileOut) std::abort();
    return {};
  }
  base::Status Send(std::span<const uint8_t> d) override {
    if (d.size() > kFileChunk) std::abort();
    return {};
  }
  void Close() override {}
  void SetHandlers(Handlers) override {}
};

// Accepts every byte and commits without error, so uploads always succeed past the session's own
// checks.
struct memWriter final : FileWriter {
  void Abort() override {}
  base::Status Commit() override { return {}; }
  std::string Name() const override { return "naam"; }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
};

// Counts down from 40000 bytes it claims to hand out and then returns 0 on each read; the buffer
// itself is never written.
struct memReader final : FileReader {
  int64_t left = 40000;
  base::Status Close() override { return {}; }
  std::string Name() const override { return "naam"; }
  int64_t Size() const override { return 40000; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min<size_t>(buf.size(), static_cast<size_t>(left));
    left -= static_cast<int64_t>(n);
    return n;
  }
};

// Answers every request whose path checkLocalPath accepts, so inputs reach the session's handling
// beyond the file system. Each listing holds 150 entries with 200-byte names, which puts large
// replies against sink's size limit.
struct anyFS final : FileSystem {
  base::Result<std::unique_ptr<FileWriter>> Create(std::string_view folder, std::string_view) override {
    if (!checkLocalPath(folder)) return base::Fail(errBadPath());
    return std::make_unique<memWriter>();
  }
  base::Result<FileListing> List(std::string_view path) override {
    auto p = checkLocalPath(path);
    if (!p) return base::Fail(p.error());
    FileListing l{.path = *p, .parent = parentOfPath(*p)};
    for (int i = 0; i < 150; ++i) l.entries.push_back({.N = std::string(200, 'n'), .S = i});
    return l;
  }
  base::Result<std::unique_ptr<FileReader>> Open(std::string_view path) override {
    if (!checkLocalPath(path)) return base::Fail(errBadPath());
    return std::make_unique<memReader>();
  }
  std::vector<protocol::FileEntry> Roots() override { return {{.N = "Station C:", .P = "C:\\", .D = true}}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte is used up as the mode; rest is the payload for either mode.
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0) {
    checkPath(rest);
    return 0;
  }
  // The service's threads end on their own after it; each input waits for them, so that inputs do not
  // pile threads up.
  static workBound bound(kMaxChannelWork);
  {
    // The session lives only within this block, so it is gone before the wait below begins.
    std::stop_source done;
    fileSession s(std::make_shared<anyFS>(), std::make_shared<sink>(), nullptr, nullptr, done.get_token(),
                  base::SystemClock(), bound);
    s.start();
    while (true) {
      // The last piece gets npos, so it runs to the end of the input and the loop breaks after
      // handling it. Empty pieces, as between two 0xFF bytes, still go to handleText.
      const size_t cut = rest.find('\xff');
      std::string_view m = rest.substr(0, cut);
      if (!m.empty() && m[0] == '\xfe') {
        m.remove_prefix(1);
        s.handleBinary(std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
      } else {
        s.handleText(m);
      }
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  while (bound.used() > 0) std::this_thread::yield();
  return 0;
}
