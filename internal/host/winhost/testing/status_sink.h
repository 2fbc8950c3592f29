// Test support for the helper: a status pipe that keeps every frame, checking each status record
// as the service would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/host/ipc/frame.h"
#include "internal/host/ipc/records.h"

namespace winhost::testing {

class statusSink final : public ipc::Writer {
 public:
  // Takes one whole frame per call, as the helper's writers hand them over.
  base::Status Write(std::span<const uint8_t> data) override {
    std::lock_guard lk(mu_);
    if (data.size() < ipc::kHeaderSize) {
      bad_++;
      return {};
    }
    auto type = static_cast<ipc::Type>(data[4]);
    std::span<const uint8_t> payload = data.subspan(ipc::kHeaderSize);
    if (type == ipc::Type::Status) {
      auto s = ipc::ParseStatus(payload);
      if (!s) bad_++;
      else statuses_.push_back(*s);
    } else if (type == ipc::Type::Video) {
      auto v = ipc::ParseVideo(payload);
      if (!v) bad_++;
      else videos_.push_back(*v);
    } else if (type == ipc::Type::Clip) {
      clips_++;
    }
    cv_.notify_all();
    return {};
  }
  base::Status sendStatus(const ipc::Status& s) { return ipc::WriteJSON(*this, ipc::Type::Status, s); }
  base::Status sendVideo(const ipc::Video& v) { return ipc::WriteVideo(*this, v); }

  std::vector<ipc::Status> statuses() {
    std::lock_guard lk(mu_);
    return statuses_;
  }
  std::vector<ipc::Video> videos() {
    std::lock_guard lk(mu_);
    return videos_;
  }
  // Frames that the service would have refused.
  int bad() {
    std::lock_guard lk(mu_);
    return bad_;
  }
  // Waits (real time, generously) until pred holds over the statuses and videos.
  bool waitFor(const std::function<bool(const std::vector<ipc::Status>&, const std::vector<ipc::Video>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(statuses_, videos_); });
  }
  bool waitStatuses(size_t n) {
    return waitFor([n](const auto& s, const auto&) { return s.size() >= n; });
  }
  bool waitVideos(size_t n) {
    return waitFor([n](const auto&, const auto& v) { return v.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ipc::Status> statuses_;
  std::vector<ipc::Video> videos_;
  int clips_ = 0;
  int bad_ = 0;
};

}  // namespace winhost::testing
