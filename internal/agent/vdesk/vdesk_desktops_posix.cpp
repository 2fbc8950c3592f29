// The virtual desktop's named desktops: which one receives input, the open handles, and the
// desktop each thread is attached to.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "internal/agent/vdesk/vdesk.h"
#include "internal/base/utf8.h"

namespace vdesk {

// Wakes every wait of the desktop (vdesk_posix.cpp), so captures notice a switch at once.
void WakeDesktopWaiters();

namespace {

constexpr const char* kDesktopFileEnv = "BRINDLEMARK_VDESK_DESKTOP";
constexpr const char* kDefault = "Default";

// input is used only while no file is set; open maps each handle to the name it was opened with;
// next hands out handles that are never reused.
struct Desktops {
  std::mutex mu;
  std::string input = kDefault;  // without a file
  bool failOpen = false;
  std::map<Desk, std::string> open;
  Desk next = 0x20000;
};

Desktops& S() {
  static Desktops* s = new Desktops;  // threads of the module may use it until the very end
  return *s;
}

// Holds a name, not a handle, so closing the handle leaves the thread attached.
thread_local std::string attached = kDefault;
// Set only by failing calls and never cleared.
thread_local uint32_t lastError = 0;

// The file's content without a final line end; "" when it cannot be read.
std::string ReadNameFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

std::string InputDesktopName() {
  // A set file wins on every call, so the name follows the file; an unreadable file gives "".
  if (const char* path = std::getenv(kDesktopFileEnv); path && *path) return ReadNameFile(path);
  std::lock_guard lk(S().mu);
  return S().input;
}

void SwitchInputDesktop(const std::string& name) {
  if (const char* path = std::getenv(kDesktopFileEnv); path && *path) {
    // Written to a sibling file and renamed over the target, so a reader sees the old or the new
    // name whole.
    std::string tmp = std::string(path) + ".nieuw";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << name;
    }
    std::rename(tmp.c_str(), path);
  } else {
    std::lock_guard lk(S().mu);
    S().input = name;
  }
  WakeDesktopWaiters();
}

void FailOpenDesktop(bool fail) {
  std::lock_guard lk(S().mu);
  S().failOpen = fail;
}

// The forced failure is checked first and gives error 5.
Desk OpenInputDesktop() {
  {
    std::lock_guard lk(S().mu);
    if (S().failOpen) {
      lastError = kErrorAccessDenied;
      return 0;
    }
  }
  // Read outside the lock, since InputDesktopName takes the same non-recursive mutex; an empty
  // name gives error 2.
  std::string name = InputDesktopName();
  if (name.empty()) {
    lastError = kErrorFileNotFound;
    return 0;
  }
  std::lock_guard lk(S().mu);
  Desk d = S().next++;
  // The handle keeps this name even after a later switch.
  S().open[d] = name;
  return d;
}

uint32_t LastDesktopError() { return lastError; }

bool GetDesktopName(Desk d, char16_t* buf, size_t units, size_t* needed) {
  std::string name;
  {
    std::lock_guard lk(S().mu);
    auto it = S().open.find(d);
    if (it == S().open.end()) {
      lastError = kErrorInvalidHandle;
      return false;
    }
    name = it->second;
  }
  std::u16string w = base::ToUTF16(name);
  // needed is set before the size check so the caller can retry: "Default" needs 8 units, and 7
  // fail with error 122.
  if (needed) *needed = w.size() + 1;
  if (w.size() + 1 > units) {
    lastError = kErrorInsufficientBuffer;
    return false;
  }
  std::copy(w.begin(), w.end(), buf);
  buf[w.size()] = 0;
  return true;
}

bool SetThreadDesktop(Desk d) {
  std::lock_guard lk(S().mu);
  auto it = S().open.find(d);
  if (it == S().open.end()) {
    lastError = kErrorInvalidHandle;
    return false;
  }
  attached = it->second;
  return true;
}

void CloseDesktop(Desk d) {
  std::lock_guard lk(S().mu);
  S().open.erase(d);
}

bool ThreadOnInputDesktop() {
  std::string name = InputDesktopName();
  // Compared by name at every call; an empty name never matches.
  return !name.empty() && name == attached;
}

Bgra SecureDesktopColour(std::string_view name) {
  uint32_t h = 2166136261U;
  for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 16777619U;
  // Winlogon has a fixed colour; any other name gets one from a hash of its bytes, blue in 0x40 to
  // 0xBF and green and red in 0x20 to 0x7F, the same for the same name.
  if (name == "Winlogon") return Bgra{0x90, 0x40, 0x10};
  return Bgra{static_cast<uint8_t>(0x40 + h % 0x80), static_cast<uint8_t>(0x20 + (h >> 8) % 0x60),
              static_cast<uint8_t>(0x20 + (h >> 16) % 0x60)};
}

}  // namespace vdesk
