#include "internal/host/winhost/service/helperproc.h"

#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/host/hostcore/statuslog.h"
#include "internal/host/winhost/logs/log.h"
#include "internal/host/winhost/service/hostplatform.h"

namespace winhost {

const base::Error ErrPipeFull = base::Error::Sentinel("pipe blijft vol");

void onceSignal::set() {
  std::vector<std::function<void()>> w;
  {
    std::lock_guard g(mu_);
    if (set_) return;
    set_ = true;
    w.swap(watchers_);
  }
  cv_.notify_all();
  for (auto& f : w) f();
}

bool onceSignal::isSet() const {
  std::lock_guard g(mu_);
  return set_;
}

bool onceSignal::waitFor(const base::Clock& clock, base::Duration d) {
  std::unique_lock lk(mu_);
  return clock.WaitFor(lk, cv_, std::stop_token{}, d, [&] { return set_; });
}

void onceSignal::watch(std::function<void()> f) {
  {
    std::lock_guard g(mu_);
    if (!set_) {
      watchers_.push_back(std::move(f));
      return;
    }
  }
  f();
}

helperProc::helperProc(uint32_t session, std::shared_ptr<processHandle> process, std::unique_ptr<pipeEnd> cmd,
                       std::shared_ptr<Log> log, std::shared_ptr<hostPlatform> plat, const base::Clock& clock,
                       base::Duration writeLimit)
    : session_(session),
      pid_(process->pid()),
      process_(std::move(process)),
      log_(std::move(log)),
      plat_(std::move(plat)),
      clock_(clock),
      writeLimit_(writeLimit),
      cmd_(std::move(cmd)) {}

helperProc::~helperProc() {
  if (cmd_) cmd_->close();
}

base::Status helperProc::start(std::unique_ptr<pipeEnd> status, std::unique_ptr<pipeEnd> log) {
  // The tasks hold the helper, not the other way round: a helper that will not end keeps its exit
  // waiter after the supervisor let go of it, and the process handle stays valid for that waiter.
  tasks_ = 3;
  auto self = shared_from_this();
  int begun = 0;
  try {
    std::thread([self, r = std::shared_ptr<pipeEnd>(std::move(status))] {
      self->readStatus(*r);
      self->taskEnded();
    }).detach();
    ++begun;
    std::thread([self, r = std::shared_ptr<pipeEnd>(std::move(log))] {
      self->readLog(*r);
      self->taskEnded();
    }).detach();
    ++begun;
    std::thread([self] {
      self->waitExit();
      self->taskEnded();
    }).detach();
    ++begun;
  } catch (const std::system_error& e) {
    // Without all three the helper does not run: it goes here (the exit waiter is the last to begin),
    // which ends the readers that began at the end of its pipes, and what never began counts as ended.
    kill();
    (void)process_->wait();
    done_.set();
    const int never = 3 - begun;
    if (tasks_.fetch_sub(never) == never) finished_.set();
    return base::Fail(fmt::format("helpertaak starten: {}", std::strerror(e.code().value())));
  }
  return {};
}

void helperProc::taskEnded() {
  if (tasks_.fetch_sub(1) == 1) finished_.set();
}

void helperProc::kill() {
  process_->terminate();
  std::lock_guard g(sendMu_);
  if (cmd_) {
    cmd_->close();
    cmd_.reset();
  }
}

namespace {

const base::Error errCmdClosed("helper-opdrachten: pipe is gesloten");

// A frame handed to a pipe end, given up at the end's limit.
class limitedWriter final : public ipc::Writer {
 public:
  limitedWriter(pipeEnd& end, base::Duration limit) : end_(end), limit_(limit) {}
  base::Status Write(std::span<const uint8_t> data) override { return end_.WriteWithin(data, limit_); }

 private:
  pipeEnd& end_;
  const base::Duration limit_;
};

}  // namespace

template <class WriteFrame>
base::Status helperProc::sendFrame(WriteFrame write) {
  base::Status st;
  {
    std::lock_guard g(sendMu_);
    if (!cmd_) return base::Fail(errCmdClosed);
    limitedWriter w(*cmd_, writeLimit_);
    st = write(w);
    if (st || !base::Is(st.error(), ErrPipeFull)) return st;
    // Not answering: stopped as kill does, so that later writers fail at once and the supervisor sees the
    // process end and starts another.
    process_->terminate();
    cmd_->close();
    cmd_.reset();
  }
  log_->Printf("helper {}: neemt geen opdrachten aan (de pipe bleef {} vol); helper gestopt", pid_,
               base::FormatDuration(writeLimit_));
  return st;
}

base::Status helperProc::Send(const ipc::Command& cmd) {
  return sendFrame([&](ipc::Writer& w) { return ipc::WriteJSON(w, ipc::Type::Command, cmd); });
}

base::Status helperProc::SendClip(const ipc::Clip& clip) {
  return sendFrame([&](ipc::Writer& w) { return ipc::WriteClip(w, clip); });
}

void helperProc::readStatus(pipeEnd& r) {
  hostcore::StatusLog throttle;
  const auto stop = [&] {
    kill();
    r.close();
  };
  for (;;) {
    auto f = ipc::Read(r);
    if (!f) {
      if (!base::Is(f.error(), ipc::ErrEOF)) log_->Printf("helper {}: statuspipe: {}", pid_, f.error().Text());
      stop();
      return;
    }
    switch (f->type) {
      case ipc::Type::Video: {
        auto v = ipc::ParseVideo(f->payload);
        if (!v) {
          log_->Printf("helper {}: ongeldig videopakket ({}); helper gestopt", pid_, v.error().Text());
          stop();
          return;
        }
        if (plat_) plat_->Platform->HelperVideo(std::move(*v));
        break;
      }
      case ipc::Type::Clip: {
        auto c = ipc::ParseClip(f->payload);
        if (!c) {
          log_->Printf("helper {}: ongeldig klembordbericht ({}); helper gestopt", pid_, c.error().Text());
          stop();
          return;
        }
        if (plat_) plat_->Platform->HelperClip(*c);
        break;
      }
      case ipc::Type::Status: {
        auto s = ipc::ParseStatus(f->payload);
        if (!s) {
          log_->Printf("helper {}: ongeldige status ({}); helper gestopt", pid_, s.error().Text());
          stop();
          return;
        }
        reported_ = true;
        if (plat_) plat_->Platform->HelperStatus(*s);
        if (throttle.Want(clock_.Mono(), *s)) {
          log_->Printf("sessie {}, bureaublad {}, {} {}, {} nieuwe beelden, {} fouten{}", s->Session, s->Desktop,
                       s->Method.empty() ? "-" : s->Method,
                       s->W > 0 ? fmt::format("{}x{}", s->W, s->H) : std::string("-"), s->Frames, s->Errors,
                       s->Note.empty() ? std::string() : "; " + s->Note);
        }
        break;
      }
      default:
        log_->Printf("helper {}: onverwacht berichttype {}; helper gestopt", pid_, static_cast<int>(f->type));
        stop();
        return;
    }
  }
}

void helperProc::readLog(pipeEnd& r) {
  // A line stays in buf until its line feed arrives; one that does not fit together with its line
  // feed ends the reader, as do the end of the pipe and a read error.
  std::vector<uint8_t> buf(kHelperLogBuffer);
  size_t have = 0;
  const auto emit = [&](size_t from, size_t len) {
    std::string_view line(reinterpret_cast<const char*>(buf.data()) + from, len);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    log_->Printf("helper {}: {}", pid_, line);
  };
  for (;;) {
    size_t from = 0;
    while (from < have) {
      const void* nl = std::memchr(buf.data() + from, '\n', have - from);
      if (nl == nullptr) break;
      const size_t end = static_cast<size_t>(static_cast<const uint8_t*>(nl) - buf.data());
      emit(from, end - from);
      from = end + 1;
    }
    if (from > 0) {
      std::memmove(buf.data(), buf.data() + from, have - from);
      have -= from;
    }
    if (have == buf.size()) break;
    auto n = r.Read(std::span(buf).subspan(have));
    if (!n || *n == 0) {
      if (have > 0) emit(0, have);
      break;
    }
    have += *n;
  }
  r.close();
}

void helperProc::waitExit() {
  const int code = process_->wait();
  log_->Printf("helper {} in sessie {} gestopt (code {})", pid_, session_, code);
  done_.set();
}

}  // namespace winhost
