#include "internal/agent/channels/term.h"

#include <system_error>

#include "internal/protocol/checks.h"
#include "internal/protocol/json.h"

namespace agent {

namespace tmsg = protocol::term;

termSession::termSession(std::shared_ptr<TermStarter> st, std::shared_ptr<DataChannel> tx, Note note,
                         std::stop_token done, const base::Clock& clock)
    : st_(std::move(st)), tx_(std::move(tx)), note_(std::move(note)), done_(std::move(done)), clock_(clock) {
  onDone_.emplace(done_, std::function<void()>([this] { stop(); }));
}

termSession::~termSession() {
  onDone_.reset();
  {
    std::lock_guard g(mu_);
    closed_ = true;
  }
  stop();
  std::vector<Pump> pumps;
  {
    std::lock_guard g(pumpsMu_);
    pumps.swap(pumps_);
  }
  for (auto& p : pumps) p.thread.request_stop();
  pumps.clear();  // joins
}

std::shared_ptr<termSession> newTermSession(std::shared_ptr<TermStarter> st, std::shared_ptr<DataChannel> tx,
                                            termSession::Note note, std::stop_token done, const base::Clock& clock) {
  return std::make_shared<termSession>(std::move(st), std::move(tx), std::move(note), std::move(done), clock);
}

void termSession::send(const protocol::TermMsg& m) {
  if (auto text = protocol::EncodeJSON(m)) (void)tx_->SendText(*text);
}

void termSession::handleText(std::string_view msg) {
  if (msg.size() > kMaxTermText) return;
  protocol::TermMsg m;
  if (!protocol::DecodeStrict(msg, m, {"k"})) return;
  const bool valid = protocol::ValidTermSize(m.cols, m.rows);
  if (m.k == tmsg::kOpen) {
    if (!valid) {
      send({.k = std::string(tmsg::kErr), .err = std::string(tmsg::kStart)});
      return;
    }
    open(static_cast<int>(m.cols), static_cast<int>(m.rows));
  } else if (m.k == tmsg::kResize) {
    std::shared_ptr<Term> t;
    {
      std::lock_guard g(mu_);
      t = term_;
    }
    if (t && valid) (void)t->Resize(static_cast<int>(m.cols), static_cast<int>(m.rows));
  } else if (m.k == tmsg::kClose) {
    stop();
  }
}

void termSession::open(int cols, int rows) {
  std::unique_lock lk(mu_);
  if (term_ || closed_) {
    lk.unlock();
    send({.k = std::string(tmsg::kErr), .err = std::string(tmsg::kBusy)});
    return;
  }
  // Started under the lock, so that two quick opens cannot start two shells.
  auto started = st_->StartTerm(cols, rows);
  std::shared_ptr<std::atomic<bool>> go;
  if (started && started->term) go = startPump(started->term);
  if (!go) {
    lk.unlock();
    // A pump that could not be made is a start that failed.
    if (started && started->term) started->term->Close();
    send({.k = std::string(tmsg::kErr), .err = std::string(tmsg::kStart)});
    return;
  }
  term_ = started->term;
  lk.unlock();
  if (note_) note_(kTermOpenedNote);
  send({.k = std::string(tmsg::kReady), .shell = started->shell, .user = started->user});
  go->store(true);
  go->notify_all();
}

std::shared_ptr<std::atomic<bool>> termSession::startPump(const std::shared_ptr<Term>& t) {
  auto go = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard g(pumpsMu_);
  std::erase_if(pumps_, [](const Pump& p) { return p.finished->load(); });
  pumps_.reserve(pumps_.size() + 1);
  try {
    // It reads once the console has been told that the terminal runs.
    std::jthread thread([this, t, go, finished](std::stop_token own) {
      go->wait(false);
      pump(t, own);
      finished->store(true);
    });
    pumps_.push_back(Pump{finished, t.get(), std::move(thread)});
  } catch (const std::system_error&) {
    return nullptr;
  }
  return go;
}

void termSession::pump(std::shared_ptr<Term> t, std::stop_token own) {
  // Its terminal stopped, the session's end, or this service going away.
  std::stop_source gone;
  std::stop_callback a(done_, [&] { gone.request_stop(); });
  std::stop_callback b(own, [&] { gone.request_stop(); });
  std::vector<uint8_t> buf(kMaxTermChunk);
  while (!gone.stop_requested()) {
    if (tx_->BufferedAmount() > kTermHighWater) {
      (void)low_.RecvFor(clock_, gone.get_token(), kTermLowWait);
      continue;
    }
    auto n = t->Read(buf);
    if (!n || *n == 0) break;
    if (!tx_->Send(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  // The exit code, unless the terminal is stopped first.
  const auto code = t->Wait(gone.get_token());
  bool current = false;
  {
    std::lock_guard g(mu_);
    if (term_ == t) {
      term_.reset();
      current = true;
    }
  }
  t->Close();
  if (!current) return;
  send({.k = std::string(tmsg::kExit), .code = code.value_or(-1)});
  if (code && note_) note_(kTermClosedNote);
}

void termSession::handleBinary(std::span<const uint8_t> data) {
  if (data.empty() || data.size() > kMaxTermChunk) return;
  std::shared_ptr<Term> t;
  {
    std::lock_guard g(mu_);
    t = term_;
    const bool allowed = inRate_.allowN(clock_.Mono(), kTermInputPerSecond, static_cast<int64_t>(data.size()));
    if (!t || !allowed) return;
  }
  (void)t->Write(data);
}

void termSession::bufferedLow() { (void)low_.TrySend(Signal{}); }

void termSession::stop() {
  std::shared_ptr<Term> t;
  {
    std::lock_guard g(mu_);
    t.swap(term_);
    if (done_.stop_requested()) closed_ = true;
  }
  if (!t) return;
  {
    // Its pump ends too, also while it waits for a console that does not read.
    std::lock_guard g(pumpsMu_);
    for (auto& p : pumps_) {
      if (p.term == t.get()) p.thread.request_stop();
    }
  }
  t->Close();
  send({.k = std::string(tmsg::kExit), .code = -1});
}

}  // namespace agent
