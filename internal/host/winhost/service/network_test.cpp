#include "internal/host/winhost/service/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <map>
#include <regex>
#include <thread>

#include "internal/agent/testing/fake_platform.h"
#include "internal/agent/testing/signalling_stub.h"
#include "internal/base/testing/task_limit.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/signing.h"
#include "internal/protocol/signal.h"
#include "internal/trust/testing/signer.h"

#include "internal/host/devkey/keyfolder.h"
#include "internal/host/winhost/install/installdir.h"
#include "internal/host/winhost/logs/log.h"
#include "internal/host/winhost/service/hostplatform.h"
#include "internal/host/winhost/system/folders.h"
#include "internal/host/winhost/testing/loglines.h"
#include "internal/host/winhost/testing/scratch.h"

namespace winhost {
namespace {

using namespace std::chrono_literals;

using ::testing::ElementsAre;
using winhost::testing::LogLines;
using winhost::testing::ReadFile;
using winhost::testing::WaitUntil;
using winhost::testing::WriteFile;

// A network task with fake folders, clock and agent run, in scratch folders with a key store and an
// event-log file of their own.
struct netRig {
  netRig() : log(std::shared_ptr<Log>(*OpenLogIn(dirs.root(), clock))), task(nullptr, log) {
    ::setenv(devkey::kKeyRootEnv, (dirs.root() + "/keys").c_str(), 1);
    ::setenv("BRINDLEMARK_EVENTLOG_FILE", (dirs.root() + "/events").c_str(), 1);
    createPrivateDir(LogDir());
    task.clock = &clock;
    task.checkDir = [this](const std::string& dir) -> base::Status {
      std::lock_guard g(mu);
      audited.push_back(dir);
      if (dir == insecure) return base::Fail(dir + ": iedereen mag wijzigen (rechten 0x2)");
      return {};
    };
    task.openKey = [this]() -> base::Result<std::shared_ptr<devkey::Key>> {
      ++keyTries;
      if (clock.Mono() < keyAt) return base::Fail("geen sleutel");
      auto k = devkey::Open(devkey::kKeyName, true);
      if (!k) return std::unexpected(k.error());
      keyOpened = true;
      return std::shared_ptr<devkey::Key>(std::move(*k));
    };
    task.readConfig = [this] {
      std::lock_guard g(mu);
      if (configs.empty()) return configRead{"ws://127.0.0.1:1/agent", std::nullopt};
      auto c = configs.front();
      if (configs.size() > 1) configs.erase(configs.begin());
      return c;
    };
    task.cleanupOldExe = [](Log*) {};
    task.updateLoop = [this](std::stop_token st, const std::string& server, const updateEnv& env) {
      {
        std::lock_guard g(mu);
        updateServer = server;
        updateHasBundle = static_cast<bool>(env.bundle);
      }
      std::mutex m;
      std::condition_variable_any c;
      std::unique_lock lk(m);
      c.wait(lk, st, [] { return false; });
    };
    task.run = [this](std::stop_token st, agent::Options o) {
      std::unique_lock lk(mu);
      runs.push_back(clock.Mono());
      options = o;
      if (outcomes.empty()) {
        cv.wait(lk, st, [] { return false; });
        return agent::RunOutcome{};
      }
      const auto [result, text] = outcomes.front();
      outcomes.erase(outcomes.begin());
      agent::RunOutcome r;
      r.result = result;
      if (!text.empty()) r.err = base::Error(text);
      return r;
    };
  }
  ~netRig() {
    stop.request_stop();
    if (t.joinable()) t.join();
    ::unsetenv(devkey::kKeyRootEnv);
    ::unsetenv("BRINDLEMARK_EVENTLOG_FILE");
  }
  void start() {
    t = std::thread([this] { task(stop.get_token()); });
  }
  size_t runCount() {
    std::lock_guard g(mu);
    return runs.size();
  }
  // Moves time on a minute whenever the task waits before its next run (the daily pruning waits too:
  // two waiters then), until it has made n runs; false when it stopped making them.
  bool advanceUntilRuns(size_t n) {
    while (runCount() < n) {
      if (!WaitUntil([&] { return runCount() >= n || clock.Waiters() == 2; })) return false;
      const size_t made = runCount();
      if (made >= n) break;
      clock.Advance(60s);
      if (!WaitUntil([&] { return runCount() > made; })) return false;
    }
    return true;
  }

  winhost::testing::ScratchDirs dirs;
  base::FakeClock clock;
  std::shared_ptr<Log> log;
  networkTask task;
  std::stop_source stop;
  std::thread t;

  std::mutex mu;
  std::condition_variable_any cv;
  std::string insecure;
  std::vector<std::string> audited;
  std::atomic<int> keyTries{0};
  std::atomic<bool> keyOpened{false};
  base::Duration keyAt{0};
  std::vector<std::pair<agent::Result, std::string>> outcomes;  // an empty text: no error
  std::vector<configRead> configs;  // what host.json gives, one read after the other; the last stays
  std::vector<base::Duration> runs;
  agent::Options options;
  std::string updateServer;
  bool updateHasBundle = false;
};

TEST(Network, AnInsecureInstallFolderKeepsTheHostOffline) {
  netRig r;
  r.insecure = InstallDir();
  r.task(r.stop.get_token());  // returns by itself
  EXPECT_THAT(r.audited, ElementsAre(InstallDir()));
  EXPECT_EQ(r.keyTries.load(), 0);
  EXPECT_EQ(r.runCount(), 0u);
  EXPECT_THAT(LogLines(r.log->path()),
              ElementsAre("Farreach en updates staan uit: " + InstallDir() + ": iedereen mag wijzigen (rechten 0x2)"));
}

TEST(Network, AKeyMadeLaterIsFoundAtTheNextMinute) {
  netRig r;
  r.keyAt = 150s;
  r.start();
  // Until the key opens, the only wait on the clock is the minute between attempts.
  while (!r.keyOpened) {
    ASSERT_TRUE(WaitUntil([&] { return r.keyOpened || r.clock.Waiters() == 1; }));
    if (!r.keyOpened) {
      const int tries = r.keyTries.load();
      r.clock.Advance(60s);
      ASSERT_TRUE(WaitUntil([&] { return r.keyTries.load() > tries; }));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return r.runCount() > 0; }));
  EXPECT_EQ(r.keyTries.load(), 4);
  // The update task got the server read at the start and the bundle holder.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard g(r.mu);
    return r.updateServer == "ws://127.0.0.1:1/agent" && r.updateHasBundle;
  }));
  EXPECT_EQ(r.runs.at(0), 180s);
  auto lines = LogLines(r.log->path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Farreach wacht: nog geen apparaatsleutel (geen sleutel); meld het apparaat aan");
  EXPECT_TRUE(lines[1].starts_with("Farreach: apparaat ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(", sleutel in software, server ws://127.0.0.1:1/agent")) << lines[1];
}

TEST(Network, FailedRunsBackOffAndANormalEndResetsIt) {
  netRig r;
  const std::pair boom{agent::Result::ConnectionFailed, std::string("verbinding geweigerd")};
  const std::pair lost{agent::Result::ConnectionFailed, std::string()};
  const std::pair permanent{agent::Result::Permanent, std::string("geen bundel")};
  const std::pair normal{agent::Result::Normal, std::string()};
  r.outcomes = {boom, boom, lost, boom, boom, permanent, boom, normal, boom};
  r.start();
  ASSERT_TRUE(r.advanceUntilRuns(10));
  auto lines = LogLines(r.log->path());
  lines.erase(lines.begin());  // the device line
  EXPECT_THAT(lines, ElementsAre("Farreach: verbinding geweigerd (opnieuw over 2s)",
                                 "Farreach: verbinding geweigerd (opnieuw over 4s)",
                                 // a lost connection waits 8s without a line
                                 "Farreach: verbinding geweigerd (opnieuw over 16s)",
                                 "Farreach: verbinding geweigerd (opnieuw over 32s)",
                                 "Farreach: geen bundel (opnieuw over 1m0s)",
                                 "Farreach: verbinding geweigerd (opnieuw over 1m0s)",
                                 "Farreach: verbinding geweigerd (opnieuw over 2s)"));
}

// Why host.json is not used is told when it is read at the start and whenever the reason changes, not
// before every connection.
TEST(Network, AnUnusableHostJsonIsToldOncePerReason) {
  netRig r;
  const std::string def = "wss://standaard.example/agent";
  const configRead pipe{def, base::Error("geen gewoon bestand")}, good{"ws://127.0.0.1:1/agent", std::nullopt},
      large{def, base::Error("groter dan 4096 bytes")};
  r.configs = {pipe, pipe, pipe, good, large, large};
  const std::pair lost{agent::Result::ConnectionFailed, std::string()};
  r.outcomes = {lost, lost, lost, lost, lost};
  r.start();
  ASSERT_TRUE(r.advanceUntilRuns(6));
  auto lines = LogLines(r.log->path());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "host.json niet gebruikt: geen gewoon bestand; de ingebouwde server wordt gebruikt");
  EXPECT_TRUE(lines[1].ends_with(", server " + def)) << lines[1];
  EXPECT_EQ(lines[2], "host.json niet gebruikt: groter dan 4096 bytes; de ingebouwde server wordt gebruikt");
}

// The server's side of one connection after another: the greeting, a nonce and an offer, whose answer
// ends what it reads through the WebSocket. From then on it reads raw bytes only, so that the host's
// next ping gets no pong; once that ping has come it ends the session with "end".
class pinglessServer {
 public:
  explicit pinglessServer(trust::testing::World& world)
      : world_(world), acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        boost::asio::ip::tcp::socket sock(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(sock, ec);
        if (ec || st.stop_requested()) return;
        serve(std::move(sock));
      }
    });
  }
  ~pinglessServer() {
    thread_.request_stop();
    boost::system::error_code ec;
    // Wakes an accept that waits, and a read of a connection still open.
    boost::asio::ip::tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    std::lock_guard g(mu_);
    if (open_) open_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}/agent", acceptor_.local_endpoint().port()); }
  // Waits (real time) until n connections reached the step; false after the time given.
  bool waitAnswered(size_t n) { return waitCount(answered_, n); }
  bool waitPinged(size_t n) { return waitCount(pinged_, n); }

 private:
  bool waitCount(const size_t& counter, size_t n) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, 10s, [&] { return counter >= n; });
  }
  void bump(size_t& counter) {
    std::lock_guard g(mu_);
    ++counter;
    cv_.notify_all();
  }
  // Reads the client's frames raw (so that the WebSocket layer answers nothing) until a ping.
  static bool skipToPing(boost::asio::ip::tcp::socket& sock, boost::system::error_code& ec) {
    for (;;) {
      uint8_t head[2];
      boost::asio::read(sock, boost::asio::buffer(head), ec);
      if (ec) return false;
      uint64_t len = head[1] & 0x7f;
      if (len >= 126) {
        uint8_t ext[8];
        const size_t n = len == 126 ? 2 : 8;
        boost::asio::read(sock, boost::asio::buffer(ext, n), ec);
        len = 0;
        for (size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
      }
      std::vector<uint8_t> rest(len + ((head[1] & 0x80) ? 4 : 0));
      boost::asio::read(sock, boost::asio::buffer(rest), ec);
      if (ec) return false;
      if ((head[0] & 0x0f) == 0x9) return true;
    }
  }

  void serve(boost::asio::ip::tcp::socket sock) {
    namespace beast = boost::beast;
    beast::error_code ec;
    sock.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(sock));
    ws.accept(ec);
    if (ec) return;
    {
      std::lock_guard g(mu_);
      open_ = &ws.next_layer();
    }
    auto read = [&]() -> std::optional<protocol::Envelope> {
      beast::flat_buffer b;
      ws.read(b, ec);
      if (ec) return std::nullopt;
      auto env = protocol::ParseEnvelope(beast::buffers_to_string(b.data()));
      if (!env) return std::nullopt;
      return *env;
    };
    auto send = [&](std::string_view t, std::span<const uint8_t> sid, std::string_view d) {
      ws.text(true);
      ws.write(boost::asio::buffer(protocol::MarshalRaw(t, sid, d).value()), ec);
    };
    const protocol::Bytes sid(16, 7);
    protocol::Hello hello;
    auto h = read();
    if (h && protocol::DecodeStrict(h->d.text, hello)) {
      send("welcome", {}, fmt::format("{{\"queue_ttl\":30,\"bundle\":{}}}", world_.Signed().JSON()));
      send("nonce_req", sid.span(), "{}");
      protocol::Nonce nonce;
      if (auto n = read(); n && protocol::DecodeStrict(n->d.text, nonce)) {
        auto d = world_.Descriptor(world_.anna, "anna", nonce.nonce);
        d.session_id = trust::testing::Bytes(sid.begin(), sid.end());
        d.device_id = protocol::DeviceID(hello.agent_key.span());
        send("offer", sid.span(), world_.MakeOffer(d, world_.anna).JSON());
        if (auto a = read(); a && a->t == "answer") {
          bump(answered_);
          // Frames as they come, unanswered, up to the host's ping (opcode 9).
          if (skipToPing(ws.next_layer(), ec)) {
            bump(pinged_);
            send("end", sid.span(), R"({"reason":"klaar"})");
          }
        }
      }
    }
    // Held until the host drops the connection.
    std::vector<uint8_t> rest(4096);
    while (!ec) ws.next_layer().read_some(boost::asio::buffer(rest), ec);
    std::lock_guard g(mu_);
    open_ = nullptr;
  }

  trust::testing::World& world_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t answered_ = 0;
  size_t pinged_ = 0;
  boost::asio::ip::tcp::socket* open_ = nullptr;
  std::jthread thread_;
};

// The rig's fake clock, telling how many waits of a given length are in progress: the test moves time
// once the wait it means has begun.
class lengthClock final : public base::Clock {
 public:
  explicit lengthClock(base::FakeClock& c) : c_(c) {}
  base::Time Now() const override { return c_.Now(); }
  base::Duration Mono() const override { return c_.Mono(); }
  // As the fake clock waits, counted once its deadline is set.
  bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token st, base::Duration d,
               const std::function<bool()>& pred) const override {
    const base::Duration deadline = c_.Mono() + d;
    count(d, 1);
    bool ok = true;
    while (!pred()) {
      if (st.stop_requested() || c_.Mono() >= deadline) {
        ok = pred();
        break;
      }
      cv.wait_for(lk, st, std::chrono::milliseconds(1), pred);
    }
    count(d, -1);
    return ok;
  }
  int Waiting(base::Duration d) const {
    std::lock_guard g(mu_);
    auto it = waits_.find(d);
    return it == waits_.end() ? 0 : it->second;
  }

 private:
  void count(base::Duration d, int by) const {
    std::lock_guard g(mu_);
    waits_[d] += by;
  }
  base::FakeClock& c_;
  mutable std::mutex mu_;
  mutable std::map<base::Duration, int> waits_;
};

// A session that ends while the keep-alive's ping waits for its pong: the run ends at once, and the
// PC is online again after the reconnect delay, not after the ping's time-out.
TEST(Network, ASessionsEndWhileAPingWaitsLeavesThePCOfflineOnlyForTheReconnectDelay) {
#ifdef __SANITIZE_ADDRESS__
  constexpr size_t kRounds = 10;
#else
  constexpr size_t kRounds = 50;
#endif
  trust::testing::World world;
  pinglessServer srv(world);
  agent::testing::StubSessions stubs;
  auto platform = std::make_shared<agent::testing::FakePlatform<>>();
  auto ui = std::make_shared<agent::testing::FakeUI<>>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Duration> starts, ends;
  netRig r;
  lengthClock clock(r.clock);
  // The task stops first, before what its runs use.
  struct stopFirst {
    netRig& r;
    ~stopFirst() {
      r.stop.request_stop();
      if (r.t.joinable()) r.t.join();
    }
  } stopper{r};
  const base::Duration keepAlive = agent::RunTimings{}.keepAlive;
  r.task.clock = &clock;
  r.task.readConfig = [&] { return configRead{srv.url(), std::nullopt}; };
  r.task.run = [&](std::stop_token st, agent::Options o) {
    {
      std::lock_guard g(mu);
      starts.push_back(clock.Mono());
    }
    o.Policy = world.Policy();
    o.Platform = platform;
    o.UI = ui;
    agent::RunInternals in;
    in.clock = &clock;
    in.sessions = stubs.Factory();
    auto res = agent::RunWith(st, std::move(o), std::move(in));
    std::lock_guard g(mu);
    ends.push_back(clock.Mono());
    cv.notify_all();
    return res;
  };
  r.start();
  for (size_t i = 1; i <= kRounds; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(srv.waitAnswered(i));
    // The keep-alive's ping goes out; no pong comes. Time moves on once the keep-alive waits and the
    // answer's write has returned (its time-out is on the same clock).
    ASSERT_TRUE(WaitUntil(
        [&] { return clock.Waiting(keepAlive) == 1 && clock.Waiting(agent::RunTimings{}.send) == 0; }));
    r.clock.Advance(keepAlive);
    ASSERT_TRUE(srv.waitPinged(i));
    // The server's "end" ends the session, and the session's end the run.
    {
      std::unique_lock g(mu);
      if (!cv.wait_for(g, 2s, [&] { return ends.size() == i; })) {
        ADD_FAILURE() << "the run's end waited for the pong";
        g.unlock();
        r.clock.Advance(agent::RunTimings{}.pingTimeout);
        return;
      }
    }
    // The task waits out the reconnect delay and connects again.
    ASSERT_TRUE(WaitUntil([&] { return clock.Waiting(kRunBackoffFirst) == 1; }));
    r.clock.Advance(kRunBackoffFirst);
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard g(mu);
      return starts.size() == i + 1;
    }));
    std::lock_guard g(mu);
    EXPECT_EQ(starts[i] - ends[i - 1], kRunBackoffFirst);
  }
  ASSERT_TRUE(srv.waitAnswered(kRounds + 1)) << "online after the last end";
}

TEST(Network, RunOptions) {
  networkSettings set;
  set.roots = [] { return trust::RootMap{{"root-1", std::vector<uint8_t>(32, 7)}}; };
  set.turnHost = "turn.example";
  winhost::testing::ScratchDirs dirs;
  createPrivateDir(LogDir());
  auto log = std::shared_ptr<Log>(*OpenLogIn(dirs.root(), base::SystemClock()));
  auto bundles = std::make_shared<bundleHolder>();
  for (auto [stored, floor] : {std::pair<uint64_t, uint64_t>{0, 9}, {5, 9}, {12, 12}}) {
    auto o = networkOptions(set, runInputs{stored, "wss://s.example/agent", "pc-1", "Linux 6.1.0"}, nullptr, nullptr,
                            nullptr, nullptr, log, bundles);
    EXPECT_EQ(o.Policy.min_serial, floor) << stored;
    EXPECT_EQ(o.ServerURL, "wss://s.example/agent");
    EXPECT_EQ(o.Policy.roots.at("root-1"), std::vector<uint8_t>(32, 7));
    EXPECT_EQ(o.Host, "pc-1");
    EXPECT_EQ(o.User, "SYSTEM");
    EXPECT_EQ(o.OS, "Linux 6.1.0");
    EXPECT_EQ(o.Build, "0.2.90");
    EXPECT_TRUE(o.Link.empty());
    EXPECT_EQ(o.BundleRefresh, std::chrono::hours(6));
    EXPECT_THAT(o.TURNHosts, ElementsAre("turn.example"));
    EXPECT_EQ(o.ConsentTimeout, base::Duration(0));
    EXPECT_EQ(o.MaxSession, base::Duration(0));
    EXPECT_FALSE(o.SettingEngine);
  }
  // An accepted bundle is stored when it is newer, and kept for the update task either way.
  auto o = networkOptions(set, runInputs{}, nullptr, nullptr, nullptr, nullptr, log, bundles);
  protocol::Bundle b;
  b.serial = 43;
  o.OnBundle(b);
  b.serial = 40;
  o.OnBundle(b);
  EXPECT_EQ(ReadFile(LogDir() + "/bundle-serial"), "43");
  EXPECT_EQ(bundles->load()->serial, 40u);
  EXPECT_THAT(LogLines(log->path()), ElementsAre("bundel serial 43 geaccepteerd en bewaard"));
}

// The agent looks for the PC inventory on the platform it is given: the service's relay must offer
// it, collected by the service itself.
TEST(Network, TheAgentFindsThePCInventory) {
  winhost::testing::ScratchDirs dirs;
  auto log = std::shared_ptr<Log>(*OpenLogIn(dirs.root(), base::SystemClock()));
  auto o = networkOptions(networkSettings{}, runInputs{}, newHostPlatform({}), nullptr, nullptr, nullptr, log,
                          std::make_shared<bundleHolder>());
  auto* inv = dynamic_cast<agent::InventoryPlatform*>(o.Platform.get());
  ASSERT_NE(inv, nullptr);
  auto got = inv->Inventory(std::stop_token{});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->OS.Name.empty());
}

TEST(Network, StoredSerial) {
  winhost::testing::ScratchDirs dirs;
  createPrivateDir(LogDir());
  const std::string path = LogDir() + "/bundle-serial";
  EXPECT_EQ(loadSerial(), 0u);  // missing
  struct tc {
    std::string text;
    uint64_t want;
  };
  for (const auto& c : {tc{" 42 \r\n", 42}, tc{"-42", 0}, tc{"+42", 0}, tc{"42a", 0}, tc{"", 0}, tc{"4 2", 0},
                        tc{"18446744073709551615", 18446744073709551615u}, tc{"18446744073709551616", 0}}) {
    WriteFile(path, c.text);
    EXPECT_EQ(loadSerial(), c.want) << c.text;
  }
}

TEST(Network, LogWriterLines) {
  winhost::testing::ScratchDirs dirs;
  auto log = std::shared_ptr<Log>(*OpenLogIn(dirs.root(), base::SystemClock()));
  logWriter w(log);
  w.Write("a\n\n  b  \r\n");
  w.Write("\n\n");
  w.Write("c\r\nd");
  EXPECT_THAT(LogLines(log->path()), ElementsAre("Farreach: a", "Farreach: b", "Farreach: c", "Farreach: d"));
}

TEST(Network, HostNames) {
  struct tc {
    std::string name, want;
  };
  const std::string letters70(70, 'x');
  const std::string ascii62(62, 'p');
  for (const auto& c : {tc{letters70, std::string(63, 'x')}, tc{"\x01\x02\x7f\t", "onbekend"}, tc{"", "onbekend"},
                        tc{"pc\x01-\xc3\xa9", "pc-\xc3\xa9"}, tc{"pc\xff", "pc\xef\xbf\xbd"},
                        // the character that takes the name to 63 bytes or more is the last
                        tc{ascii62 + "\xc3\xa9zz", ascii62 + "\xc3\xa9"}}) {
    EXPECT_EQ(cleanHostnameOf(c.name), c.want) << c.name;
  }
  EXPECT_TRUE(std::regex_match(osVersion(), std::regex(R"(\S+ \d+\.\d+\.\d+)"))) << osVersion();
  EXPECT_FALSE(cleanHostname().empty());
}

// Runs the network task while only `spare` more threads may start, its own first: without the daily
// pruning (1) or the update task (2) it goes online all the same and tells why once; both are started
// again before the next connection once threads can be made. Run in a process of its own as a user that
// has no other process; the exit code tells the outcome, and a hang is ended by SIGALRM.
int networkWithTasksLeft(int spare) {
  if (!base::testing::becomeUnusedUser()) return 2;
  netRig r;
  const std::pair normal{agent::Result::Normal, std::string()};
  r.outcomes = {normal};
  auto updated = [&] {
    std::lock_guard g(r.mu);
    return !r.updateServer.empty();
  };
  rlimit was{};
  if (!base::testing::leaveTasks(spare, was)) return 3;
  ::alarm(30);
  r.start();
  if (!WaitUntil([&] { return r.runCount() == 1; })) return 4;
  std::vector<std::string> failed = {"updates"};
  if (spare == 1) failed.insert(failed.begin(), "opschonen");
  auto lines = LogLines(r.log->path());
  bool told = lines.size() == failed.size() + 1 && !updated();
  for (size_t i = 0; told && i < failed.size(); ++i) {
    told = lines[i + 1].starts_with("Farreach: taak niet te starten (" + failed[i] + "): ") &&
           lines[i + 1].ends_with("; opnieuw voor de volgende verbinding");
  }
  if (!told) {
    for (auto& l : lines) std::fprintf(stderr, "%s\n", l.c_str());
    return 5;
  }
  if (::setrlimit(RLIMIT_NPROC, &was) != 0) return 3;
  // The run ended normally: the next comes 2 s later (a wait on the clock besides the pruning's day,
  // when that runs), with both tasks running.
  if (!WaitUntil([&] { return r.clock.Waiters() == (spare == 1 ? 1 : 2); })) return 6;
  r.clock.Advance(2s);
  if (!WaitUntil([&] { return r.runCount() == 2 && updated() && r.clock.Waiters() == 1; })) return 7;
  if (LogLines(r.log->path()).size() != lines.size()) return 8;
  return 0;
}

TEST(NetworkDeathTest, WithoutItsPruningOrUpdateTaskTheHostStillGoesOnline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int spare : {1, 2}) {
    SCOPED_TRACE(spare);
    // Ended without the exit handlers: the leak check of the sanitizer build needs a thread.
    EXPECT_EXIT(std::_Exit(networkWithTasksLeft(spare)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace winhost
