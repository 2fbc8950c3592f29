// What a long-lived loop tells the service's watchdog: whether it is busy on one piece of work (an
// event, a message, a round) or waiting for the next. The watchdog looks at every mark now and then;
// one that stays busy on the same piece for too long is a loop that makes no progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace base {

class LoopMarks;

class LoopMark {
 public:
  // Enlisted in marks (the process's own unless told) for its life; idle at first.
  explicit LoopMark(std::string name);
  LoopMark(std::string name, LoopMarks& marks);
  ~LoopMark();
  LoopMark(const LoopMark&) = delete;
  LoopMark& operator=(const LoopMark&) = delete;

  // Busy on a new piece from now (also when it was busy on another one). Only the loop's own thread
  // calls these; each is one atomic store.
  void Busy() {
    const uint64_t s = state_.load(std::memory_order_relaxed);
    state_.store(s + ((s & 1) ? 2 : 1), std::memory_order_release);
  }
  // Waiting for the next piece.
  void Idle() {
    const uint64_t s = state_.load(std::memory_order_relaxed);
    if (s & 1) state_.store(s + 1, std::memory_order_release);
  }

  // Busy for its own life: a piece of work.
  class Piece {
   public:
    explicit Piece(LoopMark& m) : m_(m) { m_.Busy(); }
    ~Piece() { m_.Idle(); }
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;

   private:
    LoopMark& m_;
  };

 private:
  friend class LoopMarks;
  // Every member is made before the constructor's body lists the mark: from then on the watchdog's
  // thread reads them.
  LoopMarks& marks_;
  const std::string name_;
  const uint64_t id_;
  // Odd while busy; every piece has a value of its own.
  std::atomic<uint64_t> state_{0};
};

class LoopMarks {
 public:
  // The process's marks: those of the loops that the service's watchdog looks after.
  static LoopMarks& Process();

  // One look at a mark: its name, an identity that no later mark shares, and the piece it is busy on
  // (0 while idle).
  struct Look {
    std::string name;
    uint64_t id = 0;
    uint64_t piece = 0;
  };
  std::vector<Look> Looks() const;

 private:
  friend class LoopMark;
  uint64_t newId();
  void enlist(const LoopMark* m);
  void leave(const LoopMark* m);

  mutable std::mutex mu_;
  std::vector<const LoopMark*> marks_;
  uint64_t nextId_ = 1;
};

}  // namespace base
