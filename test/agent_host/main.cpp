// A test-only host: runs the agent once against a URL with a fake platform, a software device key in
// a folder of the test's choosing and the trust root that the test gives it. Prints the agent's output
// on stdout, and at the end "RESULT <n>" (and the error on stderr); the exit code is the result.
//
//   agent_host --url URL --keys DIR --root ID=KEY [--ca FILE] [--attended] [--link TEXT]
//              [--session-log FILE] [--refresh-ms N] [--consent accept|deny|none] [--consent-ms N]
//              [--wol-ifaces a.b.c.d/m,...] [--stub-unverified] [--keepalive-ms N]
//              [--webrtc-disconnect-ms N] [--vdesk WxH[,WxH...] [--vdesk-scroll] [--bar]]
//              [--files-user FILE [--drive L=DIR]... [--uploads DIR] [--write-rate BYTES]]
//              [--inventory-root DIR] [--health-first-ms N] [--runs N] [--stay]
//
// The platform offers the local shell on the terminal channel. With --inventory-root it collects the
// PC inventory from the files under DIR (a fixture tree), and --health-first-ms shortens the wait for
// the first health report.
//
// With --vdesk the screen is a virtual desktop of that size (more sizes: screens side by side),
// captured and VP8-encoded in the agent; the CPU time so far of the encoder, of capture and of the scrolling is printed as "USAGE encoder_ns=N
// frames=N capture_ns=N scroll_ns=N" on SIGUSR1 and at the end, before the result. With --bar the user
// interface is the desktop's session bar and chat window.
//
// With --files-user the file channel is served as the console user that FILE names on every operation
// ("uid gid home"; nobody is logged on while it is missing or empty); --drive adds drive letters for
// folders; --uploads keeps the journal of uploads under way in DIR, and removes what the uploads of an
// earlier, killed host left before the run. Notices for the user are printed as "[melding] <text>".
// --write-rate makes every folder take an upload's data at most so many bytes a second, as a slow disk
// or network share does.
//
// With --runs the agent runs up to N times, one run after the other as the service's network task runs
// it, each ending with its "RESULT" line; the exit code is the last run's result.
//
// Standard input takes test commands, one per line, answered on stdout (test_control.h); with --stay
// they are still answered after the run, until standard input ends. Besides the desktop's commands,
// "refuse-thread N" lets N more of the host's own thread starts through and refuses the next one, as the
// system does at its task limit (thread_refusal.cpp).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/channels/files_drives.h"
#include "internal/agent/channels/upload_journal.h"
#include "internal/agent/channels/user_files.h"
#include "internal/agent/session/rtc_session.h"
#include "internal/agent/signalling/run.h"
#include "internal/agent/testing/fake_platform.h"
#include "internal/agent/testing/signalling_stub.h"
#include "internal/agent/winplat/inventory.h"
#include "internal/agent/winplat/platform.h"
#include "internal/host/devkey/devkey.h"
#include "internal/host/devkey/keyfolder.h"
#include "internal/protocol/b64.h"
#include "test/agent_host/desk_ui.h"
#include "test/agent_host/test_control.h"
#include "test/agent_host/vdesk_platform.h"

namespace {

class StdoutWriter final : public agent::Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard g(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b <= s.size()) {
    auto e = s.find(sep, b);
    if (e == std::string::npos) e = s.size();
    if (e > b) out.push_back(s.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

// The user interface of the test host: the user's notices on stdout.
class NoticeUI final : public agent::UI, public agent::FileNotifier {
 public:
  explicit NoticeUI(std::shared_ptr<agent::Writer> out) : out_(std::move(out)) {}
  void CheckCode(std::string_view) override {}
  agent::Receiver<agent::Signal> EndRequests() override { return {}; }
  void SessionEnded(std::string_view) override {}
  void SessionStarted(std::string_view, std::string_view) override {}
  void Status(std::string_view) override {}
  void FileNote(std::string_view text) override { out_->Write(fmt::format("[melding] {}\n", text)); }

 private:
  std::shared_ptr<agent::Writer> out_;
};

// The console user named in a file, read anew on every call.
base::Result<agent::ConsoleUser> consoleUserFrom(const std::string& path) {
  agent::ConsoleUser u;
  char home[4096];
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return base::Fail("geen actieve sessie");
  const int n = std::fscanf(f, "%u %u %4095s", &u.uid, &u.gid, home);
  std::fclose(f);
  if (n != 3) return base::Fail("geen actieve sessie");
  u.home = home;
  return u;
}

// A file system whose uploads are written no faster than a rate: each write waits until the bytes written
// so far are due at that rate since the upload's first write.
class RatedFiles final : public agent::FileSystem {
 public:
  RatedFiles(std::shared_ptr<agent::FileSystem> fs, double rate) : fs_(std::move(fs)), rate_(rate) {}

  base::Result<std::unique_ptr<agent::FileWriter>> Create(std::string_view folder, std::string_view name) override {
    auto w = fs_->Create(folder, name);
    if (!w) return w;
    return std::unique_ptr<agent::FileWriter>(new writer(std::move(*w), rate_));
  }
  base::Result<agent::FileListing> List(std::string_view path) override { return fs_->List(path); }
  base::Result<std::unique_ptr<agent::FileReader>> Open(std::string_view path) override { return fs_->Open(path); }
  std::vector<protocol::FileEntry> Roots() override { return fs_->Roots(); }

 private:
  struct writer final : agent::FileWriter {
    writer(std::unique_ptr<agent::FileWriter> w, double rate) : w(std::move(w)), rate(rate) {}
    void Abort() override { w->Abort(); }
    base::Status Commit() override { return w->Commit(); }
    std::string Name() const override { return w->Name(); }
    base::Result<size_t> Write(std::span<const uint8_t> data) override {
      const auto now = std::chrono::steady_clock::now();
      if (written == 0) start = now;
      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(double(written) / rate));
      if (due > now) std::this_thread::sleep_until(due);
      auto n = w->Write(data);
      if (n) written += *n;
      return n;
    }
    std::unique_ptr<agent::FileWriter> w;
    const double rate;
    uint64_t written = 0;
    std::chrono::steady_clock::time_point start;
  };
  const std::shared_ptr<agent::FileSystem> fs_;
  const double rate_;
};

// The inventory of the files under a folder, collected as the service collects it.
class TreeInventory : public agent::InventoryPlatform, public virtual agent::testing::FakeRecorder {
 public:
  base::Result<protocol::Inventory> Inventory(std::stop_token st) override {
    return winplat::Inventory(st, winplat::SystemInventory(root));
  }
  std::string root;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "agent_host: %s\n", why);
  std::exit(64);
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, keys, ca, link, logPath, consent = "accept", wolIfaces, vdesk, filesUser, inventoryRoot, uploads;
  std::vector<std::pair<std::string, std::string>> roots;
  bool attended = false, stubUnverified = false, vdeskScroll = false, stay = false, bar = false;
  long refreshMs = 0, consentMs = 0, keepAliveMs = 0, webrtcDisconnectMs = -1, healthFirstMs = -1, runs = 1;
  double writeRate = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage("argument missing");
      return argv[++i];
    };
    if (a == "--url") url = next();
    else if (a == "--keys") keys = next();
    else if (a == "--ca") ca = next();
    else if (a == "--attended") attended = true;
    else if (a == "--link") link = next();
    else if (a == "--session-log") logPath = next();
    else if (a == "--refresh-ms") refreshMs = std::stol(next());
    else if (a == "--consent") consent = next();
    else if (a == "--consent-ms") consentMs = std::stol(next());
    else if (a == "--wol-ifaces") wolIfaces = next();
    else if (a == "--keepalive-ms") keepAliveMs = std::stol(next());
    else if (a == "--stub-unverified") stubUnverified = true;
    // The real WebRTC session on loopback, its disconnection time shortened to this many ms.
    else if (a == "--webrtc-disconnect-ms") webrtcDisconnectMs = std::stol(next());
    // Real pictures: a virtual desktop of WxH, captured and encoded in the agent.
    else if (a == "--vdesk") vdesk = next();
    // The virtual desktop scrolls once per 1/30 s, so that every picture differs.
    else if (a == "--vdesk-scroll") vdeskScroll = true;
    // The session bar and the chat window on the virtual desktop.
    else if (a == "--bar") bar = true;
    else if (a == "--files-user") filesUser = next();
    else if (a == "--drive") {
      auto v = next();
      if (v.size() < 3 || v[1] != '=') usage("--drive L=DIR");
      agent::setDrive(v[0], v.substr(2));
    }
    else if (a == "--uploads") uploads = next();
    else if (a == "--write-rate") writeRate = std::stod(next());
    else if (a == "--runs") runs = std::stol(next());
    else if (a == "--inventory-root") inventoryRoot = next();
    else if (a == "--health-first-ms") healthFirstMs = std::stol(next());
    // After the run, keep answering test commands until standard input ends.
    else if (a == "--stay") stay = true;
    else if (a == "--root") {
      auto v = next();
      auto eq = v.find('=');
      if (eq == std::string::npos) usage("--root ID=KEY");
      roots.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else {
      usage(("unknown argument " + a).c_str());
    }
  }
  if (url.empty() || keys.empty() || roots.empty()) usage("--url, --keys and --root are required");

  // SIGTERM and SIGINT stop the run; SIGUSR1 prints the encoder's CPU time so far. Blocked before
  // any thread starts, so that every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::stop_source stop;

  auto out = std::make_shared<StdoutWriter>();
  agent::Options o;
  o.ServerURL = url;
  for (auto& [id, key] : roots) {
    auto k = protocol::DecodeB64(key);
    if (!k) usage("root key is not base64url");
    o.Policy.roots[id] = std::vector<uint8_t>(k->begin(), k->end());
  }
  o.Policy.min_serial = 1;
  std::shared_ptr<agent::testing::FakePlatformCore> platform;
  std::shared_ptr<agent_host::VdeskPlatform> desk;
  if (!vdesk.empty()) {
    auto layout = agent_host::VdeskLayout(vdesk);
    if (layout.empty()) usage("--vdesk WxH with even sides");
    setenv("BRINDLEMARK_VDESK_MONITORS", layout.c_str(), 1);
    desk = std::make_shared<agent_host::VdeskPlatform>(winplat::New());
    if (vdeskScroll) desk->StartScrolling(std::chrono::milliseconds(33));
    platform = desk;
  } else if (!inventoryRoot.empty()) {
    auto p = std::make_shared<agent::testing::FakePlatform<agent::testing::FakeAvailability, agent::testing::FakeRestarter,
                                                           agent::testing::FakeTermProvider, TreeInventory>>();
    p->SetTerminal(agent::LocalTerm());
    p->root = inventoryRoot;
    platform = p;
  } else {
    auto fake = std::make_shared<agent::testing::FakePlatform<agent::testing::FakeAvailability, agent::testing::FakeRestarter,
                                                               agent::testing::FakeFilesPlatform, agent::testing::FakeTermProvider>>();
    if (!filesUser.empty()) {
      std::shared_ptr<agent::uploadJournal> journal;
      if (!uploads.empty()) {
        journal = std::make_shared<agent::uploadJournal>(uploads);
        journal->clean();
      }
      std::shared_ptr<agent::FileSystem> files =
          std::make_shared<agent::UserFiles>([filesUser] { return consoleUserFrom(filesUser); }, std::move(journal));
      if (writeRate > 0) files = std::make_shared<RatedFiles>(std::move(files), writeRate);
      fake->SetFiles(std::move(files));
    }
    fake->SetTerminal(agent::LocalTerm());
    platform = fake;
  }
  if (consent == "accept") platform->consent = [](std::string_view) { return agent::ConsentResult::Accepted; };
  else if (consent == "deny") platform->consent = [](std::string_view) { return agent::ConsentResult::Denied; };
  o.Platform = platform;
  auto encoderUsage = [&] {
    auto u = desk->Usage();
    return fmt::format("USAGE encoder_ns={} frames={} capture_ns={} scroll_ns={}\n", u.encoderNs, u.frames,
                       u.captureNs, u.scrollNs);
  };
  std::jthread signals([&](std::stop_token st) {
    timespec ts{0, 100'000'000};
    while (!st.stop_requested()) {
      int sig = sigtimedwait(&set, nullptr, &ts);
      if (sig == SIGUSR1) {
        if (desk) out->Write(encoderUsage());
      } else if (sig > 0) {
        stop.request_stop();
      }
    }
  });
  auto log = agent::openSessionLog(logPath, out, base::SystemClock());
  o.Log = log.get();
  o.Out = out;
  if (bar && !desk) usage("--bar needs --vdesk");
  if (bar) {
    o.UI = std::make_shared<agent_host::DeskUI>(desk->Desk(), out);
  } else {
    o.UI = std::make_shared<NoticeUI>(out);
  }
  o.Host = "testpc";
  o.User = "tester";
  o.OS = "Debian";
  o.Build = "test";
  o.Link = link;
  o.BundleRefresh = std::chrono::milliseconds(refreshMs);
  o.ConsentTimeout = std::chrono::milliseconds(consentMs);

  if (!attended) {
    setenv(devkey::kKeyRootEnv, keys.c_str(), 1);
    auto k = devkey::Open(devkey::kKeyName, true);
    if (!k) {
      std::fprintf(stderr, "apparaatsleutel: %s\n", k.error().Text().c_str());
      return 70;
    }
    o.DeviceKey = std::shared_ptr<devkey::Key>(std::move(*k));
  }

  agent::testing::StubSessions sessions;
  sessions.verifyOnStart = !stubUnverified;
  agent::RunInternals in;
  in.caFile = ca;
  in.sessions = sessions.Factory();
  if (webrtcDisconnectMs >= 0) {
    agent::rtcSessionTimings t;
    t.disconnect = std::chrono::milliseconds(webrtcDisconnectMs);
    in.sessions = agent::WebRTCSessionFactory(t);
    in.prepare = agent::PrepareWebRTCSessions;
    o.SettingEngine = [](agent::PeerConfig& cfg) { cfg.localAddresses = {"127.0.0.1"}; };
  }
  if (healthFirstMs >= 0) in.timings.healthFirst = std::chrono::milliseconds(healthFirstMs);
  if (keepAliveMs > 0) {
    in.timings.keepAlive = std::chrono::milliseconds(keepAliveMs);
    in.timings.pingTimeout = std::chrono::milliseconds(keepAliveMs * 2);
  }
  // Wake-on-LAN: the interfaces are made up and the packets only reported, never sent.
  std::vector<agent::NetInterface> ifaces;
  for (auto& spec : split(wolIfaces, ',')) {
    auto slash = spec.find('/');
    if (slash == std::string::npos) usage("--wol-ifaces a.b.c.d/m");
    unsigned b[4];
    if (std::sscanf(spec.substr(0, slash).c_str(), "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]) != 4) usage("bad address");
    int m = std::stoi(spec.substr(slash + 1));
    uint32_t mask = m == 0 ? 0 : ~uint32_t{0} << (32 - m);
    agent::NetInterface ni;
    ni.up = true;
    ni.broadcast = true;
    ni.addrs = std::vector<agent::NetInterface::Addr>{
        {.ip = {uint8_t(b[0]), uint8_t(b[1]), uint8_t(b[2]), uint8_t(b[3])},
         .mask = {uint8_t(mask >> 24), uint8_t(mask >> 16), uint8_t(mask >> 8), uint8_t(mask)}}};
    ifaces.push_back(std::move(ni));
  }
  in.wol.interfaces = [ifaces] { return base::Result<std::vector<agent::NetInterface>>(ifaces); };
  in.wol.send = [out](const std::string& target, std::span<const uint8_t> packet) -> base::Status {
    out->Write(fmt::format("[wol-test] {} {}\n", target, packet.size()));
    return {};
  };

  auto commands = agent_host::Commands();
  agent_host::AddThreadCommands(commands);
  agent_host::TestControl control(std::move(commands), out);
  agent::RunOutcome res;
  for (long run = 0; run < runs && !stop.stop_requested(); ++run) {
    res = agent::RunWith(stop.get_token(), o, in);
    if (res.err) std::fprintf(stderr, "run: %s\n", res.err->Text().c_str());
    if (desk) out->Write(encoderUsage());
    out->Write(fmt::format("RESULT {}\n", static_cast<int>(res.result)));
  }
  if (stay) control.WaitForEnd();
  signals.request_stop();
  return static_cast<int>(res.result);
}
