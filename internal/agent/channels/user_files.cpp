#include "internal/agent/channels/user_files.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/agent/channels/files_drives.h"
#include "internal/agent/channels/files_local.h"
#include "internal/agent/channels/upload_journal.h"

namespace agent {

// A thread of its own under a user's identity, running operations one at a time until it is dropped;
// it ends then and is never used for anything else.
class userThread {
 public:
  // errNoUser when the identity cannot be taken on; an "io" error when no thread can be had.
  static base::Result<std::unique_ptr<userThread>> start(const userToken& t) {
    auto th = std::unique_ptr<userThread>(new userThread());
    try {
      th->th_ = std::thread([p = th.get(), t] {
        const bool on = withIdentity(t, [p] { p->serve(true); });
        if (!on) p->serve(false);
      });
    } catch (const std::system_error& e) {
      return base::Fail(fileSysError(e.code().value(), "thread"));
    }
    std::unique_lock lk(th->mu_);
    th->cv_.wait(lk, [&] { return th->state_ != state::starting; });
    if (th->state_ != state::serving) {
      lk.unlock();
      th->th_.join();
      return base::Fail(errNoUser());
    }
    return th;
  }

  ~userThread() {
    {
      std::lock_guard g(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();
  }

  // Runs op on the thread and returns when it has run. Callers take turns.
  void run(const std::function<void()>& op) {
    std::lock_guard turn(turn_);
    std::unique_lock lk(mu_);
    op_ = &op;
    cv_.notify_all();
    cv_.wait(lk, [&] { return op_ == nullptr; });
  }

 private:
  enum class state { starting, serving, refused };
  userThread() = default;

  void serve(bool on) {
    std::unique_lock lk(mu_);
    state_ = on ? state::serving : state::refused;
    cv_.notify_all();
    if (!on) return;
    while (true) {
      cv_.wait(lk, [&] { return op_ != nullptr || quit_; });
      if (!op_) return;
      lk.unlock();
      (*op_)();
      lk.lock();
      op_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex turn_;
  std::mutex mu_;
  std::condition_variable cv_;
  state state_ = state::starting;
  const std::function<void()>* op_ = nullptr;
  bool quit_ = false;
  std::thread th_;
};

namespace {

// An upload lives on the thread that created its file, under the identity of the user who created it:
// its writes count against that user's space and quotas, never the service's, and Commit and Abort act
// for that user even when the user has logged off meanwhile, so the upload is either stored under its
// name or gone without a trace. The file is closed on that thread too. Its record in the journal goes
// once it is stored or removed; a writer dropped without either keeps it, for the next start to clean.
class userWriter final : public FileWriter {
 public:
  userWriter(std::unique_ptr<FileWriter> inner, std::unique_ptr<userThread> th,
             std::shared_ptr<const uploadJournal> journal, std::string key)
      : inner_(std::move(inner)), th_(std::move(th)), journal_(std::move(journal)), key_(std::move(key)) {}
  ~userWriter() override {
    th_->run([&] { inner_.reset(); });
  }
  void Abort() override {
    th_->run([&] { inner_->Abort(); });
    forget();
  }
  base::Status Commit() override {
    base::Status r;
    th_->run([&] { r = inner_->Commit(); });
    if (r) forget();
    return r;
  }
  std::string Name() const override { return inner_->Name(); }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    base::Result<size_t> r = 0;
    th_->run([&] { r = inner_->Write(data); });
    return r;
  }

 private:
  void forget() {
    if (journal_) journal_->drop(std::exchange(key_, {}));
  }

  std::unique_ptr<FileWriter> inner_;
  const std::unique_ptr<userThread> th_;
  const std::shared_ptr<const uploadJournal> journal_;
  std::string key_;
};

}  // namespace

base::Result<std::pair<std::unique_ptr<userThread>, userToken>> UserFiles::startThread() const {
  if (!Token) return base::Fail(errNoUser());
  auto u = Token();
  if (!u) return base::Fail(errNoUser());
  auto t = tokenFor(*u);
  if (!t) return base::Fail(errNoUser());
  auto th = userThread::start(*t);
  if (!th) return base::Fail(th.error());
  return std::pair{std::move(*th), std::move(*t)};
}

base::Status UserFiles::as(const std::function<void(const userToken&)>& op) const {
  auto th = startThread();
  if (!th) return base::Fail(th.error());
  th->first->run([&] { op(th->second); });
  return {};
}

base::Result<FileListing> UserFiles::List(std::string_view path) {
  base::Result<FileListing> r = base::Fail(errNoUser());
  if (auto st = as([&](const userToken&) { r = LocalFiles{}.List(path); }); !st) return base::Fail(st.error());
  return r;
}

base::Result<std::unique_ptr<FileReader>> UserFiles::Open(std::string_view path) {
  base::Result<std::unique_ptr<FileReader>> r = base::Fail(errNoUser());
  if (auto st = as([&](const userToken&) { r = LocalFiles{}.Open(path); }); !st) return base::Fail(st.error());
  return r;
}

base::Result<std::unique_ptr<FileWriter>> UserFiles::Create(std::string_view folder, std::string_view name) {
  auto th = startThread();
  if (!th) return base::Fail(th.error());
  base::Result<std::unique_ptr<localUpload>> r = base::Fail(errNoUser());
  th->first->run([&] { r = LocalFiles{}.Create(folder, name); });
  if (!r) return base::Fail(r.error());
  // Written by the service on the calling thread: the journal's folder is not the user's.
  std::string key;
  if (journal_) key = journal_->add({.uid = th->second.uid, .gid = th->second.gid, .trace = (*r)->Trace()});
  return std::make_unique<userWriter>(std::move(*r), std::move(th->first), journal_, std::move(key));
}

std::vector<protocol::FileEntry> UserFiles::Roots() {
  std::vector<protocol::FileEntry> roots;
  (void)as([&](const userToken& t) { roots = rootsFor(t); });
  return roots;
}

std::vector<protocol::FileEntry> rootsFor(const userToken& t) {
  std::vector<protocol::FileEntry> out;
  static constexpr struct {
    std::string_view name;
    knownFolder id;
  } kFolders[] = {{"Bureaublad", knownFolder::Desktop},
                  {"Documenten", knownFolder::Documents},
                  {"Downloads", knownFolder::Downloads},
                  {"Gebruikersmap", knownFolder::Profile}};
  for (const auto& f : kFolders) {
    std::string p = knownFolderPath(t, f.id);
    if (!p.empty()) out.push_back({.N = std::string(f.name), .P = std::move(p), .D = true});
  }
  for (const Drive& d : presentDrives()) {
    switch (d.type) {
      case DriveType::Removable:
      case DriveType::Fixed:
      case DriveType::Remote:
      case DriveType::CDROM:
        out.push_back({.N = std::string("Station ") + d.letter + ":", .P = std::string{d.letter, ':', '\\'}, .D = true});
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace agent
