// The peer connection over GStreamer's webrtcbin (with libnice for ICE).
//
// One pipeline per connection: webrtcbin, and once the console's offer names a VP8 video section, an
// appsrc that feeds our own RTP packets into webrtcbin's send pad. webrtcbin emits its signals on its
// own threads; every handler here only copies what it needs and posts the event to the RtcEventQueue.
// A probe on the ICE source counts what arrives from the peer, and a small timer of the connection's
// own looks at that count on the queue, to report a peer that has gone silent (webrtc_silence.h).
// A probe on the SCTP encoder's output counts what each data channel's stream has sent, so that a
// channel's buffered amount includes what the association holds back (webrtc_sctp.h).
#include "internal/agent/webrtc/webrtc_gst.h"

#define GST_USE_UNSTABLE_API 1
#include <arpa/inet.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/webrtc/webrtc.h"
#include "internal/agent/webrtc/webrtc_lowwater.h"
#include "internal/agent/webrtc/webrtc_queue.h"
#include "internal/agent/webrtc/webrtc_requests.h"
#include "internal/agent/webrtc/webrtc_sctp.h"
#include "internal/agent/webrtc/webrtc_silence.h"
#include "internal/agent/webrtc/webrtc_teardown.h"
#include "internal/base/clock.h"
#include "internal/base/thread.h"

namespace agent {
namespace gstrtc {

namespace {

std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool IPv4Literal(std::string_view h) {
  in_addr a{};
  return h.size() < INET_ADDRSTRLEN && inet_pton(AF_INET, std::string(h).c_str(), &a) == 1;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Splits SDP text into lines without their line ends.
std::vector<std::string_view> Lines(std::string_view sdp) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < sdp.size()) {
    size_t j = sdp.find('\n', i);
    if (j == std::string_view::npos) j = sdp.size();
    std::string_view l = sdp.substr(i, j - i);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    i = j + 1;
  }
  return out;
}

}  // namespace

base::Result<NiceServer> IceServerURI(std::string_view url, std::string_view user, std::string_view pass) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return base::Fail("ICE-server zonder schema");
  std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view host = rest;
  std::string_view port;
  if (size_t c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
    if (port.empty() || port.size() > 5) return base::Fail("ICE-server met ongeldige poort");
    unsigned v = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return base::Fail("ICE-server met ongeldige poort");
      v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    if (v == 0 || v > 65535) return base::Fail("ICE-server met ongeldige poort");
  }
  // An address only: the ICE library would look a name up itself, with nothing to bound or end that lookup
  // (the session looks the names up before, through the process's own lookup).
  if (!IPv4Literal(host)) return base::Fail("ICE-server zonder IPv4-adres");
  std::string transport;
  if (!query.empty()) {
    if (query == "transport=udp" || query == "transport=tcp") {
      transport = std::string(query.substr(10));
    } else {
      return base::Fail("ICE-server met onbekende parameters");
    }
  }
  NiceServer out;
  if (scheme == "stun") {
    out.stun = true;
    out.uri = fmt::format("stun://{}:{}", host, port.empty() ? "3478" : port);
    return out;
  }
  if (scheme != "turn" && scheme != "turns") return base::Fail("ICE-server met onbekend schema");
  if (user.empty() || pass.empty()) return base::Fail("TURN-server zonder gebruikersnaam of wachtwoord");
  out.uri = fmt::format("{}://{}:{}@{}:{}", scheme, PercentEncode(user), PercentEncode(pass), host,
                        port.empty() ? (scheme == "turns" ? "5349" : "3478") : port);
  if (!transport.empty()) out.uri += "?transport=" + transport;
  return out;
}

bool UsableCandidate(std::string_view candidate) {
  if (candidate.starts_with("a=")) candidate.remove_prefix(2);
  if (!candidate.starts_with("candidate:")) return false;
  auto f = Fields(candidate);
  // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...
  if (f.size() < 8) return false;
  if (!EqualFold(f[2], "udp")) return false;
  std::string addr(f[4]);
  in_addr a{};
  return inet_pton(AF_INET, addr.c_str(), &a) == 1;
}

std::string FilterCandidates(std::string_view sdp) {
  std::string out;
  for (auto l : Lines(sdp)) {
    if (l.starts_with("a=candidate:") && !UsableCandidate(l)) continue;
    if (l.empty()) continue;
    out.append(l);
    out += "\r\n";
  }
  return out;
}

std::string RewriteVideoMsid(std::string_view sdp, std::string_view stream, std::string_view track) {
  const std::string msid = fmt::format("a=msid:{} {}", stream, track);
  std::vector<std::string> out;
  bool video = false;
  bool added = true;  // nothing to add outside a video section
  size_t sectionEnd = 0;
  auto closeSection = [&] {
    if (video && !added) out.insert(out.begin() + static_cast<std::ptrdiff_t>(sectionEnd), msid);
  };
  for (auto l : Lines(sdp)) {
    if (l.empty()) continue;
    if (l.starts_with("m=")) {
      closeSection();
      video = l.starts_with("m=video ");
      added = false;
      out.emplace_back(l);
      sectionEnd = out.size();
      continue;
    }
    if (video) {
      if (l.starts_with("a=msid:")) continue;  // replaced by ours
      if (l.starts_with("a=ssrc:")) {
        auto f = Fields(l);
        if (f.size() >= 2 && f[1].starts_with("msid:")) {
          out.push_back(fmt::format("{} msid:{} {}", f[0], stream, track));
          sectionEnd = out.size();
          continue;
        }
      }
      out.emplace_back(l);
      sectionEnd = out.size();
      if (l.starts_with("a=mid:") && !added) {
        out.push_back(msid);
        sectionEnd = out.size();
        added = true;
      }
      continue;
    }
    out.emplace_back(l);
  }
  closeSection();
  std::string text;
  for (auto& l : out) {
    text += l;
    text += "\r\n";
  }
  return text;
}

namespace {

// A task pool in front of a task's own: every thread the task asks for comes from its own pool (the
// process's default one), and a refusal there is reported before it goes back to GStreamer.
struct RefusalPool {
  GstTaskPool parent;
  GstTaskPool* own;
  struct Reporting {
    std::string element;
    std::shared_ptr<const TaskRefused> report;
  }* reporting;
};
struct RefusalPoolClass {
  GstTaskPoolClass parent;
};

RefusalPool* AsRefusalPool(gpointer p) { return static_cast<RefusalPool*>(p); }

GObjectClass* refusalPoolParent = nullptr;

GType RefusalPoolType() {
  static const GType type = g_type_register_static_simple(
      GST_TYPE_TASK_POOL, "BmRefusalPool", sizeof(RefusalPoolClass),
      [](gpointer klass, gpointer) {
        refusalPoolParent = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
        auto* pool = GST_TASK_POOL_CLASS(klass);
        // The task's own pool is ready, and its owner cleans it up.
        pool->prepare = [](GstTaskPool*, GError**) {};
        pool->cleanup = [](GstTaskPool*) {};
        pool->push = [](GstTaskPool* p, GstTaskPoolFunction fn, gpointer data, GError** error) -> gpointer {
          RefusalPool* self = AsRefusalPool(p);
          GError* err = nullptr;
          gpointer id = gst_task_pool_push(self->own, fn, data, &err);
          if (err) {
            (*self->reporting->report)(self->reporting->element);
            g_propagate_error(error, err);
          }
          return id;
        };
        pool->join = [](GstTaskPool* p, gpointer id) { gst_task_pool_join(AsRefusalPool(p)->own, id); };
        pool->dispose_handle = [](GstTaskPool* p, gpointer id) {
          gst_task_pool_dispose_handle(AsRefusalPool(p)->own, id);
        };
        G_OBJECT_CLASS(klass)->finalize = [](GObject* o) {
          RefusalPool* self = AsRefusalPool(o);
          if (self->own) gst_object_unref(self->own);
          delete self->reporting;
          refusalPoolParent->finalize(o);
        };
      },
      sizeof(RefusalPool), nullptr, GTypeFlags(0));
  return type;
}

// Puts a refusal pool in front of the task's own, once.
void GuardTask(GstTask* task, std::string element, const std::shared_ptr<const TaskRefused>& report) {
  GstTaskPool* own = gst_task_get_pool(task);
  if (!own || G_TYPE_CHECK_INSTANCE_TYPE(own, RefusalPoolType())) {
    if (own) gst_object_unref(own);
    return;
  }
  auto* pool = AsRefusalPool(g_object_new(RefusalPoolType(), nullptr));
  gst_object_ref_sink(pool);
  pool->own = own;
  pool->reporting = new RefusalPool::Reporting{std::move(element), report};
  gst_task_set_pool(task, GST_TASK_POOL(pool));
  gst_object_unref(pool);
}

}  // namespace

void WatchTaskRefusals(GstBus* bus, TaskRefused report) {
  using Report = std::shared_ptr<const TaskRefused>;
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* m, gpointer d) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(m) != GST_MESSAGE_STREAM_STATUS) return GST_BUS_PASS;
        GstStreamStatusType type{};
        GstElement* owner = nullptr;
        gst_message_parse_stream_status(m, &type, &owner);
        const GValue* v = gst_message_get_stream_status_object(m);
        if (type == GST_STREAM_STATUS_TYPE_CREATE && v && G_VALUE_HOLDS(v, GST_TYPE_TASK)) {
          if (auto* task = static_cast<GstTask*>(g_value_get_object(v))) {
            GuardTask(task, owner ? GST_OBJECT_NAME(owner) : "?", *static_cast<Report*>(d));
          }
        }
        // A message the handler drops is the handler's to let go (it holds the pad, its element and the task).
        gst_message_unref(m);
        return GST_BUS_DROP;
      },
      new Report(std::make_shared<const TaskRefused>(std::move(report))),
      [](gpointer d) { delete static_cast<Report*>(d); });
}

}  // namespace gstrtc

namespace {

using namespace gstrtc;

void EnsureGst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

base::Error GError2(const char* what, GError* err) {
  std::string text = err ? fmt::format("{}: {}", what, err->message) : std::string(what);
  if (err) g_error_free(err);
  return base::Error(text);
}

// Waits for a promise's reply and gives a copy of its structure (null when it has none); an error
// when the promise was not answered or carries an "error" field.
base::Result<GstStructure*> AwaitPromise(GstPromise* p, const char* what) {
  GstPromiseResult r = gst_promise_wait(p);
  if (r != GST_PROMISE_RESULT_REPLIED) {
    gst_promise_unref(p);
    return base::Fail(fmt::format("{}: geen antwoord", what));
  }
  const GstStructure* s = gst_promise_get_reply(p);
  GstStructure* copy = s ? gst_structure_copy(s) : nullptr;
  gst_promise_unref(p);
  if (copy && gst_structure_has_field(copy, "error")) {
    GError* err = nullptr;
    gst_structure_get(copy, "error", G_TYPE_ERROR, &err, nullptr);
    gst_structure_free(copy);
    return base::Fail(GError2(what, err));
  }
  return copy;
}

std::vector<std::string> MachineIPv4() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP)) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

// The a=mid values (empty where absent) and the first a=ice-ufrag of an SDP text, by m-line.
struct SdpIds {
  std::vector<std::string> mids;
  std::string ufrag;
};

SdpIds ReadIds(const GstSDPMessage* msg) {
  SdpIds ids;
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); i++) {
    const GstSDPMedia* m = gst_sdp_message_get_media(msg, i);
    const char* mid = gst_sdp_media_get_attribute_val(m, "mid");
    ids.mids.emplace_back(mid ? mid : "");
    const char* uf = gst_sdp_media_get_attribute_val(m, "ice-ufrag");
    if (uf && ids.ufrag.empty()) ids.ufrag = uf;
  }
  if (const char* uf = gst_sdp_message_get_attribute_val(msg, "ice-ufrag"); uf && ids.ufrag.empty()) ids.ufrag = uf;
  return ids;
}

// The payload type of VP8 at 90 kHz in the first video section, or -1.
int FindVP8(const GstSDPMessage* msg, guint* mline) {
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); i++) {
    const GstSDPMedia* m = gst_sdp_message_get_media(msg, i);
    if (g_strcmp0(gst_sdp_media_get_media(m), "video") != 0) continue;
    for (guint k = 0; k < gst_sdp_media_attributes_len(m); k++) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, k);
      if (g_strcmp0(a->key, "rtpmap") != 0 || !a->value) continue;
      int pt = -1;
      char enc[32] = {0};
      unsigned rate = 0;
      if (sscanf(a->value, "%d %31[^/]/%u", &pt, enc, &rate) == 3 && g_ascii_strcasecmp(enc, "VP8") == 0 &&
          rate == 90000 && pt >= 0 && pt < 128) {
        *mline = i;
        return pt;
      }
    }
    return -1;
  }
  return -1;
}

base::Result<std::vector<uint8_t>> PemToDer(const char* pem) {
  BIO* bio = BIO_new_mem_buf(pem, -1);
  if (!bio) return base::Fail("certificaat: geen geheugen");
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) return base::Fail("certificaat van de console is onleesbaar");
  int n = i2d_X509(x, nullptr);
  std::vector<uint8_t> der(n > 0 ? static_cast<size_t>(n) : 0);
  unsigned char* p = der.data();
  if (n <= 0 || i2d_X509(x, &p) != n) {
    X509_free(x);
    return base::Fail("certificaat van de console is onleesbaar");
  }
  X509_free(x);
  return der;
}

// A captureless lambda as a signal handler.
template <class F>
GCallback Cb(F f) {
  return reinterpret_cast<GCallback>(+f);
}

// Connects a signal whose user data is a heap copy of a weak pointer, freed with the connection.
template <class T>
gulong ConnectWeak(gpointer instance, const char* signal, GCallback cb, const std::weak_ptr<T>& self) {
  auto* data = new std::weak_ptr<T>(self);
  return g_signal_connect_data(
      instance, signal, cb, data, [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<T>*>(d); },
      GConnectFlags(0));
}

template <class T>
std::shared_ptr<T> Lock(gpointer data) {
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}

class GstPeer;
class SctpOutlet;
class ReceiveGate;

// GObjects that a streaming thread may use, held until the pipeline has stopped: Hold takes a reference of
// its own (from any thread, the library's included), Release lets them all go, after which Hold keeps
// nothing. Released once the pipeline is in NULL, on a thread of our own: what goes there may be an
// object's last reference.
class GObjectHold {
 public:
  ~GObjectHold() { Release(); }

  void Hold(gpointer obj) {
    std::lock_guard g(mu_);
    if (released_ || std::find(held_.begin(), held_.end(), obj) != held_.end()) return;
    held_.push_back(g_object_ref(obj));
  }
  // What is held now, each with a further reference for the caller.
  std::vector<gpointer> Refs() {
    std::lock_guard g(mu_);
    std::vector<gpointer> out;
    for (gpointer o : held_) out.push_back(g_object_ref(o));
    return out;
  }
  void Release() {
    std::vector<gpointer> now;
    {
      std::lock_guard g(mu_);
      released_ = true;
      now.swap(held_);
    }
    for (gpointer o : now) g_object_unref(o);
  }

 private:
  std::mutex mu_;
  bool released_ = false;
  std::vector<gpointer> held_;
};

// How long the statistics are waited for by their caller, the event queue that every session shares:
// webrtcbin's thread answers within milliseconds, but a loaded machine may keep it from running for a
// while; the limit only ends a wait for a thread that will not answer at all.
constexpr base::Duration kAnswerWait = std::chrono::seconds(5);
// How long the close waits for every answer before it gives the rest up and stops the pipeline under them
// (a request still running when the stop begins is what the wait is for):
// longer than a stopping service waits for its network task (5 s), so that a stop of the service during
// such a wait ends the process before the pipeline stops while webrtcbin still reads it. The session's
// record is written before the close begins. Within a teardown the wait also ends kTeardownReserve before
// its deadline, which leaves the close its last steps; it still ends at least 10 s after the end's begin.
constexpr base::Duration kCloseAnswerWait = std::chrono::seconds(10);

using Deadline = std::chrono::steady_clock::time_point;

// A pad's stream lock, tried until the deadline: whether it was taken (and let go again). A streaming
// thread holds it while it hands a buffer on; one that the library keeps waiting holds it for good.
bool PassStreamLock(GstPad* pad, Deadline until) {
  GRecMutex* lock = GST_PAD_GET_STREAM_LOCK(pad);
  while (!g_rec_mutex_trylock(lock)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  g_rec_mutex_unlock(lock);
  return true;
}

// What a close that gave up keeps for the rest of the process: held from here, so that it is never freed
// (nor counted as lost by a leak check).
void KeepForProcess(std::shared_ptr<void> what) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard g(mu);
  kept->push_back(std::move(what));
}

// What a test made of the connections' own threads (gstrtc::testing::SetOwnThreads).
std::mutex ownThreadsMu;
gstrtc::testing::OwnThreads& ownThreads() {
  static auto* t = new gstrtc::testing::OwnThreads();
  return *t;
}
gstrtc::testing::OwnThreads OwnThreadHooks() {
  std::lock_guard g(ownThreadsMu);
  return ownThreads();
}

// Starts the connection's own thread named name (for the tests' hooks).
template <class F>
base::Result<std::jthread> StartOwnThread(std::string_view name, F&& f) {
  if (OwnThreadHooks().refuse == name) return base::Fail(std::make_error_code(std::errc::resource_unavailable_try_again).message());
  return base::StartThread(std::forward<F>(f));
}

// The end of a thread of the connection's, for a join that gives up at a deadline.
class Finished : public std::enable_shared_from_this<Finished> {
 public:
  void Set() {
    {
      std::lock_guard g(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // Joins t (the thread named name) once it has finished by until; a thread that has not is left running
  // (its user keeps what it uses) and false is given.
  bool Join(std::jthread& t, Deadline until, std::string_view name) {
    if (!t.joinable()) return true;
    if (auto hooks = OwnThreadHooks(); hooks.stuck) {
      std::function<void()> runOn = [stop = t.get_stop_source(), self = shared_from_this()]() mutable {
        stop.request_stop();
        std::unique_lock lk(self->mu_);
        self->cv_.wait(lk, [&] { return self->done_; });
      };
      if (hooks.stuck(name, std::move(runOn))) {
        t.detach();
        return false;
      }
    }
    t.request_stop();
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, until, [&] { return done_; })) {
      lk.unlock();
      t.detach();
      return false;
    }
    lk.unlock();
    t.join();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// What a signal handler of webrtcbin may use on the library's thread: no strong reference to the
// connection is taken there, so the connection is never destroyed on one of the library's threads.
struct Hub {
  std::weak_ptr<GstPeer> peer;
  RtcEventQueue* q;
  std::shared_ptr<SctpOutlet> out = nullptr;         // for new data channels
  std::shared_ptr<GObjectHold> channels = nullptr;  // holds them
  std::shared_ptr<ReceiveGate> gate = nullptr;       // for new data channels
};

gulong ConnectHub(gpointer instance, const char* signal, GCallback cb, const Hub& hub) {
  auto* data = new Hub(hub);
  return g_signal_connect_data(
      instance, signal, cb, data, [](gpointer d, GClosure*) { delete static_cast<Hub*>(d); }, GConnectFlags(0));
}

// Packets that arrived from the peer. Shared with the probes, which may outlive the connection.
using PacketCount = std::shared_ptr<std::atomic<uint64_t>>;

// Looks at the received count this many times per silence limit.
constexpr int kSilenceLooks = 20;

// Every buffer (or buffer list) that the ICE source pushes counts one: data and media from the peer,
// after the ICE library has taken its own connectivity checks out. Only movement of the count matters.
void CountReceived(GstElement* element, const PacketCount& count) {
  GstPad* pad = gst_element_get_static_pad(element, "src");
  if (!pad) return;
  gst_pad_add_probe(
      pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad*, GstPadProbeInfo*, gpointer d) -> GstPadProbeReturn {
        (*static_cast<PacketCount*>(d))->fetch_add(1, std::memory_order_relaxed);
        return GST_PAD_PROBE_OK;
      },
      new PacketCount(count), [](gpointer d) { delete static_cast<PacketCount*>(d); });
  gst_object_unref(pad);
}

// The way into the SCTP decoder, closed before the pipeline is taken down.
//
// The decoder makes a source pad, with a streaming task of its own, for each stream on which data
// arrives, on the thread that feeds it packets. Its shutdown stops the tasks of the pads it has at that
// moment and only afterwards stops taking packets, so a packet that opens a stream in between (a
// console opening its channels just as the connection comes up) leaves a pad whose task runs on into
// the element's destruction and crashes there. Packets are therefore dropped in front of the decoder
// before the pipeline's state changes, and a packet already inside it is waited for.
//
// The probe on a decoder's pad holds the inlet, and the inlet holds the pad until the close: the pads are
// let go once the pipeline has stopped, and with them (when webrtcbin is destroyed) the probes and their
// hold on the inlet.
struct SctpInlet {
  std::mutex mu;
  bool shut = false;
  GObjectHold pads;  // the decoders' sink pads

  void Watch(GstElement* decoder, const std::shared_ptr<SctpInlet>& self) {
    GstPad* pad = gst_element_get_static_pad(decoder, "sink");
    if (!pad) return;
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer d) -> GstPadProbeReturn {
          auto& in = **static_cast<std::shared_ptr<SctpInlet>*>(d);
          std::lock_guard g(in.mu);
          return in.shut ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<SctpInlet>(self), [](gpointer d) { delete static_cast<std::shared_ptr<SctpInlet>*>(d); });
    pads.Hold(pad);
    gst_object_unref(pad);
  }

  // From here on no packet reaches a decoder; returns once none is being processed, true, or at the
  // deadline with a packet still inside, false.
  bool Shut(Deadline until) {
    {
      std::lock_guard g(mu);
      shut = true;
    }
    bool passed = true;
    for (gpointer p : pads.Refs()) {
      // A packet is handed to the decoder, and the probe above runs, under the pad's stream lock.
      passed = passed && PassStreamLock(GST_PAD(p), until);
      gst_object_unref(p);
    }
    return passed;
  }
};

// Where everything the console sends enters the connection's decoders: the sink of each DTLS/SRTP
// decoder, on the streaming thread that receives the connection's packets (from there on, in the same
// thread, they are decrypted and go to the RTP session, the DTLS handshake and the SCTP decoder). Two
// things use it.
//
// The close: before the pipeline's state changes every packet is dropped here, and a packet already
// inside is waited for (a packet is handed on, and the probe below runs, under the pad's stream lock), so
// that no decoder meets a packet while it stops: the SRTP decoder that meets its first RTCP packet in the
// middle of its stop trips an assertion of the framework.
//
// The hold: while the connection's intake is over its bound, the receiving thread waits here instead of
// handing on the next packet. Nothing of the association is then acknowledged, so the console's SCTP stack
// can have only its window in flight, and it goes on as the intake drains. Two things hold: a channel
// whose service holds back (an upload whose folder writes slower than the console sends), and the messages
// that the channels posted to the event queue and that have not run yet, past kIntakeBacklog. The hold is
// on this connection's own thread: the shared event queue never waits for it, and no other connection does.
// Whatever else arrives meanwhile (the video's RTCP feedback, the other channels' messages) waits with it.
// The close lets a held thread go before it takes the pad's stream lock.
//
// The probes hold the gate, and the gate holds the pads until the close: the pads are let go once the
// pipeline has stopped, and with them (when webrtcbin is destroyed) the probes and their hold on the gate.
class ReceiveGate {
 public:
  explicit ReceiveGate(PacketCount received) : received_(std::move(received)) {}

  void Watch(GstElement* decoder, const std::shared_ptr<ReceiveGate>& self) {
    GstPad* pad = gst_element_get_static_pad(decoder, "sink");
    if (!pad) return;
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer d) -> GstPadProbeReturn {
          return (*static_cast<std::shared_ptr<ReceiveGate>*>(d))->Enter();
        },
        new std::shared_ptr<ReceiveGate>(self),
        [](gpointer d) { delete static_cast<std::shared_ptr<ReceiveGate>*>(d); });
    pads.Hold(pad);
    gst_object_unref(pad);
  }

  // A holder (a channel) holds the intake back, or lets it go.
  void Hold(const void* who, bool on) {
    {
      std::lock_guard g(mu_);
      if (on) {
        holders_.insert(who);
      } else if (holders_.erase(who) == 0) {
        return;
      }
    }
    if (!on) cv_.notify_all();
  }

  // Messages posted to the event queue (n bytes) and run or dropped there.
  void Posted(size_t n) {
    std::lock_guard g(mu_);
    waiting_ += n;
    if (waiting_ > kIntakeBacklog) backlog_ = true;
  }
  void Taken(size_t n) {
    bool go = false;
    {
      std::lock_guard g(mu_);
      waiting_ -= std::min(waiting_, n);
      if (backlog_ && waiting_ <= kIntakeBacklog / 4) {
        backlog_ = false;
        go = true;
      }
    }
    if (go) cv_.notify_all();
  }

  // From here on no packet reaches a decoder; returns once none is being processed, true, or at the
  // deadline with a packet still inside, false. A thread held back is let go first: it holds the pad's
  // stream lock while it waits.
  bool Shut(Deadline until) {
    {
      std::lock_guard g(mu_);
      shut_ = true;
    }
    cv_.notify_all();
    bool passed = true;
    for (gpointer p : pads.Refs()) {
      passed = passed && PassStreamLock(GST_PAD(p), until);
      gst_object_unref(p);
    }
    return passed;
  }

  GObjectHold pads;  // the decoders' sink pads

 private:
  // On the receiving thread, under the pad's stream lock.
  GstPadProbeReturn Enter() {
    std::unique_lock lk(mu_);
    while (!shut_ && (backlog_ || !holders_.empty())) {
      cv_.wait_for(lk, std::chrono::milliseconds(100));
      // The packet that waits here was heard: a held connection is not a silent one.
      received_->fetch_add(1, std::memory_order_relaxed);
    }
    return shut_ ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }

  const PacketCount received_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool shut_ = false;
  std::set<const void*> holders_;
  size_t waiting_ = 0;
  bool backlog_ = false;
};

// The way out of the SCTP encoder: what it has sent of each stream, for the channels' buffered amount.
// The channels are told when their stream's count grows, on the encoder's thread.
class SctpOutlet {
 public:
  void Watch(GstElement* encoder, const std::shared_ptr<SctpOutlet>& self) {
    GstPad* pad = gst_element_get_static_pad(encoder, "src");
    if (!pad) return;
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo* info, gpointer d) -> GstPadProbeReturn {
          auto& out = **static_cast<std::shared_ptr<SctpOutlet>*>(d);
          if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info); b && (info->type & GST_PAD_PROBE_TYPE_BUFFER)) {
            out.Packet(b);
          } else if (GstBufferList* l = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
            for (guint i = 0; i < gst_buffer_list_length(l); i++) out.Packet(gst_buffer_list_get(l, i));
          }
          return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<SctpOutlet>(self), [](gpointer d) { delete static_cast<std::shared_ptr<SctpOutlet>*>(d); });
    gst_object_unref(pad);
    std::lock_guard g(mu_);
    watched_ = true;
  }

  // Whether the counts can be used: an encoder is watched and its packets can be followed.
  bool Counting() {
    std::lock_guard g(mu_);
    return watched_ && !count_.Blind();
  }
  uint64_t Sent(uint16_t stream) {
    std::lock_guard g(mu_);
    return count_.Sent(stream);
  }
  // One watcher per stream; a later one (a new channel on a stream used before) replaces it.
  uint64_t OnGrow(uint16_t stream, const void* owner, std::function<void()> fn) {
    std::lock_guard g(mu_);
    watchers_[stream] = {owner, std::move(fn)};
    return count_.Sent(stream);
  }
  void Forget(uint16_t stream, const void* owner) {
    std::lock_guard g(mu_);
    auto it = watchers_.find(stream);
    if (it != watchers_.end() && it->second.owner == owner) watchers_.erase(it);
  }

 private:
  void Packet(GstBuffer* b) {
    GstMapInfo map;
    if (!b || !gst_buffer_map(b, &map, GST_MAP_READ)) return;
    std::vector<std::function<void()>> tell;
    {
      std::lock_guard g(mu_);
      grown_.clear();
      count_.Packet(std::span<const uint8_t>(map.data, map.size), grown_);
      for (uint16_t s : grown_) {
        auto it = watchers_.find(s);
        if (it != watchers_.end() && it->second.fn) tell.push_back(it->second.fn);
      }
    }
    gst_buffer_unmap(b, &map);
    for (auto& fn : tell) fn();
  }

  struct Watcher {
    const void* owner = nullptr;
    std::function<void()> fn;
  };
  std::mutex mu_;
  bool watched_ = false;
  SctpSentCount count_;
  std::vector<uint16_t> grown_;
  std::map<uint16_t, Watcher> watchers_;
};

// What the pipeline's deep-element-added handler needs: it runs on whichever thread adds an element.
struct Inbound {
  PacketCount received;
  std::shared_ptr<ReceiveGate> gate;
  std::shared_ptr<SctpInlet> sctp;
  std::shared_ptr<SctpOutlet> out;
};

// The caps that the RTP funnel sends on, with the SSRC, payload type and clock rate of its one stream
// added; null when they name a stream already or the funnel has none or several.
GstCaps* WithFunnelsStream(GstElement* funnel, const GstCaps* caps) {
  if (!caps || gst_caps_get_size(caps) != 1 || gst_structure_has_field(gst_caps_get_structure(caps, 0), "ssrc")) {
    return nullptr;
  }
  guint ssrc = 0;
  gint pt = -1, rate = -1, streams = 0;
  GstIterator* it = gst_element_iterate_sink_pads(funnel);
  GValue v = G_VALUE_INIT;
  while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    if (GstCaps* in = gst_pad_get_current_caps(GST_PAD(g_value_get_object(&v)))) {
      const GstStructure* s = gst_caps_get_structure(in, 0);
      if (gst_structure_get_uint(s, "ssrc", &ssrc) && gst_structure_get_int(s, "payload", &pt) &&
          gst_structure_get_int(s, "clock-rate", &rate)) {
        streams++;
      }
      gst_caps_unref(in);
    }
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
  if (streams != 1) return nullptr;
  GstCaps* out = gst_caps_copy(caps);
  gst_caps_set_simple(out, "ssrc", G_TYPE_UINT, ssrc, "payload", G_TYPE_INT, pt, "clock-rate", G_TYPE_INT, rate,
                      nullptr);
  return out;
}

// webrtcbin bundles the video into the RTP session through a funnel whose caps name no stream. The
// session then took its sender from the first packet and learnt that sender's clock rate only for its
// first sender report, by asking webrtcbin for the payload's caps on the RTCP thread, half-way through
// its walk over the session's sources and with the session's lock let go. webrtcbin answers under its
// own lock, which its thread holds while it reads the statistics; a report of the console that came
// in meanwhile added the console's source to the table under the walk (GLib's CRITICAL on the walk,
// fatal here). With the funnel's caps naming the video's stream, the session knows its sender, the
// clock rate and the retransmission stream before the first packet, and asks nothing during a walk.
void NameFunnelsStream(GstElement* funnel) {
  GstPad* src = gst_element_get_static_pad(funnel, "src");
  if (!src) return;
  gst_pad_add_probe(
      src, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [](GstPad* pad, GstPadProbeInfo* info, gpointer) -> GstPadProbeReturn {
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (!ev || GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
        GstCaps* caps = nullptr;
        gst_event_parse_caps(ev, &caps);
        GstElement* funnel = gst_pad_get_parent_element(pad);
        if (!funnel) return GST_PAD_PROBE_OK;
        GstCaps* named = WithFunnelsStream(funnel, caps);
        gst_object_unref(funnel);
        if (!named) return GST_PAD_PROBE_OK;
        GstEvent* renamed = gst_event_new_caps(named);
        gst_caps_unref(named);
        gst_event_unref(ev);
        GST_PAD_PROBE_INFO_DATA(info) = renamed;
        return GST_PAD_PROBE_OK;
      },
      nullptr, nullptr);
  gst_object_unref(src);
}

void OnElementAdded(GstElement* element, const Inbound& in) {
  GstElementFactory* f = gst_element_get_factory(element);
  if (!f) return;
  const char* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f));
  if (g_strcmp0(name, "nicesrc") == 0) CountReceived(element, in.received);
  if (g_strcmp0(name, "dtlssrtpdec") == 0) in.gate->Watch(element, in.gate);
  if (g_strcmp0(name, "sctpdec") == 0) in.sctp->Watch(element, in.sctp);
  if (g_strcmp0(name, "sctpenc") == 0) in.out->Watch(element, in.out);
  if (g_strcmp0(name, "rtpfunnel") == 0) NameFunnelsStream(element);
}

class GstVideo final : public VideoTrack {
 public:
  base::Status WriteRTP(std::span<const uint8_t> packet) override {
    std::lock_guard g(mu_);
    if (!src_) return {};
    if (packet.size() < 12 || (packet[0] >> 6) != 2) return base::Fail("video: geen RTP-pakket");
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, packet.size(), nullptr);
    GstMapInfo map;
    if (!buf || !gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
      if (buf) gst_buffer_unref(buf);
      return base::Fail("video: geen geheugen");
    }
    std::copy(packet.begin(), packet.end(), map.data);
    map.data[1] = static_cast<uint8_t>((map.data[1] & 0x80) | pt_);
    map.data[8] = static_cast<uint8_t>(ssrc_ >> 24);
    map.data[9] = static_cast<uint8_t>(ssrc_ >> 16);
    map.data[10] = static_cast<uint8_t>(ssrc_ >> 8);
    map.data[11] = static_cast<uint8_t>(ssrc_);
    gst_buffer_unmap(buf, &map);
    GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(src_), buf);
    if (r != GST_FLOW_OK) return base::Fail(fmt::format("video: pakket niet verstuurd ({})", gst_flow_get_name(r)));
    return {};
  }

  void Attach(GstElement* src, int pt, uint32_t ssrc) {
    std::lock_guard g(mu_);
    src_ = GST_ELEMENT(gst_object_ref(src));
    pt_ = pt;
    ssrc_ = ssrc;
  }
  void Detach() {
    std::lock_guard g(mu_);
    if (src_) gst_object_unref(src_);
    src_ = nullptr;
  }
  ~GstVideo() override { Detach(); }

 private:
  std::mutex mu_;
  GstElement* src_ = nullptr;
  int pt_ = 0;
  uint32_t ssrc_ = 0;
};

class GstChannel final : public DataChannel, public std::enable_shared_from_this<GstChannel> {
 public:
  GstChannel(GstWebRTCDataChannel* ch, std::weak_ptr<GstPeer> peer, RtcEventQueue& q, std::shared_ptr<ReceiveGate> gate)
      : ch_(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch))), peer_(std::move(peer)), q_(q), gate_(std::move(gate)) {}

  ~GstChannel() override {
    if (gate_) gate_->Hold(this, false);
    if (out_) out_->Forget(stream_, this);
    for (gulong id : handlers_) g_signal_handler_disconnect(ch_, id);
    g_object_unref(ch_);
  }

  void Connect(const std::shared_ptr<SctpOutlet>& out) {
    std::weak_ptr<GstChannel> self = weak_from_this();
    gint id = -1;
    g_object_get(ch_, "id", &id, nullptr);
    if (out && out->Counting() && id >= 0 && id <= 0xffff) {
      out_ = out;
      stream_ = uint16_t(id);
      const uint64_t base = out->OnGrow(stream_, this, [self] {
        if (auto c = self.lock()) c->Moved();
      });
      low_.emplace([out, stream = stream_, base] { return out->Sent(stream) - base; });
    }
    handlers_.push_back(ConnectWeak(ch_, "on-open", Cb([](GstWebRTCDataChannel*, gpointer d) {
      if (auto c = Lock<GstChannel>(d)) c->Post([c] { c->DeliverOpen(); });
    }), self));
    handlers_.push_back(ConnectWeak(ch_, "on-close", Cb([](GstWebRTCDataChannel*, gpointer d) {
      if (auto c = Lock<GstChannel>(d)) c->Post([c] {
        if (auto h = c->Get().onClose) h();
      });
    }), self));
    handlers_.push_back(ConnectWeak(ch_, "on-message-string",
                                    Cb([](GstWebRTCDataChannel*, gchar* str, gpointer d) {
      auto c = Lock<GstChannel>(d);
      if (!c) return;
      c->PostMessage(DataMessage{true, str ? std::string(str) : std::string()});
    }), self));
    handlers_.push_back(ConnectWeak(ch_, "on-message-data",
                                    Cb([](GstWebRTCDataChannel*, GBytes* bytes, gpointer d) {
      auto c = Lock<GstChannel>(d);
      if (!c) return;
      DataMessage m{false, {}};
      if (bytes) {
        gsize n = 0;
        auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
        if (p) m.data.assign(p, n);
      }
      c->PostMessage(std::move(m));
    }), self));
    handlers_.push_back(ConnectWeak(ch_, "on-buffered-amount-low",
                                    Cb([](GstWebRTCDataChannel*, gpointer d) {
      auto c = Lock<GstChannel>(d);
      if (!c || c->Counted()) return;  // then the channel's own count tells
      c->Post([c] {
        if (auto h = c->Get().onBufferedAmountLow) h();
      });
    }), self));
  }

  std::string Label() const override {
    gchar* l = nullptr;
    g_object_get(ch_, "label", &l, nullptr);
    std::string s = l ? l : "";
    g_free(l);
    return s;
  }
  bool Ordered() const override {
    gboolean o = FALSE;
    g_object_get(ch_, "ordered", &o, nullptr);
    return o;
  }
  std::optional<int> MaxRetransmits() const override { return Limit("max-retransmits"); }
  std::optional<int> MaxPacketLifetime() const override { return Limit("max-packet-lifetime"); }
  bool IsOpen() const override {
    if (detached_) return false;
    GstWebRTCDataChannelState st{};
    g_object_get(ch_, "ready-state", &st, nullptr);
    return st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }
  bool IsClosed() const override {
    if (detached_) return true;
    GstWebRTCDataChannelState st{};
    g_object_get(ch_, "ready-state", &st, nullptr);
    return st == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  }
  // What was given to the channel and has not left the host yet: waiting in webrtcbin or held back by
  // the SCTP association (a console that does not read closes its receive window). Without a count of
  // the association's packets, only what webrtcbin itself holds.
  uint64_t BufferedAmount() const override {
    if (!Counted()) {
      guint64 n = 0;
      g_object_get(ch_, "buffered-amount", &n, nullptr);
      return n;
    }
    return low_->Buffered();
  }
  void SetBufferedAmountLowThreshold(uint64_t bytes) override {
    if (low_) low_->SetThreshold(bytes);
    g_object_set(ch_, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
  }
  base::Status SendText(std::string_view text) override {
    if (text.size() > kMaxDataMessage) return base::Fail("bericht te groot voor het datakanaal");
    if (!IsOpen()) return base::Fail("datakanaal is niet open");
    std::string s(text);
    Give(s.size());
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(ch_, s.c_str(), &err)) {
      Return(s.size());
      return base::Fail(GError2("datakanaal", err));
    }
    return {};
  }
  base::Status Send(std::span<const uint8_t> data) override {
    if (data.size() > kMaxDataMessage) return base::Fail("bericht te groot voor het datakanaal");
    if (!IsOpen()) return base::Fail("datakanaal is niet open");
    GBytes* b = g_bytes_new(data.data(), data.size());
    Give(data.size());
    GError* err = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(ch_, b, &err);
    g_bytes_unref(b);
    if (!ok) {
      Return(data.size());
      return base::Fail(GError2("datakanaal", err));
    }
    return {};
  }
  void Close() override {
    if (!detached_) gst_webrtc_data_channel_close(ch_);
  }
  void SetHandlers(Handlers h) override {
    std::lock_guard g(mu_);
    h_ = std::move(h);
  }
  void HoldIntake(bool hold) override {
    if (gate_) gate_->Hold(this, hold && !detached_);
  }

  Handlers Get() {
    std::lock_guard g(mu_);
    return h_;
  }
  void Detach() {
    detached_ = true;
    if (gate_) gate_->Hold(this, false);
  }
  bool Counted() const { return out_ && out_->Counting(); }
  void DeliverOpen() {
    if (openDelivered_.exchange(true)) return;
    if (auto h = Get().onOpen) h();
  }
  // Posts an event of this channel; dropped once the connection is closed.
  void Post(std::function<void()> fn);
  // Posts a message of the console's for the handler, counted at the gate until it has run or is dropped.
  void PostMessage(DataMessage m) {
    struct counted {
      std::shared_ptr<ReceiveGate> gate;
      size_t n;
      ~counted() {
        if (gate) gate->Taken(n);
      }
    };
    const size_t n = m.data.size() + kIntakeMessageCost;
    if (gate_) gate_->Posted(n);
    auto token = std::make_shared<counted>(gate_, n);
    Post([self = shared_from_this(), m = std::move(m), token] {
      if (auto h = self->Get().onMessage) h(m);
    });
  }

 private:
  std::optional<int> Limit(const char* prop) const {
    gint v = -1;
    g_object_get(ch_, prop, &v, nullptr);
    if (v < 0) return std::nullopt;
    return v;
  }

  // Counted before the message is handed over, so that its leaving is never seen first.
  void Give(size_t n) {
    if (low_) low_->Give(n);
  }
  void Return(size_t n) {
    if (low_ && low_->Return(n)) Low();
  }
  // The association sent more of this channel's stream (on the encoder's thread).
  void Moved() {
    if (low_ && low_->Moved()) Low();
  }
  void Low() {
    Post([this] {
      if (auto h = Get().onBufferedAmountLow) h();
    });
  }

  GstWebRTCDataChannel* ch_;
  std::weak_ptr<GstPeer> peer_;
  RtcEventQueue& q_;
  const std::shared_ptr<ReceiveGate> gate_;
  std::shared_ptr<SctpOutlet> out_;  // set when the association's packets are counted
  uint16_t stream_ = 0;
  std::optional<LowWater> low_;      // with out_: given, less what the stream sent since this channel began
  std::vector<gulong> handlers_;
  std::mutex mu_;
  Handlers h_;
  std::atomic<bool> openDelivered_{false};
  std::atomic<bool> detached_{false};
};

class GstPeer final : public PeerConnection, public std::enable_shared_from_this<GstPeer> {
 public:
  GstPeer(Callbacks cb, RtcEventQueue& q) : cb_(std::move(cb)), q_(q), video_(std::make_shared<GstVideo>()) {}

  // The connection's holders close it before it goes (GstFactory), while it still holds itself: a close
  // that gives a wait up keeps the connection (Hang), whose own threads may still run in it.
  ~GstPeer() override {
    Close();
    if (pipe_) gst_object_unref(pipe_);
  }

  // A pipeline that did not stop: the pipeline and every object held for its threads are kept for the rest
  // of the process, and the connection lets go of none of them.
  void KeepForever() {
    struct keeper {
      std::shared_ptr<GObjectHold> held;
      std::shared_ptr<SctpInlet> sctp;
      std::shared_ptr<ReceiveGate> gate;
      std::vector<gpointer> objects;  // with their references, never given back
    };
    auto k = std::make_shared<keeper>(keeper{held_, sctp_, gate_, {}});
    for (gpointer o : {static_cast<gpointer>(pipe_), static_cast<gpointer>(src_), static_cast<gpointer>(trans_)}) {
      if (o) k->objects.push_back(o);
    }
    pipe_ = nullptr;
    src_ = nullptr;
    trans_ = nullptr;
    KeepForProcess(std::move(k));
  }

  base::Status Init(const PeerConfig& cfg) {
    EnsureGst();
    cfg_ = cfg;
    silence_ = SilenceWatch(cfg.silence);
    pipe_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipe_ || !webrtc_) return base::Fail("webrtcbin is niet beschikbaar");
    // A pad task whose thread the system refuses ends the session: the element that started it waits
    // for it for good (the console's channels never open, or no video goes out).
    GstBus* watched = gst_element_get_bus(pipe_);
    WatchTaskRefusals(watched, [hub = Hub{weak_from_this(), &q_}](std::string_view element) {
      PostTo(hub, [task = std::string(element)](GstPeer& p) {
        if (p.cb_.onTaskRefused) p.cb_.onTaskRefused(task);
      });
    });
    gst_object_unref(watched);
    // webrtcbin makes its ICE sources when a description is applied, inside bins of its own.
    deepAdded_ = g_signal_connect_data(
        pipe_, "deep-element-added", Cb([](GstBin*, GstBin*, GstElement* element, gpointer d) {
          OnElementAdded(element, *static_cast<Inbound*>(d));
        }),
        new Inbound{received_, gate_, sctp_, out_}, [](gpointer d, GClosure*) { delete static_cast<Inbound*>(d); },
        GConnectFlags(0));
    gst_bin_add(GST_BIN(pipe_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

    GstObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (!ice) return base::Fail("webrtcbin zonder ICE-agent");
    auto st = SetUpIce(G_OBJECT(ice), cfg);
    gst_object_unref(ice);
    if (!st) return st;

    const Hub hub{weak_from_this(), &q_, out_, held_, gate_};
    // Where a channel object first shows: one the console opens, before webrtcbin adds its bins.
    if (g_signal_lookup("prepare-data-channel", G_OBJECT_TYPE(webrtc_)) != 0) {
      handlers_.push_back(ConnectHub(webrtc_, "prepare-data-channel",
                                     Cb([](GstElement*, GstWebRTCDataChannel* ch, gboolean, gpointer d) {
        static_cast<Hub*>(d)->channels->Hold(ch);
      }), hub));
    }
    handlers_.push_back(ConnectHub(webrtc_, "on-ice-candidate",
                                   Cb([](GstElement*, guint mline, gchar* cand, gpointer d) {
      OnIceCandidate(*static_cast<Hub*>(d), mline, cand ? cand : "");
    }), hub));
    handlers_.push_back(ConnectHub(webrtc_, "notify::connection-state",
                                   Cb([](GObject* obj, GParamSpec*, gpointer d) {
      OnConnectionState(*static_cast<Hub*>(d), obj);
    }), hub));
    handlers_.push_back(ConnectHub(webrtc_, "on-data-channel",
                                   Cb([](GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
      OnDataChannel(*static_cast<Hub*>(d), ch);
    }), hub));

    if (gst_element_set_state(pipe_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return base::Fail("webrtcbin start niet");
    }
    // Threads the system refuses fail the connection (Close takes down what is up).
    GstBus* bus = gst_element_get_bus(pipe_);
    auto busTask = StartOwnThread("bus", [this, bus, done = busDone_](std::stop_token stop) {
      while (!stop.stop_requested()) {
        GstMessage* m = gst_bus_timed_pop(bus, 100 * GST_MSECOND);
        if (m) {
          OnBusMessage(m);
          gst_message_unref(m);
        }
      }
      gst_object_unref(bus);
      done->Set();
    });
    if (!busTask) {
      gst_object_unref(bus);
      return base::Fail(fmt::format("taak niet te starten (bus): {}", busTask.error().Text()));
    }
    bus_ = std::move(*busTask);
    const base::Duration look = std::max<base::Duration>(cfg.silence / kSilenceLooks, std::chrono::milliseconds(1));
    auto watchTask = StartOwnThread("stiltewacht", [this, hub, look, done = watchDone_](std::stop_token stop) {
      struct finish {
        std::shared_ptr<Finished> done;
        ~finish() { done->Set(); }
      } atEnd{done};
      while (base::SystemClock().Sleep(look, stop)) {
        if (lookQueued_.exchange(true)) continue;  // the last look has not run yet
        PostTo(hub, [](GstPeer& p) {
          p.lookQueued_ = false;
          if (auto s = p.silence_.OnTick(p.received_->load(std::memory_order_relaxed), base::SystemClock().Mono())) {
            p.Report(*s);
          }
        });
      }
    });
    if (!watchTask) return base::Fail(fmt::format("taak niet te starten (stiltewacht): {}", watchTask.error().Text()));
    watch_ = std::move(*watchTask);
    return {};
  }

  base::Status SetRemoteOffer(const std::string& sdp, NegotiationDeadline until) override {
    std::lock_guard neg(negotiating_);
    std::string text = FilterCandidates(sdp);
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(text.c_str(), &msg) != GST_SDP_OK || !msg) {
      if (msg) gst_sdp_message_free(msg);
      return base::Fail("offer is geen geldige SDP");
    }
    if (gst_sdp_message_medias_len(msg) == 0) {
      gst_sdp_message_free(msg);
      return base::Fail("offer zonder media");
    }
    {
      std::lock_guard g(mu_);
      if (closed_) {
        gst_sdp_message_free(msg);
        return base::Fail("verbinding is gesloten");
      }
      remote_ = ReadIds(msg);
    }
    if (!videoReady_) {
      guint mline = 0;
      int pt = FindVP8(msg, &mline);
      if (pt >= 0) {
        if (auto st = SetUpVideo(pt); !st) {
          gst_sdp_message_free(msg);
          return st;
        }
      }
      videoReady_ = true;
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
    auto r = Negotiate("set-remote-description", desc, "remote description", until);
    gst_webrtc_session_description_free(desc);
    if (!r) return base::Fail(r.error());
    if (*r) gst_structure_free(*r);
    return {};
  }

  base::Result<std::string> CreateAnswer(NegotiationDeadline until) override {
    std::lock_guard neg(negotiating_);
    auto r = Negotiate("create-answer", nullptr, "answer", until);
    if (!r) return base::Fail(r.error());
    GstWebRTCSessionDescription* answer = nullptr;
    if (*r) {
      gst_structure_get(*r, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
      gst_structure_free(*r);
    }
    if (!answer) return base::Fail("answer: webrtcbin gaf geen answer");
    gchar* raw = gst_sdp_message_as_text(answer->sdp);
    gst_webrtc_session_description_free(answer);
    std::string text = RewriteVideoMsid(raw ? raw : "", cfg_.videoStreamId, cfg_.videoTrackId);
    g_free(raw);

    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(text.c_str(), &msg) != GST_SDP_OK || !msg) {
      if (msg) gst_sdp_message_free(msg);
      return base::Fail("answer: eigen SDP onleesbaar");
    }
    {
      std::lock_guard g(mu_);
      local_ = ReadIds(msg);
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    auto lr = Negotiate("set-local-description", desc, "local description", until);
    gst_webrtc_session_description_free(desc);
    if (!lr) return base::Fail(lr.error());
    if (*lr) gst_structure_free(*lr);
    return text;
  }

  base::Status AddRemoteCandidate(const IceCandidateInit& c) override {
    std::string_view cand = c.candidate;
    if (cand.starts_with("a=")) cand.remove_prefix(2);
    if (cand.empty() || !UsableCandidate(cand)) return {};
    guint mline = c.sdpMLineIndex < 0 ? 0 : static_cast<guint>(c.sdpMLineIndex);
    {
      std::lock_guard g(mu_);
      if (closed_) return base::Fail("verbinding is gesloten");
      if (!c.sdpMid.empty()) {
        for (size_t i = 0; i < remote_.mids.size(); i++) {
          if (remote_.mids[i] == c.sdpMid) mline = static_cast<guint>(i);
        }
      }
    }
    std::string s(cand);
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, s.c_str());
    return {};
  }

  std::shared_ptr<VideoTrack> Video() override { return video_; }

  base::Result<StatsReport> Stats() override {
    auto r = Ask("get-stats", nullptr, "statistieken", kAnswerWait);
    if (!r) return base::Fail(r.error());
    StatsReport rep;
    if (!*r) return rep;
    gst_structure_foreach(
        *r,
        [](GQuark, const GValue* v, gpointer d) -> gboolean {
          auto* rep = static_cast<StatsReport*>(d);
          if (!GST_VALUE_HOLDS_STRUCTURE(v)) return TRUE;
          const GstStructure* s = gst_value_get_structure(v);
          GstWebRTCStatsType type{};
          if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return TRUE;
          const char* id = gst_structure_get_string(s, "id");
          if (!id) return TRUE;
          auto str = [s](const char* f) {
            const char* x = gst_structure_get_string(s, f);
            return std::string(x ? x : "");
          };
          if (type == GST_WEBRTC_STATS_CANDIDATE_PAIR) {
            StatsCandidatePair cp;
            cp.id = id;
            cp.localCandidateId = str("local-candidate-id");
            cp.remoteCandidateId = str("remote-candidate-id");
            // webrtcbin reports only the pair that ICE selected.
            cp.state = "succeeded";
            cp.nominated = true;
            rep->pairs.push_back(std::move(cp));
          } else if (type == GST_WEBRTC_STATS_LOCAL_CANDIDATE || type == GST_WEBRTC_STATS_REMOTE_CANDIDATE) {
            // The type field of candidate entries is not reliable (local and remote are swapped in some
            // versions); the pair's ids say which side an entry is on.
            StatsCandidate c;
            c.id = id;
            c.address = str("address");
            guint port = 0;
            gst_structure_get_uint(s, "port", &port);
            c.port = static_cast<int>(port);
            c.candidateType = str("candidate-type");
            c.protocol = str("protocol");
            c.relayProtocol = str("relay-protocol");
            rep->candidates.push_back(std::move(c));
          }
          return TRUE;
        },
        &rep);
    gst_structure_free(*r);
    return rep;
  }

  base::Result<std::vector<uint8_t>> RemoteCertificate() override {
    if (IsClosed()) return base::Fail("verbinding is gesloten");
    GObject* dtls = nullptr;
    GObject* sctp = nullptr;
    g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
    if (sctp) {
      g_object_get(sctp, "transport", &dtls, nullptr);
      g_object_unref(sctp);
    }
    if (!dtls && trans_) {
      GObject* sender = nullptr;
      g_object_get(trans_, "sender", &sender, nullptr);
      if (sender) {
        g_object_get(sender, "transport", &dtls, nullptr);
        g_object_unref(sender);
      }
    }
    if (!dtls) return base::Fail("geen DTLS-transport");
    gchar* pem = nullptr;
    g_object_get(dtls, "remote-certificate", &pem, nullptr);
    g_object_unref(dtls);
    if (!pem) return base::Fail("geen certificaat van de console");
    auto der = PemToDer(pem);
    g_free(pem);
    return der;
  }

  void Close() override {
    std::vector<std::weak_ptr<GstChannel>> channels;
    {
      std::lock_guard g(mu_);
      if (closed_) return;
      closed_ = true;
      channels.swap(channels_);
    }
    // Every wait below ends by the teardown's deadline (the session's end gives it; a close of its own
    // has the same limit). A wait that reaches it has met a thread of the library that will not move: the
    // close goes no further (Hang).
    Teardown* td = Teardown::Current();
    const Deadline until = td ? td->Deadline() : std::chrono::steady_clock::now() + kTeardownLimit;
    const auto step = [td](std::string_view where) {
      if (td) td->Step(where);
    };
    // Every request webrtcbin was given is answered (or given up) before anything stops; a negotiation
    // that waited for one has its answer, and finishes before anything is torn down.
    step("de antwoorden van webrtcbin");
    const auto answersBy = std::chrono::duration_cast<base::Duration>(until - kTeardownReserve -
                                                                      std::chrono::steady_clock::now());
    requests_->Close(std::clamp<base::Duration>(answersBy, base::Duration::zero(), kCloseAnswerWait));
    std::lock_guard neg(negotiating_);
    step("de stiltewacht");
    if (!watchDone_->Join(watch_, until, "stiltewacht")) return Hang(td, "de stiltewacht");
    video_->Detach();
    for (auto& w : channels) {
      if (auto c = w.lock()) c->Detach();
    }
    step("de bus van de pijplijn");
    if (!busDone_->Join(bus_, until, "bus")) return Hang(td, "de bus van de pijplijn");
    // No received packet reaches a decoder from here on, before any element's state changes.
    step("de stream lock van een DTLS/SRTP-decoder");
    if (!gate_->Shut(until)) return Hang(td, "de stream lock van een DTLS/SRTP-decoder");
    step("de stream lock van een SCTP-decoder");
    if (!sctp_->Shut(until)) return Hang(td, "de stream lock van een SCTP-decoder");
    // No streaming thread runs once this returns: only now may the objects that those threads use go. A
    // change that never returns is the teardown watch's to end.
    step("de pijplijn naar NULL");
    const bool stopped = !pipe_ || gst_element_set_state(pipe_, GST_STATE_NULL) != GST_STATE_CHANGE_FAILURE;
    for (gulong id : handlers_) g_signal_handler_disconnect(webrtc_, id);
    handlers_.clear();
    if (deepAdded_) g_signal_handler_disconnect(pipe_, deepAdded_);
    deepAdded_ = 0;
    if (!stopped) {
      // Streaming threads may still run: what they may use is kept for the rest of the process.
      KeepForever();
      return;
    }
    held_->Release();
    sctp_->pads.Release();
    gate_->pads.Release();
    if (src_) gst_object_unref(src_);
    src_ = nullptr;
    if (trans_) gst_object_unref(trans_);
    trans_ = nullptr;
  }

  friend class GstChannel;

  // The close cannot go on: a thread of the library holds what it waits for. Everything that thread (and
  // the connection's own threads left running) may use is kept for the rest of the process, the connection
  // itself too, and the teardown gives up; the handlers stay connected.
  void Hang(Teardown* td, std::string_view where) {
    KeepForever();
    // Held here: every close runs while the connection holds itself (the holders' close, the set-up's).
    if (auto self = weak_from_this().lock()) KeepForProcess(std::move(self));
    if (td) {
      td->Hung(where);
    } else {
      std::fprintf(stderr, "verbinding niet te sluiten: wacht op %.*s\n", static_cast<int>(where.size()), where.data());
    }
  }

  base::Result<IceAgentSettings> Inspect() {
    IceAgentSettings out;
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (!ice) return base::Fail("webrtcbin zonder ICE-agent");
    gboolean tcp = TRUE;
    g_object_get(ice, "ice-tcp", &tcp, nullptr);
    out.iceTcp = tcp;
    GObject* nice = nullptr;
    g_object_get(ice, "agent", &nice, nullptr);
    g_object_unref(ice);
    if (!nice) return base::Fail("ICE-agent zonder libnice");
    gboolean upnp = TRUE, keepalive = FALSE;
    g_object_get(nice, "upnp", &upnp, "keepalive-conncheck", &keepalive, nullptr);
    g_object_unref(nice);
    out.upnp = upnp;
    out.keepaliveConncheck = keepalive;
    return out;
  }

 private:
  bool IsClosed() {
    std::lock_guard g(mu_);
    return closed_;
  }

  // Emits a webrtcbin action that answers through a promise and waits for the answer, at most limit (the
  // caller may be the shared event queue, which waits for no library without a limit). Close also waits for
  // the answer, and gives the request up at its own limit, which ends this wait too.
  base::Result<GstStructure*> Ask(const char* action, gpointer arg, const char* what, base::Duration limit) {
    // Not made at all once closed: a promise let go unanswered is a library warning.
    GstPromise* p = requests_->Make(requests_);
    if (!p) return base::Fail("verbinding is gesloten");
    g_signal_emit_by_name(webrtc_, action, arg, p);
    if (!requests_->Wait(p, limit)) {
      // Still counted: the close waits for webrtcbin's answer, not this caller.
      gst_promise_unref(p);
      return base::Fail(fmt::format("{}: geen antwoord binnen {} s", what,
                                    std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    return AwaitPromise(p, what);
  }

  // One step of a negotiation: at most kNegotiationStep, and not past until. A step that no time is left
  // for is not asked for at all.
  base::Result<GstStructure*> Negotiate(const char* action, gpointer arg, const char* what, NegotiationDeadline until) {
    const auto now = std::chrono::steady_clock::now();
    if (until <= now) return base::Fail(fmt::format("{}: geen tijd meer over voor de onderhandeling", what));
    return Ask(action, arg, what,
               std::min<base::Duration>(kNegotiationStep, std::chrono::duration_cast<base::Duration>(until - now)));
  }

  base::Status SetUpIce(GObject* ice, const PeerConfig& cfg) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
      return base::Fail("ICE-agent zonder libnice: UPnP is niet uit te zetten");
    }
    GObject* nice = nullptr;
    g_object_get(ice, "agent", &nice, nullptr);
    if (!nice) return base::Fail("ICE-agent zonder libnice: UPnP is niet uit te zetten");
    // UPnP would announce us by multicast on the local network: never.
    g_object_set(nice, "upnp", FALSE, nullptr);
    // Without connectivity checks as keepalives a peer that vanishes is never noticed.
    g_object_set(nice, "keepalive-conncheck", TRUE, nullptr);
    g_object_unref(nice);

    auto addrs = cfg.localAddresses.empty() ? MachineIPv4() : cfg.localAddresses;
    for (const auto& a : addrs) {
      in_addr tmp{};
      if (inet_pton(AF_INET, a.c_str(), &tmp) != 1) return base::Fail(fmt::format("geen IPv4-adres: {}", a));
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
    }
    bool haveStun = false;
    for (const auto& srv : cfg.iceServers) {
      for (const auto& url : srv.urls) {
        auto u = IceServerURI(url, srv.username, srv.credential);
        if (!u) return base::Fail(u.error());
        if (u->stun) {
          if (haveStun) continue;  // webrtcbin takes one STUN server
          g_object_set(webrtc_, "stun-server", u->uri.c_str(), nullptr);
          haveStun = true;
        } else {
          gboolean ok = FALSE;
          g_signal_emit_by_name(webrtc_, "add-turn-server", u->uri.c_str(), &ok);
          if (!ok) return base::Fail("TURN-server niet aanvaard");
        }
      }
    }
    return {};
  }

  base::Status SetUpVideo(int pt) {
    uint32_t ssrc = 0;
    while (ssrc == 0) {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&ssrc), sizeof ssrc) != 1) return base::Fail("geen toeval");
    }
    GstPad* pad = gst_element_request_pad_simple(webrtc_, "sink_%u");
    if (!pad) return base::Fail("webrtcbin gaf geen videopad");
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "msid")) {
      g_object_set(pad, "msid", cfg_.videoStreamId.c_str(), nullptr);
    }
    g_object_get(pad, "transceiver", &trans_, nullptr);
    if (!trans_) {
      gst_object_unref(pad);
      return base::Fail("webrtcbin gaf geen transceiver");
    }
    std::string caps = fmt::format(
        "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload={},ssrc=(uint){},"
        "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true",
        pt, ssrc);
    GstCaps* c = gst_caps_from_string(caps.c_str());
    g_object_set(trans_, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", c,
                 "do-nack", TRUE, nullptr);
    src_ = gst_element_factory_make("appsrc", nullptr);
    if (!src_) {
      gst_caps_unref(c);
      gst_object_unref(pad);
      return base::Fail("appsrc is niet beschikbaar");
    }
    gst_object_ref(src_);
    g_object_set(src_, "caps", c, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, nullptr);
    gst_caps_unref(c);
    gst_bin_add(GST_BIN(pipe_), src_);
    GstPad* srcpad = gst_element_get_static_pad(src_, "src");
    GstPadLinkReturn lr = gst_pad_link(srcpad, pad);
    gst_object_unref(pad);
    if (lr != GST_PAD_LINK_OK) {
      gst_object_unref(srcpad);
      return base::Fail("appsrc niet te koppelen aan webrtcbin");
    }
    auto* data = new Hub{weak_from_this(), &q_};
    gst_pad_add_probe(
        srcpad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer d) -> GstPadProbeReturn {
          GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
          if (ev && gst_video_event_is_force_key_unit(ev)) {
            PostTo(*static_cast<Hub*>(d), [](GstPeer& p) {
              if (p.cb_.onKeyFrameRequest) p.cb_.onKeyFrameRequest();
            });
          }
          return GST_PAD_PROBE_OK;
        },
        data, [](gpointer d) { delete static_cast<Hub*>(d); });
    gst_object_unref(srcpad);
    gst_element_sync_state_with_parent(src_);
    video_->Attach(src_, pt, ssrc);
    return {};
  }

  // Runs fn on the queue with the connection, unless it is gone or closed by then. Should fn throw, the
  // connection's session hears of it (onFault).
  static void PostTo(const Hub& hub, std::function<void(GstPeer&)> fn) {
    hub.q->Post(
        [w = hub.peer, fn = std::move(fn)] {
          auto p = w.lock();
          if (!p) return;
          {
            std::lock_guard g(p->mu_);
            if (p->closed_) return;
          }
          fn(*p);
        },
        [w = hub.peer](std::string_view what) {
          auto p = w.lock();
          if (!p) return;
          {
            std::lock_guard g(p->mu_);
            if (p->closed_) return;
          }
          if (p->cb_.onFault) p->cb_.onFault(what);
        });
  }

  static void OnIceCandidate(const Hub& hub, guint mline, std::string cand) {
    if (!UsableCandidate(cand)) return;
    PostTo(hub, [mline, cand = std::move(cand)](GstPeer& p) {
      IceCandidateInit c;
      c.candidate = cand;
      c.sdpMLineIndex = static_cast<int>(mline);
      {
        std::lock_guard g(p.mu_);
        if (mline < p.local_.mids.size()) c.sdpMid = p.local_.mids[mline];
        c.usernameFragment = p.local_.ufrag;
      }
      if (p.cb_.onLocalCandidate) p.cb_.onLocalCandidate(c);
    });
  }

  static void OnConnectionState(const Hub& hub, GObject* webrtc) {
    GstWebRTCPeerConnectionState st{};
    g_object_get(webrtc, "connection-state", &st, nullptr);
    PeerState s = PeerState::New;
    switch (st) {
      case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: s = PeerState::New; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: s = PeerState::Connecting; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: s = PeerState::Connected; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: s = PeerState::Disconnected; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: s = PeerState::Failed; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: s = PeerState::Closed; break;
    }
    DeliverState(hub, s);
  }

  static void DeliverState(const Hub& hub, PeerState s) {
    PostTo(hub, [s](GstPeer& p) {
      auto r = p.silence_.OnLibraryState(s, p.received_->load(std::memory_order_relaxed), base::SystemClock().Mono());
      if (r) p.Report(*r);
    });
  }

  // Queue thread only.
  void Report(PeerState s) {
    if (closedDelivered_) return;
    if (s == PeerState::Closed) closedDelivered_ = true;
    if (cb_.onConnectionState) cb_.onConnectionState(s);
  }

  static void OnDataChannel(const Hub& hub, GstWebRTCDataChannel* ch) {
    hub.channels->Hold(ch);  // already held, unless the library made it without preparing it
    // The channel's own handlers are connected here, on the library's thread, so that no message that
    // follows the announcement is missed; they post behind the announcement.
    auto c = std::make_shared<GstChannel>(ch, hub.peer, *hub.q, hub.gate);
    c->Connect(hub.out);
    PostTo(hub, [c](GstPeer& p) {
      {
        std::lock_guard g(p.mu_);
        p.channels_.push_back(c);
      }
      if (p.cb_.onDataChannel) p.cb_.onDataChannel(c);
      if (c->IsOpen()) c->DeliverOpen();
    });
  }

  void OnBusMessage(GstMessage* m) {
    switch (GST_MESSAGE_TYPE(m)) {
      case GST_MESSAGE_LATENCY:
        gst_bin_recalculate_latency(GST_BIN(pipe_));
        break;
      case GST_MESSAGE_ERROR:
        // The association ends with an error from the SCTP elements when the console goes away; any
        // error leaves the pipeline unusable, so the connection counts as closed.
        DeliverState(Hub{weak_from_this(), &q_}, PeerState::Closed);
        break;
      default:
        break;
    }
  }

  Callbacks cb_;
  RtcEventQueue& q_;
  PeerConfig cfg_;
  std::shared_ptr<GstVideo> video_;
  GstElement* pipe_ = nullptr;
  GstElement* webrtc_ = nullptr;  // owned by pipe_
  GstElement* src_ = nullptr;
  GstWebRTCRTPTransceiver* trans_ = nullptr;
  bool videoReady_ = false;
  bool closedDelivered_ = false;  // queue thread only
  SilenceWatch silence_{kPeerSilence};  // queue thread only
  PacketCount received_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<ReceiveGate> gate_ = std::make_shared<ReceiveGate>(received_);
  std::shared_ptr<SctpInlet> sctp_ = std::make_shared<SctpInlet>();
  std::shared_ptr<SctpOutlet> out_ = std::make_shared<SctpOutlet>();
  // Every data channel object, from the moment webrtcbin shows it until the pipeline has stopped: webrtcbin
  // keeps a source and a sink bin for each channel until it is itself destroyed, and they point at the
  // channel without holding it (the source's error handling, the sink's callbacks); its own reference goes
  // once the channel has closed. A channel freed then, while its source's streaming thread still sends (its
  // first packet, which finds the SCTP encoder's pad released by the close), would be used after it is gone.
  std::shared_ptr<GObjectHold> held_ = std::make_shared<GObjectHold>();
  std::atomic<bool> lookQueued_{false};
  gulong deepAdded_ = 0;
  std::vector<gulong> handlers_;
  std::jthread bus_;
  std::jthread watch_;  // looks at received_ for silence
  const std::shared_ptr<Finished> busDone_ = std::make_shared<Finished>();
  const std::shared_ptr<Finished> watchDone_ = std::make_shared<Finished>();

  // Held by a negotiation (which may add the video source to the pipeline) and by Close before it
  // takes the pipeline down.
  std::mutex negotiating_;

  const std::shared_ptr<Requests> requests_ = std::make_shared<Requests>();

  std::mutex mu_;
  bool closed_ = false;
  SdpIds remote_, local_;
  std::vector<std::weak_ptr<GstChannel>> channels_;
};

void GstChannel::Post(std::function<void()> fn) {
  if (detached_) return;
  std::weak_ptr<GstChannel> self = weak_from_this();
  GstPeer::PostTo(Hub{peer_, &q_}, [self, fn = std::move(fn)](GstPeer&) {
    auto c = self.lock();
    if (!c || c->detached_) return;
    fn();
  });
}

class GstFactory final : public PeerFactory {
 public:
  base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const PeerConfig& cfg, PeerConnection::Callbacks cb,
                                                                  RtcEventQueue& queue) override {
    auto p = std::make_shared<GstPeer>(std::move(cb), queue);
    if (auto st = p->Init(cfg); !st) {
      p->Close();
      return base::Fail(st.error());
    }
    // The connection's holders: when the last of them lets go, the connection is closed while it still
    // holds itself, so that a close that gives a wait up can keep it (its bus and silence threads run in it);
    // the destructor's own close would find nothing left to keep.
    return std::shared_ptr<PeerConnection>(p.get(), [p](PeerConnection*) mutable {
      p->Close();
      p.reset();
    });
  }
};

}  // namespace

std::unique_ptr<PeerFactory> NewGstPeerFactory() { return std::make_unique<GstFactory>(); }

void PrepareGstMedia() {
  static std::once_flag once;
  std::call_once(once, [] {
    EnsureGst();
    // One of each element that a connection makes loads its plugin; the first DTLS decoder makes the
    // process's certificate.
    for (const char* name : {"webrtcbin", "appsrc", "rtpbin", "rtprtxsend", "nicesrc", "nicesink", "dtlsdec",
                             "dtlssrtpenc", "dtlssrtpdec", "srtpenc", "srtpdec", "sctpenc", "sctpdec"}) {
      if (GstElement* e = gst_element_factory_make(name, nullptr)) gst_object_unref(gst_object_ref_sink(e));
    }
  });
}

void gstrtc::testing::SetOwnThreads(OwnThreads t) {
  std::lock_guard g(ownThreadsMu);
  ownThreads() = std::move(t);
}

base::Result<gstrtc::IceAgentSettings> gstrtc::InspectIceAgent(PeerConnection& pc) {
  auto* g = dynamic_cast<GstPeer*>(&pc);
  if (!g) return base::Fail("geen verbinding van webrtcbin");
  return g->Inspect();
}

}  // namespace agent
