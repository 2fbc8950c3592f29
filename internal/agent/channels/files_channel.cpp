#include "internal/agent/channels/files_channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <vector>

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

namespace {

// One upload: its chunks on their way to its thread, and who may still give it up. What waits in its queue
// counts towards the session's hold on the connection's intake (fileSession::core::waits): every change of
// it is handed on under mu, so that the session's count always follows the queue, whichever thread changed
// it, and an upload that takes no more chunks counts nothing.
struct upload {
  enum class state {
    open,        // chunks arrive
    ending,      // "end" came with every byte: the thread commits once the queue is written
    committing,  // the thread is storing it: it can no longer be given up
    aborted,     // given up: the thread removes what it wrote
  };
  // waits(n) hands on a change of what waits; none: what waits for this upload holds nothing back.
  upload(int64_t id, std::function<void(int64_t)> waits, base::Duration now)
      : id(id), waits_(std::move(waits)), progress(now) {}
  ~upload() { count(-static_cast<int64_t>(queued)); }

  // Gives the upload up unless it is being stored; true when this call did it (the caller answers).
  bool abort() {
    std::lock_guard g(mu);
    if (st != state::open && st != state::ending) return false;
    st = state::aborted;
    chunks.clear();
    count(-static_cast<int64_t>(std::exchange(queued, 0)));
    cv.notify_all();
    return true;
  }
  // A chunk for the thread; false past the last resort's window.
  bool push(std::span<const uint8_t> data) {
    std::lock_guard g(mu);
    if (st != state::open) return true;  // given up meanwhile: dropped
    if (queued + data.size() > kFileUploadWindow) return false;
    chunks.emplace_back(data.begin(), data.end());
    queued += data.size();
    count(static_cast<int64_t>(data.size()));
    cv.notify_all();
    return true;
  }
  void finishing() {
    std::lock_guard g(mu);
    if (st == state::open) st = state::ending;
    cv.notify_all();
  }
  // The thread takes the next chunk to write (under mu); none when every byte is written and the upload is
  // to be stored.
  std::optional<std::vector<uint8_t>> takeLocked() {
    if (chunks.empty()) {
      st = state::committing;
      return std::nullopt;
    }
    std::vector<uint8_t> data = std::move(chunks.front());
    chunks.pop_front();
    queued -= data.size();
    count(-static_cast<int64_t>(data.size()));
    writing = true;
    return data;
  }
  // The thread wrote a chunk.
  void wrote(base::Duration now) {
    std::lock_guard g(mu);
    writing = false;
    progress = now;
  }
  // Data waits for the folder, and the folder has taken nothing for at least d.
  bool stalled(base::Duration now, base::Duration d) {
    std::lock_guard g(mu);
    if (st != state::open && st != state::ending) return false;
    return (writing || queued > 0) && now - progress >= d;
  }

  const int64_t id;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> chunks;
  size_t queued = 0;
  state st = state::open;

 private:
  void count(int64_t change) {
    if (waits_ && change != 0) waits_(change);
  }

  const std::function<void(int64_t)> waits_;
  bool writing = false;  // the thread is inside a write
  base::Duration progress;  // when the folder last took something (or the upload began)
};

}  // namespace

// What the service's threads share. They hold it, so that a thread that outlives the service still
// has what it touches; the service's end takes the channel, the output and the notices away from it.
struct fileSession::core : std::enable_shared_from_this<core> {
  using Job = std::function<void(std::stop_token)>;

  core(std::shared_ptr<FileSystem> fs, std::shared_ptr<DataChannel> tx, std::shared_ptr<Writer> out, Note note,
       const base::Clock& clock, workBound& bound, base::Duration stall)
      : fs(std::move(fs)),
        clock(clock),
        bound(bound),
        stall(stall),
        tx_(std::move(tx)),
        out_(std::move(out)),
        note_(std::move(note)) {}

  std::shared_ptr<DataChannel> channel() {
    std::lock_guard g(outMu_);
    return tx_;
  }
  base::Status send(const protocol::FileMsg& m);
  void sendErr(int64_t id, std::string_view code) {
    (void)send({.K = std::string(fm::kErr), .ID = id, .Code = std::string(code)});
  }
  void note(std::string_view prefix, std::string_view name, int64_t size);
  // Refused at the bound: "busy", and the log says why: a line each time, but a repeat within
  // kFileRefusalRepeat of the last line is counted and named in the next.
  void refuse(int64_t id);
  // Writes the count of the refusals since the last line once their burst is over (or at once, when the
  // service ends), so that none goes unwritten when no refusal follows.
  void refusalsOver(bool ending);
  bool drain(std::stop_token st);

  void list(int64_t id, const std::string& path, std::stop_token st);
  void download(int64_t id, const std::string& path, std::stop_token st);
  void put(const protocol::FileMsg& m);
  void chunk(std::span<const uint8_t> data);
  void putEnd(int64_t id);
  void cancel(int64_t id);
  // Clears the registration when it still names u.
  void unregister(const std::shared_ptr<upload>& u);
  void runUpload(const std::shared_ptr<upload>& u, const std::string& folder, const std::string& name);
  // What waits for the folders of the uploads that hold back grew or shrank by change (called under the
  // upload's lock): the channel holds the intake past kFileUploadHold of it, and lets go at kFileUploadLetGo.
  void waits(int64_t change);
  void uploadDone();
  // The worker: listings and downloads one after another, until the session's end.
  void work(std::stop_token st);
  // Whether the stall watch runs; starts it at the first call (under mu).
  bool watchingLocked();
  // The stall watch: ends the uploads whose folder has stalled, until the session's end.
  void watch(std::stop_token st);
  void endStalled();
  void end();
  bool settle(base::Duration d);
  void release();

  enum class ready { yes, noThread, bounded };
  ready workerReady();
  ready startWorker();  // under workerMu

  const std::shared_ptr<FileSystem> fs;
  const base::Clock& clock;
  workBound& bound;
  const base::Duration stall;
  std::stop_source stop;  // the session's end, or the service's
  Chan<Job> jobs{kFileJobs};

  std::mutex mu;
  bucketLimiter lsRate;
  int64_t getID = 0;
  bool getCan = false;
  std::shared_ptr<upload> put_;
  int64_t putLen = 0, putGot = 0;
  bool ended = false;  // no upload may begin
  std::vector<std::weak_ptr<upload>> uploads;  // every upload whose thread runs
  size_t running = 0;                          // upload threads that run
  std::condition_variable settled;
  // The last line of the log on a refusal at the bound, and the refusals counted since.
  std::optional<base::Duration> refusedAt;
  int64_t refusedUnlogged = 0;
  enum class watchState { none, running, failed } watching = watchState::none;

  std::mutex workerMu;
  bool started = false, working = false;

 private:
  std::mutex holdMu_;      // after an upload's lock; the channel's hold is decided and handed on under it
  int64_t waiting_ = 0;    // what waits for the uploads' folders
  bool holding_ = false;   // the channel holds the intake back
  std::mutex outMu_;
  std::shared_ptr<DataChannel> tx_;
  std::shared_ptr<Writer> out_;
  Note note_;
};

fileSession::fileSession(std::shared_ptr<FileSystem> fs, std::shared_ptr<DataChannel> tx, std::shared_ptr<Writer> out,
                         Note note, std::stop_token done, const base::Clock& clock, workBound& bound,
                         base::Duration stall)
    : c_(std::make_shared<core>(std::move(fs), std::move(tx), out ? std::move(out) : DiscardWriter(), std::move(note),
                                clock, bound, stall)) {
  onDone_.emplace(std::move(done), [c = c_.get()] { c->stop.request_stop(); });
}

fileSession::~fileSession() {
  onDone_.reset();
  c_->release();
}

void fileSession::start() {
  std::lock_guard g(c_->workerMu);
  c_->started = true;
  (void)c_->startWorker();
}

void fileSession::end() { c_->end(); }
bool fileSession::settle(base::Duration d) { return c_->settle(d); }
void fileSession::handleBinary(std::span<const uint8_t> data) { c_->chunk(data); }

void fileSession::core::release() {
  stop.request_stop();
  end();
  std::lock_guard g(outMu_);
  tx_.reset();
  out_.reset();
  note_ = nullptr;
}

fileSession::core::ready fileSession::core::workerReady() {
  std::lock_guard g(workerMu);
  return started ? startWorker() : ready::yes;
}

fileSession::core::ready fileSession::core::startWorker() {
  if (working) return ready::yes;
  auto place = bound.take();
  if (!place) return ready::bounded;
  try {
    std::thread([c = shared_from_this(), place = std::move(*place)] { c->work(c->stop.get_token()); }).detach();
  } catch (const std::system_error&) {
    return ready::noThread;
  }
  working = true;
  return ready::yes;
}

void fileSession::core::work(std::stop_token st) {
  while (auto job = jobs.Recv(st)) (*job)(st);
  end();
}

bool fileSession::core::watchingLocked() {
  if (watching != watchState::none) return watching == watchState::running;
  // A place under the bound like every thread of the service's, so that it has ended before what it
  // uses goes; it never waits on the file system and ends at the session's end. Without one, the next
  // upload tries again.
  auto place = bound.take();
  if (!place) return false;
  try {
    std::thread([c = shared_from_this(), place = std::move(*place)] { c->watch(c->stop.get_token()); }).detach();
    watching = watchState::running;
  } catch (const std::system_error&) {
    watching = watchState::failed;
  }
  return watching == watchState::running;
}

void fileSession::core::watch(std::stop_token st) {
  const base::Duration every = std::max<base::Duration>(stall / 20, std::chrono::milliseconds(10));
  while (clock.Sleep(every, st)) endStalled();
}

void fileSession::core::endStalled() {
  std::vector<std::shared_ptr<upload>> all;
  {
    std::lock_guard g(mu);
    for (auto& w : uploads) {
      if (auto u = w.lock()) all.push_back(std::move(u));
    }
  }
  const base::Duration now = clock.Mono();
  for (auto& u : all) {
    if (!u->stalled(now, stall)) continue;
    // The folder takes nothing: the upload alone ends, and its hold on the connection with it.
    unregister(u);
    if (u->abort()) sendErr(u->id, filecode::kIO);
  }
}

void fileSession::core::end() {
  refusalsOver(true);
  std::vector<std::shared_ptr<upload>> all;
  {
    std::lock_guard g(mu);
    ended = true;
    put_.reset();
    for (auto& w : uploads) {
      if (auto u = w.lock()) all.push_back(std::move(u));
    }
  }
  for (auto& u : all) (void)u->abort();
}

bool fileSession::core::settle(base::Duration d) {
  std::unique_lock lk(mu);
  return settled.wait_for(lk, d, [&] { return running == 0; });
}

base::Status fileSession::core::send(const protocol::FileMsg& m) {
  auto text = protocol::EncodeJSON(m);
  if (!text) return base::Fail(text.error());
  if (text->size() > kMaxFileOut) return base::Fail("bericht te groot");
  auto tx = channel();
  if (!tx) return base::Fail("sessie beëindigd");
  return tx->SendText(*text);
}

void fileSession::core::note(std::string_view prefix, std::string_view name, int64_t size) {
  std::shared_ptr<Writer> out;
  Note n;
  {
    std::lock_guard g(outMu_);
    out = out_;
    n = note_;
  }
  if (!out) return;
  const std::string text = fmt::format("{}: {} ({})", prefix, name, FormatBytes(size));
  out->Write(fmt::format("[bestanden] {}\n", text));
  if (n) n(text);
}

void fileSession::core::refuse(int64_t id) {
  sendErr(id, filecode::kBusy);
  int64_t before;
  {
    std::lock_guard g(mu);
    const base::Duration now = clock.Mono();
    if (refusedAt && now - *refusedAt < kFileRefusalRepeat) {
      ++refusedUnlogged;
      return;
    }
    refusedAt = now;
    before = std::exchange(refusedUnlogged, 0);
  }
  std::shared_ptr<Writer> out;
  {
    std::lock_guard g(outMu_);
    out = out_;
  }
  if (!out) return;
  out->Write(before ? fmt::format("[bestanden] geweigerd: {} (en {} keer eerder, binnen een seconde na de vorige "
                                  "regel)\n", workRefusal(bound), before)
                    : fmt::format("[bestanden] geweigerd: {}\n", workRefusal(bound)));
}

void fileSession::core::refusalsOver(bool ending) {
  int64_t count;
  {
    std::lock_guard g(mu);
    if (refusedUnlogged == 0 || (!ending && clock.Mono() - *refusedAt < kFileRefusalRepeat)) return;
    count = std::exchange(refusedUnlogged, 0);
  }
  std::shared_ptr<Writer> out;
  {
    std::lock_guard g(outMu_);
    out = out_;
  }
  if (out) out->Write(fmt::format("[bestanden] geweigerd: nog {} keer, binnen een seconde na de vorige regel\n", count));
}

bool fileSession::core::drain(std::stop_token st) {
  const base::Duration start = clock.Mono();
  while (true) {
    if (st.stop_requested()) return false;
    auto tx = channel();
    if (!tx) return false;
    if (tx->BufferedAmount() <= kFileDrainLevel) return true;
    if (clock.Mono() - start >= kFileDrainMax) return false;
    if (!clock.Sleep(kFileDrainEvery, st)) return false;
  }
}

void fileSession::handleText(std::string_view msg) {
  handleRequest(msg);
  // A burst of refusals is over once a request comes a second after its last line: their count is
  // written then, when the request was no refusal that wrote it.
  c_->refusalsOver(false);
}

void fileSession::handleRequest(std::string_view msg) {
  if (msg.size() > kMaxFileText) return;
  protocol::FileMsg m;
  if (!protocol::DecodeStrict(msg, m)) return;
  if (!protocol::ValidFileID(m.ID)) return;
  const int64_t id = m.ID;
  core& c = *c_;

  // Listings and downloads need the worker.
  const auto worker = [&] {
    switch (c.workerReady()) {
      case core::ready::yes:
        return true;
      case core::ready::noThread:
        c.sendErr(id, filecode::kIO);
        return false;
      case core::ready::bounded:
        c.refuse(id);
        return false;
    }
    return false;
  };
  if (m.K == fm::kLs) {
    bool allowed;
    {
      std::lock_guard g(c.mu);
      allowed = c.lsRate.allowN(c.clock.Mono(), kFileListsPerSecond, 1);
    }
    if (!allowed || (!m.Path.empty() && !protocol::ValidFilePathText(m.Path))) {
      c.sendErr(id, filecode::kInvalid);
      return;
    }
    if (!worker()) return;
    if (!c.jobs.TrySend([cp = &c, id, path = m.Path](std::stop_token st) { cp->list(id, path, st); })) {
      c.sendErr(id, filecode::kBusy);
    }
  } else if (m.K == fm::kGet) {
    if (!protocol::ValidFilePathText(m.Path)) {
      c.sendErr(id, filecode::kInvalid);
      return;
    }
    if (!worker()) return;
    {
      std::lock_guard g(c.mu);
      if (c.getID != 0) {
        c.sendErr(id, filecode::kBusy);
        return;
      }
      c.getID = id;
      c.getCan = false;
    }
    if (!c.jobs.TrySend([cp = &c, id, path = m.Path](std::stop_token st) { cp->download(id, path, st); })) {
      {
        std::lock_guard g(c.mu);
        if (c.getID == id) c.getID = 0;
      }
      c.sendErr(id, filecode::kBusy);
    }
  } else if (m.K == fm::kPut) {
    c.put(m);
  } else if (m.K == fm::kEnd) {
    c.putEnd(id);
  } else if (m.K == fm::kCancel) {
    c.cancel(id);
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
                           .More = at + n < total, .Cut = l.cut,
                           .Code = l.cut ? l.cutCode : std::string{}};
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


void fileSession::core::list(int64_t id, const std::string& path, std::stop_token st) {
  FileListing l;
  if (path.empty()) {
    l.entries = fs->Roots();
  } else {
    auto r = fs->List(path);
    if (st.stop_requested()) return;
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

void fileSession::core::download(int64_t id, const std::string& path, std::stop_token st) {
  struct clearReg {
    core* c;
    int64_t id;
    ~clearReg() {
      std::lock_guard g(c->mu);
      if (c->getID == id) c->getID = 0;
    }
  } reg{this, id};

  auto opened = fs->Open(path);
  // A file system that answered long after the session's end: nobody waits for the answer.
  if (st.stop_requested()) return;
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
      std::lock_guard g(mu);
      if (getCan || getID != id) {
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
    if (st.stop_requested()) return;
    if (got > 0) {
      auto tx = channel();
      if (!tx || !tx->Send(std::span<const uint8_t>(buf.data(), got))) return;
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

void fileSession::core::put(const protocol::FileMsg& m) {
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
    std::lock_guard g(mu);
    // Nothing begins after the session's end.
    if (ended) return;
    if (put_) {
      sendErr(id, filecode::kBusy);
      return;
    }
  }
  auto place = bound.take();
  if (!place) {
    refuse(id);
    return;
  }
  std::shared_ptr<upload> u;
  {
    std::lock_guard g(mu);
    if (ended) return;
    if (put_) {
      sendErr(id, filecode::kBusy);
      return;
    }
    // Only an upload whose stall is watched holds the connection back: a folder that takes nothing then
    // ends it, and with it the hold.
    std::function<void(int64_t)> waits;
    if (watchingLocked()) {
      waits = [w = weak_from_this()](int64_t change) {
        if (auto c = w.lock()) c->waits(change);
      };
    }
    u = std::make_shared<upload>(id, std::move(waits), clock.Mono());
    put_ = u;
    putLen = m.Size;
    putGot = 0;
    std::erase_if(uploads, [](const std::weak_ptr<upload>& w) { return w.expired(); });
    uploads.push_back(u);
    ++running;
  }
  try {
    std::thread([c = shared_from_this(), u, place = std::move(*place), folder = m.Path, name = m.Name]() mutable {
      c->runUpload(u, folder, name);
      c->uploadDone();
    }).detach();
  } catch (const std::system_error&) {
    unregister(u);
    (void)u->abort();
    uploadDone();
    sendErr(id, filecode::kIO);
  }
}

void fileSession::core::waits(int64_t change) {
  std::lock_guard g(holdMu_);
  waiting_ += change;
  const bool hold = waiting_ > static_cast<int64_t>(holding_ ? kFileUploadLetGo : kFileUploadHold);
  if (hold == holding_) return;
  holding_ = hold;
  // Handed on under the lock, so that the channel's last call is the state as it is now.
  if (auto tx = channel()) tx->HoldIntake(hold);
}

void fileSession::core::uploadDone() {
  std::lock_guard g(mu);
  --running;
  settled.notify_all();
}

void fileSession::core::unregister(const std::shared_ptr<upload>& u) {
  std::lock_guard g(mu);
  if (put_ == u) put_.reset();
}

void fileSession::core::runUpload(const std::shared_ptr<upload>& u, const std::string& folder,
                                  const std::string& name) {
  auto created = fs->Create(folder, name);
  if (!created) {
    unregister(u);
    if (u->abort()) sendErr(u->id, fileErrCode(created.error()));
    return;
  }
  std::unique_ptr<FileWriter> w = std::move(*created);
  int64_t written = 0;
  {
    // Under the upload's lock, so that a cancel that comes now answers after "ready".
    std::lock_guard g(u->mu);
    if (u->st == upload::state::open || u->st == upload::state::ending) {
      (void)send({.K = std::string(fm::kReady), .ID = u->id, .Name = w->Name()});
    }
  }
  while (true) {
    std::optional<std::vector<uint8_t>> next;
    {
      std::unique_lock lk(u->mu);
      u->cv.wait(lk, [&] { return u->st != upload::state::open || !u->chunks.empty(); });
      if (u->st == upload::state::aborted) break;
      next = u->takeLocked();
    }
    if (!next) {
      // Every byte is written: stored under its name, or nothing of it stays.
      const std::string stored = w->Name();
      if (auto st = w->Commit(); !st) {
        w->Abort();
        sendErr(u->id, fileErrCode(st.error()));
        return;
      }
      (void)send({.K = std::string(fm::kOk), .ID = u->id, .Name = stored, .Size = written});
      note(kFileReceivedNote, stored, written);
      return;
    }
    const std::vector<uint8_t>& data = *next;
    if (auto n = w->Write(data); !n) {
      unregister(u);
      // Given up meanwhile, it has had its answer.
      if (u->abort()) sendErr(u->id, fileErrCode(n.error()));
      break;
    }
    written += static_cast<int64_t>(data.size());
    u->wrote(clock.Mono());
  }
  w->Abort();
}

void fileSession::core::chunk(std::span<const uint8_t> data) {
  std::shared_ptr<upload> u;
  bool bad;
  {
    std::lock_guard g(mu);
    if (!put_) return;
    u = put_;
    bad = data.empty() || data.size() > kFileChunk || putGot + static_cast<int64_t>(data.size()) > putLen;
    if (bad) {
      put_.reset();
    } else {
      putGot += static_cast<int64_t>(data.size());
    }
  }
  if (bad) {
    if (u->abort()) sendErr(u->id, filecode::kInvalid);
    return;
  }
  if (!u->push(data)) {
    // Far more waits than the hold lets in: the upload alone ends.
    unregister(u);
    if (u->abort()) sendErr(u->id, filecode::kIO);
  }
}

void fileSession::core::putEnd(int64_t id) {
  std::shared_ptr<upload> u;
  int64_t len, got;
  {
    std::lock_guard g(mu);
    if (!put_ || put_->id != id) return;
    u = std::exchange(put_, nullptr);
    len = putLen;
    got = putGot;
  }
  if (got != len) {
    if (u->abort()) sendErr(id, filecode::kInvalid);
    return;
  }
  u->finishing();
}

void fileSession::core::cancel(int64_t id) {
  std::shared_ptr<upload> u;
  {
    std::lock_guard g(mu);
    if (getID == id) getCan = true;
    if (put_ && put_->id == id) u = std::exchange(put_, nullptr);
  }
  if (u && u->abort()) sendErr(id, filecode::kCanceled);
}

}  // namespace agent
