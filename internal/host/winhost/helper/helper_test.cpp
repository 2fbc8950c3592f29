#include "internal/host/winhost/helper/helper.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/winplat/clipboard.h"
#include "internal/agent/winplat/platform.h"
#include "internal/agent/winplat/testing/layout.h"
#include "internal/base/utf8.h"
#include "internal/host/winhost/logs/log.h"
#include "internal/host/winhost/service/helperproc.h"
#include "internal/host/winhost/system/sas_hook.h"
#include "internal/host/winhost/testing/loglines.h"
#include "internal/host/winhost/testing/pipe_ends.h"
#include "internal/host/winhost/testing/scratch.h"
#include "internal/host/winhost/testing/status_sink.h"
#include "internal/base/testing/task_limit.h"

namespace winhost {
namespace {

using testing::statusSink;
using winhost::testing::LogLines;

// A pipe whose ends close with the test.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

ipc::Command Op(std::string op) {
  ipc::Command c;
  c.Op = std::move(op);
  return c;
}

class fakeBlocker final : public inputBlocker {
 public:
  base::Status BlockInput(bool on) override {
    calls.push_back(on);
    if (fail) return base::Fail("invoer blokkeren lukt niet");
    return {};
  }
  agent::Receiver<agent::Signal> BlockEscapes() override { return agent::Receiver<agent::Signal>(escapes); }
  bool fail = false;
  std::vector<bool> calls;
  std::shared_ptr<agent::Chan<agent::Signal>> escapes = std::make_shared<agent::Chan<agent::Signal>>(1);
};

struct Helper {
  statusSink sink;
  headlessUI ui;
  fakeBlocker blocker;
  helper h{helperParts{nullptr, &blocker, &ui, &base::SystemClock(), 7}, sink};
};

TEST(Helper, ArgumentsAreTwoInheritedPipes) {
  Pipe p;
  int file = ::open("/proc/self/exe", O_RDONLY);
  ASSERT_GE(file, 0);
  std::string pipeFd = std::to_string(p.r), fileFd = std::to_string(file);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"0", "12"}, "ongeldige handle voor opdrachten"},
      {{"5"}, "gebruik: helper <opdrachten-handle> <status-handle> (alleen voor de service)"},
      {{"5", "6", "7"}, "gebruik: helper <opdrachten-handle> <status-handle> (alleen voor de service)"},
      {{fileFd, pipeFd}, "handle voor opdrachten is geen pipe"},
      {{pipeFd, fileFd}, "handle voor status is geen pipe"},
      {{pipeFd, "4294967296"}, "ongeldige handle voor status"},
      {{"+5", pipeFd}, "ongeldige handle voor opdrachten"},
      {{"4294967295", pipeFd}, "handle voor opdrachten is geen pipe"},
  };
  for (const auto& c : cases) {
    auto st = RunHelperFromArgs(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
  }
  ::close(file);
}

// A malformed frame from the service ends the whole helper with the frame's error.
TEST(Helper, BadCommandFramesEndTheHelper) {
  // The helper's run sets the process's Ctrl+Alt+Del to show the secure desktop; a later test's Ctrl+Alt+Del
  // must not switch the input desktop.
  struct SASHookGuard {
    ~SASHookGuard() { SetSASHook(nullptr); }
  } sasHook;
  ipc::Command wheel = Op("mw");
  wheel.DX = 1201;
  struct Case {
    std::function<base::Status(ipc::Writer&)> send;
    std::string want;
  } cases[] = {
      {[](ipc::Writer& w) { return ipc::Write(w, ipc::Type::Clip, std::vector<uint8_t>{1}); }, "klembordbericht te kort"},
      {[&](ipc::Writer& w) { return ipc::WriteJSON(w, ipc::Type::Command, wheel); },
       "opdracht \"mw\": dx of dy buiten bereik"},
      {[](ipc::Writer& w) { return ipc::Write(w, ipc::Type::Video, std::vector<uint8_t>(12)); },
       "onverwacht berichttype 3"},
  };
  for (const auto& c : cases) {
    Pipe cmd, status;
    ipc::FdWriter w(cmd.w);
    ASSERT_TRUE(c.send(w));
    auto st = RunHelper(cmd.r, status.w);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
  }
  Pipe cmd, status;
  cmd.closeWrite();
  auto st = RunHelper(cmd.r, status.w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "opdrachtenpipe: EOF");
}

TEST(Helper, FailingBarIsReportedOnceAndThenAsBarError) {
  Helper t;
  t.ui.FailBar(true);
  t.h.handle(Op("bar_show"));
  t.h.handle(Op("bar_show"));
  t.h.handle(Op("chat_start"));
  auto s = t.sink.statuses();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Note, "sessiebalk: sessievenster niet te maken");
  EXPECT_FALSE(s[0].BarError);
  for (int i : {1, 2}) {
    EXPECT_TRUE(s[i].BarError);
    EXPECT_EQ(s[i].Note, "sessiebalk niet te tonen; sessie wordt beëindigd");
    EXPECT_EQ(s[i].Session, 7u);
  }
  EXPECT_EQ(t.ui.state().barStarts, 1);
  EXPECT_FALSE(t.ui.state().chatOpen);
}

TEST(Helper, ChatStartOpensTheWindowAndForwardsTheUser) {
  Helper t;
  ipc::Command chat = Op("chat_start");
  chat.Text = "Anna";
  t.h.handle(chat);
  auto st = t.ui.state();
  EXPECT_TRUE(st.barStarted);
  EXPECT_TRUE(st.chatOpen);
  EXPECT_EQ(st.partner, "Anna");
  ipc::Command show = Op("bar_show");
  show.Text = "Anna helpt u";
  t.h.handle(show);
  EXPECT_EQ(t.ui.state().barStarts, 1);
  EXPECT_EQ(t.ui.state().barText, "Anna helpt u");

  t.ui.TypeChat("");  // nothing left after cleaning: not sent
  t.ui.TypeChat("hallo daar");
  ASSERT_TRUE(t.sink.waitStatuses(1));
  t.ui.PressEnd();
  ASSERT_TRUE(t.sink.waitStatuses(2));
  auto s = t.sink.statuses();
  EXPECT_EQ(s[0].Chat, "hallo daar");
  EXPECT_TRUE(s[1].End);
  EXPECT_EQ(s[1].Note, "de gebruiker klikte op Beëindigen");
  EXPECT_EQ(t.sink.bad(), 0);
}

// A privacy screen or blocking that fails leaves input free, and the agent is told so after the note.
TEST(Helper, FailedPrivacyOrBlockingIsFollowedByUnblocked) {
  struct Case {
    std::string op;
    std::string note;
    std::vector<bool> blockCalls;
  } cases[] = {
      {"priv_on", "privacymodus: privacymodus lukt niet (-1)", {false}},
      {"block_on", "blokkeren: invoer blokkeren lukt niet", {true}},
  };
  for (const auto& c : cases) {
    Helper t;
    t.blocker.fail = true;
    t.h.handle(Op(c.op));
    auto s = t.sink.statuses();
    ASSERT_EQ(s.size(), 2u) << c.op;
    EXPECT_EQ(s[0].Note, c.note);
    EXPECT_FALSE(s[0].Unblocked);
    EXPECT_TRUE(s[1].Unblocked);
    EXPECT_EQ(t.blocker.calls, c.blockCalls);
  }
  Helper t;
  t.blocker.fail = true;
  t.h.handle(Op("block_off"));
  auto s = t.sink.statuses();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Note, "blokkeren: invoer blokkeren lukt niet");

  Helper ok;  // a privacy screen that works, and an Esc from the person at the PC
  ok.ui.AllowPrivacy(true);
  auto numbered = [](std::string op, uint32_t n) {
    ipc::Command c = Op(std::move(op));
    c.N = n;
    return c;
  };
  ok.h.handle(numbered("block_on", 7));
  ok.h.handle(numbered("priv_on", 8));
  EXPECT_TRUE(ok.ui.state().privacy);
  // Each switch-on is answered once it holds, in order, naming the command; a switch-off is not.
  ok.h.handle(Op("block_off"));
  s = ok.sink.statuses();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(std::pair(s[0].Ok, s[0].N), std::pair(std::string("block_on"), 7u));
  EXPECT_EQ(std::pair(s[1].Ok, s[1].N), std::pair(std::string("priv_on"), 8u));
  EXPECT_FALSE(s[0].Unblocked || s[1].Unblocked);
  ok.h.handle(Op("block_on"));
  ok.blocker.escapes->TrySend(agent::Signal{});
  ASSERT_TRUE(ok.sink.waitStatuses(4));
  EXPECT_EQ(ok.sink.statuses()[2].Ok, "block_on");
  EXPECT_TRUE(ok.sink.statuses()[3].Unblocked);
}

// What the operator sends to the person at the PC reaches the desktop side: drawing, notes and chat.
TEST(Helper, DesktopCommandsReachTheDesktop) {
  Helper t;
  auto text = [](std::string op, std::string text) {
    ipc::Command c = Op(std::move(op));
    c.Text = std::move(text);
    return c;
  };
  ipc::Command pt = Op("draw_pt");
  pt.X = 100, pt.Y = 200, pt.C = 1;
  ipc::Command line = Op("draw_line");
  line.Pts = std::vector<int64_t>{0, 0, 65535, 65535};
  t.h.handle(text("chat_start", "Anna"));
  t.h.handle(pt);
  t.h.handle(line);
  t.h.handle(line);
  t.h.handle(text("bar_note", "bestand.txt ontvangen"));
  t.h.handle(text("chat_show", "hallo"));
  auto st = t.ui.state();
  EXPECT_TRUE(st.ring);
  EXPECT_EQ(st.strokes, 2);
  EXPECT_EQ(st.note, "bestand.txt ontvangen");
  EXPECT_EQ(st.chatLines, std::vector<std::string>{"hallo"});
  EXPECT_TRUE(st.chatOpen);

  t.h.handle(Op("draw_clear"));
  t.h.handle(Op("chat_stop"));
  st = t.ui.state();
  EXPECT_FALSE(st.ring);
  EXPECT_EQ(st.strokes, 0);
  EXPECT_FALSE(st.chatOpen);
  EXPECT_TRUE(t.sink.statuses().empty());
  EXPECT_EQ(t.h.queues().pendingInput(), 0u);  // none of them is input
}

// Pen use at 120 drawing commands a second: an hour in the normal build; the sanitizers' build, in
// which the overlay is some twenty times slower, takes six minutes of the same stream.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kPenSeconds = 6 * 60;
#else
constexpr int kPenSeconds = 60 * 60;
#endif

// The helper's output goes line by line into host.log. An hour of pen use on the desktop's own
// overlay (pointing, strokes, and a wipe each second) adds no line there.
TEST(Helper, AnHourOfDrawingLeavesTheLogAlone) {
  winplat::testing::ScopedLayout layout("640x480@0,0:primary");
  winhost::testing::ScratchDirs dirs;
  auto log = std::shared_ptr<Log>(*OpenLogIn(dirs.root(), base::SystemClock()));
  auto proc = std::make_shared<helperProc>(1, std::make_shared<testing::idleProcess>(), nullptr, log, nullptr);
  testing::fdPipe out;
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_EQ(::dup2(out.w, STDOUT_FILENO), STDOUT_FILENO);
  ::close(std::exchange(out.w, -1));
  std::thread reader([&proc, r = std::shared_ptr<pipeEnd>(out.takeRead())] { proc->readLog(*r); });

  std::unique_ptr<winplat::Platform> plat = winplat::New();
  desktopUI ui(*plat, nullptr);
  fakeBlocker blocker;
  statusSink sink;
  helper h{helperParts{nullptr, &blocker, &ui, &base::SystemClock(), 7}, sink};
  ipc::Command pt = Op("draw_pt"), line = Op("draw_line"), clear = Op("draw_clear");
  line.Pts = std::vector<int64_t>{0, 0, 0, 0};
  for (int i = 0; i < 120 * kPenSeconds; i++) {
    const int64_t at = (i * 97) % 65536;
    if (i % 4 != 3) {
      pt.X = at, pt.Y = 65535 - at, pt.C = i % 4;
      h.handle(pt);
    } else if (i % 120 != 119) {
      (*line.Pts)[0] = (*line.Pts)[2], (*line.Pts)[1] = (*line.Pts)[3];
      (*line.Pts)[2] = at, (*line.Pts)[3] = 65535 - at;
      h.handle(line);
    } else {
      h.handle(clear);
    }
  }
  h.handle(Op("chat_show"));  // one line that does reach the log, as the end mark

  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  reader.join();
  EXPECT_THAT(LogLines(log->path()), ::testing::ElementsAre("helper 4242: chat: regel van de medewerker getoond"));
}

TEST(Helper, InputWaitsInOrderUpTo512) {
  Helper t;
  Pipe cmd;
  std::thread writer([&] {
    ipc::FdWriter w(cmd.w);
    for (int i = 0; i < 600; i++) {
      ipc::Command c = Op("mm");
      c.X = i;
      ASSERT_TRUE(ipc::WriteJSON(w, ipc::Type::Command, c));
    }
    ASSERT_TRUE(ipc::WriteJSON(w, ipc::Type::Command, Op("beweeg")));
    ASSERT_TRUE(ipc::WriteJSON(w, ipc::Type::Command, Op("beweeg")));
    cmd.closeWrite();
  });
  ipc::FdReader r(cmd.r);
  EXPECT_EQ(t.h.readCommands(r).Text(), "opdrachtenpipe: EOF");
  writer.join();
  EXPECT_EQ(t.h.queues().pendingInput(), 512u);
  std::stop_source stop;
  auto first = t.h.queues().wait(stop.get_token());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->move);  // one test move, the second was dropped
  for (int i = 0; i < 512; i++) {
    auto it = t.h.queues().wait(stop.get_token());
    ASSERT_TRUE(it);
    ASSERT_FALSE(it->move);
    ASSERT_EQ(it->cmd.X, i);
  }
  EXPECT_EQ(t.h.queues().pendingInput(), 0u);
}

// The desktop's own clipboard and the one kept in memory alike.
TEST(Helper, ClipboardItemsReachTheClipboardWhileShared) {
  std::vector<std::shared_ptr<agent::Clipboard>> clipboards = {nullptr, std::make_shared<winplat::Clipboard>()};
  for (const auto& clipboard : clipboards) {
    statusSink sink;
    headlessUI ui(clipboard);
    fakeBlocker blocker;
    helper h{helperParts{nullptr, &blocker, &ui, &base::SystemClock(), 7}, sink};
    Pipe cmd;
    ipc::FdWriter w(cmd.w);
    ASSERT_TRUE(ipc::WriteClip(w, ipc::Clip{ipc::kClipText, {'a'}}));  // relay off: dropped
    ASSERT_TRUE(ipc::WriteJSON(w, ipc::Type::Command, Op("clip_on")));
    ASSERT_TRUE(ipc::WriteClip(w, ipc::Clip{ipc::kClipText, {'h', 'o', 'i'}}));
    cmd.closeWrite();
    ipc::FdReader r(cmd.r);
    (void)h.readCommands(r);
    auto item = ui.Clipboard()->Read();
    ASSERT_TRUE(item && *item);
    EXPECT_EQ(std::string((*item)->Data.begin(), (*item)->Data.end()), "hoi");
    EXPECT_TRUE(ui.state().clipShared);
  }
}

TEST(Helper, TextsAreCutOnCharacterBoundaries) {
  std::string euros;
  for (int i = 0; i < 64; i++) euros += "€";
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"Default", 64, "Default"},
      {euros, 64, euros.substr(0, 63)},
      {"ab€", 4, "ab"},
      {"ab€", 5, "ab€"},
      {std::string(300, 'x'), 200, std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    std::string got = cutUTF8(c.in, c.max);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(base::ValidUTF8(got));
  }
  std::string note = noteOf("gewisseld naar ", base::Error(euros));
  EXPECT_LE(note.size(), 200u);
  EXPECT_EQ(note, "gewisseld naar " + euros.substr(0, 150));
}

using base::testing::becomeUnusedUser;
using base::testing::leaveTasks;

// Runs a helper while only `spare` more threads may start, so that its clipboard loop (0), capture loop
// (1), input loop (2) or command reader (3) cannot start: the helper ends with that error, and the
// tasks that began end with it. Run in a process of its own as a user that has no other process (root
// is not held to the limit); the exit code tells the outcome, and a helper that hangs is ended by
// SIGALRM.
int runWithTasksLeft(int spare) {
  std::unique_ptr<winplat::Platform> plat = winplat::New();
  auto loops = loopsOn(*plat);
  statusSink sink;
  headlessUI ui;
  fakeBlocker blocker;
  helper h{helperParts{loops.get(), &blocker, &ui, &base::SystemClock(), 7}, sink};
  Pipe cmd;  // the service keeps it open and sends nothing
  if (!becomeUnusedUser()) return 2;
  rlimit was{};
  if (!leaveTasks(spare, was)) return 3;
  ::alarm(10);
  const base::Error err = h.run(cmd.r);
  return err.Text().starts_with("helpertaak starten: ") ? 0 : 4;
}

// Shows the session bar while only `spare` more threads may start, so that its chat forwarder (0) or
// its end forwarder (1) cannot start: the bar counts as one that cannot be shown, which ends the session.
int barWithTasksLeft(int spare) {
  Helper t;
  if (!becomeUnusedUser()) return 2;
  rlimit was{};
  if (!leaveTasks(spare, was)) return 3;
  ::alarm(10);
  t.h.handle(Op("bar_show"));
  auto s = t.sink.statuses();
  if (s.size() != 2 || !s[0].Note.starts_with("sessiebalk: helpertaak starten: ") || !s[1].BarError) return 4;
  return 0;
}

TEST(HelperDeathTest, ATaskThatCannotStartEndsTheHelper) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Ended without the exit handlers: the leak check of the sanitizer build needs a thread.
  for (int spare : {0, 1, 2, 3}) {
    SCOPED_TRACE(spare);
    EXPECT_EXIT(std::_Exit(runWithTasksLeft(spare)), ::testing::ExitedWithCode(0), "");
  }
  for (int spare : {0, 1}) {
    SCOPED_TRACE(spare);
    EXPECT_EXIT(std::_Exit(barWithTasksLeft(spare)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace winhost
