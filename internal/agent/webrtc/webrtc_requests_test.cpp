#include "internal/agent/webrtc/webrtc_requests.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace agent::gstrtc {
namespace {

using namespace std::chrono_literals;

// GStreamer's warnings (a promise freed unanswered is one) counted.
class Warnings {
 public:
  Warnings() {
    gst_init(nullptr, nullptr);
    id_ = g_log_set_handler("GStreamer", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                            [](const gchar*, GLogLevelFlags, const gchar*, gpointer n) { ++*static_cast<int*>(n); },
                            &count_);
  }
  ~Warnings() { g_log_remove_handler("GStreamer", id_); }
  int Count() const { return count_; }

 private:
  guint id_ = 0;
  int count_ = 0;
};

// The library answers on its own thread, later; the close waits for that answer and the waiter has it.
// Once closed, nothing more is asked.
TEST(Requests, TheCloseWaitsForEveryAnswer) {
  Warnings w;
  auto r = std::make_shared<Requests>();
  GstPromise* p = r->Make(r);
  ASSERT_TRUE(p);
  GstPromise* now = r->Make(r);
  gst_promise_reply(now, nullptr);  // answered in the emission itself
  EXPECT_TRUE(r->Wait(now, 60s));
  gst_promise_unref(now);

  std::atomic<bool> answered{false};
  std::jthread library([p = gst_promise_ref(p), &answered] {
    std::this_thread::sleep_for(50ms);
    answered = true;
    gst_promise_reply(p, gst_structure_new_empty("answer"));
    gst_promise_unref(p);
  });
  std::jthread waiter([&] { EXPECT_TRUE(r->Wait(p, 60s)); });
  EXPECT_TRUE(r->Close(60s));
  EXPECT_TRUE(answered.load());
  waiter.join();
  EXPECT_EQ(gst_promise_wait(p), GST_PROMISE_RESULT_REPLIED);
  gst_promise_unref(p);
  EXPECT_EQ(r->Make(r), nullptr);
  EXPECT_EQ(w.Count(), 0);
}

// A request that the library keeps and never answers (queued when it closed): the close gives it up at
// its limit, the wait for it ends, and the promise goes without a warning when the library drops it.
TEST(Requests, TheCloseGivesUpAtItsLimit) {
  Warnings w;
  auto r = std::make_shared<Requests>();
  GstPromise* p = r->Make(r);
  GstPromise* kept = gst_promise_ref(p);
  std::jthread waiter([&] { EXPECT_TRUE(r->Wait(p, 60s)); });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(r->Close(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
  waiter.join();
  EXPECT_EQ(gst_promise_wait(p), GST_PROMISE_RESULT_INTERRUPTED);
  gst_promise_unref(p);
  gst_promise_reply(kept, nullptr);  // a late answer is dropped
  gst_promise_unref(kept);
  EXPECT_EQ(w.Count(), 0);
}

// A waiter on a thread that every session shares stops waiting at its own limit; the request stays counted
// and the close still waits for the library's answer, which comes after the waiter has let its promise go.
TEST(Requests, AWaitEndsAtItsLimitAndTheCloseStillWaits) {
  Warnings w;
  auto r = std::make_shared<Requests>();
  GstPromise* p = r->Make(r);
  GstPromise* library = gst_promise_ref(p);
  EXPECT_FALSE(r->Wait(p, 50ms));
  gst_promise_unref(p);  // the waiter's
  std::atomic<bool> answered{false};
  std::jthread late([&] {
    std::this_thread::sleep_for(100ms);
    answered = true;
    gst_promise_reply(library, nullptr);
    gst_promise_unref(library);
  });
  EXPECT_TRUE(r->Close(60s));
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(w.Count(), 0);
}

}  // namespace
}  // namespace agent::gstrtc
