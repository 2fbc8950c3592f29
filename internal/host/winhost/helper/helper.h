// The helper process: started by the service in the user's session with two inherited pipes, it
// follows the input desktop, captures, encodes and injects, shows the session bar, and answers on
// the status pipe. It ends when its first task fails (a pipe or a malformed message); the service
// then starts a new one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/media.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/host/hostcore/clip_relay.h"
#include "internal/host/hostcore/video_state.h"
#include "internal/host/ipc/frame.h"
#include "internal/host/ipc/records.h"
#include "internal/host/winhost/helper/helper_ui.h"
#include "internal/protocol/monitor.h"

namespace winplat {
class Platform;
}

namespace winhost {

// The helper's own session id, set by the launcher; 0 when absent.
inline constexpr char kSessionEnv[] = "BRINDLEMARK_SESSION";
inline constexpr size_t kInputQueueSize = 512;

// Longest texts of a status: the desktop name, a note, and the error text inside a note.
inline constexpr size_t kMaxDesktopName = 64;
inline constexpr size_t kMaxNote = 200;
inline constexpr size_t kMaxNoteError = 150;

// s cut to at most max bytes without splitting a character.
std::string cutUTF8(std::string_view s, size_t max);
// A note: the prefix and the error's text cut to 150 bytes, all of it cut to 200.
std::string noteOf(std::string_view prefix, const base::Error& err);

// The end of a task that was cancelled.
extern const base::Error ErrCancelled;

// The input loop's two queues: input commands in arrival order (at most 512 waiting) and the
// pointer test move (at most one pending).
class inputQueues {
 public:
  // Both give false when the queue is full (the item is dropped).
  bool pushInput(ipc::Command c);
  bool pushMove();

  struct Item {
    bool move = false;
    ipc::Command cmd;
  };
  // The next item, a pending test move first; nothing when stopped.
  std::optional<Item> wait(std::stop_token st);
  size_t pendingInput();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<ipc::Command> input_;
  bool move_ = false;
};

// What the loops need of the desktop platform.
class loopPlatform {
 public:
  virtual ~loopPlatform() = default;
  virtual std::vector<protocol::Monitor> Monitors() = 0;
  virtual base::Result<std::unique_ptr<agent::Capturer>> NewCapturer(int index) = 0;
  virtual base::Result<std::unique_ptr<agent::Encoder>> NewEncoder(int width, int height, int fps, int kbps) = 0;
  virtual agent::Injector& Injector() = 0;
  // What the injector has handed the system since the helper started.
  virtual agent::InputStats InputStats() = 0;
};
// The desktop platform as the loops see it; p must outlive the result.
std::unique_ptr<loopPlatform> loopsOn(winplat::Platform& p);

using statusSender = std::function<base::Status(ipc::Status)>;
using videoSender = std::function<base::Status(const ipc::Video&)>;

// Follows the input desktop, captures the chosen screen, encodes while video is on, and sends the
// frames and a report every 5 s (with the screens and the injection counters). Returns only when
// cancelled or when a write to the service failed.
base::Status captureLoop(std::stop_token st, loopPlatform& p, hostcore::VideoState& video,
                         const statusSender& sendStatus, const videoSender& sendVideo,
                         const base::Clock& clock = base::SystemClock());
// Follows the input desktop before each command and injects it; sends Ctrl+Alt+Del and carries out
// the pointer test move. Returns when cancelled.
void inputLoop(std::stop_token st, loopPlatform& p, inputQueues& q, const statusSender& sendStatus,
               const base::Clock& clock = base::SystemClock());

// Input blocking and its Esc releases.
class inputBlocker {
 public:
  virtual ~inputBlocker() = default;
  virtual base::Status BlockInput(bool on) = 0;
  virtual agent::Receiver<agent::Signal> BlockEscapes() = 0;
};

// What one helper works with.
struct helperParts {
  loopPlatform* loops = nullptr;
  inputBlocker* blocker = nullptr;
  helperUI* ui = nullptr;
  const base::Clock* clock = &base::SystemClock();
  uint32_t session = 0;
};

// The shared state and tasks of one helper.
class helper {
 public:
  helper(const helperParts& parts, ipc::Writer& status);
  ~helper();
  helper(const helper&) = delete;
  helper& operator=(const helper&) = delete;

  // The three writers of the status pipe; each writes one whole frame under the status lock, and a
  // status carries the helper's session id.
  base::Status sendStatus(ipc::Status s);
  base::Status sendVideo(const ipc::Video& v);
  base::Status sendClip(const ipc::Clip& c);

  // Reads commands and clipboard items until a read fails or a frame is refused; gives that error.
  base::Error readCommands(ipc::Reader& r);
  // Carries out one checked command.
  void handle(const ipc::Command& c);

  // Runs every task with the command pipe until the first fails, and gives that failure.
  base::Error run(int commandFd);

  inputQueues& queues() { return queues_; }
  hostcore::VideoState& video() { return video_; }

 private:
  void startBar();
  void startEscForwarder();

  helperParts parts_;
  ipc::Writer& status_;
  std::mutex statusMu_;
  std::stop_source stop_;
  inputQueues queues_;
  hostcore::VideoState video_;
  hostcore::ClipRelay clip_;
  std::once_flag barOnce_, escOnce_;
  bool barFailed_ = false;  // set once, by the command reader's thread
  std::vector<std::jthread> forwarders_;
};

// The helper role from its arguments (the two inherited pipe descriptors, commands then status).
base::Status RunHelperFromArgs(std::span<const std::string> args);
// The descriptor named by arg, which must be an inherited pipe.
base::Result<int> pipeFromArg(std::string_view arg, std::string_view name);
// Runs the helper on the desktop of this session until its first task fails.
base::Status RunHelper(int commandFd, int statusFd);

}  // namespace winhost
