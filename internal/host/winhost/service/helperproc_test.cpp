#include "internal/host/winhost/service/helperproc.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/host/winhost/logs/log.h"
#include "internal/host/winhost/service/hostplatform.h"
#include "internal/host/winhost/testing/loglines.h"
#include "internal/host/winhost/testing/pipe_ends.h"
#include "internal/host/winhost/testing/scratch.h"

namespace winhost {
namespace {

using ::testing::ElementsAre;
using winhost::testing::fdPipe;
using winhost::testing::idleProcess;
using winhost::testing::LogLines;

// A report of the helper's capture loop in session 3.
ipc::Status report(std::string desktop, std::string method, int64_t w, int64_t h, int64_t frames, int64_t errors,
                   std::string note = "") {
  ipc::Status s;
  s.Desktop = std::move(desktop), s.Method = std::move(method), s.W = w, s.H = h;
  s.Frames = frames, s.Errors = errors, s.Note = std::move(note), s.Session = 3;
  return s;
}

std::shared_ptr<hostPlatform> relay() {
  return std::make_shared<hostPlatform>(std::make_shared<hostcore::Platform>(hostcore::PlatformConfig{}));
}

// The status reader hands frames to the relay while the command pipe is full (the helper reads no
// commands while its own status writes wait for this reader): it must never wait for that pipe.
TEST(HelperProc, TheStatusReaderNeverWaitsForTheCommandPipe) {
  winhost::testing::ScratchDirs dirs;
  auto log = std::shared_ptr<Log>(*OpenLogIn(dirs.root(), base::SystemClock()));
  auto plat = relay();
  plat->Platform->StartVideo(0, 30, 1000);
  fdPipe cmd, status;
  const int cmdFd = cmd.w;
  auto h = std::make_shared<helperProc>(1, std::make_shared<idleProcess>(), cmd.takeWrite(), log, plat);
  plat->setHelper(h);  // the video start fits

  const int flags = ::fcntl(cmdFd, F_GETFL);
  ASSERT_EQ(::fcntl(cmdFd, F_SETFL, flags | O_NONBLOCK), 0);
  const std::vector<uint8_t> fill(4096, 'x');
  while (::write(cmdFd, fill.data(), fill.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(cmdFd, F_SETFL, flags), 0);

  // More frames than the relay keeps: the 33rd is dropped, and the stream waits for a key frame.
  const std::vector<protocol::Monitor> screens = {{0, 1280, 720, true}};
  std::thread helperSide([w = std::exchange(status.w, -1), &screens] {
    ipc::FdWriter out(w);
    for (int i = 0; i < 40; i++) EXPECT_TRUE(ipc::WriteVideo(out, ipc::Video{33'000'000, i == 0, {1, 2, 3}}));
    ipc::Status last = report("Default", "", 0, 0, 0, 0);
    last.Monitors = screens;
    EXPECT_TRUE(ipc::WriteJSON(out, ipc::Type::Status, last));
    ::close(w);
  });
  auto statusRead = status.takeRead();
  auto read = std::async(std::launch::async, [&] { h->readStatus(*statusRead); });
  const bool ended = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the status reader waits for the command pipe";
  if (!ended) {
    std::vector<uint8_t> buf(65536);
    while (read.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      (void)::read(cmd.r, buf.data(), buf.size());
    }
  }
  helperSide.join();
  EXPECT_EQ(plat->Platform->Monitors(), screens);  // everything was read
  plat->setHelper(nullptr);
}

// A helper that takes nothing from its command pipe holds a writer (the event queue's input, the
// supervisor) no longer than the write's limit: the send that finds no room gives up with an error, the
// helper counts as not answering and is stopped, which the log says once, and later sends fail at once.
// A command and a clipboard item alike.
TEST(HelperProc, AHelperThatTakesNoCommandsIsStoppedNotWaitedFor) {
  struct Case {
    const char* name;
    std::function<base::Status(helperProc&, const std::atomic<bool>&)> send;
  } cases[] = {
      {"commands until the pipe is full",
       [](helperProc& h, const std::atomic<bool>& giveUp) -> base::Status {
         ipc::Command mm;
         mm.Op = "mm", mm.X = 100, mm.Y = 200;
         for (;;) {
           if (auto st = h.Send(mm); !st || giveUp.load()) return st;
         }
       }},
      {"a clipboard item larger than the pipe",
       [](helperProc& h, const std::atomic<bool>&) {
         return h.SendClip(ipc::Clip{.Kind = ipc::kClipPNG, .Data = std::vector<uint8_t>(1 << 20, 'p')});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    winhost::testing::ScratchDirs dirs;
    auto log = std::shared_ptr<Log>(*OpenLogIn(dirs.root(), base::SystemClock()));
    fdPipe cmd;
    auto proc = std::make_shared<idleProcess>();
    auto h = std::make_shared<helperProc>(1, proc, cmd.takeWrite(), log, nullptr, base::SystemClock(),
                                          std::chrono::milliseconds(100));
    std::atomic<bool> giveUp{false};
    auto sent = std::async(std::launch::async, [&] { return c.send(*h, giveUp); });
    const bool returned = sent.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the send waits for a helper that reads nothing";
    if (!returned) {
      giveUp = true;
      std::vector<uint8_t> buf(65536);
      while (sent.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        (void)::read(cmd.r, buf.data(), buf.size());
      }
    }
    EXPECT_FALSE(sent.get());
    EXPECT_EQ(proc->terminated.load(), 1);
    // Stopped: what comes later fails at once, and the helper is not stopped again.
    ipc::Command key;
    key.Op = "video_key";
    EXPECT_FALSE(h->Send(key));
    EXPECT_FALSE(h->SendClip(ipc::Clip{.Kind = ipc::kClipText, .Data = {'x'}}));
    EXPECT_EQ(proc->terminated.load(), 1);
    const auto lines = LogLines(log->path());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("helper 4242: ") && l.ends_with("helper gestopt"); }),
              1)
        << ::testing::PrintToString(lines);
  }
}

// One line per wanted report: session, desktop, method and size ("-" when unknown), counts and note.
TEST(HelperProc, StatusLines) {
  winhost::testing::ScratchDirs dirs;
  auto log = std::shared_ptr<Log>(*OpenLogIn(dirs.root(), base::SystemClock()));
  auto h = std::make_shared<helperProc>(1, std::make_shared<idleProcess>(), nullptr, log, nullptr);
  fdPipe status;
  {
    ipc::FdWriter out(status.w);
    for (const ipc::Status& s : {report("Default", "", 0, 0, 0, 0), report("Default", "DXGI", 1280, 720, 12, 0),
                                 report("Winlogon", "", 0, 600, 0, 2, "opname: mislukt"),
                                 report("Winlogon", "", 0, 600, 0, 0)}) {  // nothing new: no line
      ASSERT_TRUE(ipc::WriteJSON(out, ipc::Type::Status, s));
    }
  }
  ::close(std::exchange(status.w, -1));
  auto r = status.takeRead();
  h->readStatus(*r);
  EXPECT_THAT(LogLines(log->path()),
              ElementsAre("sessie 3, bureaublad Default, - -, 0 nieuwe beelden, 0 fouten",
                          "sessie 3, bureaublad Default, DXGI 1280x720, 12 nieuwe beelden, 0 fouten",
                          "sessie 3, bureaublad Winlogon, - -, 0 nieuwe beelden, 2 fouten; opname: mislukt"));
}

}  // namespace
}  // namespace winhost
