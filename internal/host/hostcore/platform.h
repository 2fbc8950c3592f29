// The agent's platform inside the service. The service cannot see the desktop: every interactive
// operation becomes a command for the helper process running in the user's session, and what the
// helper reports (status records, encoded frames, clipboard items) comes back through the intakes.
// The platform keeps what a newly attached helper must be given again, so a helper that is replaced
// during a session picks up where the old one stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/chan.h"
#include "internal/agent/channels/clip_gate.h"
#include "internal/agent/clipdata.h"
#include "internal/agent/platform.h"
#include "internal/agent/ui.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/host/hostcore/helper_fs.h"
#include "internal/host/ipc/frame.h"
#include "internal/host/ipc/records.h"
#include "internal/protocol/monitor.h"

namespace hostcore {

// The helper as the platform sees it: one operation, writing a command on its pipe.
class Helper {
 public:
  virtual ~Helper() = default;
  virtual base::Status Send(const ipc::Command& cmd) = 0;
  // Whether it answers "block_on" and "priv_on" with a status "ok" naming the command (its op and
  // number) once that switch holds, or with "unblocked" when it cannot switch on. The platform then
  // reports a switch-on done only after that answer.
  virtual bool ConfirmsSwitchOn() const { return false; }
};

// A helper that also takes clipboard items.
class ClipHelper {
 public:
  virtual ~ClipHelper() = default;
  virtual base::Status SendClip(const ipc::Clip& clip) = 0;
};

// What the service hands the platform when it builds it; fixed for the platform's life.
struct PlatformConfig {
  // The service process's processor time; nothing when it cannot be read.
  std::function<std::optional<base::Duration>()> ProcTime;
  bool SAS = false;           // the injector offers Ctrl+Alt+Del
  bool Clip = false;          // clipboard relay
  bool Chat = false;          // chat relay
  bool Draw = false;          // drawing relay
  bool Block = false;         // input blocking
  bool Privacy = false;       // privacy screen
  bool AllMonitors = false;   // the all-screens picture (index 16)
  std::function<std::shared_ptr<agent::FileSystem>()> Files;  // the service's own file system
  bool HelperFiles = false;  // files through the helper (a FileHelper) instead of Files
  std::shared_ptr<agent::TermStarter> Term;
  std::vector<std::string> RestartModes;
  std::function<base::Status(std::string_view mode)> Restart;
  // The PC inventory, collected by the service itself; none: "geen pc-gegevens".
  std::function<base::Result<protocol::Inventory>(std::stop_token)> Inventory;
  const base::Clock* Clock = &base::SystemClock();
  int Processors = 0;  // logical processors for the load figure; 0: as the system reports
  // How long a switch-on waits for a confirming helper's answer (the helper itself gives up on its
  // hook thread after at most 10 s, and then answers "unblocked").
  base::Duration SwitchOnWait = std::chrono::seconds(15);
};

// The error of NewCapturer and NewEncoder: "de Host neemt op in de helper".
extern const base::Error ErrCapturesInHelper;

class Platform final : public agent::Platform,
                       public agent::UI,
                       public agent::EncodedSource,
                       public agent::ChatUI,
                       public agent::ClipboardPlatform,
                       public agent::DrawProvider,
                       public agent::InputBlocker,
                       public agent::BlockReleaseCause,
                       public agent::PrivacyScreen,
                       public agent::AllMonitors,
                       public agent::FileNotifier,
                       public agent::FilesPlatform,
                       public agent::TermProvider,
                       public agent::Restarter,
                       public agent::InventoryPlatform,
                       public agent::InputStatter {
 public:
  explicit Platform(PlatformConfig cfg);
  ~Platform() override;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Attachment and intake, called by the service.
  // Attaches a helper (null: detaches) and gives a new one the running video, session bar and chat.
  void SetHelper(std::shared_ptr<Helper> h);
  void HelperStatus(const ipc::Status& s);
  void HelperVideo(ipc::Video v);
  void HelperClip(const ipc::Clip& c);
  // A reply of the helper to a file request: a record, or the bytes of a pending read. False when no
  // request waits under the id.
  bool HelperFileReply(const ipc::FileMsg& m);
  bool HelperFileData(uint32_t id, std::vector<uint8_t> data);
  // A session is shown or the agent reports one active.
  bool InSession();
  void SetActive(bool on);

  // agent::Platform
  double CPU() override;
  agent::ConsentResult Consent(std::stop_token, std::string_view, std::string_view, base::Duration) override {
    return agent::ConsentResult::Denied;
  }
  std::shared_ptr<agent::Injector> Injector() override;
  std::vector<protocol::Monitor> Monitors() override;
  base::Result<std::unique_ptr<agent::Capturer>> NewCapturer(int) override { return base::Fail(ErrCapturesInHelper); }
  base::Result<std::unique_ptr<agent::Encoder>> NewEncoder(int, int, int, int) override {
    return base::Fail(ErrCapturesInHelper);
  }
  bool Retry(std::string_view) override { return false; }

  // agent::EncodedSource
  void StartVideo(int screen, int fps, int kbps) override;
  void SetVideo(int screen, int fps, int kbps) override;
  void KeyFrame() override;
  void StopVideo() override;
  std::optional<Sample> NextSample(base::Duration timeout) override;

  // agent::UI
  void SessionStarted(std::string_view operatorName, std::string_view organisation) override;
  void SessionEnded(std::string_view reason) override;
  agent::Receiver<agent::Signal> EndRequests() override { return agent::Receiver<agent::Signal>(ends_); }
  void CheckCode(std::string_view) override {}
  void Status(std::string_view) override {}

  // agent::ChatUI
  bool ChatReady() override;
  void ChatStart(std::string_view label) override;
  void ChatShow(std::string_view text) override;
  void ChatStop() override;
  agent::Receiver<std::string> ChatInput() override { return agent::Receiver<std::string>(chatIn_); }

  std::shared_ptr<agent::Clipboard> Clipboard() override;
  std::shared_ptr<agent::Drawer> Drawer() override;

  // agent::InputBlocker and agent::PrivacyScreen
  bool CanBlock() override { return cfg_.Block; }
  base::Status BlockInput(bool on) override;
  base::Status BlockInputOn(std::stop_token st) override;
  agent::Receiver<agent::Signal> BlockEscapes() override { return agent::Receiver<agent::Signal>(blockEsc_); }
  agent::BlockRelease TakeBlockRelease() override;
  bool CanPrivacy() override { return cfg_.Privacy; }
  base::Status SetPrivacyScreen(bool on) override;
  base::Status PrivacyScreenOn(std::stop_token st) override;

  bool CanCaptureAll() override { return cfg_.AllMonitors; }
  void FileNote(std::string_view text) override;
  std::shared_ptr<agent::FileSystem> Files() override;
  std::shared_ptr<agent::TermStarter> Terminal() override { return cfg_.Term; }
  std::vector<std::string> RestartModes() override;
  base::Status Restart(std::string_view mode) override;
  base::Result<protocol::Inventory> Inventory(std::stop_token st) override;
  // What the helpers have handed the system: the attached one's last report, added to the last
  // reports of the helpers before it.
  agent::InputStats InputStats() override;

 private:
  class InjectorView;
  class ClipView;
  class DrawerView;

  // Checks a command as the helper will and writes it to the attached helper, if any; a command
  // that would fail the helper's check is dropped. Never called under mu_.
  void send(const ipc::Command& cmd);
  bool gateOpenLocked() const;
  // While the stream waits for a key frame: asks the helper for one, again after a second without
  // one. Called on the agent's frame path, never by the intake.
  void askKeyWhileWaiting();
  // Switches blocking or the privacy screen on (op, with flag as its record) and, with a helper that
  // confirms, waits for its answer to this very command: done only once the switch holds. Without
  // that answer in time or before st, or with the helper gone or refusing, it fails and sends undo.
  base::Status switchOn(const char* op, const char* undo, bool Platform::*flag, std::string_view failure,
                        std::stop_token st);

  const PlatformConfig cfg_;

  std::mutex opMu_;  // operations that change relayed state and send its command; before mu_
  std::mutex mu_;    // the fields below; never held while a command is written
  std::mutex switchMu_;  // one switch-on waits for its answer at a time; before opMu_
  std::condition_variable switchCv_;  // with mu_: a helper's answer, or another helper

  std::shared_ptr<Helper> cur_;
  std::vector<protocol::Monitor> monitors_;
  bool video_ = false;
  int vmon_ = 0, vfps_ = 0, vkbps_ = 0;
  // A frame was dropped: the stream waits for its next key frame. Written under mu_; read without it
  // on the agent's frame path, which only then takes mu_.
  std::atomic<bool> needKey_{false};
  std::optional<base::Duration> keyAsked_;  // when the key frame was last asked for while waiting
  std::optional<base::Duration> lastCPU_;
  base::Duration lastProc_{0};
  std::string bar_;
  bool active_ = false;
  std::string desktop_;
  uint32_t clipSeq_ = 0;
  std::optional<agent::ClipData> clipData_;
  std::string chatWho_;
  // What was last switched on in the helper and not off again: a replacement helper has neither.
  bool blockOn_ = false, privOn_ = false;
  // The helper reported that it could not show the privacy screen or block input: the "unblocked"
  // that follows is no Esc of the person at the PC.
  bool releaseLost_ = false;
  agent::BlockRelease release_ = agent::BlockRelease::Escape;
  uint32_t switchSeq_ = 0;  // the number of the last switch-on sent
  std::string okOp_;        // the helpers' last "ok": the command it names
  uint32_t okN_ = 0;
  uint64_t unblocks_ = 0;  // the helpers' "unblocked" answers so far
  ipc::InputCounts input_;            // the attached helper's last report
  int64_t inputSent_ = 0, inputFailed_ = 0;  // the helpers before it

  const std::shared_ptr<agent::Chan<ipc::Video>> frames_;
  const std::shared_ptr<agent::Chan<agent::Signal>> ends_;
  const std::shared_ptr<agent::Chan<std::string>> chatIn_;
  const std::shared_ptr<agent::Chan<agent::Signal>> blockEsc_;

  fileMux fmux_;
  std::shared_ptr<helperFS> files_;

  std::shared_ptr<agent::Injector> injector_;
  std::shared_ptr<agent::Clipboard> clip_;
  std::shared_ptr<agent::Drawer> drawer_;
};

}  // namespace hostcore
