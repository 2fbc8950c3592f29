// What the service asks of the operating system for restarts and Ctrl+Alt+Del: the system's tool
// folder and tool runs, the shutdown request and the secure-attention call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace winhost {

// The folder of the system's tools; tests point it at a folder of stand-in tools.
inline constexpr char kSystem32Env[] = "BRINDLEMARK_SYSTEM32";
// Where shutdown requests are recorded; without it a shutdown request fails.
inline constexpr char kShutdownFileEnv[] = "BRINDLEMARK_SHUTDOWN_FILE";

// The name joined to the system's tool folder.
std::string system32(std::string_view name);

// The combined standard output and standard error of a tool run, and whether it succeeded (a start
// failure or a non-zero exit is an error).
struct ToolRun {
  std::string output;
  base::Status status;
};
// Starts program with each argument passed separately (never through a shell), without a terminal
// and with standard input from the null device, and waits for it without a time limit.
ToolRun runTool(const std::string& program, const std::vector<std::string>& args);

// A request to shut the machine down.
struct ShutdownRequest {
  std::string message;
  uint32_t delaySeconds = 0;
  bool forceAppsClosed = false;
  bool restart = false;
  uint32_t reason = 0;
};
base::Status initiateShutdown(const ShutdownRequest& req);

// The secure-attention call (Ctrl+Alt+Del): lookupSAS finds it, sendSASNow makes it.
base::Status lookupSAS();
void sendSASNow(bool asUser);

}  // namespace winhost
