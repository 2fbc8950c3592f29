#include "internal/agent/signalling/wsconn.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/thread.h"
#include "internal/httpc/target.h"
#include "internal/httpc/tls.h"

namespace agent {

const base::Error ErrWsBinary = base::Error::Sentinel("binair bericht");

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The whole closing handshake that we start; before it, a write of ours in progress is waited for as long
// again at most (the caller's writes have a limit of their own, the send's 10 s).
constexpr base::Duration kCloseTimeout = std::chrono::seconds(5);
// After the peer's close frame: the time the server has to drop the TCP connection before we do.
constexpr base::Duration kCloseGrace = std::chrono::seconds(1);

constexpr std::string_view kDialStopped = "verbinden afgebroken";
constexpr std::string_view kDialTimedOut = "time-out bij het verbinden";

base::Error netError(const beast::error_code& ec) { return base::Error(ec.message()); }

// What the I/O thread reports to the callers' threads. Completion handlers hold it, not the
// connection, so a handler that runs after a caller gave up touches nothing that is gone.
struct Sync {
  std::mutex mu;
  std::condition_variable_any cv;
  bool closeSeen = false;  // the peer's close frame arrived
  bool aborted = false;    // the connection was dropped: no pong can come any more
  uint64_t pongs = 0;

  template <class F>
  void Update(F f) {
    {
      std::lock_guard g(mu);
      f();
    }
    cv.notify_all();
  }
};

using httpc::Target;

template <class Stream>
class Conn final : public WsConn {
 public:
  template <class... Args>
  Conn(asio::io_context& ioc, const base::Clock& clock, Args&&... args)
      : ws_(std::forward<Args>(args)...), ioc_(ioc), clock_(clock) {}

  ~Conn() override {
    if (!noThread_) Abort();
  }

  // Drops the connection on the caller's thread, for a connection whose I/O thread never ran (nothing
  // else touches the stream then); the destructor then waits for nothing.
  void AbortHere() {
    noThread_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
    sync_->Update([&] { sync_->aborted = true; });
  }

  Stream& stream() { return ws_; }

  void init(size_t readLimit) {
    ws_.read_message_max(readLimit);
    ws_.control_callback([sync = sync_](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::pong) sync->Update([&] { ++sync->pongs; });
      if (kind == ws::frame_type::close) sync->Update([&] { sync->closeSeen = true; });
    });
  }

  base::Result<std::string> Read() override {
    auto res = std::make_shared<std::optional<base::Result<std::string>>>();
    auto buf = std::make_shared<beast::flat_buffer>();
    asio::post(ioc_, [this, res, buf] {
      ws_.async_read(*buf, [this, res, buf, sync = sync_](beast::error_code ec, size_t) {
        // A connection that we dropped after the peer's close frame still ended with that frame.
        bool peerClosed = ec == ws::error::closed;
        if (ec && !peerClosed) {
          std::lock_guard g(sync->mu);
          peerClosed = sync->closeSeen;
        }
        base::Result<std::string> r;
        if (peerClosed) {
          std::string reason(ws_.reason().reason.data(), ws_.reason().reason.size());
          r = base::Fail(base::Error(fmt::format("verbinding gesloten ({} {})", ws_.reason().code, reason))
                             .WithPayload(WsClosed{static_cast<uint16_t>(ws_.reason().code), reason}));
        } else if (ec) {
          r = base::Fail(netError(ec));
        } else if (ws_.got_binary()) {
          r = base::Fail(ErrWsBinary);
        } else {
          r = beast::buffers_to_string(buf->data());
        }
        sync->Update([&] { *res = std::move(r); });
      });
    });
    auto done = [&] { return res->has_value(); };
    std::unique_lock l(sync_->mu);
    sync_->cv.wait(l, [&] { return done() || sync_->closeSeen; });
    // After the peer's close frame the library answers it and then waits, without a limit of its own,
    // for the server to drop the TCP connection: the server gets a moment, then we drop it.
    if (!clock_.WaitFor(l, sync_->cv, {}, kCloseGrace, done)) {
      l.unlock();
      Abort();
      l.lock();
      sync_->cv.wait(l, done);
    }
    return std::move(**res);
  }

  base::Status Write(std::string_view text, base::Duration timeout) override {
    std::lock_guard g(writeMu_);
    auto res = std::make_shared<std::optional<beast::error_code>>();
    auto msg = std::make_shared<std::string>(text);
    asio::post(ioc_, [this, res, msg] {
      ws_.text(true);
      ws_.async_write(asio::buffer(*msg), [res, msg, sync = sync_](beast::error_code ec, size_t) {
        sync->Update([&] { *res = ec; });
      });
    });
    auto done = [&] { return res->has_value(); };
    std::unique_lock l(sync_->mu);
    if (!clock_.WaitFor(l, sync_->cv, {}, timeout, done)) {
      l.unlock();
      Abort();
      l.lock();
      sync_->cv.wait(l, done);
      return base::Fail("schrijven duurde te lang");
    }
    if (auto ec = **res) return base::Fail(netError(ec));
    return {};
  }

  base::Status Ping(base::Duration timeout, std::stop_token stop) override {
    const auto start = clock_.Mono();
    uint64_t pongsBefore;
    {
      std::lock_guard g(sync_->mu);
      if (sync_->aborted) return base::Fail("verbinding verbroken");
      pongsBefore = sync_->pongs;
    }
    auto sent = std::make_shared<std::optional<beast::error_code>>();
    asio::post(ioc_, [this, sent] {
      ws_.async_ping({}, [sent, sync = sync_](beast::error_code ec) { sync->Update([&] { *sent = ec; }); });
    });
    auto gaveUp = [&] { return base::Fail(stop.stop_requested() ? "ping afgebroken" : "ping duurde te lang"); };
    std::unique_lock l(sync_->mu);
    if (!clock_.WaitFor(l, sync_->cv, stop, timeout, [&] { return sent->has_value(); })) return gaveUp();
    if (auto ec = **sent) return base::Fail(netError(ec));
    // One time-out covers the send and the answer; a dropped connection answers no more.
    auto left = timeout - (clock_.Mono() - start);
    if (!clock_.WaitFor(l, sync_->cv, stop, left, [&] { return sync_->pongs != pongsBefore || sync_->aborted; })) {
      return gaveUp();
    }
    if (sync_->pongs == pongsBefore) return base::Fail("verbinding verbroken");
    return {};
  }

  void Close(uint16_t code, std::string_view reason) override {
    // The handshake is a write of its own: it waits for one in progress, and past that limit it is given
    // up and the connection dropped, which ends that write too.
    std::unique_lock g(writeMu_, std::defer_lock);
    if (!g.try_lock_for(kCloseTimeout)) {
      Abort();
      return;
    }
    auto res = std::make_shared<bool>(false);
    ws::close_reason cr(static_cast<ws::close_code>(code), beast::string_view(reason.data(), reason.size()));
    asio::post(ioc_, [this, res, cr] {
      if (!ws_.is_open()) {
        sync_->Update([&] { *res = true; });
        return;
      }
      ws_.async_close(cr, [res, sync = sync_](beast::error_code) { sync->Update([&] { *res = true; }); });
    });
    auto done = [&] { return *res; };
    const auto start = clock_.Mono();
    std::unique_lock l(sync_->mu);
    // The whole handshake is bounded; once the peer's close frame has been seen (a read was running),
    // the server has only a moment left to drop the TCP connection.
    if (clock_.WaitFor(l, sync_->cv, {}, kCloseTimeout, [&] { return done() || sync_->closeSeen; }) && !done()) {
      auto left = kCloseTimeout - (clock_.Mono() - start);
      clock_.WaitFor(l, sync_->cv, {}, std::min(left, kCloseGrace), done);
    }
    l.unlock();
    Abort();
    l.lock();
    sync_->cv.wait(l, done);
  }

  void Abort() override {
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(ioc_, [this, &done] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).close();
      sync_->Update([&] { sync_->aborted = true; });
      done.set_value();
    });
    f.wait();
  }

 private:
  Stream ws_;
  asio::io_context& ioc_;
  const base::Clock& clock_;
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::timed_mutex writeMu_;
  bool noThread_ = false;  // set before any other thread could see the connection
};

using PlainStream = ws::stream<beast::tcp_stream>;
using TLSStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

// Owns the I/O thread; the connection lives inside it and is destroyed before the thread stops.
template <class Stream>
class Owner final : public WsConn {
 public:
  Owner() : work_(asio::make_work_guard(ioc_)) {}
  ~Owner() override {
    conn_.reset();
    work_.reset();
    ioc_.stop();
  }
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<asio::ssl::context> ssl_;
  std::unique_ptr<Conn<Stream>> conn_;
  std::jthread thread_;

  // Runs the I/O thread; the system's reason when it cannot be made (the connection is then dropped
  // here, and what was posted to it never runs).
  base::Status start() {
    auto t = base::StartThread([this] { ioc_.run(); });
    if (!t) {
      conn_->AbortHere();
      return std::unexpected(t.error());
    }
    thread_ = std::move(*t);
    return {};
  }
  base::Result<std::string> Read() override { return conn_->Read(); }
  base::Status Write(std::string_view t, base::Duration d) override { return conn_->Write(t, d); }
  base::Status Ping(base::Duration d, std::stop_token st) override { return conn_->Ping(d, std::move(st)); }
  void Close(uint16_t c, std::string_view r) override { conn_->Close(c, r); }
  void Abort() override { conn_->Abort(); }
};

template <class Stream>
asio::awaitable<void> handshake(Stream& s, Target t, std::vector<tcp::endpoint> endpoints, base::Duration timeout) {
  auto& tcpStream = beast::get_lowest_layer(s);
  tcpStream.expires_after(timeout);
  co_await tcpStream.async_connect(endpoints, asio::use_awaitable);
  // Frames leave at once: with Nagle's algorithm a small write right after another (a trickled
  // candidate after the answer, a ping, the upgrade request after the TLS handshake) waits for the
  // peer's acknowledgement, delayed by up to 40 ms.
  boost::system::error_code ignored;
  tcpStream.socket().set_option(tcp::no_delay(true), ignored);
  if constexpr (std::is_same_v<Stream, TLSStream>) {
    if (!httpc::PrepareClient(s.next_layer(), t.host)) throw boost::system::system_error(asio::error::invalid_argument);
    co_await s.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  }
  tcpStream.expires_never();
  ws::stream_base::timeout opt{};
  opt.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  opt.idle_timeout = ws::stream_base::none();
  opt.keep_alive_pings = false;
  s.set_option(opt);
  co_await s.async_handshake(t.hostHeader, t.path, asio::use_awaitable);
}

template <class Stream>
base::Result<std::unique_ptr<WsConn>> dial(const Target& t, const WsDialOptions& opts) {
  const base::Clock& clock = *opts.clock;
  const auto start = clock.Mono();
  auto endpoints = httpc::Resolve(t.host, t.port, opts.lookup, clock, opts.stop, opts.timeout,
                                 httpc::GiveUp{base::Error(std::string(kDialStopped)),
                                               base::Error(std::string(kDialTimedOut))});
  if (!endpoints) return base::Fail(endpoints.error());

  auto owner = std::make_unique<Owner<Stream>>();
  if constexpr (std::is_same_v<Stream, TLSStream>) {
    auto ctx = httpc::ClientContext(opts.caFile);
    if (!ctx) return base::Fail(ctx.error());
    owner->ssl_ = std::move(*ctx);
    owner->conn_ = std::make_unique<Conn<Stream>>(owner->ioc_, clock, owner->ioc_, *owner->ssl_);
  } else {
    owner->conn_ = std::make_unique<Conn<Stream>>(owner->ioc_, clock, owner->ioc_);
  }
  owner->conn_->init(opts.readLimit);

  struct Outcome {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<std::exception_ptr> done;
  };
  auto out = std::make_shared<Outcome>();
  asio::co_spawn(owner->ioc_, handshake(owner->conn_->stream(), t, std::move(*endpoints), opts.timeout),
                 [out](std::exception_ptr e) {
                   {
                     std::lock_guard g(out->mu);
                     out->done = e;
                   }
                   out->cv.notify_all();
                 });
  if (auto st = owner->start(); !st) return base::Fail(fmt::format("taak niet te starten: {}", st.error().Text()));
  auto finished = [&] { return out->done.has_value(); };
  std::unique_lock l(out->mu);
  if (!clock.WaitFor(l, out->cv, opts.stop, opts.timeout - (clock.Mono() - start), finished)) {
    l.unlock();
    owner->conn_->Abort();
    l.lock();
    out->cv.wait(l, finished);
    return base::Fail(std::string(opts.stop.stop_requested() ? kDialStopped : kDialTimedOut));
  }
  if (auto e = *out->done) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      return base::Fail(netError(err.code()));
    } catch (const std::exception& err) {
      return base::Fail(err.what());
    }
  }
  return std::unique_ptr<WsConn>(std::move(owner));
}

}  // namespace

base::Result<std::unique_ptr<WsConn>> DialWs(std::string_view url, const WsDialOptions& opts) {
  auto t = httpc::ParseTarget(url, "ws", "wss");
  if (!t) return base::Fail(t.error());
  if (t->tls) return dial<TLSStream>(*t, opts);
  return dial<PlainStream>(*t, opts);
}

}  // namespace agent
