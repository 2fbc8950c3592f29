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
  open_.insert(p);
  return p;
}

void Requests::Wait(GstPromise* p) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return gaveUp_ || !open_.contains(p); });
}

bool Requests::Close(base::Duration limit) {
  std::vector<GstPromise*> left;
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    if (cv_.wait_for(lk, limit, [&] { return open_.empty(); })) return true;
    gaveUp_ = true;
    // Each still has its waiter's reference, which stays until the waiter has seen gaveUp_.
    for (GstPromise* p : open_) left.push_back(gst_promise_ref(p));
  }
  cv_.notify_all();
  for (GstPromise* p : left) {
    gst_promise_interrupt(p);
    gst_promise_unref(p);
  }
  return false;
}

void Requests::Answered(GstPromise* p) {
  {
    std::lock_guard g(mu_);
    open_.erase(p);
  }
  cv_.notify_all();
}

}  // namespace agent::gstrtc
