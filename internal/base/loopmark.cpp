#include "internal/base/loopmark.h"

#include <algorithm>

namespace base {

LoopMarks& LoopMarks::Process() {
  // Never destroyed: a loop may still run while the process ends.
  static auto* marks = new LoopMarks;
  return *marks;
}

uint64_t LoopMarks::newId() {
  std::lock_guard g(mu_);
  return nextId_++;
}

void LoopMarks::enlist(const LoopMark* m) {
  std::lock_guard g(mu_);
  marks_.push_back(m);
}

void LoopMarks::leave(const LoopMark* m) {
  std::lock_guard g(mu_);
  std::erase(marks_, m);
}

LoopMark::LoopMark(std::string name) : LoopMark(std::move(name), LoopMarks::Process()) {}

LoopMark::LoopMark(std::string name, LoopMarks& marks)
    : marks_(marks), name_(std::move(name)), id_(marks.newId()) {
  // Listed once whole: a look from the watchdog's thread may come at once.
  marks_.enlist(this);
}

LoopMark::~LoopMark() { marks_.leave(this); }

std::vector<LoopMarks::Look> LoopMarks::Looks() const {
  std::lock_guard g(mu_);
  std::vector<Look> out;
  out.reserve(marks_.size());
  for (const LoopMark* m : marks_) {
    const uint64_t s = m->state_.load(std::memory_order_acquire);
    out.push_back(Look{m->name_, m->id_, (s & 1) ? s : 0});
  }
  return out;
}

}  // namespace base
