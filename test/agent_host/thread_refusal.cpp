// Thread starts that the system refuses, on demand: the test host's own pthread_create stands in front of
// the C library's and, when armed, refuses one start of a C++ thread (std::thread, std::jthread: the
// host's own threads, never one that GLib or GStreamer makes, which end the process when refused) with
// EAGAIN, as a task limit would.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "test/agent_host/test_control.h"

namespace {

// C++ thread starts still let through before the one refused; -1: none is refused.
std::atomic<long> refuseAfter{-1};
std::atomic<long> refused{0};

using createFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

createFn systemCreate() {
  static const createFn f = reinterpret_cast<createFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  return f;
}

// Whether the thread runs C++'s thread routine, which lives in the C++ library.
bool cxxThread(void* (*start)(void*)) {
  Dl_info info{};
  return ::dladdr(reinterpret_cast<void*>(start), &info) != 0 && info.dli_fname &&
         std::strstr(info.dli_fname, "libstdc++") != nullptr;
}

// Whether this start is the one refused (and disarms then).
bool refuseThis() {
  long n = refuseAfter.load();
  while (n >= 0) {
    if (refuseAfter.compare_exchange_weak(n, n - 1)) return n == 0;
  }
  return false;
}

}  // namespace

extern "C" int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  if (refuseAfter.load() >= 0 && cxxThread(start) && refuseThis()) {
    ++refused;
    return EAGAIN;
  }
  return systemCreate()(t, attr, start, arg);
}

namespace agent_host {

void AddThreadCommands(CommandTable& t) {
  // Lets N more C++ thread starts through, then refuses one; the answer is how many were refused so far.
  t["refuse-thread"] = {"N", [](std::span<const std::string> a) -> std::optional<std::string> {
                          if (a.size() != 1) return std::nullopt;
                          long n = -1;
                          try {
                            n = std::stol(a[0]);
                          } catch (...) {
                            return std::nullopt;
                          }
                          if (n < 0) return std::nullopt;
                          refuseAfter = n;
                          return fmt::format("{}", refused.load());
                        }};
  // How many C++ thread starts were refused so far, and whether one is still to come ("armed").
  t["threads-refused"] = {"", [](std::span<const std::string> a) -> std::optional<std::string> {
                            if (!a.empty()) return std::nullopt;
                            return fmt::format("{}{}", refused.load(), refuseAfter.load() >= 0 ? " armed" : "");
                          }};
}

}  // namespace agent_host
