/*
 * Test helpers that read a log's lines with their time stamps stripped and poll a condition until
 * it holds or 20 seconds pass.
 */
#include "internal/host/winhost/testing/loglines.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "internal/host/winhost/testing/scratch.h"

namespace winhost::testing {

std::vector<std::string> LogLines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(path));
  // "2006-01-02 15:04:05 " in front of each line.
  for (std::string line; std::getline(in, line);) out.push_back(line.size() >= 20 ? line.substr(20) : line);
  return out;
}

bool WaitUntil(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    // After the deadline pred is asked once more, so a condition that came true during the last
    // sleep still counts.
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace winhost::testing
