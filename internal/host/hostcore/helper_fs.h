// File access through the helper process: every operation becomes a request record for the helper,
// and the caller waits for the reply registered under the request's id. The service normally serves
// files itself; this mode is offered by the platform's configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "internal/agent/chan.h"
#include "internal/agent/channels/files.h"
#include "internal/base/clock.h"
#include "internal/host/ipc/records.h"

namespace hostcore {

class Helper;

// A helper that serves file requests: records, and the bytes written into an open file.
class FileHelper {
 public:
  virtual ~FileHelper() = default;
  virtual base::Status SendFile(const ipc::FileMsg& msg) = 0;
  virtual base::Status SendFileData(uint32_t handle, std::span<const uint8_t> data) = 0;
};

// One reply: a record, or (raw) a block of file bytes.
struct fileReply {
  ipc::FileMsg msg;
  std::vector<uint8_t> data;
  bool raw = false;
};

// The requests waiting for their replies. Ids run from 1 to 1,073,741,824 and then start again at 1.
class fileMux {
 public:
  static constexpr uint32_t kMaxID = uint32_t{1} << 30;
  using Slot = std::shared_ptr<agent::Chan<fileReply>>;

  // last: the id before the first one handed out.
  explicit fileMux(uint32_t last = 0) : next_(last) {}
  std::pair<uint32_t, Slot> Register();
  void Remove(uint32_t id);
  // Hands a reply to the request waiting under id and forgets the id; false when none waits.
  bool Deliver(uint32_t id, fileReply r);

 private:
  std::mutex mu_;
  uint32_t next_;
  std::map<uint32_t, Slot> wait_;
};

// The file system whose every operation the helper performs.
class helperFS final : public agent::FileSystem, public std::enable_shared_from_this<helperFS> {
 public:
  static constexpr base::Duration kTimeout = std::chrono::seconds(15);
  static constexpr base::Duration kListTimeout = std::chrono::seconds(30);
  static constexpr int64_t kReadSize = 65'536;
  static constexpr size_t kWritePiece = 65'536;

  // helper gives the attached helper (or null); mux holds the waiting requests.
  helperFS(std::function<std::shared_ptr<Helper>()> helper, fileMux& mux, const base::Clock& clock)
      : helper_(std::move(helper)), mux_(mux), clock_(clock) {}

  base::Result<std::unique_ptr<agent::FileWriter>> Create(std::string_view folder, std::string_view name) override;
  base::Result<agent::FileListing> List(std::string_view path) override;
  base::Result<std::unique_ptr<agent::FileReader>> Open(std::string_view path) override;
  std::vector<protocol::FileEntry> Roots() override;

  // One request and its reply; an "err" reply gives the helper's code.
  base::Result<fileReply> call(ipc::FileMsg msg, base::Duration timeout);
  // The attached helper's file operations; null when it has none.
  std::shared_ptr<FileHelper> fileHelper();

 private:
  std::function<std::shared_ptr<Helper>()> helper_;
  fileMux& mux_;
  const base::Clock& clock_;
};

}  // namespace hostcore
