#include "internal/agent/signalling/wsconn.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kCloseTimeout = std::chrono::seconds(5);

base::Error netError(const beast::error_code& ec) { return base::Error(ec.message()); }

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;  // path and query
};

base::Result<Target> parseURL(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return base::Fail("ongeldige URL");
  Target t;
  std::string scheme = u->scheme();
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return base::Fail("URL is geen ws of wss");
  }
  t.host = u->host_address();
  if (t.host.empty()) return base::Fail("URL zonder host");
  if (u->host_type() == boost::urls::host_type::ipv6) t.host = std::string(u->host_address());
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

// A future that gives up after a timeout; the caller then tears the connection down.
template <class T>
bool waitFor(std::future<T>& f, base::Duration d) {
  return f.wait_for(d) == std::future_status::ready;
}

template <class Stream>
class Conn final : public WsConn {
 public:
  template <class... Args>
  explicit Conn(asio::io_context& ioc, Args&&... args) : ws_(std::forward<Args>(args)...), ioc_(ioc) {}

  ~Conn() override { Abort(); }

  Stream& stream() { return ws_; }

  void init(size_t readLimit) {
    ws_.read_message_max(readLimit);
    ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::pong) {
        std::lock_guard g(pingMu_);
        if (pong_) {
          pong_->set_value();
          pong_.reset();
        }
      }
    });
  }

  base::Result<std::string> Read() override {
    auto done = std::make_shared<std::promise<base::Result<std::string>>>();
    auto buf = std::make_shared<beast::flat_buffer>();
    asio::post(ioc_, [this, done, buf] {
      ws_.async_read(*buf, [this, done, buf](beast::error_code ec, size_t) {
        if (ec) {
          base::Error err = netError(ec);
          if (ec == ws::error::closed) {
            err = base::Error(fmt::format("verbinding gesloten ({} {})", ws_.reason().code,
                                          std::string(ws_.reason().reason.data(), ws_.reason().reason.size())))
                      .WithPayload(WsClosed{static_cast<uint16_t>(ws_.reason().code), std::string(ws_.reason().reason.data(), ws_.reason().reason.size())});
          }
          done->set_value(base::Fail(err));
          return;
        }
        done->set_value(beast::buffers_to_string(buf->data()));
      });
    });
    return done->get_future().get();
  }

  base::Status Write(std::string_view text, base::Duration timeout) override {
    std::lock_guard g(writeMu_);
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto msg = std::make_shared<std::string>(text);
    asio::post(ioc_, [this, done, msg] {
      ws_.text(true);
      ws_.async_write(asio::buffer(*msg), [done, msg](beast::error_code ec, size_t) { done->set_value(ec); });
    });
    auto f = done->get_future();
    if (!waitFor(f, timeout)) {
      Abort();
      f.wait();
      return base::Fail("schrijven duurde te lang");
    }
    if (auto ec = f.get()) return base::Fail(netError(ec));
    return {};
  }

  base::Status Ping(base::Duration timeout) override {
    std::future<void> pong;
    {
      std::lock_guard g(pingMu_);
      pong_.emplace();
      pong = pong_->get_future();
    }
    auto sent = std::make_shared<std::promise<beast::error_code>>();
    asio::post(ioc_, [this, sent] { ws_.async_ping({}, [sent](beast::error_code ec) { sent->set_value(ec); }); });
    auto sf = sent->get_future();
    auto clear = [this] {
      std::lock_guard g(pingMu_);
      pong_.reset();
    };
    if (!waitFor(sf, timeout)) {
      clear();
      return base::Fail("ping duurde te lang");
    }
    if (auto ec = sf.get()) {
      clear();
      return base::Fail(netError(ec));
    }
    if (!waitFor(pong, timeout)) {
      clear();
      return base::Fail("geen pong");
    }
    return {};
  }

  void Close(uint16_t code, std::string_view reason) override {
    std::lock_guard g(writeMu_);
    auto done = std::make_shared<std::promise<void>>();
    ws::close_reason cr(static_cast<ws::close_code>(code), beast::string_view(reason.data(), reason.size()));
    asio::post(ioc_, [this, done, cr] {
      if (!ws_.is_open()) {
        done->set_value();
        return;
      }
      ws_.async_close(cr, [done](beast::error_code) { done->set_value(); });
    });
    auto f = done->get_future();
    if (!waitFor(f, kCloseTimeout)) {
      Abort();
      f.wait();
    }
    Abort();
  }

  void Abort() override {
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(ioc_, [this, &done] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).close();
      done.set_value();
    });
    f.wait();
  }

 private:
  Stream ws_;
  asio::io_context& ioc_;
  std::mutex writeMu_;
  std::mutex pingMu_;
  std::optional<std::promise<void>> pong_;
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
  std::optional<asio::ssl::context> ssl_;
  std::unique_ptr<Conn<Stream>> conn_;
  std::jthread thread_;

  void start() {
    thread_ = std::jthread([this] { ioc_.run(); });
  }
  base::Result<std::string> Read() override { return conn_->Read(); }
  base::Status Write(std::string_view t, base::Duration d) override { return conn_->Write(t, d); }
  base::Status Ping(base::Duration d) override { return conn_->Ping(d); }
  void Close(uint16_t c, std::string_view r) override { conn_->Close(c, r); }
  void Abort() override { conn_->Abort(); }
};

template <class Stream>
asio::awaitable<void> handshake(Stream& s, Target t, base::Duration timeout, std::optional<asio::ssl::context>&) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(t.host, t.port, asio::use_awaitable);
  auto& tcpStream = beast::get_lowest_layer(s);
  tcpStream.expires_after(timeout);
  co_await tcpStream.async_connect(endpoints, asio::use_awaitable);
  if constexpr (std::is_same_v<Stream, TLSStream>) {
    boost::system::error_code ec;
    asio::ip::make_address(t.host, ec);
    if (ec && !SSL_set_tlsext_host_name(s.next_layer().native_handle(), t.host.c_str())) {
      throw boost::system::system_error(asio::error::invalid_argument);
    }
    s.next_layer().set_verify_mode(asio::ssl::verify_peer);
    s.next_layer().set_verify_callback(asio::ssl::host_name_verification(t.host));
    co_await s.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  }
  tcpStream.expires_never();
  ws::stream_base::timeout opt{};
  opt.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  opt.idle_timeout = ws::stream_base::none();
  opt.keep_alive_pings = false;
  s.set_option(opt);
  std::string hostHeader = t.host;
  if (!((t.tls && t.port == "443") || (!t.tls && t.port == "80"))) hostHeader += ":" + t.port;
  co_await s.async_handshake(hostHeader, t.path, asio::use_awaitable);
}

template <class Stream>
base::Result<std::unique_ptr<WsConn>> dial(const Target& t, const WsDialOptions& opts) {
  auto owner = std::make_unique<Owner<Stream>>();
  if constexpr (std::is_same_v<Stream, TLSStream>) {
    owner->ssl_.emplace(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    if (opts.caFile.empty()) {
      owner->ssl_->set_default_verify_paths(ec);
    } else {
      owner->ssl_->load_verify_file(opts.caFile, ec);
    }
    if (ec) return base::Fail(netError(ec));
    owner->conn_ = std::make_unique<Conn<Stream>>(owner->ioc_, owner->ioc_, *owner->ssl_);
  } else {
    owner->conn_ = std::make_unique<Conn<Stream>>(owner->ioc_, owner->ioc_);
  }
  owner->conn_->init(opts.readLimit);
  auto fut = asio::co_spawn(owner->ioc_, handshake(owner->conn_->stream(), t, opts.timeout, owner->ssl_),
                            asio::use_future);
  owner->start();
  if (fut.wait_for(opts.timeout) != std::future_status::ready) {
    owner->conn_->Abort();
    fut.wait();
    return base::Fail("time-out bij het verbinden");
  }
  try {
    fut.get();
  } catch (const boost::system::system_error& e) {
    return base::Fail(netError(e.code()));
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  return std::unique_ptr<WsConn>(std::move(owner));
}

}  // namespace

base::Result<std::unique_ptr<WsConn>> DialWs(std::string_view url, const WsDialOptions& opts) {
  auto t = parseURL(url);
  if (!t) return base::Fail(t.error());
  if (t->tls) return dial<TLSStream>(*t, opts);
  return dial<PlainStream>(*t, opts);
}

}  // namespace agent
