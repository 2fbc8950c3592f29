// What a peer connection has asked of webrtcbin through a promise and webrtcbin has not answered yet.
//
// webrtcbin takes such a request (a description, an answer, the statistics) as a task for its own
// thread and answers it there once the task has run. Stopping the pipeline does not wait for that
// thread: a statistics request still running when the RTP session stops reads the session's table of
// sources while the stop empties it without the session's lock (a GLib CRITICAL, sometimes a crash). So
// every request given to webrtcbin is counted until it is answered, and the connection's close waits for
// all of them before anything stops. Interrupting a promise would not do: it ends the wait, not
// webrtcbin's task. A request still queued when webrtcbin closes is never answered, hence the close's
// limit, after which the rest are interrupted, so that their waits end and their promises go as dealt
// with.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "internal/base/clock.h"

struct _GstPromise;

namespace agent::gstrtc {

class Requests {
 public:
  // A promise for one request, counted until it is answered; null once closed (no request is made then).
  _GstPromise* Make(const std::shared_ptr<Requests>& self);
  // Until the promise is answered, or given up by Close, at most limit: whether it was answered or given
  // up. A wait that reaches its limit leaves the request counted, for Close to wait for; the caller then
  // drops its reference without reading the promise.
  bool Wait(_GstPromise* p, base::Duration limit);
  // From now on no request is made. Waits, at most `limit`, until every request given has been answered,
  // and gives up the rest. Whether all were answered.
  bool Close(base::Duration limit);

 private:
  // webrtcbin's answer, on its thread (or at once, in the emission, when it refuses the request), or the
  // interruption by Close.
  void Answered(_GstPromise* p);

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool gaveUp_ = false;
  std::set<_GstPromise*> open_;  // each with a reference of ours
};

}  // namespace agent::gstrtc
