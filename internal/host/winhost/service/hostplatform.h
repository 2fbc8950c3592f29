// The service's platform: the relay to the helper, set up for this system and completed with the PC
// inventory, which the service collects itself.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/agent/channels/user_files.h"
#include "internal/agent/platform.h"
#include "internal/base/error.h"
#include "internal/host/hostcore/platform.h"

namespace winhost {

class Log;

class hostPlatform final : public agent::InventoryPlatform {
 public:
  explicit hostPlatform(std::shared_ptr<hostcore::Platform> p) : Platform(std::move(p)) {}

  base::Result<protocol::Inventory> Inventory(std::stop_token st) override;
  // Attaches the supervisor's helper, or detaches with null.
  void setHelper(std::shared_ptr<hostcore::Helper> h) { Platform->SetHelper(std::move(h)); }
  void setActive(bool on) { Platform->SetActive(on); }

  const std::shared_ptr<hostcore::Platform> Platform;
};

// What the machine offers that the service cannot find out by itself.
struct hostPlatformOptions {
  Log* log = nullptr;              // the restart handler's lines
  bool privacySupported = false;   // whether the desktop can hide the privacy screen from capture
  // The folder of the journal of uploads under way (made with the data folder's protection); with it,
  // what the uploads of a killed service left is removed on a thread of its own at once. Empty: none.
  std::string uploads{};
};

// The journal's folder in the data folder.
std::string uploadsDir();

// Builds the service's one platform. Cannot fail.
std::shared_ptr<hostPlatform> newHostPlatform(const hostPlatformOptions& opt);

// The processor time of this process; nothing when it cannot be read.
std::optional<base::Duration> procTime();

// The files of whoever is logged on at the console at the moment of each operation, its uploads recorded
// in journal (when there is one).
std::shared_ptr<agent::FileSystem> userFiles(std::shared_ptr<const agent::uploadJournal> journal);
// The console user for the file system; "geen actieve sessie" without a console session.
base::Result<agent::ConsoleUser> consoleUserToken();
// The name of the user logged on at the console; empty when nobody is.
std::string consoleUserName();

}  // namespace winhost
