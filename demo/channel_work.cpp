// The demonstration program's bound of channel work: the product's own bound (16 places), which the tour
// can fill, so that it shows what the console says when a file operation or a terminal is refused there.
// Linked into brindlemark-host-demo in place of the product's definition
// (internal/agent/channels/channel_work.cpp); the product itself has no such hook.
//
// When BM_DEMO_FULL_CHANNEL_WORK names a file, a thread of its own looks for that file every 100 ms:
// while it exists, the thread holds every free place of the bound (and each place that earlier work gives
// back), and once it is gone, it gives them all back. Each change is said in one line on standard error:
// "demo: grens vol (N plaatsen bezet)" and "demo: grens weer vrij".
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/channels/work_bound.h"

namespace agent {
namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

void holdWhileFileExists(workBound& b, std::string path) {
  std::vector<workBound::slot> held;
  bool full = false;
  while (true) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      while (auto place = b.take()) held.push_back(std::move(*place));
      if (!full) say(fmt::format("demo: grens vol ({} plaatsen bezet)", b.used()));
      full = true;
    } else if (full) {
      held.clear();
      say("demo: grens weer vrij");
      full = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The watching thread, made with every signal blocked (the service's signals belong to its own thread).
void startWatch(workBound& b) {
  const char* path = std::getenv("BM_DEMO_FULL_CHANNEL_WORK");
  if (path == nullptr || *path == '\0') return;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread(holdWhileFileExists, std::ref(b), std::string(path)).detach();
  } catch (const std::system_error& e) {
    say(fmt::format("demo: geen draad om de grens te vullen: {}", e.what()));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

workBound& channelWork() {
  // Never destroyed, as the product's: a thread still waiting at the process's end gives its place back.
  static workBound* const b = [] {
    auto* bound = new workBound(kMaxChannelWork);
    startWatch(*bound);
    return bound;
  }();
  return *b;
}

}  // namespace agent
