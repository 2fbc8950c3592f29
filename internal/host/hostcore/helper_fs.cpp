/*
 * Carries file-system calls to the helper process: call registers a reply slot under a fresh id,
 * sends the request record and waits until fileMux::Deliver hands over the matching reply or the
 * timeout passes. Open and Create return a reader or writer holding the helper's handle and a
 * shared pointer back to the helperFS; reads fetch raw blocks one at a time, writes stream data
 * pieces with no reply, and only Commit waits for an answer.
 */
#include "internal/host/hostcore/helper_fs.h"

#include <algorithm>
#include <cstring>

#include "internal/host/hostcore/platform.h"

namespace hostcore {

namespace {

// Turns a file code such as kIO or kDenied into the error the file system reports.
base::Error FileErr(std::string_view code) { return agent::FileError{std::string(code)}.Err(); }

ipc::FileMsg Req(std::string op) {
  ipc::FileMsg m;
  m.Op = std::move(op);
  return m;
}

class helperReader final : public agent::FileReader {
 public:
  helperReader(std::shared_ptr<helperFS> fs, uint32_t h, std::string name, int64_t size)
      : fs_(std::move(fs)), h_(h), name_(std::move(name)), size_(size) {}

  base::Status Close() override {
    ipc::FileMsg m = Req("close");
    m.H = h_;
    (void)fs_->call(m, helperFS::kTimeout);
    return {};
  }
  std::string Name() const override { return name_; }
  int64_t Size() const override { return size_; }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    if (off_ == rest_.size()) {
      if (eof_) return 0;
      ipc::FileMsg m = Req("read");
      m.H = h_;
      m.N = helperFS::kReadSize;
      auto r = fs_->call(m, helperFS::kTimeout);
      if (!r) return std::unexpected(r.error());
      // An err record has already become its code in call, so any record here is an unexpected
      // reply.
      if (!r->raw) return base::Fail(FileErr(agent::filecode::kIO));
      // An empty block means end of file; eof_ makes every later Read return 0 without asking
      // again.
      if (r->data.empty()) {
        eof_ = true;
        return 0;
      }
      // The helper may never deliver more than the size it announced.
      if (static_cast<int64_t>(r->data.size()) > size_ - got_) return base::Fail(FileErr(agent::filecode::kIO));
      got_ += static_cast<int64_t>(r->data.size());
      rest_ = std::move(r->data);
      off_ = 0;
    }
    size_t n = std::min(buf.size(), rest_.size() - off_);
    std::memcpy(buf.data(), rest_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::shared_ptr<helperFS> fs_;
  uint32_t h_;
  std::string name_;
  int64_t size_;
  int64_t got_ = 0;
  bool eof_ = false;
  std::vector<uint8_t> rest_;
  size_t off_ = 0;  // bytes of rest_ already handed out
};

class helperWriter final : public agent::FileWriter {
 public:
  helperWriter(std::shared_ptr<helperFS> fs, uint32_t h, std::string name)
      : fs_(std::move(fs)), h_(h), name_(std::move(name)) {}

  void Abort() override {
    ipc::FileMsg m = Req("abort");
    m.H = h_;
    (void)fs_->call(m, helperFS::kTimeout);
  }
  base::Status Commit() override {
    ipc::FileMsg m = Req("commit");
    m.H = h_;
    auto r = fs_->call(m, helperFS::kTimeout);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::string Name() const override { return name_; }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    // The helper is looked up on every write, so one that detached or lacks file operations fails
    // with kDenied.
    auto fh = fs_->fileHelper();
    if (!fh) return base::Fail(FileErr(agent::filecode::kDenied));
    // Pieces of at most kWritePiece bytes, sent with no reply awaited: 150,000 bytes go as 65,536,
    // 65,536 and 18,928. A failed piece fails the whole write, with no partial count.
    for (size_t off = 0; off < data.size(); off += helperFS::kWritePiece) {
      auto piece = data.subspan(off, std::min(helperFS::kWritePiece, data.size() - off));
      if (!fh->SendFileData(h_, piece)) return base::Fail(FileErr(agent::filecode::kIO));
    }
    return data.size();
  }

 private:
  std::shared_ptr<helperFS> fs_;
  uint32_t h_;
  std::string name_;
};

}  // namespace

std::pair<uint32_t, fileMux::Slot> fileMux::Register() {
  std::lock_guard lk(mu_);
  // Wraps from kMaxID back to 1 and never yields 0: kMaxID % kMaxID + 1 = 1.
  next_ = next_ % kMaxID + 1;
  // Room for one reply, so the delivering side's TrySend can succeed before the caller starts
  // waiting.
  auto slot = std::make_shared<agent::Chan<fileReply>>(1);
  wait_[next_] = slot;
  return {next_, slot};
}

void fileMux::Remove(uint32_t id) {
  std::lock_guard lk(mu_);
  wait_.erase(id);
}

bool fileMux::Deliver(uint32_t id, fileReply r) {
  Slot slot;
  {
    std::lock_guard lk(mu_);
    auto it = wait_.find(id);
    if (it == wait_.end()) return false;
    slot = std::move(it->second);
    wait_.erase(it);
  }
  // The send happens outside the lock; the entry is gone either way, so a second reply to the same
  // id returns false.
  return slot->TrySend(std::move(r));
}

std::shared_ptr<FileHelper> helperFS::fileHelper() {
  // Null when no helper callback is set, none is attached, or the attached helper does not
  // implement FileHelper.
  return std::dynamic_pointer_cast<FileHelper>(helper_ ? helper_() : nullptr);
}

base::Result<fileReply> helperFS::call(ipc::FileMsg msg, base::Duration timeout) {
  auto fh = fileHelper();
  if (!fh) return base::Fail(FileErr(agent::filecode::kDenied));
  auto [id, slot] = mux_.Register();
  msg.ID = id;
  if (!fh->SendFile(msg)) {
    // Removing the id on send failure or timeout makes a late reply return false in Deliver.
    mux_.Remove(id);
    return base::Fail(FileErr(agent::filecode::kIO));
  }
  auto r = slot->RecvFor(clock_, std::stop_token{}, timeout);
  if (!r) {
    mux_.Remove(id);
    return base::Fail(FileErr(agent::filecode::kIO));
  }
  if (!r->raw && r->msg.Op == "err") return base::Fail(FileErr(r->msg.Code));
  return std::move(*r);
}

std::vector<protocol::FileEntry> helperFS::Roots() {
  auto r = call(Req("roots"), kTimeout);
  // Any failure, or a data block instead of a record, gives an empty list rather than an error.
  if (!r || r->raw) return {};
  return std::move(r->msg.Entries);
}

base::Result<agent::FileListing> helperFS::List(std::string_view path) {
  ipc::FileMsg m = Req("ls");
  m.Path = std::string(path);
  auto r = call(m, kListTimeout);
  if (!r) return std::unexpected(r.error());
  if (r->raw) return base::Fail(FileErr(agent::filecode::kIO));
  return agent::FileListing{std::move(r->msg.Path), std::move(r->msg.Parent), std::move(r->msg.Entries), r->msg.Cut,
                            r->msg.Cut ? std::move(r->msg.Code) : std::string{}};
}

base::Result<std::unique_ptr<agent::FileReader>> helperFS::Open(std::string_view path) {
  ipc::FileMsg m = Req("open");
  m.Path = std::string(path);
  auto r = call(m, kTimeout);
  if (!r) return std::unexpected(r.error());
  if (r->raw || r->msg.H == 0) return base::Fail(FileErr(agent::filecode::kIO));
  // shared_from_this requires this helperFS to be owned by a shared_ptr; the reader keeps it alive
  // while open.
  return std::make_unique<helperReader>(shared_from_this(), r->msg.H, std::move(r->msg.Name), r->msg.Size);
}

base::Result<std::unique_ptr<agent::FileWriter>> helperFS::Create(std::string_view folder, std::string_view name) {
  ipc::FileMsg m = Req("create");
  m.Path = std::string(folder);
  m.Name = std::string(name);
  auto r = call(m, kTimeout);
  if (!r) return std::unexpected(r.error());
  if (r->raw || r->msg.H == 0) return base::Fail(FileErr(agent::filecode::kIO));
  return std::make_unique<helperWriter>(shared_from_this(), r->msg.H, std::move(r->msg.Name));
}

}  // namespace hostcore
