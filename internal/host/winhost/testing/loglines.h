// Reading host.log in tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace winhost::testing {

// The lines of a text log without their time stamps; none when the file cannot be read.
std::vector<std::string> LogLines(const std::string& path);

// Waits (in real time, at most 20 s) until pred holds; gives pred's last answer.
bool WaitUntil(const std::function<bool()>& pred);

}  // namespace winhost::testing
