// The system's service manager as the installation sees it: one service, its configuration and its
// state, started, stopped, created and deleted.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace winhost {

inline constexpr char kServiceName[] = "BrindlemarkHost";
inline constexpr char kServiceDisplayName[] = "Brindlemark Host (ontwikkelbuild)";
inline constexpr char kServiceDescription[] =
    "ZEPHORIN Brindlemark Host: Farreach. Volgt bureaublad, inlogscherm en UAC en verbindt alleen met de server "
    "van ZEPHORIN.";
inline constexpr char kServiceAccount[] = "LocalSystem";

enum class ServiceState { Stopped, StartPending, StopPending, Running, Other };

// The settings the installation writes. The program is a path, started without arguments.
struct ServiceConfig {
  std::string program;
  std::string displayName;
  std::string description;
  bool autoStart = false;
  bool delayedStart = false;
  std::string account;
  bool operator==(const ServiceConfig&) const = default;
};

// What the manager does when the service process ends by itself: a restart after each delay in
// turn (the last one repeating), the count of failures forgotten after resetAfter.
struct Recovery {
  std::vector<std::chrono::seconds> restarts;
  std::chrono::seconds resetAfter{0};
};

// The service's settings as the installation writes them for program.
ServiceConfig installConfig(const std::string& program);
// Restart after 5 s, 5 s, 30 s; failures forgotten after a day.
Recovery installRecovery();

// One opened service.
class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<ServiceState> State() = 0;
  // Sends the stop request (does not wait).
  virtual base::Status Stop() = 0;
  virtual base::Status Start() = 0;
  virtual base::Result<ServiceConfig> Config() = 0;
  virtual base::Status SetConfig(const ServiceConfig& cfg) = 0;
  virtual base::Status Delete() = 0;
  // Lets only the system and the administrators control and change the service; everyone else may
  // query its configuration and state.
  virtual base::Status RestrictControl() = 0;
  virtual base::Status SetRecovery(const Recovery& r) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Fails when there is no such service.
  virtual base::Result<std::unique_ptr<Service>> Open(std::string_view name) = 0;
  virtual base::Result<std::unique_ptr<Service>> Create(std::string_view name, const ServiceConfig& cfg) = 0;
};

// Connects to the system's service manager with the rights to install services.
base::Result<std::unique_ptr<ServiceManager>> connectServiceManager();

}  // namespace winhost
