#include "internal/agent/channels/files_channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "internal/protocol/checks.h"

namespace agent {

namespace fm = protocol::filemsg;

std::string FormatBytes(int64_t n) {
  if (n < 1000) return fmt::format("{} bytes", n);
  static constexpr std::array<std::string_view, 4> units = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1000;
  size_t u = 0;
  while (v >= 1000 && u + 1 < units.size()) {
    v /= 1000;
    ++u;
  }
  std::string s = fmt::format("{:.1f} {}", v, units[u]);
  if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
  return s;
}

fileSession::fileSession(std::shared_ptr<FileSystem> fs, std::shared_ptr<DataChannel> tx, std::shared_ptr<Writer> out,
                         Note note, std::stop_token done, const base::Clock& clock)
    : fs_(std::move(fs)),
      tx_(std::move(tx)),
      out_(out ? std::move(out) : DiscardWriter()),
      note_(std::move(note)),
      done_(std::move(done)),
      clock_(clock) {
  onDone_.emplace(done_, [this] { stop_.request_stop(); });
}

fileSession::~fileSession() {
  onDone_.reset();
  stop_.request_stop();
  if (worker_.joinable()) worker_.join();
  end();
}

void fileSession::start() {
  std::lock_guard g(workerMu_);
  started_ = true;
  (void)startWorker();
}

bool fileSession::workerReady() {
  std::lock_guard g(workerMu_);
  return !started_ || startWorker();
}

bool fileSession::startWorker() {
  if (worker_.joinable()) return true;
  try {
    worker_ = std::thread([this] { work(stop_.get_token()); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void fileSession::work(std::stop_token st) {
  while (auto job = jobs_.Recv(st)) (*job)(st);
  end();
}

void fileSession::end() {
  {
    std::lock_guard g(mu_);
    ended_ = true;
  }
  abortUpload(std::nullopt);
}

base::Status fileSession::send(const protocol::FileMsg& m) {
  auto text = protocol::EncodeJSON(m);
  if (!text) return base::Fail(text.error());
  if (text->size() > kMaxFileOut) return base::Fail("bericht te groot");
  return tx_->SendText(*text);
}

void fileSession::sendErr(int64_t id, std::string_view code) {
  (void)send({.K = std::string(fm::kErr), .ID = id, .Code = std::string(code)});
}

void fileSession::note(std::string_view prefix, std::string_view name, int64_t size) {
  const std::string text = fmt::format("{}: {} ({})", prefix, name, FormatBytes(size));
  out_->Write(fmt::format("[bestanden] {}\n", text));
  if (note_) note_(text);
}

bool fileSession::drain(std::stop_token st) {
  const base::Duration start = clock_.Mono();
  while (true) {
    if (tx_->BufferedAmount() <= kFileDrainLevel) return true;
    if (clock_.Mono() - start >= kFileDrainMax) return false;
    if (!clock_.Sleep(kFileDrainEvery, st)) return false;
  }
}

void fileSession::handleText(std::string_view msg) {
  if (msg.size() > kMaxFileText) return;
  protocol::FileMsg m;
  if (!protocol::DecodeStrict(msg, m)) return;
  if (!protocol::ValidFileID(m.ID)) return;
  const int64_t id = m.ID;

  if (m.K == fm::kLs) {
    bool allowed;
    {
      std::lock_guard g(mu_);
      allowed = lsRate_.allowN(clock_.Mono(), kFileListsPerSecond, 1);
    }
    if (!allowed || (!m.Path.empty() && !protocol::ValidFilePathText(m.Path))) {
      sendErr(id, filecode::kInvalid);
      return;
    }
    if (!workerReady()) {
      sendErr(id, filecode::kIO);
      return;
    }
    if (!jobs_.TrySend([this, id, path = m.Path](std::stop_token st) { list(id, path, st); })) {
      sendErr(id, filecode::kBusy);
    }
  } else if (m.K == fm::kGet) {
    if (!protocol::ValidFilePathText(m.Path)) {
      sendErr(id, filecode::kInvalid);
      return;
    }
    if (!workerReady()) {
      sendErr(id, filecode::kIO);
      return;
    }
    {
      std::lock_guard g(mu_);
      if (getID_ != 0) {
        sendErr(id, filecode::kBusy);
        return;
      }
      getID_ = id;
      getCan_ = false;
    }
    if (!jobs_.TrySend([this, id, path = m.Path](std::stop_token st) { download(id, path, st); })) {
      {
        std::lock_guard g(mu_);
        if (getID_ == id) getID_ = 0;
      }
      sendErr(id, filecode::kBusy);
    }
  } else if (m.K == fm::kPut) {
    put(m);
  } else if (m.K == fm::kEnd) {
    putEnd(id);
  } else if (m.K == fm::kCancel) {
    cancel(id);
  }
}

namespace {

// The "dir" message of the entries from at on: at most a hundred, and fewer where their names need
// escaping, so that the page's text stays within the message limit. Entries are joined by commas, so a
// page of n entries takes its envelope, their own texts and n - 1 commas.
protocol::FileMsg dirPage(int64_t id, const FileListing& l, size_t at) {
  const size_t total = l.entries.size();
  size_t n = std::min(kFilePage, total - at);
  while (true) {
    protocol::FileMsg page{.K = std::string(fm::kDir), .ID = id, .Path = l.path, .Parent = l.parent,
                           .More = at + n < total, .Cut = l.cut};
    page.Entries.assign(l.entries.begin() + static_cast<ptrdiff_t>(at),
                        l.entries.begin() + static_cast<ptrdiff_t>(at + n));
    const size_t whole = protocol::ToJSON(page).size();
    // One entry always fits: its name and path are bounded far below the limit.
    if (whole <= kMaxFileOut || n == 1) return page;
    std::vector<size_t> sizes(n);
    size_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += sizes[i] = protocol::ToJSON(page.Entries[i]).size();
    // The envelope as a cut page has it: with "more".
    size_t used = whole - sum - (n - 1) + (page.More ? 0 : std::string_view(R"(,"more":true)").size());
    size_t fit = 0;
    while (fit < n - 1) {
      const size_t add = sizes[fit] + (fit > 0 ? 1 : 0);
      if (used + add > kMaxFileOut) break;
      used += add;
      ++fit;
    }
    n = std::max<size_t>(fit, 1);
  }
}

}  // namespace

void fileSession::list(int64_t id, const std::string& path, std::stop_token st) {
  FileListing l;
  if (path.empty()) {
    l.entries = fs_->Roots();
  } else {
    auto r = fs_->List(path);
    if (!r) {
      sendErr(id, fileErrCode(r.error()));
      return;
    }
    l = std::move(*r);
  }
  size_t at = 0;
  do {
    const protocol::FileMsg page = dirPage(id, l, at);
    at += page.Entries.size();
    if (!drain(st) || !send(page)) return;
  } while (at < l.entries.size());
}

void fileSession::download(int64_t id, const std::string& path, std::stop_token st) {
  struct clearReg {
    fileSession* s;
    int64_t id;
    ~clearReg() {
      std::lock_guard g(s->mu_);
      if (s->getID_ == id) s->getID_ = 0;
    }
  } reg{this, id};

  auto opened = fs_->Open(path);
  if (!opened) {
    sendErr(id, fileErrCode(opened.error()));
    return;
  }
  struct closeReader {
    std::unique_ptr<FileReader> r;
    ~closeReader() { (void)r->Close(); }
  } rd{std::move(*opened)};
  FileReader& r = *rd.r;
  const int64_t size = r.Size();
  if (size > kMaxFileSize) {
    sendErr(id, filecode::kTooBig);
    return;
  }
  const std::string name = r.Name();
  if (!send({.K = std::string(fm::kMeta), .ID = id, .Name = name, .Size = size})) return;

  std::array<uint8_t, kFileChunk> buf;
  int64_t sent = 0;
  while (sent < size) {
    {
      std::lock_guard g(mu_);
      if (getCan_ || getID_ != id) {
        sendErr(id, filecode::kCanceled);
        return;
      }
    }
    if (!drain(st)) {
      sendErr(id, filecode::kIO);
      return;
    }
    const size_t want = static_cast<size_t>(std::min<int64_t>(kFileChunk, size - sent));
    size_t got = 0;
    bool failed = false;
    while (got < want) {
      auto n = r.Read(std::span(buf).subspan(got, want - got));
      if (!n || *n == 0) {
        failed = true;
        break;
      }
      got += *n;
    }
    if (got > 0) {
      if (!tx_->Send(std::span<const uint8_t>(buf.data(), got))) return;
      sent += static_cast<int64_t>(got);
    }
    if (failed) break;
  }
  if (sent != size) {
    sendErr(id, filecode::kIO);
    return;
  }
  if (send({.K = std::string(fm::kEnd), .ID = id})) note(kFileFetchedNote, name, sent);
}

void fileSession::put(const protocol::FileMsg& m) {
  const int64_t id = m.ID;
  if (!protocol::ValidFilePathText(m.Path) || !protocol::ValidFileName(m.Name) || m.Size < 0) {
    sendErr(id, filecode::kInvalid);
    return;
  }
  if (m.Size > kMaxFileSize) {
    sendErr(id, filecode::kTooBig);
    return;
  }
  {
    std::lock_guard g(mu_);
    if (put_) {
      sendErr(id, filecode::kBusy);
      return;
    }
  }
  auto created = fs_->Create(m.Path, m.Name);
  if (!created) {
    sendErr(id, fileErrCode(created.error()));
    return;
  }
  std::shared_ptr<FileWriter> w = std::move(*created);
  const std::string name = w->Name();
  bool ended = false;
  {
    std::lock_guard g(mu_);
    if (put_ || ended_) {
      ended = ended_;
    } else {
      put_ = w;
      putID_ = id;
      putLen_ = m.Size;
      putGot_ = 0;
      w.reset();
    }
  }
  if (w) {
    // Another upload began meanwhile, or the session has ended.
    w->Abort();
    if (!ended) sendErr(id, filecode::kBusy);
    return;
  }
  (void)send({.K = std::string(fm::kReady), .ID = id, .Name = name});
}

void fileSession::handleBinary(std::span<const uint8_t> data) {
  std::shared_ptr<FileWriter> w;
  int64_t id;
  bool bad;
  {
    std::lock_guard g(mu_);
    if (!put_) return;
    id = putID_;
    bad = data.empty() || data.size() > kFileChunk || putGot_ + static_cast<int64_t>(data.size()) > putLen_;
    if (bad) {
      w = std::exchange(put_, nullptr);
    } else {
      putGot_ += static_cast<int64_t>(data.size());
      w = put_;
    }
  }
  if (bad) {
    w->Abort();
    sendErr(id, filecode::kInvalid);
    return;
  }
  // Written outside the lock; the writer itself keeps an abort from closing the file under the write.
  if (auto n = w->Write(data); !n) {
    bool current;
    {
      std::lock_guard g(mu_);
      current = put_ == w;
      if (current) put_.reset();
    }
    // An upload that was aborted meanwhile has had its answer.
    if (current) {
      w->Abort();
      sendErr(id, fileErrCode(n.error()));
    }
  }
}

void fileSession::putEnd(int64_t id) {
  std::shared_ptr<FileWriter> w;
  int64_t len, got;
  {
    std::lock_guard g(mu_);
    if (!put_ || putID_ != id) return;
    w = std::exchange(put_, nullptr);
    len = putLen_;
    got = putGot_;
  }
  if (got != len) {
    w->Abort();
    sendErr(id, filecode::kInvalid);
    return;
  }
  if (auto st = w->Commit(); !st) {
    w->Abort();
    sendErr(id, fileErrCode(st.error()));
    return;
  }
  const std::string name = w->Name();
  (void)send({.K = std::string(fm::kOk), .ID = id, .Name = name, .Size = got});
  note(kFileReceivedNote, name, got);
}

void fileSession::cancel(int64_t id) {
  bool upload = false;
  {
    std::lock_guard g(mu_);
    if (getID_ == id) getCan_ = true;
    if (put_ && putID_ == id) upload = true;
  }
  if (upload && abortUpload(id)) sendErr(id, filecode::kCanceled);
}

bool fileSession::abortUpload(std::optional<int64_t> id) {
  std::shared_ptr<FileWriter> w;
  {
    std::lock_guard g(mu_);
    if (!put_ || (id && putID_ != *id)) return false;
    w = std::exchange(put_, nullptr);
  }
  w->Abort();
  return true;
}

}  // namespace agent
