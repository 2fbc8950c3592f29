#include "internal/agent/webrtc/webrtc_gst.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/agent/webrtc/webrtc.h"
#include "internal/agent/webrtc/webrtc_queue.h"

namespace agent::gstrtc {
namespace {

TEST(IceServerURI, ForTheIceLibrary) {
  struct Case {
    const char* url;
    const char* user;
    const char* pass;
    bool stun;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"stun:192.0.2.1", "", "", true, "stun://192.0.2.1:3478"},
      {"stun:192.0.2.1:19302", "", "", true, "stun://192.0.2.1:19302"},
      {"turn:192.0.2.2:3478?transport=udp", "u", "p", false, "turn://u:p@192.0.2.2:3478?transport=udp"},
      {"turns:192.0.2.2", "user@x", "p:w/d%", false, "turns://user%40x:p%3Aw%2Fd%25@192.0.2.2:5349"},
      {"turn:127.0.0.1", "u", "p", false, "turn://u:p@127.0.0.1:3478"},
      // A name is never handed on: the ICE library would look it up without bound.
      {"turn:turn.example.org:3478", "u", "p", false, nullptr},
      {"stun:stun.example.org", "", "", true, nullptr},
      {"turn:192.0.2.2", "", "p", false, nullptr},
      {"turn:192.0.2.2?transport=sctp", "u", "p", false, nullptr},
      {"turn:192.0.2.2:0", "u", "p", false, nullptr},
      {"turn:192.0.2.2:70000", "u", "p", false, nullptr},
      {"turn:user@192.0.2.2:3478", "u", "p", false, nullptr},
      {"turn:[::1]:3478", "u", "p", false, nullptr},
      {"http:192.0.2.2", "u", "p", false, nullptr},
      {"turn:", "u", "p", false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = IceServerURI(c.url, c.user, c.pass);
    if (!c.want) {
      EXPECT_FALSE(r) << c.url;
      continue;
    }
    ASSERT_TRUE(r) << c.url << ": " << r.error().Text();
    EXPECT_EQ(r->uri, c.want);
    EXPECT_EQ(r->stun, c.stun) << c.url;
  }
}

TEST(UsableCandidate, OnlyUdpOverIPv4) {
  const std::pair<const char*, bool> cases[] = {
      {"candidate:1 1 UDP 2015363327 127.0.0.1 40387 typ host", true},
      {"a=candidate:1 1 udp 2015363327 192.0.2.1 40387 typ srflx raddr 0.0.0.0 rport 0", true},
      {"candidate:2 1 TCP 1015021823 127.0.0.1 9 typ host tcptype active", false},
      {"candidate:3 1 udp 2015363327 ::1 40387 typ host", false},
      {"candidate:4 1 udp 2015363327 1f7c2a47-1b0e-4c3e.local 40387 typ host", false},
      {"candidate:5 1 udp 2015363327 host.example 40387 typ host", false},
      {"candidate:6 1 udp", false},
      {"", false},
  };
  for (auto [c, ok] : cases) EXPECT_EQ(UsableCandidate(c), ok) << c;
}

TEST(SdpText, CandidateFilterAndTrackIds) {
  const std::string offer =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"
      "a=candidate:1 1 udp 1 192.0.2.1 5000 typ host\r\n"
      "a=candidate:2 1 tcp 1 192.0.2.1 9 typ host tcptype active\r\n"
      "a=candidate:3 1 udp 1 abc.local 5000 typ host\r\n";
  const std::string filtered = FilterCandidates(offer);
  EXPECT_NE(filtered.find("a=candidate:1 "), std::string::npos);
  EXPECT_EQ(filtered.find("a=candidate:2 "), std::string::npos);
  EXPECT_EQ(filtered.find("a=candidate:3 "), std::string::npos);

  const std::string answer =
      "v=0\r\ns=-\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:video0\r\na=sendonly\r\n"
      "a=ssrc:111 msid:brindlemark webrtctransceiver0\r\na=ssrc:111 cname:x\r\n"
      "a=ssrc:222 msid:brindlemark webrtctransceiver0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";
  EXPECT_EQ(RewriteVideoMsid(answer, "brindlemark", "screen"),
            "v=0\r\ns=-\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:video0\r\na=msid:brindlemark screen\r\na=sendonly\r\n"
            "a=ssrc:111 msid:brindlemark screen\r\na=ssrc:111 cname:x\r\n"
            "a=ssrc:222 msid:brindlemark screen\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n");
  // A video section without a=mid gets the line at its end; a stale a=msid is replaced.
  EXPECT_EQ(RewriteVideoMsid("v=0\r\nm=video 9 X 96\r\na=msid:a b\r\na=sendonly\r\n", "s", "t"),
            "v=0\r\nm=video 9 X 96\r\na=sendonly\r\na=msid:s t\r\n");
}

TEST(RtcEventQueue, RunsTasksInPostingOrderOnOneThread) {
  RtcEventQueue q;
  std::atomic<int> wrongThread = 0;
  std::vector<std::vector<int>> seen(4);
  std::vector<std::jthread> posters;
  for (int t = 0; t < 4; t++) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) {
        q.Post([&, t, i] {
          if (!q.OnQueueThread()) wrongThread++;
          seen[t].push_back(i);  // only the queue thread writes
        });
      }
    });
  }
  posters.clear();
  q.Drain();
  EXPECT_EQ(wrongThread, 0);
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), 500u);
    for (int i = 0; i < 500; i++) EXPECT_EQ(s[i], i);
  }
  EXPECT_FALSE(q.OnQueueThread());
}

// A close that gives a join of the connection's own bus thread up (as at a deadline that passed while the
// library held that thread) keeps what the thread uses for the rest of the process: the connection itself,
// whether the close is its last holder's letting go (without a close of its own) or the set-up's, which failed
// once its bus thread ran. The thread that runs on later finds its connection whole; in the sanitizer build,
// with G_SLICE=always-malloc, any use after free would be reported. The exit code tells the outcome.
int CloseThatGivesAJoinUp(bool setUp) {
  static std::atomic<bool> gone{false};  // the connection's callbacks went, with the connection
  struct Sentinel {
    ~Sentinel() { gone = true; }
  };
  auto* queue = new RtcEventQueue();  // outlives every connection, as the process's own does
  std::vector<std::function<void()>> stuck;
  testing::SetOwnThreads({.refuse = setUp ? "stiltewacht" : "",
                          .stuck = [&](std::string_view thread, std::function<void()> runOn) {
                            if (thread != "bus") return false;
                            stuck.push_back(std::move(runOn));
                            return true;
                          }});
  {
    PeerConnection::Callbacks cb;
    cb.onFault = [s = std::make_shared<Sentinel>()](std::string_view) {};
    PeerConfig cfg;
    cfg.localAddresses = {"127.0.0.1"};
    auto made = NewGstPeerFactory()->NewPeerConnection(cfg, std::move(cb), *queue);
    if (made.has_value() == setUp) return 2;  // the set-up fails exactly when its silence watch is refused
  }
  testing::SetOwnThreads({});
  if (stuck.size() != 1) return 3;
  if (gone) return 4;
  stuck[0]();  // the bus thread goes on, and ends
  return gone ? 4 : 0;
}

TEST(GstPeerDeathTest, ACloseThatGivesAJoinUpKeepsWhatTheThreadUses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool setUp : {false, true}) {
    SCOPED_TRACE(setUp ? "the set-up's close" : "the close of the last holder");
    // Ended without the exit handlers: the process keeps the connection, and its threads, to its end.
    EXPECT_EXIT(std::_Exit(CloseThatGivesAJoinUp(setUp)), ::testing::ExitedWithCode(0), "");
  }
}

// A task pool that keeps every task it is given until the test lets a thread run it, as a thread that
// the system starts late does; one that refuses also gives the system's refusal, and keeps the task just
// as GLib's pool keeps it for a later thread.
struct LatePool {
  GstTaskPool parent;
  struct Kept {
    bool refuse = false;
    std::mutex mu;
    std::vector<std::pair<GstTaskPoolFunction, gpointer>> tasks;
  }* kept;
};
struct LatePoolClass {
  GstTaskPoolClass parent;
};

GType LatePoolType() {
  static const GType type = g_type_register_static_simple(
      GST_TYPE_TASK_POOL, "BmTestLatePool", sizeof(LatePoolClass),
      [](gpointer klass, gpointer) {
        GST_TASK_POOL_CLASS(klass)->push = [](GstTaskPool* p, GstTaskPoolFunction fn, gpointer data,
                                              GError** error) -> gpointer {
          auto* kept = reinterpret_cast<LatePool*>(p)->kept;
          std::lock_guard g(kept->mu);
          kept->tasks.emplace_back(fn, data);
          if (kept->refuse) g_set_error(error, G_THREAD_ERROR, G_THREAD_ERROR_AGAIN, "Resource temporarily unavailable");
          return nullptr;
        };
      },
      sizeof(LatePool), nullptr, GTypeFlags(0));
  return type;
}

// A pipeline of the test's own with one source element, whose bus the watch looks at.
class TaskRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    g_rec_mutex_init(&lock_);
    pipe_ = gst_pipeline_new(nullptr);
    src_ = gst_element_factory_make("fakesrc", "bron");
    ASSERT_TRUE(pipe_ && src_);
    gst_bin_add(GST_BIN(pipe_), src_);
    pad_ = gst_element_get_static_pad(src_, "src");
    GstBus* bus = gst_element_get_bus(pipe_);
    WatchTaskRefusals(bus, [this](std::string_view element) {
      std::lock_guard g(mu_);
      reported_.emplace_back(element);
    });
    gst_object_unref(bus);
  }
  void TearDown() override {
    for (GstTaskPool* p : pools_) {
      delete reinterpret_cast<LatePool*>(p)->kept;
      gst_object_unref(p);
    }
    gst_object_unref(pad_);
    gst_object_unref(pipe_);
    g_rec_mutex_clear(&lock_);
  }

  GstTaskPool* Pool(bool refuse) {
    auto* p = reinterpret_cast<LatePool*>(g_object_new(LatePoolType(), nullptr));
    gst_object_ref_sink(p);
    p->kept = new LatePool::Kept;
    p->kept->refuse = refuse;
    pools_.push_back(GST_TASK_POOL(p));
    return GST_TASK_POOL(p);
  }
  // Runs what the pool kept on a thread of its own, as the late thread would, and waits for it.
  static void LetRun(GstTaskPool* p) {
    auto* kept = reinterpret_cast<LatePool*>(p)->kept;
    std::vector<std::pair<GstTaskPoolFunction, gpointer>> tasks;
    {
      std::lock_guard g(kept->mu);
      tasks.swap(kept->tasks);
    }
    for (auto [fn, data] : tasks) std::thread([fn, data] { fn(data); }).join();
  }

  // A task made on the element's pad as a pad's start makes one: its pool, then its CREATE on the bus,
  // then its start, whose answer is given. Its function stops it on its first round.
  GstTask* Start(GstTaskPool* own, bool* started) {
    GstTask* task = gst_task_new(
        [](gpointer d) {
          auto* self = static_cast<TaskRefusals*>(d);
          self->entered_++;
          gst_task_stop(self->current_);
        },
        this, nullptr);
    current_ = task;
    gst_task_set_lock(task, &lock_);
    gst_task_set_pool(task, own);
    GstMessage* m = gst_message_new_stream_status(GST_OBJECT(pad_), GST_STREAM_STATUS_TYPE_CREATE, src_);
    GValue v = G_VALUE_INIT;
    g_value_init(&v, GST_TYPE_TASK);
    g_value_set_object(&v, task);
    gst_message_set_stream_status_object(m, &v);
    g_value_unset(&v);
    gst_element_post_message(src_, m);
    *started = gst_task_start(task);
    return task;
  }

  std::vector<std::string> Reported() {
    std::lock_guard g(mu_);
    return reported_;
  }

  GRecMutex lock_;
  GstElement* pipe_ = nullptr;
  GstElement* src_ = nullptr;
  GstPad* pad_ = nullptr;
  std::vector<GstTaskPool*> pools_;
  GstTask* current_ = nullptr;
  std::atomic<int> entered_ = 0;
  std::mutex mu_;
  std::vector<std::string> reported_;
};

TEST_F(TaskRefusals, OnlyARefusedThreadIsReported) {
  struct Case {
    const char* name;
    bool refuse;
    bool stopFirst;  // the task is stopped before a thread runs it
    int entered;
  };
  const Case cases[] = {
      // Its thread comes late (a loaded machine), however late: the task runs once it does.
      {"late", false, false, 1},
      // Stopped before its thread ran: the thread leaves at once, without entering the task.
      {"stopped before its thread ran", false, true, 0},
      // The system refuses the thread: reported at the refusal, before any thread could run it.
      {"refused", true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GstTaskPool* own = Pool(c.refuse);
    entered_ = 0;
    bool started = false;
    GstTask* task = Start(own, &started);
    EXPECT_EQ(started, !c.refuse);
    EXPECT_EQ(Reported(), c.refuse ? std::vector<std::string>{"bron"} : std::vector<std::string>{});
    if (c.stopFirst) gst_task_stop(task);
    LetRun(own);
    EXPECT_TRUE(gst_task_join(task));
    gst_object_unref(task);
    EXPECT_EQ(entered_, c.entered);
    EXPECT_EQ(Reported(), c.refuse ? std::vector<std::string>{"bron"} : std::vector<std::string>{});
    std::lock_guard g(mu_);
    reported_.clear();
  }
}

TEST_F(TaskRefusals, APadsOwnTaskGetsItsThreadsThroughTheWatch) {
  // A real pad task, on the process's own pool: GStreamer posts its CREATE, the watch puts itself in
  // front of that pool, and the thread it passes on runs the task, which stops and is joined as ever.
  // The task's messages hold the pad and its element until they are let go: nothing keeps them after.
  const int padRefs = GST_OBJECT_REFCOUNT_VALUE(pad_), srcRefs = GST_OBJECT_REFCOUNT_VALUE(src_);
  std::atomic<int> rounds = 0;
  struct Ctx {
    GstPad* pad;
    std::atomic<int>* rounds;
  } ctx{pad_, &rounds};
  ASSERT_TRUE(gst_pad_start_task(
      pad_,
      [](gpointer d) {
        auto* c = static_cast<Ctx*>(d);
        if ((*c->rounds)++ == 0) gst_pad_pause_task(c->pad);
      },
      &ctx, nullptr));
  GstTask* task = GST_PAD_TASK(pad_) ? GST_TASK(gst_object_ref(GST_PAD_TASK(pad_))) : nullptr;
  ASSERT_NE(task, nullptr);
  GstTaskPool* pool = gst_task_get_pool(task);
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(pool), "BmRefusalPool");
  gst_object_unref(pool);
  gst_object_unref(task);
  for (int i = 0; i < 20000 && rounds == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(rounds, 1);
  EXPECT_TRUE(gst_pad_stop_task(pad_));
  EXPECT_EQ(Reported(), std::vector<std::string>{});
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(pad_), padRefs);
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(src_), srcRefs);
}

}  // namespace
}  // namespace agent::gstrtc
