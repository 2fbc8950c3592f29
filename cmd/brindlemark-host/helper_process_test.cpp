// The helper as the service runs it: the real program started with two pipes, driven by commands,
// its pictures decoded and looked at.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "internal/agent/vdesk/vdesk.h"
#include "internal/agent/winplat/testing/layout.h"
#include "internal/host/ipc/frame.h"
#include "internal/host/ipc/records.h"
#include "internal/host/winhost/service/sas.h"
#include "internal/host/winhost/system/folders.h"
#include "internal/host/winhost/system/reg.h"
#include "internal/host/winhost/testing/scratch.h"

// The test's own environment, copied into the child's environment below.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The picture size the helper should send for the one-monitor layout below.
constexpr int kW = 640, kH = 480;
constexpr char kLayout[] = "640x480@0,0:primary";

// Writes to a temporary file and renames it over the target, so a reader of the path sees the old
// name or the new one, never half a name.
void WriteName(const std::string& path, const std::string& name) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << name;
  }
  ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

// One decoded picture in I420.
struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> y, u, v;
  // I420 chroma planes are half width and half height. Pixel (5,3) therefore reads y[3*w+5] and
  // u/v[1*(w/2)+2].
  winplat::testing::Yuv at(int x, int yy) const {
    return {y[static_cast<size_t>(yy) * w + x], u[static_cast<size_t>(yy / 2) * (w / 2) + x / 2],
            v[static_cast<size_t>(yy / 2) * (w / 2) + x / 2]};
  }
};

// A tolerance of 24 per channel absorbs the colour changes of lossy VP8 coding.
bool Near(winplat::testing::Yuv a, winplat::testing::Yuv b, int tol = 24) {
  return std::abs(a.y - b.y) <= tol && std::abs(a.u - b.u) <= tol && std::abs(a.v - b.v) <= tol;
}

// The running helper with the service's ends of its pipes; a reader thread decodes every picture.
class HelperProcess {
 public:
  // The child reads commands from cmd[0] and writes status frames and video frames to st[1]; both
  // numbers are passed as arguments.
  HelperProcess(const std::string& deskFile, const std::string& logFile) {
    int cmd[2], st[2];
    EXPECT_EQ(::pipe(cmd), 0);
    EXPECT_EQ(::pipe(st), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output goes to the log file, and its standard error is made a copy of
    // it.
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The child closes the parent's ends, so closing cmd_ here gives the helper end-of-file on its
    // commands.
    posix_spawn_file_actions_addclose(&fa, cmd[1]);
    posix_spawn_file_actions_addclose(&fa, st[0]);
    // The test's own desktop, layout and session variables come first, and inherited entries with
    // those prefixes are left out so they cannot override them.
    std::vector<std::string> env = {"BRINDLEMARK_VDESK_DESKTOP=" + deskFile,
                                    std::string("BRINDLEMARK_VDESK_MONITORS=") + kLayout, "BRINDLEMARK_SESSION=3"};
    for (char** e = environ; *e; e++) {
      std::string_view kv(*e);
      if (!kv.starts_with("BRINDLEMARK_VDESK_") && !kv.starts_with("BRINDLEMARK_SESSION=")) env.emplace_back(kv);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string a0 = BM_HOST_BINARY, a1 = "helper", a2 = std::to_string(cmd[0]), a3 = std::to_string(st[1]);
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, BM_HOST_BINARY, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(cmd[0]);
    ::close(st[1]);
    cmd_ = cmd[1];
    status_ = st[0];
    EXPECT_EQ(vpx_codec_dec_init(&dec_, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
    // Started last, because read() uses the decoder and the status pipe set up above.
    reader_ = std::thread([this] { read(); });
  }
  ~HelperProcess() {
    // Order matters: killing the child closes its end of the status pipe, so read() returns and
    // join() can end. Only after that may status_ be closed and the decoder destroyed.
    closeCommands();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    ::close(status_);
    vpx_codec_destroy(&dec_);
  }

  void send(const ipc::Command& c) {
    ipc::FdWriter w(cmd_);
    ASSERT_TRUE(ipc::WriteJSON(w, ipc::Type::Command, c));
  }
  void closeCommands() {
    // Safe to call twice; the destructor calls it again.
    if (cmd_ >= 0) ::close(cmd_);
    cmd_ = -1;
  }
  // The exit code once the process ended (-1 after the limit).
  int wait(std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      int ws = 0;
      // Polls every 10 ms. Reaping sets pid_ to -1 so the destructor does not kill a reaped
      // process, and a death by signal gives -2.
      if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : -2;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // Waits for a status that pred accepts, among those not yet looked at.
  std::optional<ipc::Status> status(const std::function<bool(const ipc::Status&)>& pred,
                                    std::chrono::seconds limit = 20s) {
    // Consumes statuses as it looks at them, so a status that pred rejects is gone for every later
    // call.
    std::unique_lock lk(mu_);
    std::optional<ipc::Status> found;
    cv_.wait_for(lk, limit, [&] {
      while (!statuses_.empty()) {
        ipc::Status s = std::move(statuses_.front());
        statuses_.pop_front();
        if (pred(s)) {
          found = std::move(s);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // How many pictures were decoded so far.
  uint64_t mark() {
    std::lock_guard lk(mu_);
    return decoded_;
  }
  // Waits for a picture decoded after mark from that pred accepts (key: only key frames).
  std::optional<Picture> picture(uint64_t from, const std::function<bool(const Picture&)>& pred, bool key = false,
                                 std::chrono::seconds limit = 20s) {
    std::unique_lock lk(mu_);
    std::optional<Picture> found;
    // Pictures are not consumed, but only the last 90 are kept, so from must be recent.
    cv_.wait_for(lk, limit, [&] {
      for (const auto& d : pictures_) {
        if (d.seq > from && (!key || d.key) && pred(d.pic)) {
          found = d.pic;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Counts status frames that fail to parse or carry a session other than 3, and video frames that
  // fail to parse or decode.
  int badFrames() {
    std::lock_guard lk(mu_);
    return bad_;
  }

 private:
  void read() {
    ipc::FdReader r(status_);
    for (;;) {
      auto f = ipc::Read(r);
      // A failed read, as at end-of-file after the child exits, ends the thread.
      if (!f) break;
      std::lock_guard lk(mu_);
      if (f->type == ipc::Type::Status) {
        auto s = ipc::ParseStatus(f->payload);
        // Session 3 is the BRINDLEMARK_SESSION value given to the child.
        if (!s || s->Session != 3) bad_++;
        if (s) statuses_.push_back(*s);
      } else if (f->type == ipc::Type::Video) {
        auto v = ipc::ParseVideo(f->payload);
        if (!v || vpx_codec_decode(&dec_, v->Data.data(), static_cast<unsigned>(v->Data.size()), nullptr, 0) !=
                      VPX_CODEC_OK) {
          bad_++;
          continue;
        }
        vpx_codec_iter_t it = nullptr;
        // One decode call can yield any number of frames, including none.
        while (vpx_image_t* img = vpx_codec_get_frame(&dec_, &it)) {
          Picture p;
          p.w = static_cast<int>(img->d_w);
          p.h = static_cast<int>(img->d_h);
          // Copies d_w bytes per row, leaving out the stride padding, so Picture rows are packed.
          for (int row = 0; row < p.h; row++) {
            const uint8_t* y = img->planes[0] + row * img->stride[0];
            p.y.insert(p.y.end(), y, y + p.w);
          }
          for (int row = 0; row < p.h / 2; row++) {
            const uint8_t* u = img->planes[1] + row * img->stride[1];
            const uint8_t* v2 = img->planes[2] + row * img->stride[2];
            p.u.insert(p.u.end(), u, u + p.w / 2);
            p.v.insert(p.v.end(), v2, v2 + p.w / 2);
          }
          // seq starts at 1, so picture(0, ...) accepts every picture.
          pictures_.push_back(Decoded{++decoded_, v->Key, std::move(p)});
          if (pictures_.size() > 90) pictures_.pop_front();
        }
      }
      cv_.notify_all();
    }
    // A last wake-up after the pipe ends, so waiters check their predicates once more instead of
    // sleeping until their limit.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int cmd_ = -1, status_ = -1;
  vpx_codec_ctx_t dec_{};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ipc::Status> statuses_;
  struct Decoded {
    uint64_t seq;
    bool key;
    Picture pic;
  };
  std::deque<Decoded> pictures_;
  uint64_t decoded_ = 0;
  int bad_ = 0;
};

ipc::Command Op(std::string op) {
  ipc::Command c;
  c.Op = std::move(op);
  return c;
}

TEST(HelperProcess, CapturesInjectsFollowsDesktopsAndEndsWithItsPipe) {
  winhost::testing::ScratchDirs scratch;
  ::mkdir(winhost::LogDir().c_str(), 0700);
  // Sets the SAS policy value to 1 as a DWord in the scratch registry before the helper starts.
  ASSERT_TRUE(winhost::reg::CreateKey("HKEY_LOCAL_MACHINE", winhost::kSASPolicyKey));
  ASSERT_TRUE(winhost::reg::SetValue("HKEY_LOCAL_MACHINE", winhost::kSASPolicyKey, winhost::kSASPolicyValue,
                            winhost::reg::Value{.type = winhost::reg::Type::DWord, .num = 1, .str = ""}));
  std::string deskFile = scratch.root() + "/invoerbureaublad";
  WriteName(deskFile, "Default");
  // The same layout here, for the places of the marks the helper's desktop leaves.
  winplat::testing::ScopedLayout layout(kLayout);

  HelperProcess h(deskFile, scratch.root() + "/helper.log");
  ipc::Command start = Op("video_start");
  start.FPS = 30;
  start.Kbps = 4000;
  h.send(start);
  auto first = h.picture(0, [](const Picture& p) { return p.w == kW && p.h == kH; }, true);
  ASSERT_TRUE(first);

  // A click in the middle of the screen and a typed letter leave their marks.
  ipc::Command mm = Op("mm");
  // 32768 is the middle of the 0 to 65535 pointer range.
  mm.X = 32768;
  mm.Y = 32768;
  h.send(mm);
  ipc::Command down = Op("mb");
  down.B = "l";
  down.D = true;
  h.send(down);
  ipc::Command up = Op("mb");
  up.B = "l";
  h.send(up);
  ipc::Command txt = Op("txt");
  txt.U = std::vector<uint16_t>{0x41};
  h.send(txt);
  // Maps that point to pixels: 32768*639/65535 = 319 and 32768*479/65535 = 239.
  int cx = 32768 * (kW - 1) / 65535, cy = 32768 * (kH - 1) / 65535;
  vdesk::Rect caret = vdesk::CaretCell();
  auto click = winplat::testing::YuvOf(vdesk::ClickColour(0));
  auto mark = winplat::testing::YuvOf(vdesk::MarkColour(0x41));
  // The click mark is checked 5 pixels to the right and 5 pixels above the point, and the letter
  // mark at the centre of the caret cell.
  auto marked = h.picture(0, [&](const Picture& p) {
    return Near(p.at(cx + 5, cy), click) && Near(p.at(cx, cy - 5), click) &&
           Near(p.at((caret.left + caret.right) / 2, (caret.top + caret.bottom) / 2), mark);
  });
  EXPECT_TRUE(marked);

  // A switch of the input desktop through the file: a key frame of the other desktop's picture,
  // and the switch in the next report.
  uint64_t seen = h.mark();
  WriteName(deskFile, "Beveiligd");
  auto secure = winplat::testing::YuvOf(vdesk::SecureDesktopColour("Beveiligd"));
  EXPECT_TRUE(h.picture(seen, [&](const Picture& p) { return Near(p.at(40, 40), secure); }, true));
  // This call consumes every earlier status that does not match.
  auto report = h.status([](const ipc::Status& s) { return !s.Monitors.empty() && s.Desktop == "Beveiligd"; });
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Note, "gewisseld naar Beveiligd");
  EXPECT_EQ(report->Session, 3u);

  // Ctrl+Alt+Del brings the logon desktop.
  WriteName(deskFile, "Default");
  seen = h.mark();
  h.send(Op("sas"));
  auto sent = h.status([](const ipc::Status& s) { return !s.Note.empty() && s.Note.starts_with("Ctrl+Alt+Del"); });
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Note, "Ctrl+Alt+Del verstuurd");
  auto logon = winplat::testing::YuvOf(vdesk::SecureDesktopColour("Winlogon"));
  EXPECT_TRUE(h.picture(seen, [&](const Picture& p) { return Near(p.at(40, 40), logon); }, true));

  // No frame in the whole run was malformed or carried the wrong session.
  EXPECT_EQ(h.badFrames(), 0);
  // Closing the command pipe ends the helper's task loop. Run reports that ending as a failure, so
  // the expected exit code is 1.
  h.closeCommands();
  EXPECT_EQ(h.wait(20s), 1);
}

}  // namespace
