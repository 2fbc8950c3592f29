/*
 * Runs the helper process between two pipes. Commands and clipboard frames arrive on one pipe and
 * go to the UI, the input blocker, the video settings, the clipboard or the input queues. Status,
 * video and clipboard frames go out on the other pipe through one writer under one mutex. run()
 * starts the clipboard, capture, input and command-reading tasks and waits for the first error
 * from capture or reading. It then requests the shared stop, which every task and forwarder
 * watches, and joins them all.
 */
#include "internal/host/winhost/helper/helper.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/agent/chan.h"
#include "internal/agent/winplat/clipboard.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/platform.h"
#include "internal/base/utf8.h"
#include "internal/host/winhost/helper/desktop.h"
#include "internal/host/winhost/system/sas_hook.h"
#include "internal/protocol/checks.h"

namespace winhost {

// Returned when a stop ends the run, and also when the capture loop ends without error.
const base::Error ErrCancelled = base::Error::Sentinel("geannuleerd");

// Cuts only at character boundaries at or below max: "aé" (é is two bytes) with max 2 gives "a".
std::string cutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = base::DecodeRune(s, i).second;
    if (i + n > max) break;
    i += n;
    end = i;
  }
  return std::string(s.substr(0, end));
}

// The error text is cut to kMaxNoteError first, then the whole note to kMaxNote.
std::string noteOf(std::string_view prefix, const base::Error& err) {
  std::string note(prefix);
  note += cutUTF8(err.Text(), kMaxNoteError);
  return cutUTF8(note, kMaxNote);
}

namespace {

// The command pipe as a reader that a cancellation interrupts.
class cancellableReader final : public ipc::Reader {
 public:
  cancellableReader(int fd, std::stop_token st) : fd_(fd), st_(std::move(st)) {}
  // Polls in 200 ms steps so that a stop request is noticed within about that time even when no
  // data arrives; EINTR and EAGAIN are retried.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      if (st_.stop_requested()) return std::unexpected(ErrCancelled);
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, 200);
      if (rc < 0 && errno != EINTR) return base::Fail(fmt::format("poll: {}", std::strerror(errno)));
      if (rc <= 0) continue;
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR && errno != EAGAIN) return base::Fail(fmt::format("read: {}", std::strerror(errno)));
    }
  }

 private:
  int fd_;
  std::stop_token st_;
};

class platformLoops final : public loopPlatform {
 public:
  explicit platformLoops(winplat::Platform& p) : p_(p) {}
  std::vector<protocol::Monitor> Monitors() override { return p_.Monitors(); }
  base::Result<std::unique_ptr<agent::Capturer>> NewCapturer(int index) override { return p_.NewCapturer(index); }
  base::Result<std::unique_ptr<agent::Encoder>> NewEncoder(int w, int h, int fps, int kbps) override {
    return p_.NewEncoder(w, h, fps, kbps);
  }
  // Dereferences the platform's injector pointer.
  agent::Injector& Injector() override { return *p_.Injector(); }
  agent::InputStats InputStats() override { return p_.InputStats(); }

 private:
  winplat::Platform& p_;
};

class platformBlocker final : public inputBlocker {
 public:
  explicit platformBlocker(winplat::Platform& p) : p_(p) {}
  base::Status BlockInput(bool on) override { return p_.BlockInput(on); }
  agent::Receiver<agent::Signal> BlockEscapes() override { return p_.BlockEscapes(); }

 private:
  winplat::Platform& p_;
};

// Cuts the note to kMaxNote.
ipc::Status noteStatus(std::string note) {
  ipc::Status s;
  s.Note = cutUTF8(note, kMaxNote);
  return s;
}

// Tells the service that input is no longer blocked.
ipc::Status unblockedStatus() {
  ipc::Status s;
  s.Unblocked = true;
  return s;
}

// The answer to a switch-on that holds, naming its command: the service tells the console only after it.
ipc::Status okStatus(const ipc::Command& c) {
  ipc::Status s;
  // Op and N together let the service match the answer to the command that caused it.
  s.Ok = c.Op;
  s.N = c.N;
  return s;
}

}  // namespace

std::unique_ptr<loopPlatform> loopsOn(winplat::Platform& p) { return std::make_unique<platformLoops>(p); }

// The callbacks capture this and the UI pointer, so the helper and its parts must outlive clip_.
// Clipboard use is allowed only while the input desktop is "Default", and outgoing clips use the
// shared status writer.
helper::helper(const helperParts& parts, ipc::Writer& status) : parts_(parts), status_(status) {
  clip_.Clipboard = [ui = parts_.ui] { return ui->Clipboard(); };
  clip_.Allowed = [] { return onDefaultDesktop(); };
  clip_.Shared = [ui = parts_.ui](bool on) { ui->SetClipShared(on); };
  clip_.Send = [this](const ipc::Clip& c) { return sendClip(c); };
  clip_.Clock = parts_.clock;
}

helper::~helper() {
  // The stop must come before clearing: clearing joins the forwarders, which wait in Recv on the
  // helper's stop token and would otherwise never return.
  stop_.request_stop();
  forwarders_.clear();
}

// Stamps the session on every status. The mutex keeps frames from different threads from
// interleaving on the pipe; sendVideo and sendClip take the same mutex.
base::Status helper::sendStatus(ipc::Status s) {
  s.Session = parts_.session;
  std::lock_guard lk(statusMu_);
  return ipc::WriteJSON(status_, ipc::Type::Status, s);
}

base::Status helper::sendVideo(const ipc::Video& v) {
  std::lock_guard lk(statusMu_);
  return ipc::WriteVideo(status_, v);
}

base::Status helper::sendClip(const ipc::Clip& c) {
  std::lock_guard lk(statusMu_);
  return ipc::WriteClip(status_, c);
}

// Reads until something fails, so it only ever returns an error. A frame that does not parse, or
// one of another type, also ends the reading.
base::Error helper::readCommands(ipc::Reader& r) {
  for (;;) {
    auto f = ipc::Read(r);
    if (!f) return base::Wrap(f.error(), "opdrachtenpipe");
    switch (f->type) {
      case ipc::Type::Clip: {
        auto c = ipc::ParseClip(f->payload);
        if (!c) return c.error();
        clip_.Write(*c);
        break;
      }
      case ipc::Type::Command: {
        auto c = ipc::ParseCommand(f->payload);
        if (!c) return c.error();
        handle(*c);
        break;
      }
      default: return base::Error(fmt::format("onverwacht berichttype {}", static_cast<int>(f->type)));
    }
  }
}

namespace {

// A task's thread that could not be made.
base::Error taskError(const std::system_error& e) {
  // Uses the error number carried by the system_error.
  return base::Error(fmt::format("helpertaak starten: {}", std::strerror(e.code().value())));
}

}  // namespace

void helper::startBar() {
  // Only the first bar command starts the bar; barFailed_ is set inside and read by later bar
  // commands in handle.
  std::call_once(barOnce_, [&] {
    auto st = parts_.ui->StartBarUI();
    if (!st) {
      barFailed_ = true;
      (void)sendStatus(noteStatus(noteOf("sessiebalk: ", st.error())));
      return;
    }
    std::stop_token tok = stop_.get_token();
    try {
      forwarders_.emplace_back([this, tok] {
        auto in = parts_.ui->ChatInput();
        while (auto line = in.Recv(tok)) {
          std::string clean = protocol::CleanChatText(*line);
          // Lines that come back empty after cleaning are not sent.
          if (clean.empty()) continue;
          ipc::Status s;
          s.Chat = std::move(clean);
          (void)sendStatus(std::move(s));
        }
      });
      forwarders_.emplace_back([this, tok] {
        auto ends = parts_.ui->EndRequests();
        // Each click sends a note with End set.
        while (ends.Recv(tok)) {
          ipc::Status s = noteStatus("de gebruiker klikte op Beëindigen");
          s.End = true;
          (void)sendStatus(std::move(s));
        }
      });
    } catch (const std::system_error& e) {
      // A bar whose end button and chat reach nobody is a bar that cannot be shown; a forwarder that
      // began ends with the helper's other tasks.
      barFailed_ = true;
      (void)sendStatus(noteStatus(noteOf("sessiebalk: ", taskError(e))));
    }
  });
}

void helper::startEscForwarder() {
  // Started once, on the first block command; each escape from blocking reports input as
  // unblocked.
  std::call_once(escOnce_, [&] {
    std::stop_token tok = stop_.get_token();
    forwarders_.emplace_back([this, tok] {
      auto escapes = parts_.blocker->BlockEscapes();
      while (escapes.Recv(tok)) (void)sendStatus(unblockedStatus());
    });
  });
}

// Dispatches on the operation name; any name not listed goes to the input queue.
void helper::handle(const ipc::Command& c) {
  helperUI& ui = *parts_.ui;
  const std::string& op = c.Op;
  if (op == "beweeg") {
    queues_.pushMove();
  } else if (op == "clip_on" || op == "clip_off") {
    clip_.Set(op == "clip_on");
  } else if (op == "draw_pt") {
    ui.DrawPoint(static_cast<int>(c.X), static_cast<int>(c.Y), static_cast<int>(c.C));
  } else if (op == "draw_line") {
    ui.DrawLine(c.Pts ? std::span<const int64_t>(*c.Pts) : std::span<const int64_t>(), static_cast<int>(c.C));
  } else if (op == "draw_clear") {
    ui.DrawClear();
  } else if (op == "priv_on" || op == "priv_off") {
    // If the privacy screen fails either way, input is unblocked and the service gets a note
    // followed by Unblocked; on success, only priv_on is answered with Ok.
    if (auto st = ui.PrivacyScreen(op == "priv_on"); !st) {
      (void)parts_.blocker->BlockInput(false);
      (void)sendStatus(noteStatus(noteOf("privacymodus: ", st.error())));
      (void)sendStatus(unblockedStatus());
    } else if (op == "priv_on") {
      (void)sendStatus(okStatus(c));
    }
  } else if (op == "block_on" || op == "block_off") {
    startEscForwarder();
    bool on = op == "block_on";
    // When block_off fails, only a note is sent.
    if (auto st = parts_.blocker->BlockInput(on); !st) {
      (void)sendStatus(noteStatus(noteOf("blokkeren: ", st.error())));
      // The agent takes input for blocked until told otherwise.
      if (on) (void)sendStatus(unblockedStatus());
    } else if (on) {
      (void)sendStatus(okStatus(c));
    }
  } else if (op == "bar_show") {
    startBar();
    // Once the bar has failed to start, each later bar_show sends BarError instead of showing the
    // bar.
    if (barFailed_) {
      ipc::Status s = noteStatus("sessiebalk niet te tonen; sessie wordt beëindigd");
      s.BarError = true;
      (void)sendStatus(std::move(s));
    } else {
      ui.ShowBar(c.Text);
    }
  } else if (op == "bar_hide") {
    startBar();
    ui.SessionEnded("");
  } else if (op == "bar_note") {
    ui.FileNote(c.Text);
  } else if (op == "chat_start") {
    startBar();
    // Chat needs the bar, so it starts only when the bar did.
    if (!barFailed_) ui.ChatStart(c.Text);
  } else if (op == "chat_show") {
    ui.ChatShow(c.Text);
  } else if (op == "chat_stop") {
    ui.ChatStop();
  } else if (op == "video_start" || op == "video_set" || op == "video_key" || op == "video_stop") {
    video_.Apply(c);
  } else {
    queues_.pushInput(c);  // dropped when full
  }
}

base::Error helper::run(int commandFd) {
  // Room for two errors lets both senders use TrySend without blocking even when nobody reads
  // anymore.
  agent::Chan<base::Error> errs(2);
  std::stop_token tok = stop_.get_token();
  // tasks is declared after errs, so the threads holding a reference to errs are joined before
  // errs is destroyed.
  std::vector<std::jthread> tasks;
  // Each task ends with the helper's stop, which comes below also when one of them cannot start.
  std::optional<base::Error> first;
  try {
    tasks.emplace_back([this, tok] { clip_.Loop(tok); });
    tasks.emplace_back([this, tok, &errs] {
      auto st = captureLoop(
          tok, *parts_.loops, video_, [this](ipc::Status s) { return sendStatus(std::move(s)); },
          [this](const ipc::Video& v) { return sendVideo(v); }, *parts_.clock);
      // A capture loop that ends without error still ends the run, as ErrCancelled.
      errs.TrySend(st ? ErrCancelled : st.error());
    });
    tasks.emplace_back([this, tok] {
      inputLoop(tok, *parts_.loops, queues_, [this](ipc::Status s) { return sendStatus(std::move(s)); },
                *parts_.clock);
    });
    tasks.emplace_back([this, tok, commandFd, &errs] {
      cancellableReader r(commandFd, tok);
      errs.TrySend(readCommands(r));
    });
  } catch (const std::system_error& e) {
    first = taskError(e);
  }
  // An empty stop token makes Recv wait until one of the two senders reports; this is skipped when
  // a thread could not be made.
  if (!first) first = errs.Recv(std::stop_token());
  stop_.request_stop();
  tasks.clear();
  forwarders_.clear();
  // With no error received, the run counts as cancelled.
  return first ? *first : ErrCancelled;
}

base::Result<int> pipeFromArg(std::string_view arg, std::string_view name) {
  uint64_t v = 0;
  // At most 10 digits keeps v within uint64_t: 9999999999 fits.
  bool ok = !arg.empty() && arg.size() <= 10;
  for (char ch : arg) {
    if (ch < '0' || ch > '9') ok = false;
    else v = v * 10 + static_cast<uint64_t>(ch - '0');
  }
  // For example, "0", "12a" and "4294967296" fail here. "3000000000" passes this check but exceeds
  // INT_MAX below, so it is reported as not a pipe.
  if (!ok || v == 0 || v > UINT32_MAX) return base::Fail(fmt::format("ongeldige handle voor {}", name));
  struct stat sb {};
  // The number must name an open descriptor that is a FIFO.
  if (v > INT_MAX || ::fstat(static_cast<int>(v), &sb) != 0 || !S_ISFIFO(sb.st_mode)) {
    return base::Fail(fmt::format("handle voor {} is geen pipe", name));
  }
  return static_cast<int>(v);
}

base::Status RunHelperFromArgs(std::span<const std::string> args) {
  std::signal(SIGPIPE, SIG_IGN);  // a write to a closed pipe fails instead of ending the process
  // Exactly two arguments are accepted: the command pipe, then the status pipe.
  if (args.size() != 2) {
    return base::Fail("gebruik: helper <opdrachten-handle> <status-handle> (alleen voor de service)");
  }
  auto commands = pipeFromArg(args[0], "opdrachten");
  if (!commands) return std::unexpected(commands.error());
  auto status = pipeFromArg(args[1], "status");
  if (!status) return std::unexpected(status.error());
  return RunHelper(*commands, *status);
}

base::Status RunHelper(int commandFd, int statusFd) {
  uint32_t session = 0;
  if (const char* s = std::getenv(kSessionEnv)) {
    // The session comes from the environment and stays 0 when the value is missing or outside 0 to
    // INT_MAX.
    if (auto v = winplat::ParseBounded(s, 0, INT_MAX)) session = static_cast<uint32_t>(*v);
  }
  std::unique_ptr<winplat::Platform> plat = winplat::New();
  auto loops = loopsOn(*plat);
  platformBlocker blocker(*plat);
  desktopUI ui(*plat, std::make_shared<winplat::Clipboard>());
  // Ctrl+Alt+Del shows the secure desktop.
  SetSASHook([] { zv_desk_secure_attention(); });
  ipc::FdWriter out(statusFd);
  // Every part is a local declared before the helper, so all of them outlive it.
  helper h(helperParts{loops.get(), &blocker, &ui, &base::SystemClock(), session}, out);
  // run always ends with an error, ErrCancelled included, so this always returns a failure.
  return std::unexpected(h.run(commandFd));
}

}  // namespace winhost
