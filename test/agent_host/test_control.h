// The test host's control on standard input: an end-to-end test acts as the person at the PC (and looks
// at the desktop) by writing one command per line. Each command answers with one line on the host's
// output: "CTL <command> <answer>", or "CTL <command> error <why>".
//
// Commands live in one table (test_control.cpp, Commands); a new one is one entry there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "internal/agent/writer.h"

namespace agent_host {

struct Command {
  std::string usage;  // the arguments, for the error answer
  // The answer, or none when the arguments do not fit (answered with the usage).
  std::function<std::optional<std::string>(std::span<const std::string> args)> run;
};

using CommandTable = std::map<std::string, Command, std::less<>>;

// The test host's commands.
CommandTable Commands();
// The clipboard's commands (clip_control.cpp).
void AddClipCommands(CommandTable& t);
// Thread starts refused on demand (thread_refusal.cpp, which only the test host links: it stands in front
// of the C library's pthread_create).
void AddThreadCommands(CommandTable& t);

// Reads standard input (or the descriptor in) line by line on a thread of its own until end of input or
// destruction.
class TestControl {
 public:
  TestControl(CommandTable table, std::shared_ptr<agent::Writer> out, int in = 0);
  ~TestControl();
  TestControl(const TestControl&) = delete;
  TestControl& operator=(const TestControl&) = delete;

  // Waits until standard input has ended.
  void WaitForEnd();

  // One line: runs its command and gives the answer line (without the line end).
  std::string Run(std::string_view line) const;

 private:
  CommandTable table_;
  std::shared_ptr<agent::Writer> out_;
  int in_;
  std::jthread reader_;
};

}  // namespace agent_host
