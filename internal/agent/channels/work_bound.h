// The threads that the file and terminal channels may leave waiting on a file system or a shell.
//
// Nothing that the session's event thread does waits on a stuck mount or a shell that does not die: a
// file channel's worker and its uploads, and a closed shell's reaper, are left to end on their own, and a
// session that ends lets go of them. What they hold comes back once they end. The bound keeps what can
// be left so from growing without end: past it, a new file operation or terminal is refused.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace agent {

// How many such threads the process keeps at most: a session normally has one worker, one upload and one
// shell, so the rest is what earlier work left waiting.
inline constexpr size_t kMaxChannelWork = 16;

class workBound {
 public:
  explicit workBound(size_t limit) : limit_(limit) {}
  workBound(const workBound&) = delete;
  workBound& operator=(const workBound&) = delete;

  // One thread's place under the bound, given back when the slot goes.
  class slot {
   public:
    slot(slot&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    slot& operator=(slot&& o) noexcept {
      if (this != &o) {
        release();
        b_ = std::exchange(o.b_, nullptr);
      }
      return *this;
    }
    ~slot() { release(); }

   private:
    friend class workBound;
    explicit slot(workBound* b) : b_(b) {}
    void release() {
      if (b_) b_->give();
      b_ = nullptr;
    }
    workBound* b_;
  };

  // A place, or none when the bound is reached.
  std::optional<slot> take() {
    std::lock_guard g(mu_);
    if (used_ >= limit_) return std::nullopt;
    ++used_;
    return slot(this);
  }
  size_t used() const {
    std::lock_guard g(mu_);
    return used_;
  }
  size_t limit() const { return limit_; }

 private:
  void give() {
    std::lock_guard g(mu_);
    --used_;
  }

  mutable std::mutex mu_;
  const size_t limit_;
  size_t used_ = 0;
};

// The process's own bound, shared by every session's file and terminal channels.
workBound& channelWork();

// Why a new operation is refused at the bound, for the log.
std::string workRefusal(const workBound& b);

}  // namespace agent
