#include "internal/agent/webrtc/webrtc_teardown.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/base/thread.h"

namespace agent {

namespace {

thread_local Teardown* current = nullptr;

std::function<void()>& exitHook() {
  static auto* f = new std::function<void()>();
  return *f;
}

std::atomic<bool> ending{false};

// The process ends after a hung teardown, by the thread that said so: a teardown given up goes no further
// meanwhile, so that nothing of its session acts as if it had finished. A test's hook in place of the exit
// lets the caller go on.
void awaitEnd() {
  if (exitHook()) return;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// The line and the end of the process, once for the process; a second caller waits for that end.
void giveUp(const std::shared_ptr<Writer>& out, std::string_view where, std::chrono::steady_clock::duration took) {
  if (ending.exchange(true)) {
    awaitEnd();
    return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  if (out) {
    out->Write(fmt::format(
        "[afsluiten] het afsluiten van de sessie hangt bij {} ({} ms na het begin); de service stopt zich (code {}) "
        "om opnieuw te starten\n",
        where, ms, kTeardownExitCode));
  }
  std::fflush(nullptr);
  if (auto& f = exitHook()) {
    f();
    return;
  }
  // Threads of the library still run and use what the process holds: no destructor runs.
  std::_Exit(kTeardownExitCode);
}

}  // namespace

// The watched teardowns and the thread that watches their deadlines. Made once, never destroyed.
struct TeardownWatch {
  std::mutex mu;
  std::condition_variable cv;
  std::set<Teardown*> watched;
  bool running = false;

  static TeardownWatch& Get() {
    static auto* w = new TeardownWatch();
    return *w;
  }

  void Loop() {
    std::unique_lock lk(mu);
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      auto next = now + std::chrono::hours(1);
      for (Teardown* t : watched) {
        if (t->deadline_ <= now) {
          // Decided here, under the lock that its waits decide under too: the teardown hung.
          t->hung_ = true;
          auto out = t->out_;
          std::string where = t->where_.empty() ? std::string("het begin") : t->where_;
          auto took = now - t->begun_;
          watched.erase(t);
          lk.unlock();
          giveUp(out, where, took);
          lk.lock();
          next = now;
          break;
        }
        next = std::min(next, t->deadline_);
      }
      if (next > now) cv.wait_until(lk, next);
    }
  }
};

Teardown::Teardown(std::shared_ptr<Writer> out, std::chrono::steady_clock::duration limit)
    : out_(std::move(out)), begun_(std::chrono::steady_clock::now()), deadline_(begun_ + limit) {
  auto& w = TeardownWatch::Get();
  {
    std::lock_guard g(w.mu);
    w.watched.insert(this);
  }
  w.cv.notify_all();
}

Teardown::~Teardown() {
  auto& w = TeardownWatch::Get();
  std::lock_guard g(w.mu);
  w.watched.erase(this);
}

Teardown::Scope::Scope(Teardown& td) : outer_(current) { current = &td; }
Teardown::Scope::~Scope() { current = outer_; }

void Teardown::Step(std::string_view where) {
  auto& w = TeardownWatch::Get();
  std::lock_guard g(w.mu);
  where_ = std::string(where);
}

void Teardown::Hung(std::string_view where) {
  {
    auto& w = TeardownWatch::Get();
    std::lock_guard g(w.mu);
    hung_ = true;
    w.watched.erase(this);
  }
  giveUp(out_, where, std::chrono::steady_clock::now() - begun_);
}

bool Teardown::Finish() {
  bool hung = false;
  {
    auto& w = TeardownWatch::Get();
    std::lock_guard g(w.mu);
    hung = hung_;
    if (!hung) w.watched.erase(this);
  }
  if (hung) awaitEnd();
  return !hung;
}

Teardown* Teardown::Current() { return current; }

base::Status StartTeardownWatch() {
  auto& w = TeardownWatch::Get();
  std::lock_guard g(w.mu);
  if (w.running) return {};
  auto t = base::StartThread([&w] { w.Loop(); });
  if (!t) return std::unexpected(t.error());
  t->detach();
  w.running = true;
  return {};
}

namespace testing {
void SetTeardownExit(std::function<void()> f) {
  exitHook() = std::move(f);
  ending = false;
}
}  // namespace testing

}  // namespace agent
