#include "internal/agent/webrtc/webrtc_requests.h"

#include <gst/gst.h>

#include <vector>

namespace agent::gstrtc {

GstPromise* Requests::Make(const std::shared_ptr<Requests>& self) {
  std::lock_guard g(mu_);
  if (closed_) return nullptr;
  // The change function runs when the promise is answered or interrupted, on whichever thread does it.
  GstPromise* p = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer d) {
        if (auto r = static_cast<std::weak_ptr<Requests>*>(d)->lock()) r->Answered(p);
      },
      new std::weak_ptr<Requests>(self), [](gpointer d) { delete static_cast<std::weak_ptr<Requests>*>(d); });
  // Ours, until it is answered or given up: a waiter that stops waiting lets its own go.
  open_.insert(gst_promise_ref(p));
  return p;
}

bool Requests::Wait(GstPromise* p, base::Duration limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return gaveUp_ || !open_.contains(p); });
}

bool Requests::Close(base::Duration limit) {
  std::vector<GstPromise*> left;
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    if (cv_.wait_for(lk, limit, [&] { return open_.empty(); })) return true;
    gaveUp_ = true;
    left.assign(open_.begin(), open_.end());
    open_.clear();
  }
  cv_.notify_all();
  for (GstPromise* p : left) {
    gst_promise_interrupt(p);
    gst_promise_unref(p);
  }
  return false;
}

void Requests::Answered(GstPromise* p) {
  bool ours = false;
  {
    std::lock_guard g(mu_);
    ours = open_.erase(p) > 0;
  }
  cv_.notify_all();
  // Whoever answers holds a reference of its own while it does.
  if (ours) gst_promise_unref(p);
}

}  // namespace agent::gstrtc
