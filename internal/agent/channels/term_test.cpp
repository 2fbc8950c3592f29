#include "internal/agent/channels/term.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "internal/agent/testing/lines_writer.h"
#include "internal/agent/testing/webrtc_fake.h"
#include "internal/base/testing/task_limit.h"

namespace agent {
namespace {

using testing::FakeDataChannel;

// A shell that prints what the test feeds it and ends when closed or told to exit.
class fakeTerm final : public Term {
 public:
  void Close() override {
    std::lock_guard g(mu_);
    ++closes;
    ended_ = true;
    cv_.notify_all();
  }
  int Closes() {
    std::lock_guard g(mu_);
    return closes;
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !out_.empty() || ended_ || endless; });
    if (endless && !ended_) {
      std::fill(buf.begin(), buf.end(), 'y');
      return buf.size();
    }
    if (out_.empty()) return 0;
    size_t n = std::min(buf.size(), out_.size());
    std::copy_n(out_.begin(), n, buf.begin());
    out_.erase(0, n);
    return n;
  }
  base::Status Resize(int cols, int rows) override {
    std::lock_guard g(mu_);
    resizes.push_back({cols, rows});
    return {};
  }
  std::optional<int> Wait(std::stop_token st) override {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, st, [&] { return ended_; })) return std::nullopt;
    return code;
  }
  // While full, waits as a terminal whose program reads nothing, until read or closed.
  base::Status Write(std::span<const uint8_t> data) override {
    std::unique_lock lk(mu_);
    ++writing;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !full || ended_; });
    --writing;
    if (ended_) return base::Fail("gesloten");
    written += data.size();
    cv_.notify_all();
    return {};
  }
  void Fill(bool on) {
    std::lock_guard g(mu_);
    full = on;
    cv_.notify_all();
  }
  // Waits until pred holds, for at most 20 s.
  bool Until(const std::function<bool()>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), pred);
  }
  void Print(std::string s) {
    std::lock_guard g(mu_);
    out_ += s;
    cv_.notify_all();
  }
  void Exit(int c) {
    std::lock_guard g(mu_);
    code = c;
    ended_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string out_;
  bool ended_ = false;
  std::atomic<bool> endless{false};
  int code = 0;
  int closes = 0;
  size_t written = 0;
  bool full = false;
  int writing = 0;
  std::vector<std::pair<int, int>> resizes;
};

class fakeStarter final : public TermStarter {
 public:
  base::Result<Started> StartTerm(int cols, int rows) override {
    std::lock_guard g(mu);
    starts.push_back({cols, rows});
    if (fail) return base::Fail("kapot");
    last = std::make_shared<fakeTerm>();
    last->endless = endless;
    return Started{last, "bash", "tester"};
  }
  std::mutex mu;
  bool fail = false;
  bool endless = false;
  std::vector<std::pair<int, int>> starts;
  std::shared_ptr<fakeTerm> last;
};

// The bytes of input that the log says were dropped, in all.
uint64_t droppedInLog(const testing::LinesWriter& log) {
  uint64_t sum = 0;
  const std::string t = log.Text();
  for (size_t p = t.find("[opdrachtregel] "); p != std::string::npos; p = t.find("[opdrachtregel] ", p + 1)) {
    unsigned long long n = 0;
    if (std::sscanf(t.c_str() + p, "[opdrachtregel] %llu bytes invoer weggelaten", &n) == 1) sum += n;
  }
  return sum;
}

struct Rig {
  std::shared_ptr<fakeStarter> st = std::make_shared<fakeStarter>();
  std::shared_ptr<FakeDataChannel> ch = std::make_shared<FakeDataChannel>("term");
  std::shared_ptr<testing::LinesWriter> log = std::make_shared<testing::LinesWriter>();
  std::stop_source end;
  base::FakeClock clock;
  std::vector<std::string> notes;
  std::mutex notesMu;
  std::shared_ptr<termSession> s = newTermSession(
      st, ch, log,
      [this](std::string_view n) {
        std::lock_guard g(notesMu);
        notes.emplace_back(n);
      },
      end.get_token(), clock);

  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (auto& m : ch->Sent())
      if (m.text) out.push_back(m.data);
    return out;
  }
  // Waits until the channel has carried n text messages.
  std::vector<std::string> WaitTexts(size_t n) {
    for (int i = 0; i < 1000 && Texts().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Texts();
  }
  void Input(size_t n) { s->handleBinary(std::vector<uint8_t>(n, 'a')); }
  std::vector<std::string> Notes() {
    std::lock_guard g(notesMu);
    return notes;
  }
};

const std::string kReady = R"({"k":"ready","shell":"bash","user":"tester"})";
const std::string kStartErr = R"({"k":"err","err":"start"})";
const std::string kBusy = R"({"k":"err","err":"busy"})";
const std::string kClosed = R"({"k":"exit","code":-1})";

TEST(TermSession, OpensOnlyValidSizesAndStrictMessages) {
  struct Case {
    std::string msg;
    std::vector<std::string> want;
    bool fails = false;  // the starter fails
  } cases[] = {
      {R"({"k":"open","cols":19,"rows":24})", {kStartErr}},
      {R"({"k":"open","cols":80,"rows":24})", {kStartErr}, true},
      {R"({"k":"open","cols":80,"rows":201})", {kStartErr}},
      {R"({"k":"open","cols":80})", {kStartErr}},
      {R"({"k":"open","cols":20,"rows":5})", {kReady}},
      {R"({"k":"open","cols":500,"rows":200})", {kReady}},
      {R"({"k":"open","cols":80,"rows":24,"shell":"x","extra":1})", {}},
      {R"({"cols":80,"rows":24})", {}},
      {R"({"k":"open","cols":80.5,"rows":24})", {}},
      {R"({"k":"open","cols":80,"rows":24})" + std::string(1000, ' '), {}},
      {R"({"k":"bogus"})", {}},
  };
  for (auto& c : cases) {
    Rig r;
    r.st->fail = c.fails;
    r.s->handleText(c.msg);
    EXPECT_EQ(r.WaitTexts(c.want.size()), c.want) << c.msg;
  }
}

TEST(TermSession, BusyWhileRunningAndAfterTheSessionsEnd) {
  Rig r;
  const std::string open = R"({"k":"open","cols":80,"rows":24})";
  r.s->handleText(open);
  auto first = r.st->last;
  r.s->handleText(open);
  r.s->handleText(R"({"k":"close"})");
  EXPECT_EQ(r.WaitTexts(3), (std::vector<std::string>{kReady, kBusy, kClosed}));
  // Closed; the reader may close it once more on its way out, which a terminal takes as a no-op.
  EXPECT_GE(first->Closes(), 1);

  r.s->handleText(open);  // a new one after close
  auto second = r.st->last;
  EXPECT_NE(second, first);
  r.end.request_stop();  // the session ends: the shell goes, and nothing new starts
  r.s->handleText(open);
  EXPECT_EQ(r.WaitTexts(6), (std::vector<std::string>{kReady, kBusy, kClosed, kReady, kClosed, kBusy}));
  EXPECT_GE(second->Closes(), 1);
  EXPECT_EQ(r.st->starts.size(), 2u);
  EXPECT_EQ(r.Notes(), (std::vector<std::string>{std::string(kTermOpenedNote), std::string(kTermOpenedNote)}));
}

TEST(TermSession, ShellExitReportsItsCodeOnce) {
  for (int code : {3, 0}) {
    Rig r;
    r.s->handleText(R"({"k":"open","cols":80,"rows":24})");
    r.st->last->Print("hallo");
    r.st->last->Exit(code);
    auto texts = r.WaitTexts(2);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], code ? R"({"k":"exit","code":3})" : R"({"k":"exit"})");
    for (int i = 0; i < 2000 && r.Notes().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(r.Notes().size(), 2u);
    EXPECT_EQ(r.Notes().back(), kTermClosedNote);
    auto sent = r.ch->Sent();
    EXPECT_FALSE(sent[1].text);
    EXPECT_EQ(sent[1].data, "hallo");
  }
}

TEST(TermSession, InputLimits) {
  Rig r;
  r.Input(10);  // no terminal yet: dropped
  r.s->handleText(R"({"k":"open","cols":80,"rows":24})");
  auto t = r.st->last;
  r.Input(16385);  // too long: ignored
  r.Input(0);
  r.clock.Advance(std::chrono::seconds(1));  // the dropped 10 bytes counted in the last window
  for (int i = 0; i < 4; ++i) r.Input(16384);  // 65,536 bytes within the second pass
  EXPECT_TRUE(t->Until([&] { return t->written == 65536; })) << t->written;
  r.Input(1);
  EXPECT_EQ(droppedInLog(*r.log), 1u);  // over the budget: dropped, and the log says so
  r.clock.Advance(std::chrono::seconds(1));
  r.Input(1);
  EXPECT_TRUE(t->Until([&] { return t->written == 65537; })) << t->written;
  EXPECT_EQ(droppedInLog(*r.log), 1u);
}

// Input that the program does not read yet waits, up to one second of the budget; only what is more is
// dropped, and the log says how much. Nothing the console sends waits for the program.
TEST(TermSession, InputWaitsForTheProgramUpToASecondOfTheBudget) {
  Rig r;
  r.s->handleText(R"({"k":"open","cols":80,"rows":24})");
  auto t = r.st->last;
  t->Fill(true);
  for (int i = 0; i < 6; ++i) {
    r.clock.Advance(std::chrono::milliseconds(250));
    r.Input(16384);  // within the budget; the first is being written, three more wait, two are dropped
  }
  ASSERT_TRUE(t->Until([&] { return t->writing == 1; }));
  r.clock.Advance(kTermDropReport);
  r.Input(1);
  EXPECT_EQ(droppedInLog(*r.log), 2u * 16384 + 1);
  t->Fill(false);  // the program reads
  EXPECT_TRUE(t->Until([&] { return t->written == 65536; })) << t->written;
  r.Input(7);
  EXPECT_TRUE(t->Until([&] { return t->written == 65543; })) << t->written;

  // A program that reads nothing does not hold up the close, nor input dropped before it.
  r.s->handleText(R"({"k":"close"})");
  r.s->handleText(R"({"k":"open","cols":80,"rows":24})");
  t = r.st->last;
  t->Fill(true);
  r.clock.Advance(std::chrono::seconds(1));
  for (int i = 0; i < 5; ++i) r.Input(16384);
  ASSERT_TRUE(t->Until([&] { return t->writing == 1; }));
  // The program never reads: a close that waited for it would wait for good, and the bound only turns
  // that into a failure.
  auto closing = std::async(std::launch::async, [&] { r.s->handleText(R"({"k":"close"})"); });
  const bool answered = closing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the close waited for the program";
  if (!answered) t->Fill(false);
  closing.wait();
  EXPECT_EQ(droppedInLog(*r.log), 3u * 16384 + 1);  // said at the close, though within a second of the last line
}

TEST(TermSession, ResizeNeedsATerminalAndAValidSize) {
  Rig r;
  r.s->handleText(R"({"k":"resize","cols":100,"rows":30})");
  r.s->handleText(R"({"k":"open","cols":80,"rows":24})");
  auto t = r.st->last;
  r.s->handleText(R"({"k":"resize","cols":19,"rows":30})");
  r.s->handleText(R"({"k":"resize","cols":100,"rows":201})");
  r.s->handleText(R"({"k":"resize","cols":100,"rows":30})");
  EXPECT_EQ(t->resizes, (std::vector<std::pair<int, int>>{{100, 30}}));
  EXPECT_EQ(r.Texts(), std::vector<std::string>{kReady});
}

TEST(TermSession, OutputWaitsForTheLowWaterSignal) {
  Rig r;
  r.st->endless = true;
  r.s->handleText(R"({"k":"open","cols":80,"rows":24})");
  auto waitBuffered = [&](uint64_t over) {
    for (int i = 0; i < 4000 && r.ch->BufferedAmount() <= over; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  waitBuffered(kTermHighWater);
  // Paused: the pump waits (at most a second of the fake clock) and sends nothing more.
  for (int i = 0; i < 4000 && r.clock.Waiters() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto held = r.ch->BufferedAmount();
  EXPECT_GT(held, kTermHighWater);
  EXPECT_LE(held, kTermHighWater + kMaxTermChunk);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(r.ch->BufferedAmount(), held);
  // The console reads; the low-water signal lets the pump go on at once.
  r.ch->Drain(0);
  r.s->bufferedLow();
  waitBuffered(kTermHighWater);
  EXPECT_GT(r.ch->BufferedAmount(), kTermHighWater);
  // Without a signal, it looks again after a second.
  for (int i = 0; i < 4000 && r.clock.Waiters() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r.ch->Drain(0);
  r.clock.Advance(kTermLowWait);
  waitBuffered(kTermHighWater);
  EXPECT_GT(r.ch->BufferedAmount(), kTermHighWater);
  r.s->handleText(R"({"k":"close"})");
}

// No such process, or only its exit status left (reaped or not by whoever inherited it). A process that
// goes while its status is read is gone too.
bool gone(int pid) {
  char stat[512] = {};
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return true;
  const char* p = std::strrchr(stat, ')');
  return p && (p[2] == 'Z' || p[2] == 'X');
}

// The real shell, its shells' reapers under a bound of the test's own.
struct Shell {
  explicit Shell(size_t bound = 10000) : bound(bound) {}
  workBound bound;
  std::shared_ptr<FakeDataChannel> ch = std::make_shared<FakeDataChannel>("term");
  std::shared_ptr<testing::LinesWriter> log = std::make_shared<testing::LinesWriter>();
  std::stop_source end;
  base::FakeClock clock;
  std::shared_ptr<termSession> s = newTermSession(LocalTerm(bound), ch, log, nullptr, end.get_token(), clock);
  // The bound outlives the reapers of the shells.
  ~Shell() {
    s.reset();
    WaitFor([&] { return bound.used() == 0; });
  }

  std::string Output() {
    std::string out;
    for (auto& m : ch->Sent())
      if (!m.text) out += m.data;
    return out;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (auto& m : ch->Sent())
      if (m.text) out.push_back(m.data);
    return out;
  }
  void Type(std::string_view s) { this->s->handleBinary(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())); }
  bool WaitFor(const std::function<bool()>& f) {
    for (int i = 0; i < 2000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST(LocalTerm, RunsTheShellInItsTerminal) {
  // As the service runs: the shell gets the host's environment, but not what only the service may see.
  struct Env {
    const char* name;
    const char* shown;  // what the shell sees
  } env[] = {{"BRINDLEMARK_SERVICE", "-"}, {"NOTIFY_SOCKET", "-"}, {"BM_TERM_TEST_KEPT", "ja"}};
  for (auto& e : env) ::setenv(e.name, "ja", 1);
  Shell sh;
  sh.s->handleText(R"({"k":"open","cols":80,"rows":24})");
  ASSERT_TRUE(sh.WaitFor([&] { return !sh.Texts().empty(); }));
  for (auto& e : env) ::unsetenv(e.name);
  EXPECT_TRUE(sh.Texts()[0].starts_with(R"({"k":"ready","shell":"bash","user":")")) << sh.Texts()[0];
  std::string echo = "echo $((6*7)); echo \"[$TERM]\"; echo \"";
  std::string want;
  for (auto& e : env) {
    echo += fmt::format("<${{{}--}}>", e.name);
    want += fmt::format("<{}>", e.shown);
  }
  sh.Type(echo + "\"\r");
  EXPECT_TRUE(sh.WaitFor([&] { return sh.Output().find("42\r\n") != std::string::npos; })) << sh.Output();
  EXPECT_TRUE(sh.WaitFor([&] { return sh.Output().find(want + "\r\n") != std::string::npos; })) << sh.Output();
  sh.s->handleText(R"({"k":"resize","cols":123,"rows":45})");
  sh.Type("stty size\r");
  EXPECT_TRUE(sh.WaitFor([&] { return sh.Output().find("45 123") != std::string::npos; })) << sh.Output();
  const char* term = std::getenv("TERM");
  EXPECT_NE(sh.Output().find(fmt::format("[{}]", term && *term ? term : "xterm-256color")), std::string::npos);
  sh.Type("exit 3\r");
  ASSERT_TRUE(sh.WaitFor([&] { return sh.Texts().size() == 2; }));
  EXPECT_EQ(sh.Texts()[1], R"({"k":"exit","code":3})");
}

TEST(LocalTerm, CloseLeavesNoProcessOfTheShell) {
  Shell sh;
  sh.s->handleText(R"({"k":"open","cols":80,"rows":24})");
  // The shell and a child that would outlive it.
  sh.Type("sleep 1000 & echo \"pids $$ $!.\"\r");
  std::string out;
  ASSERT_TRUE(sh.WaitFor([&] {
    out = sh.Output();
    auto p = out.rfind("pids ");
    return p != std::string::npos && std::isdigit(static_cast<unsigned char>(out[p + 5])) &&
           out.find('.', p) != std::string::npos;
  })) << out;
  int shell = 0, child = 0;
  ASSERT_EQ(std::sscanf(out.c_str() + out.rfind("pids "), "pids %d %d.", &shell, &child), 2) << out;
  sh.s->handleText(R"({"k":"close"})");
  ASSERT_TRUE(sh.WaitFor([&] { return sh.Texts().size() == 2; }));
  EXPECT_EQ(sh.Texts()[1], kClosed);
  // Reaped and killed: neither exists any more (the child is reaped by whoever inherits it). The close
  // does not wait for that.
  EXPECT_TRUE(sh.WaitFor([&] { return gone(shell); }));
  EXPECT_TRUE(sh.WaitFor([&] { return gone(child); }));
}

// Rounds of the loops that start and close shells; the long run under the stress label sets
// BM_TERM_ROUNDS (every round starts a shell, some milliseconds of processor time).
int rounds() {
  const char* v = std::getenv("BM_TERM_ROUNDS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 200;
}

TEST(LocalTerm, CloseRightAfterTheStartEndsInTime) {
  auto st = LocalTerm();
  const int n = rounds();
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < n; ++i) {
    auto started = st->StartTerm(80, 24);
    ASSERT_TRUE(started) << started.error().Text();
    // Closed and let go on a thread of its own: a close that hangs fails the test rather than holding it.
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    const auto t0 = std::chrono::steady_clock::now();
    std::thread([t = std::move(started->term), done]() mutable {
      t->Close();
      t.reset();
      done->set_value();
    }).detach();
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "round " << i;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
  }
  std::fprintf(stderr, "%d rounds, slowest close %.1f ms\n", n,
               std::chrono::duration<double, std::milli>(slowest).count());
}

size_t entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(LocalTerm, ClosedTerminalsLeaveNothingBehindWhileTheConsoleDoesNotRead) {
  Shell sh;
  // A console that reads nothing.
  while (sh.ch->BufferedAmount() <= kTermHighWater) ASSERT_TRUE(sh.ch->Send(std::vector<uint8_t>(kMaxTermChunk)));
  const size_t threads = entries("/proc/self/task"), fds = entries("/proc/self/fd");
  const int n = rounds();
  for (int i = 0; i < n; ++i) {
    sh.s->handleText(R"({"k":"open","cols":80,"rows":24})");
    sh.s->handleText(R"({"k":"close"})");
  }
  auto texts = sh.Texts();
  ASSERT_EQ(texts.size(), 2u * n);
  EXPECT_EQ(texts.back(), kClosed);
  EXPECT_TRUE(sh.WaitFor([&] { return entries("/proc/self/task") <= threads && entries("/proc/self/fd") <= fds; }))
      << "threads " << threads << " -> " << entries("/proc/self/task") << ", descriptors " << fds << " -> "
      << entries("/proc/self/fd");
}

// The shell's process number, as the shell itself says it.
int shellPid(Shell& sh) {
  const size_t since = sh.Output().size();
  sh.Type("echo \"pid:$$:\"\r");
  int pid = 0;
  sh.WaitFor([&] {
    const std::string out = sh.Output();
    for (size_t p = out.find("pid:", since); p != std::string::npos; p = out.find("pid:", p + 1)) {
      if (std::sscanf(out.c_str() + p, "pid:%d:", &pid) == 1) return true;
    }
    return false;
  });
  return pid;
}

// A process that holds pid under its trace, stopped, and never takes its exit status: killed, the shell
// cannot be reaped until the tracer goes.
pid_t traceStopped(pid_t pid) {
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0 || ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) {
      ::_exit(1);
    }
    for (;;) ::pause();
  }
  // Traced once the shell's status names its tracer.
  for (int i = 0; i < 2000; ++i) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(st, line)) {
      if (line.starts_with("TracerPid:") && std::atoi(line.c_str() + 10) == tracer) return tracer;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return tracer;
}

// Whether the process has not been reaped yet: killed under a tracer that does not wait for it, it stays
// until its tracer goes.
bool notReaped(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid) + "/stat"); }

// Closing a terminal whose shell cannot die at once (stopped under a tracer that never reaps it) answers
// at once on the calling thread, which is the session's event thread: the close is answered while the
// shell is still there, which only the test's killing of its tracer ends; what waits for each shell holds
// a thread and two descriptors until the shell goes, and past the bound no shell starts (the log says why).
TEST(LocalTerm, ClosingAShellThatCannotDieAnswersAtOnce) {
  const char* r = std::getenv("BM_TERM_STUCK_ROUNDS");
  const int n = r && std::atoi(r) > 0 ? std::atoi(r) : 50;
  const size_t threads = entries("/proc/self/task"), fds = entries("/proc/self/fd");
  std::vector<pid_t> tracers;
  auto slowest = std::chrono::steady_clock::duration::zero();
  Shell sh(kMaxChannelWork);
  int refused = 0;
  for (int i = 0; i < n; ++i) {
    const size_t before = sh.Texts().size();
    sh.s->handleText(R"({"k":"open","cols":80,"rows":24})");
    ASSERT_TRUE(sh.WaitFor([&] { return sh.Texts().size() > before; }));
    if (sh.Texts().back() == kStartErr) {
      ++refused;
      continue;
    }
    const int pid = shellPid(sh);
    ASSERT_GT(pid, 0) << sh.Output();
    const pid_t tracer = traceStopped(pid);
    ASSERT_GT(tracer, 0) << "round " << i;
    tracers.push_back(tracer);
    const auto t0 = std::chrono::steady_clock::now();
    auto closing = std::async(std::launch::async, [&] { sh.s->handleText(R"({"k":"close"})"); });
    // A close that waited for the shell would wait for good: the bound only turns that into a failure.
    const bool answered = closing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - t0;
    slowest = std::max(slowest, took);
    const bool shellThere = notReaped(pid);
    if (!answered) {
      for (pid_t t : tracers) {
        ::kill(t, SIGKILL);
        ::waitpid(t, nullptr, 0);
      }
      closing.wait();
      FAIL() << "round " << i << ": the close waited for a shell that could not end";
    }
    EXPECT_TRUE(shellThere) << "round " << i << ": the close was answered only once the shell had gone";
    EXPECT_EQ(sh.Texts().back(), kClosed);
  }
  // Each shell that is still there holds its waiter (a thread) and two descriptors; what the closes let go
  // of besides may still be on its way out.
  const bool settled = sh.WaitFor([&] {
    return entries("/proc/self/task") <= threads + kMaxChannelWork && entries("/proc/self/fd") <= fds + 2 * kMaxChannelWork;
  });
  const size_t stuckThreads = entries("/proc/self/task"), stuckFds = entries("/proc/self/fd");
  std::fprintf(stderr, "%zu shells traced, %d refused, slowest close %.1f ms, threads %zu -> %zu, descriptors %zu -> %zu\n",
               tracers.size(), refused, std::chrono::duration<double, std::milli>(slowest).count(), threads,
               stuckThreads, fds, stuckFds);
  EXPECT_EQ(tracers.size(), std::min<size_t>(n, kMaxChannelWork));
  EXPECT_EQ(refused, n - static_cast<int>(tracers.size()));
  EXPECT_TRUE(settled) << "threads " << threads << " -> " << stuckThreads << ", descriptors " << fds << " -> "
                       << stuckFds;
  if (refused > 0) {
    EXPECT_NE(sh.log->Text().find("[opdrachtregel] niet gestart: "), std::string::npos) << sh.log->Text();
  }

  // Once the tracers go, so do the shells, and with them what waited for them.
  for (pid_t t : tracers) {
    ::kill(t, SIGKILL);
    ::waitpid(t, nullptr, 0);
  }
  EXPECT_TRUE(sh.WaitFor([&] { return sh.bound.used() == 0; }));
  EXPECT_TRUE(sh.WaitFor([&] { return entries("/proc/self/task") <= threads && entries("/proc/self/fd") <= fds; }))
      << "threads " << threads << " -> " << entries("/proc/self/task") << ", descriptors " << fds << " -> "
      << entries("/proc/self/fd");
}

// A mebibyte pasted in the console's largest messages, paced within the input budget: 4 messages to a
// second of the session's clock.
struct paste {
  std::vector<std::string> messages;
  std::string all;
  paste() {
    int line = 0;
    for (int m = 0; m < 64; ++m) {
      std::string msg;
      // Lines of 64 bytes, each its own: the terminal takes whole lines.
      for (int i = 0; i < 256; ++i, ++line) msg += fmt::format("{:08d}-{}\n", line, std::string(54, char('a' + line % 26)));
      all += msg;
      messages.push_back(std::move(msg));
    }
  }
};

// Runs cmd in the shell and waits until the process that it starts is the one that reads the terminal
// (its name is the first word of cmd).
bool runInForeground(Shell& sh, const std::string& cmd) {
  const int shell = shellPid(sh);
  sh.Type(cmd + "\r");
  const std::string name = cmd.substr(0, cmd.find(' '));
  return sh.WaitFor([&] {
    // The terminal's foreground group is the command's, and the command runs the program.
    std::ifstream st("/proc/" + std::to_string(shell) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    int ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d %d %d %d %d", &state, &ppid, &pgrp, &session, &tty, &tpgid) != 6 ||
        tpgid == pgrp) {
      return false;
    }
    std::ifstream comm("/proc/" + std::to_string(tpgid) + "/comm");
    std::string got;
    std::getline(comm, got);
    return got == name;
  });
}

// A paste within the budget reaches the program that reads it whole: the lines go in as the terminal
// takes them.
TEST(LocalTerm, APasteWithinTheBudgetArrivesWhole) {
  char tmpl[] = "/tmp/bm-paste-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/plak";
  Shell sh;
  sh.s->handleText(R"({"k":"open","cols":80,"rows":24})");
  ASSERT_TRUE(runInForeground(sh, "cat > " + file));
  const paste p;
  uintmax_t sent = 0;
  for (const auto& msg : p.messages) {
    sh.clock.Advance(std::chrono::milliseconds(250));
    sh.Type(msg);
    sent += msg.size();
    // The console sends on once the program has what came before (the budget's second is real time for
    // it), and reads what the terminal shows.
    ASSERT_TRUE(sh.WaitFor([&] {
      sh.ch->Drain();
      sh.s->bufferedLow();
      return std::filesystem::file_size(file) >= sent;
    })) << "the program has " << std::filesystem::file_size(file) << " of " << sent << " bytes";
  }
  sh.Type("\x04");
  EXPECT_TRUE(sh.WaitFor([&] { return std::filesystem::file_size(file) >= p.all.size(); }));
  std::ifstream in(file);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), p.all.size());
  EXPECT_TRUE(got == p.all) << "the file differs from what was pasted";
  EXPECT_EQ(droppedInLog(*sh.log), 0u);
  sh.s->handleText(R"({"k":"close"})");
  std::filesystem::remove_all(tmpl);
}

// The same paste into a program that reads nothing: every message is taken at once, the session answers
// at once after it, and what is dropped is what exceeds one second of the budget.
TEST(LocalTerm, APasteIntoAProgramThatDoesNotReadCostsOnlyTheExcess) {
  Shell sh;
  sh.s->handleText(R"({"k":"open","cols":80,"rows":24})");
  ASSERT_TRUE(runInForeground(sh, "sleep 300"));
  const paste p;
  // The program never reads: a message that waited for it, even with a bound of its own, would hold the
  // paste for seconds at least; the whole paste and the close get ten.
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& msg : p.messages) {
    sh.clock.Advance(std::chrono::milliseconds(250));
    sh.Type(msg);
  }
  sh.s->handleText(R"({"k":"resize","cols":100,"rows":30})");
  sh.s->handleText(R"({"k":"close"})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(droppedInLog(*sh.log), p.all.size() - kTermInputQueue) << sh.log->Text();
}

TEST(LocalTerm, ExitIsReportedWhileAProcessOutsideTheSessionHoldsTheTerminal) {
  Shell sh;
  sh.s->handleText(R"({"k":"open","cols":80,"rows":24})");
  // A process of a session of its own keeps the terminal open after the shell has gone.
  sh.Type("setsid sh -c 'echo \"lp $$.\"; exec sleep 60'\r");
  int lingering = 0;
  ASSERT_TRUE(sh.WaitFor([&] {
    auto out = sh.Output();
    auto p = out.find("lp ");
    while (p != std::string::npos && !std::isdigit(static_cast<unsigned char>(out[p + 3]))) p = out.find("lp ", p + 1);
    return p != std::string::npos && out.find('.', p) != std::string::npos &&
           std::sscanf(out.c_str() + p, "lp %d.", &lingering) == 1;
  })) << sh.Output();
  sh.Type("echo bye; exit 5\r");
  const bool reported = sh.WaitFor([&] { return sh.Texts().size() == 2; });
  ::kill(lingering, SIGKILL);
  ASSERT_TRUE(reported);
  EXPECT_EQ(sh.Texts()[1], R"({"k":"exit","code":5})");
  EXPECT_NE(sh.Output().find("bye\r\n"), std::string::npos) << sh.Output();  // what it printed last came first
}

using base::testing::becomeUnusedUser;
using base::testing::leaveTasks;

// Opens a terminal while only `spare` more tasks may start, so that its start fails at the shell (0),
// the shell's reaper (1), the output pump (2) or the input writer (3): it is answered "err start" and
// leaves nothing waiting, and once tasks may start again the next open works. Run in a process of its
// own as a user that has no other process (root is not held to the limit); the exit code tells the
// outcome, and an open that hangs is ended by SIGALRM.
int openWithTasksLeft(int spare) {
  if (!becomeUnusedUser()) return 2;
  workBound bound(10);
  auto ch = std::make_shared<FakeDataChannel>("term");
  std::stop_source end;
  auto s = newTermSession(LocalTerm(bound), ch, nullptr, nullptr, end.get_token());
  auto texts = [&] {
    std::vector<std::string> out;
    for (auto& m : ch->Sent())
      if (m.text) out.push_back(m.data);
    return out;
  };
  const std::string open = R"({"k":"open","cols":80,"rows":24})";
  rlimit was{};
  if (!leaveTasks(spare, was)) return 3;
  ::alarm(5);
  s->handleText(open);
  if (texts() != std::vector<std::string>{kStartErr}) return 4;
  if (::setrlimit(RLIMIT_NPROC, &was) != 0) return 3;
  s->handleText(open);
  auto got = texts();
  if (got.size() != 2 || !got[1].starts_with(R"({"k":"ready")")) return 5;
  s->handleText(R"({"k":"close"})");
  if (texts().back() != kClosed) return 6;
  return 0;
}

TEST(LocalTermDeathTest, AThreadThatCannotStartFailsTheOpenAndLeavesNothingWaiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int spare : {0, 1, 2, 3}) {
    SCOPED_TRACE(spare);
    // Ended without the exit handlers: the leak check of the sanitizer build needs a thread.
    EXPECT_EXIT(std::_Exit(openWithTasksLeft(spare)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace agent
