#include "internal/agent/channels/term.h"

#include <fmt/format.h>

#include <system_error>

#include "internal/protocol/checks.h"
#include "internal/protocol/json.h"

namespace agent {

namespace tmsg = protocol::term;

termSession::termSession(std::shared_ptr<TermStarter> st, std::shared_ptr<DataChannel> tx, std::shared_ptr<Writer> out,
                         Note note, std::stop_token done, const base::Clock& clock)
    : st_(std::move(st)),
      tx_(std::move(tx)),
      out_(out ? std::move(out) : DiscardWriter()),
      note_(std::move(note)),
      done_(std::move(done)),
      clock_(clock) {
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
  for (auto& p : pumps) {
    p.thread.request_stop();
    p.writer.request_stop();
  }
  pumps.clear();  // joins
}

std::shared_ptr<termSession> newTermSession(std::shared_ptr<TermStarter> st, std::shared_ptr<DataChannel> tx,
                                            std::shared_ptr<Writer> out, termSession::Note note, std::stop_token done,
                                            const base::Clock& clock) {
  return std::make_shared<termSession>(std::move(st), std::move(tx), std::move(out), std::move(note), std::move(done),
                                       clock);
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
  auto in = std::make_shared<inputQueue>();
  std::shared_ptr<startGate> go;
  if (started && started->term) go = startPump(started->term, in);
  if (!go) {
    lk.unlock();
    // A pump that could not be made is a start that failed.
    if (started && started->term) started->term->Close();
    if (!started) out_->Write(fmt::format("[opdrachtregel] niet gestart: {}\n", started.error().Text()));
    send({.k = std::string(tmsg::kErr), .err = std::string(tmsg::kStart)});
    return;
  }
  term_ = started->term;
  in_ = in;
  lk.unlock();
  if (note_) note_(kTermOpenedNote);
  send({.k = std::string(tmsg::kReady), .shell = started->shell, .user = started->user});
  {
    std::lock_guard g(go->mu);
    go->open = true;
  }
  go->cv.notify_all();
}

std::shared_ptr<termSession::startGate> termSession::startPump(const std::shared_ptr<Term>& t,
                                                               const std::shared_ptr<inputQueue>& in) {
  auto go = std::make_shared<startGate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard g(pumpsMu_);
  std::erase_if(pumps_, [](const Pump& p) { return p.finished->load(); });
  pumps_.reserve(pumps_.size() + 1);
  try {
    // Each waits for nothing that only the other's start gives: the pump waits for the console to have
    // been told that the terminal runs, and ends unread when its stop comes first, so that a writer that
    // cannot be made ends the pump made before it (its jthread stops and joins it here).
    std::jthread thread([this, t, go, finished](std::stop_token own) {
      if (awaitOpen(*go, own)) pump(t, own);
      finished->store(true);
    });
    std::jthread writer([t, in](std::stop_token own) { writeInput(t, in, own); });
    pumps_.push_back(Pump{finished, t.get(), std::move(thread), std::move(writer)});
  } catch (const std::system_error&) {
    return nullptr;
  }
  return go;
}

bool termSession::awaitOpen(startGate& go, std::stop_token own) {
  std::unique_lock lk(go.mu);
  return go.cv.wait(lk, own, [&] { return go.open; });
}

void termSession::writeInput(const std::shared_ptr<Term>& t, const std::shared_ptr<inputQueue>& in,
                             std::stop_token own) {
  std::unique_lock lk(in->mu);
  while (in->cv.wait(lk, own, [&] { return !in->chunks.empty(); })) {
    std::vector<uint8_t> data = std::move(in->chunks.front());
    in->chunks.pop_front();
    lk.unlock();
    // Held against the queue's room until the terminal has taken it all.
    const bool taken = t->Write(data).has_value();
    lk.lock();
    in->held -= data.size();
    if (!taken) return;
  }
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
  std::string said;
  {
    std::lock_guard g(mu_);
    // At the session's end the end's own stop says the exit, before anything that comes after the end.
    if (term_ == t && !done_.stop_requested()) {
      term_.reset();
      in_.reset();
      said = dropped(0, true);
      current = true;
    }
  }
  if (!said.empty()) out_->Write(said);
  t->Close();
  if (!current) return;
  send({.k = std::string(tmsg::kExit), .code = code.value_or(-1)});
  if (code && note_) note_(kTermClosedNote);
}

void termSession::handleBinary(std::span<const uint8_t> data) {
  if (data.empty() || data.size() > kMaxTermChunk) return;
  std::shared_ptr<inputQueue> in;
  std::string said;
  {
    std::lock_guard g(mu_);
    in = in_;
    if (!in) return;
    if (!inRate_.allowN(clock_.Mono(), kTermInputPerSecond, static_cast<int64_t>(data.size()))) {
      in.reset();
      said = dropped(data.size(), false);
    }
  }
  if (in) {
    std::lock_guard g(in->mu);
    if (in->held + data.size() <= kTermInputQueue) {
      in->chunks.emplace_back(data.begin(), data.end());
      in->held += data.size();
      in->cv.notify_all();
      return;
    }
  }
  if (in) {
    // The program has not read the last second's input yet.
    std::lock_guard g(mu_);
    said = dropped(data.size(), false);
  }
  if (!said.empty()) out_->Write(said);
}

std::string termSession::dropped(size_t n, bool force) {
  droppedBytes_ += n;
  const base::Duration now = clock_.Mono();
  if (droppedBytes_ == 0 || (!force && droppedSaid_ && now - *droppedSaid_ < kTermDropReport)) return {};
  std::string line = fmt::format("[opdrachtregel] {} bytes invoer weggelaten: meer dan {} bytes per seconde, of "
                                 "meer dan de terminal nog niet opnam\n",
                                 droppedBytes_, kTermInputPerSecond);
  droppedBytes_ = 0;
  droppedSaid_ = now;
  return line;
}

void termSession::bufferedLow() { (void)low_.TrySend(Signal{}); }

void termSession::stop() {
  std::shared_ptr<Term> t;
  std::string said;
  {
    std::lock_guard g(mu_);
    t.swap(term_);
    in_.reset();
    if (done_.stop_requested()) closed_ = true;
    said = dropped(0, true);  // what the log has not said yet
  }
  if (!said.empty()) out_->Write(said);
  if (!t) return;
  {
    // Its pump and writer end too, also while they wait for a console that does not read or a program
    // that does not read its input.
    std::lock_guard g(pumpsMu_);
    for (auto& p : pumps_) {
      if (p.term == t.get()) {
        p.thread.request_stop();
        p.writer.request_stop();
      }
    }
  }
  t->Close();
  send({.k = std::string(tmsg::kExit), .code = -1});
}

}  // namespace agent
