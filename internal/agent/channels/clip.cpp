/*
 * Carries clipboard items between the PC and the console over one channel. A background thread
 * polls the clipboard every t_.poll and sends each new item as a begin message, binary chunks of
 * at most kClipChunk bytes and an end message; between polls it applies complete items from the
 * console. handleText and handleBinary assemble incoming items under mu_ and pass a finished one
 * to the thread through work_ and a signal on workReady_, so they never wait on the clipboard.
 * lastSeq_ holds the clipboard sequence number already seen, which keeps items from being sent
 * twice or echoed back.
 */
#include "internal/agent/channels/clip.h"

#include <fmt/format.h>

#include "internal/agent/channels/clip_sanitize.h"
#include "internal/base/thread.h"
#include "internal/protocol/checks.h"
#include "internal/protocol/json.h"

namespace agent {

namespace cmsg = protocol::clip;

namespace {

// Only PNG counts as a picture; every other mime is logged as text.
std::string_view Kind(std::string_view mime) { return mime == kMimePNG ? "afbeelding" : "tekst"; }

}  // namespace

clipSession::clipSession(std::shared_ptr<Clipboard> cb, std::shared_ptr<DataChannel> tx, std::shared_ptr<Writer> out,
                         std::stop_token done, const base::Clock& clock, clipTimings timings)
    : cb_(std::move(cb)),
      gate_(std::dynamic_pointer_cast<ClipGate>(cb_)),
      tx_(std::move(tx)),
      out_(out ? std::move(out) : DiscardWriter()),
      done_(std::move(done)),
      clock_(clock),
      t_(timings),
      lastSeq_(cb_->Seq()) {}

clipSession::~clipSession() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

base::Status clipSession::start() {
  std::call_once(once_, [this] {
    if (auto t = base::StartThread([this](std::stop_token st) { run(st); })) {
      task_ = std::move(*t);
    } else {
      noTask_ = t.error().Text();
    }
  });
  if (!noTask_.empty()) return base::Fail(noTask_);
  return {};
}

// Under mu_ because sendItem reads and advances outID_ on the thread.
void clipSession::setLastOutID(int64_t id) {
  std::lock_guard g(mu_);
  outID_ = id;
}

void clipSession::send(const protocol::ClipMsg& m) {
  if (auto text = protocol::EncodeJSON(m)) (void)tx_->SendText(*text);
}

void clipSession::run(std::stop_token own) {
  // The task ends with its owner or with the session, whichever comes first.
  std::stop_source stop;
  std::stop_callback byOwner(own, [&] { stop.request_stop(); });
  std::stop_callback bySession(done_, [&] { stop.request_stop(); });
  const std::stop_token st = stop.get_token();
  base::Duration nextPoll = clock_.Mono() + t_.poll;
  while (!st.stop_requested()) {
    const base::Duration now = clock_.Mono();
    if (now >= nextPoll) {
      poll(st);
      nextPoll += t_.poll;
      // If a poll overran its period, the next poll is one period from now instead of a burst of
      // catch-up polls. Example: with poll 300 ms, nextPoll 1300 and a poll that ended at 3000,
      // the next poll is at 3300.
      if (const auto after = clock_.Mono(); nextPoll <= after) nextPoll = after + t_.poll;
      continue;
    }
    // Counted before waiting, so a test sees the wait begin before it moves fake time.
    waits_++;
    (void)workReady_.RecvFor(clock_, st, nextPoll - now);
    std::optional<clipJob> job;
    {
      std::lock_guard g(workMu_);
      // The swap takes the job and leaves work_ empty for the next item.
      job.swap(work_);
    }
    if (job && !st.stop_requested()) apply(std::move(*job));
  }
}

void clipSession::poll(std::stop_token st) {
  // While the buffer is full or the pause runs, the sequence number is not marked seen, so the
  // change is picked up on a later poll.
  if (tx_->BufferedAmount() > kClipHighWater) return;
  {
    std::lock_guard g(mu_);
    if (clock_.Mono() < nextSend_) return;
  }
  const uint32_t seq = cb_->Seq();
  {
    std::lock_guard g(mu_);
    if (seq == lastSeq_) return;
    lastSeq_ = seq;  // seen from now on, whatever follows
  }
  // A copy made while the gate is shut is never sent later, because its sequence number is already
  // marked seen.
  if (gate_ && !gate_->ClipAllowed()) return;
  // A refused item is logged, reported to the console with its mime and followed by the longer
  // afterImage pause.
  auto tooBig = [&](std::string_view mime) {
    out_->Write(fmt::format("[klembord] naar de operator: {} te groot, niet verstuurd\n", Kind(mime)));
    send({.k = std::string(cmsg::kTooBig), .mime = std::string(mime)});
    std::lock_guard g(mu_);
    nextSend_ = clock_.Mono() + t_.afterImage;
  };
  auto read = cb_->Read();
  if (!read) {
    // A clipboard that holds more than an item may carry is told like an item that failed the check.
    if (base::Is(read.error(), ErrClipTooBig)) {
      const auto* kind = base::As<ClipTooBigMime>(read.error());
      tooBig(kind ? kind->mime : std::string(kMimeText));
    }
    return;
  }
  // An empty result means nothing usable is on the clipboard; nothing is sent.
  if (!*read) return;
  auto item = SanitizeClip(**read);
  if (!item) {
    // Other sanitizing failures drop the item without a word to the console.
    if (base::Is(item.error(), ErrClipTooBig)) tooBig((*read)->Mime);
    return;
  }
  const bool image = item->Mime == kMimePNG;
  sendItem(*item, st);
  std::lock_guard g(mu_);
  // The pause is set even when sendItem gave up part way.
  nextSend_ = clock_.Mono() + (image ? t_.afterImage : t_.afterText);
}

bool clipSession::waitForRoom(std::stop_token st) {
  // The deadline is reset on each call, that is, for each chunk, not for the whole item.
  const base::Duration giveUp = clock_.Mono() + t_.chunkWait;
  while (tx_->BufferedAmount() > kClipHighWater) {
    if (clock_.Mono() >= giveUp) return false;
    waits_++;
    if (!clock_.Sleep(t_.drainLook, st)) return false;
  }
  return !st.stop_requested();
}

void clipSession::sendItem(const ClipData& item, std::stop_token st) {
  int64_t id;
  {
    std::lock_guard g(mu_);
    // Ids run from 1 to kClipMaxID and then wrap: 0 becomes 1, and kClipMaxID becomes 1 again.
    outID_ = outID_ % kClipMaxID + 1;
    id = outID_;
  }
  const auto size = static_cast<int64_t>(item.Data.size());
  auto begin = protocol::EncodeJSON(protocol::ClipMsg{.k = std::string(cmsg::kBegin), .id = id, .mime = item.Mime, .size = size});
  if (!begin || !tx_->SendText(*begin)) return;
  std::span<const uint8_t> rest(item.Data);
  while (!rest.empty()) {
    if (!waitForRoom(st)) return;  // abandoned without "end"
    const size_t n = std::min(rest.size(), kClipChunk);
    if (!tx_->Send(rest.first(n))) return;
    rest = rest.subspan(n);
  }
  auto end = protocol::EncodeJSON(protocol::ClipMsg{.k = std::string(cmsg::kEnd), .id = id});
  if (!end || !tx_->SendText(*end)) return;
  out_->Write(fmt::format("[klembord] naar de operator: {}, {} bytes\n", Kind(item.Mime), size));
}

void clipSession::apply(clipJob job) {
  const auto kind = Kind(job.item.Mime);
  auto nack = [&] { send({.k = std::string(cmsg::kNack), .id = job.id}); };
  // Each refusal answers the console's id with a nack.
  if (gate_ && !gate_->ClipAllowed()) return nack();
  auto item = SanitizeClip(job.item);
  if (!item) {
    out_->Write(fmt::format("[klembord] van de operator: {} geweigerd ({})\n", kind, item.error().Text()));
    return nack();
  }
  if (auto st = cb_->Write(*item); !st) {
    out_->Write(fmt::format("[klembord] van de operator: {} niet gezet ({})\n", kind, st.error().Text()));
    return nack();
  }
  {
    // What was just written is not sent back.
    std::lock_guard g(mu_);
    // Recording the sequence number after the write keeps poll from sending the operator's item
    // back.
    lastSeq_ = cb_->Seq();
  }
  out_->Write(fmt::format("[klembord] van de operator: {}, {} bytes\n", kind, item->Data.size()));
  send({.k = std::string(cmsg::kAck), .id = job.id});
}

void clipSession::dropIncomingLocked() {
  inID_ = 0;
  inMime_.clear();
  inSize_ = 0;
  // Assigning a fresh vector releases the old buffer instead of only emptying it.
  inBuf_ = {};
}

void clipSession::handleText(std::string_view msg) {
  // Unlike chat, control messages are decoded leniently; the size is checked first.
  if (msg.size() > kMaxClipText) return;
  protocol::ClipMsg m;
  if (!protocol::DecodeLenient(msg, m)) return;
  std::optional<int64_t> nack;
  {
    std::lock_guard g(mu_);
    if (m.k == cmsg::kBegin) {
      // A limit of zero or less means the mime is not accepted. Any failed or over-rate begin also
      // cancels a transfer already open.
      const int64_t limit = protocol::MaxClipSize(m.mime);
      if (limit <= 0 || m.id < 1 || m.id > kClipMaxID || m.size < 1 || m.size > limit ||
          !inRate_.allowN(clock_.Mono(), kClipBeginsPerSecond, 1)) {
        dropIncomingLocked();
        return;
      }
      inID_ = m.id;
      inMime_ = m.mime;
      inSize_ = m.size;
      inBuf_ = {};
      // The reservation is bounded by the mime's limit, which was checked above.
      inBuf_.reserve(static_cast<size_t>(m.size));
      return;
    }
    // Any message other than an end for the open id is ignored and leaves the transfer open.
    if (m.k != cmsg::kEnd || inID_ == 0 || m.id != inID_) return;
    // A short transfer gets a nack; either way the transfer is closed below.
    if (static_cast<int64_t>(inBuf_.size()) != inSize_) {
      nack = inID_;
    } else {
      clipJob job{ClipData{inMime_, std::move(inBuf_), std::nullopt}, inID_};
      {
        std::lock_guard w(workMu_);
        work_ = std::move(job);  // the newest item wins
      }
      (void)workReady_.TrySend(Signal{});
    }
    dropIncomingLocked();
  }
  // Sent with the lock let go.
  if (nack) send({.k = std::string(cmsg::kNack), .id = *nack});
}

void clipSession::handleBinary(std::span<const uint8_t> data) {
  std::lock_guard g(mu_);
  // Chunks with no open transfer are ignored.
  if (inID_ == 0) return;
  if (data.empty() || data.size() > kClipChunk ||
      static_cast<int64_t>(data.size()) > inSize_ - static_cast<int64_t>(inBuf_.size())) {
    dropIncomingLocked();
    return;
  }
  inBuf_.insert(inBuf_.end(), data.begin(), data.end());
}

}  // namespace agent
