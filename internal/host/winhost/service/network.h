// The network task: the part of the service that goes online. It refuses to when the install or
// data folder is not safe, waits for the device key, and then runs the agent again and again with a
// reconnect back-off.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/agent/options.h"
#include "internal/agent/signalling/run.h"
#include "internal/agent/writer.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/host/devkey/devkey.h"
#include "internal/host/winhost/data/config.h"
#include "internal/host/winhost/update/selfupdate.h"
#include "internal/protocol/bundle.h"
#include "internal/trust/policy.h"

namespace winhost {

class Log;
class hostPlatform;

// The file in the data folder that holds the highest accepted bundle serial.
inline constexpr char kBundleSerialFile[] = "bundle-serial";
// No bundle below this serial is accepted, whatever the file says.
inline constexpr uint64_t kMinBundleSerial = 9;

inline constexpr base::Duration kKeyRetry = std::chrono::seconds(60);
inline constexpr base::Duration kRunBackoffFirst = std::chrono::seconds(2);
inline constexpr base::Duration kRunBackoffMax = std::chrono::seconds(60);
inline constexpr base::Duration kSessionLogPrune = std::chrono::hours(24);
inline constexpr base::Duration kBundleRefresh = std::chrono::hours(6);

// The stored serial: 0 when the file is missing, unreadable or not an unsigned decimal number
// (blanks and line ends around it are allowed).
uint64_t loadSerial();
// Stores serial when it is greater than the stored one, with a log line either way it goes.
void saveSerial(Log& lg, uint64_t serial);

// The agent's console output as text-log lines, one per non-empty line, prefixed "Farreach: ".
class logWriter final : public agent::Writer {
 public:
  explicit logWriter(std::shared_ptr<Log> lg) : lg_(std::move(lg)) {}
  void Write(std::string_view text) override;

 private:
  std::shared_ptr<Log> lg_;
};

// "Windows %d.%d.%d" from the system's version numbers.
std::string osVersion();
// The computer name as sent to the server.
std::string cleanHostname();
// The cleaning itself: control characters and DEL dropped, invalid UTF-8 as U+FFFD, characters
// appended while the result is shorter than 63 bytes; "onbekend" when nothing is left.
std::string cleanHostnameOf(std::string_view name);

// The last bundle the agent accepted, for the update task; empty until the first arrives.
class bundleHolder {
 public:
  void store(const protocol::Bundle& b) { b_.store(std::make_shared<const protocol::Bundle>(b)); }
  std::shared_ptr<const protocol::Bundle> load() const { return b_.load(); }

 private:
  std::atomic<std::shared_ptr<const protocol::Bundle>> b_;
};

// What a build supplies to the network task.
struct networkSettings {
  // The trust roots, built anew for every run.
  std::function<trust::RootMap()> roots = trust::BuiltinRoots;
  // The host name of the maker's relay server.
  std::string turnHost;
  // Adjusts the peer connection's settings; unset in the program (test builds keep ICE on loopback).
  std::function<void(agent::PeerConfig&)> settingEngine;
  networkSettings();
};

// The values of one agent run that the task reads anew before each.
struct runInputs {
  uint64_t storedSerial = 0;
  std::string server;
  std::string host;
  std::string os;
};

// The options of every agent run.
agent::Options networkOptions(const networkSettings& set, const runInputs& in, std::shared_ptr<hostPlatform> plat,
                              agent::SessionLog* sessions, std::shared_ptr<agent::Writer> out,
                              std::shared_ptr<base::Signer> key, std::shared_ptr<Log> lg,
                              std::shared_ptr<bundleHolder> bundles);

// The task with every step that reaches the system as a function field, so that tests can replace
// them.
struct networkTask {
  networkTask(std::shared_ptr<hostPlatform> plat, std::shared_ptr<Log> lg, networkSettings set = {});

  std::function<base::Status(const std::string&)> checkDir;
  std::function<std::string()> installDir;
  std::function<std::string()> dataDir;
  std::function<base::Result<std::shared_ptr<devkey::Key>>()> openKey;
  std::function<configRead()> readConfig;
  std::function<agent::RunOutcome(std::stop_token, agent::Options)> run;
  // The removal of a program left over from an update, and the update task.
  std::function<void(Log*)> cleanupOldExe;
  std::function<void(std::stop_token, const std::string& server, const updateEnv&)> updateLoop;
  const base::Clock* clock = &base::SystemClock();

  // Runs until st is stopped, or returns at once after a failed folder audit.
  void operator()(std::stop_token st);

 private:
  std::shared_ptr<hostPlatform> plat_;
  std::shared_ptr<Log> lg_;
  networkSettings set_;
};

// The service's network task with the system's steps.
void runNetwork(std::stop_token st, std::shared_ptr<hostPlatform> plat, std::shared_ptr<Log> lg,
                networkSettings set);

}  // namespace winhost
