#include "internal/agent/signalling/wsconn.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/testing/task_limit.h"

namespace agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A one-connection WebSocket server on a loopback address whose behaviour each test scripts. It keeps
// the Host header of the upgrade request; without a handshake it holds the bare TCP connection until
// released.
class Server {
 public:
  using Script = std::function<void(websocket::stream<tcp::socket>&)>;
  explicit Server(Script script, bool handshake = true, const char* addr = "127.0.0.1")
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address(addr), 0)), released_(release_.get_future()) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::jthread([this, script, handshake] {
      tcp::socket sock(ioc_);
      acceptor_.accept(sock);
      accepted_.set_value();
      if (!handshake) {
        released_.wait_for(20s);
        return;
      }
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(sock, buf, req, ec);
      host_.set_value(std::string(req[http::field::host]));
      websocket::stream<tcp::socket> ws(std::move(sock));
      ws.accept(req, ec);
      if (!ec) script(ws);
    });
  }
  ~Server() {
    Release();
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/agent"; }
  uint16_t port() const { return port_; }
  void WaitAccepted() { accepted_.get_future().wait(); }
  // Ends a script that waits in Held().
  void Release() {
    std::call_once(releaseOnce_, [&] { release_.set_value(); });
  }
  void Held() { released_.wait_for(20s); }
  // The Host header of the upgrade request (once the script runs).
  std::string host() { return hostSeen_.get(); }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::promise<void> accepted_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::once_flag releaseOnce_;
  std::promise<std::string> host_;
  std::shared_future<std::string> hostSeen_ = host_.get_future();
  std::jthread thread_;
};

// Advances a fake clock in steps until f is ready; false when it is not within the real-time bound.
template <class F>
bool pumpUntilReady(base::FakeClock& clock, std::future<F>& f, base::Duration step = 100ms,
                    std::chrono::seconds bound = 10s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (f.wait_for(2ms) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > end) return false;
    clock.Advance(step);
  }
  return true;
}

// Dial options whose time-outs run on clock.
WsDialOptions onClock(const base::Clock& clock) {
  WsDialOptions o;
  o.clock = &clock;
  return o;
}

std::string readOne(websocket::stream<tcp::socket>& ws, beast::error_code& ec) {
  beast::flat_buffer b;
  ws.read(b, ec);
  return beast::buffers_to_string(b.data());
}

TEST(WsConn, WriteReadAndPing) {
  Server srv([](auto& ws) {
    beast::error_code ec;
    std::string m = readOne(ws, ec);  // answers our ping with a pong while it reads
    ws.write(asio::buffer("echo:" + m), ec);
    readOne(ws, ec);
  });
  auto c = DialWs(srv.url());
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Write("hallo", 10s));
  auto m = (*c)->Read();
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(*m, "echo:hallo");
  std::jthread reader([&] { (void)(*c)->Read(); });
  EXPECT_TRUE((*c)->Ping(5s, {}));
  (*c)->Abort();
}

TEST(WsConn, PeerCloseCodeAndReason) {
  Server srv([](auto& ws) {
    beast::error_code ec;
    ws.close(websocket::close_reason(websocket::close_code::policy_error, "protocolfout"), ec);
  });
  auto c = DialWs(srv.url());
  ASSERT_TRUE(c);
  auto m = (*c)->Read();
  ASSERT_FALSE(m);
  const WsClosed* cl = base::As<WsClosed>(m.error());
  ASSERT_NE(cl, nullptr) << m.error().Text();
  EXPECT_EQ(cl->code, 1008);
  EXPECT_EQ(cl->reason, "protocolfout");
}

TEST(WsConn, OurCloseReachesThePeer) {
  std::promise<std::pair<int, std::string>> seen;
  Server srv([&](auto& ws) {
    beast::error_code ec;
    readOne(ws, ec);
    seen.set_value({ws.reason().code, std::string(ws.reason().reason.data(), ws.reason().reason.size())});
  });
  auto c = DialWs(srv.url());
  ASSERT_TRUE(c);
  (*c)->Close(1000, "bundel vernieuwen");
  auto got = seen.get_future().get();
  EXPECT_EQ(got.first, 1000);
  EXPECT_EQ(got.second, "bundel vernieuwen");
}

TEST(WsConn, ReadLimit) {
  Server srv([](auto& ws) {
    beast::error_code ec;
    ws.write(asio::buffer(std::string(65536, 'a')), ec);
    ws.write(asio::buffer(std::string(65537, 'b')), ec);
    readOne(ws, ec);
  });
  auto c = DialWs(srv.url());
  ASSERT_TRUE(c);
  auto m = (*c)->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 65536u);
  EXPECT_FALSE((*c)->Read());
}

TEST(WsConn, DialFailures) {
  WsDialOptions quick;
  quick.timeout = 300ms;
  Server silent([](auto&) {}, false);  // accepts TCP, never answers the handshake
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(DialWs(silent.url(), quick));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  silent.Release();

  for (auto bad : {"http://127.0.0.1:1/agent", "ws://", "niets"}) EXPECT_FALSE(DialWs(bad, quick)) << bad;
  // Nothing listens on the port of a closed listener.
  uint16_t port;
  {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  EXPECT_FALSE(DialWs("ws://127.0.0.1:" + std::to_string(port) + "/agent", quick));
}

// A close frame written by hand (server frames are not masked): 1000, no reason.
const uint8_t kRawClose[] = {0x88, 0x02, 0x03, 0xE8};

TEST(WsConn, ClosingHandshakeDoesNotWaitForTheServerToDropTcp) {
  // The server answers or starts the closing handshake and then keeps the TCP connection open. Both
  // ends of the client, the read and our own close, give up on it shortly after the handshake.
  struct Case {
    const char* name;
    bool weClose;
  };
  for (auto c : {Case{"the server closes", false}, Case{"we close while a read runs", true}}) {
    SCOPED_TRACE(c.name);
    std::promise<int> closeFrame;  // the first byte of the client's close frame
    Server* self = nullptr;
    Server srv([&](auto& ws) {
      auto& sock = ws.next_layer();
      beast::error_code ec;
      uint8_t in[64];
      if (!c.weClose) asio::write(sock, asio::buffer(kRawClose), ec);
      size_t n = sock.read_some(asio::buffer(in), ec);  // our close frame, or the answer to the server's
      closeFrame.set_value(n > 0 && !ec ? in[0] : -1);
      if (c.weClose) asio::write(sock, asio::buffer(kRawClose), ec);
      self->Held();
    });
    self = &srv;
    base::FakeClock clock;
    auto conn = DialWs(srv.url(), onClock(clock));
    ASSERT_TRUE(conn) << conn.error().Text();
    auto read = std::async(std::launch::async, [&] { return (*conn)->Read(); });
    std::future<void> closed;
    if (c.weClose) closed = std::async(std::launch::async, [&] { (*conn)->Close(1000, "bundel vernieuwen"); });
    bool readDone = pumpUntilReady(clock, read, 100ms, 3s);
    EXPECT_TRUE(readDone) << "the read waited for the server to drop TCP";
    if (c.weClose) {
      EXPECT_TRUE(pumpUntilReady(clock, closed, 100ms, 3s)) << "Close waited for the server";
    }
    srv.Release();
    auto m = read.get();
    ASSERT_FALSE(m);
    EXPECT_EQ(closeFrame.get_future().get(), 0x88);
    if (readDone && !c.weClose) {
      const WsClosed* cl = base::As<WsClosed>(m.error());
      ASSERT_NE(cl, nullptr) << m.error().Text();
      EXPECT_EQ(cl->code, 1000);
    }
  }
}

TEST(WsConn, BinaryMessagesAreRefused) {
  Server srv([](auto& ws) {
    beast::error_code ec;
    ws.binary(true);
    ws.write(asio::buffer(std::string(R"({"t":"nonce_req","d":{}})")), ec);
    ws.text(true);
    ws.write(asio::buffer(std::string("tekst")), ec);
    readOne(ws, ec);
  });
  auto c = DialWs(srv.url());
  ASSERT_TRUE(c);
  auto m = (*c)->Read();
  ASSERT_FALSE(m) << *m;
  EXPECT_TRUE(base::Is(m.error(), ErrWsBinary)) << m.error().Text();
  // The connection itself is still usable: closing it is the caller's decision.
  auto next = (*c)->Read();
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(*next, "tekst");
}

TEST(WsConn, PingTimeoutCoversTheSendAndThePong) {
  // The ping frame is held up behind a large message the server does not read; once it is out, no pong
  // comes. The ping's one time-out counts from the call, not again from the send.
  std::promise<void> drain;
  Server srv([&](auto& ws) {
    auto& sock = ws.next_layer();
    sock.set_option(asio::socket_base::receive_buffer_size(64 << 10));  // no room for the whole message
    drain.get_future().wait();
    std::vector<uint8_t> buf(1 << 16);
    beast::error_code ec;
    while (!ec) sock.read_some(asio::buffer(buf), ec);  // reads bytes, never answers a ping
  });
  base::FakeClock clock;
  auto conn = DialWs(srv.url(), onClock(clock));
  ASSERT_TRUE(conn);
  auto write = std::async(std::launch::async, [&] { return (*conn)->Write(std::string(16 << 20, 'x'), 1h); });
  // Frames of the message fill the socket in a few milliseconds; a ping started before that would go
  // out between them at once, and the test would show less (never fail wrongly).
  std::this_thread::sleep_for(300ms);
  auto ping = std::async(std::launch::async, [&] { return (*conn)->Ping(60s, {}); });
  while (clock.Waiters() < 2) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 59; ++i) clock.Advance(1s);
  drain.set_value();
  ASSERT_EQ(write.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(write.get());
  std::this_thread::sleep_for(50ms);  // the ping frame follows the message
  // Its own 60 s are over at once; a wait for the pong begun anew would last until 119 s. The pump moves
  // the clock on faster than a busy machine lets the ping notice, so the line between the two is drawn far
  // from both.
  ASSERT_TRUE(pumpUntilReady(clock, ping, 100ms, 20s) && clock.Mono() < 100s) << "the pong was waited for anew";
  EXPECT_FALSE(ping.get());
  (*conn)->Abort();
}

// Our close while a write of ours cannot get out (a server that reads nothing): the close's handshake cannot
// begin behind that write, so it waits for it only the handshake's own limit, then drops the connection,
// which ends the write too.
TEST(WsConn, OurCloseWaitsForAWriteOnlyWithinItsLimit) {
  Server* self = nullptr;
  std::promise<void> arriving;
  Server srv([&](auto& ws) {
    auto& sock = ws.next_layer();
    sock.set_option(asio::socket_base::receive_buffer_size(64 << 10));
    uint8_t first[1];
    beast::error_code ec;
    asio::read(sock, asio::buffer(first), ec);  // the message is on its way: the write holds the connection
    arriving.set_value();
    self->Held();
  });
  self = &srv;
  auto conn = DialWs(srv.url());
  ASSERT_TRUE(conn);
  auto write = std::async(std::launch::async, [&] { return (*conn)->Write(std::string(16 << 20, 'x'), 1h); });
  ASSERT_EQ(arriving.get_future().wait_for(20s), std::future_status::ready);
  auto closed = std::async(std::launch::async, [&] { (*conn)->Close(1008, "protocolfout"); });
  // Well before the server itself lets go (20 s).
  const bool closeReturned = closed.wait_for(15s) == std::future_status::ready;
  EXPECT_TRUE(closeReturned) << "the close waited for the write";
  (*conn)->Abort();
  srv.Release();
  ASSERT_EQ(write.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(write.get());
}

// A server that never answers the ping: the wait for the pong ends with the run's stop, and with an
// abort of the connection, not only at the ping's time-out.
TEST(WsConn, APingEndsWithAStopOrAnAbort) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "stop");
    Server* self = nullptr;
    Server srv([&](auto&) { self->Held(); });  // never reads, so never answers
    self = &srv;
    base::FakeClock clock;
    auto conn = DialWs(srv.url(), onClock(clock));
    ASSERT_TRUE(conn) << conn.error().Text();
    std::stop_source stop;
    auto ping = std::async(std::launch::async, [&] { return (*conn)->Ping(60s, stop.get_token()); });
    while (clock.Waiters() < 1) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // the ping frame is out: the wait is for the pong
    if (abort) {
      (*conn)->Abort();
    } else {
      stop.request_stop();
    }
    const bool ended = ping.wait_for(2s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the ping waited for its time-out";
    if (!ended) clock.Advance(61s);
    EXPECT_FALSE(ping.get());
    srv.Release();
  }
}

TEST(WsConn, DialFollowsTheStopTokenAndTheTimeOut) {
  // A server that never answers the handshake, and a name lookup that never returns.
  Server silent([](auto&) {}, false);
  std::mutex mu;
  std::vector<std::function<void(base::Result<std::vector<std::string>>)>> lookups;
  auto stuckLookup = [&](const std::string&, std::function<void(base::Result<std::vector<std::string>>)> done) {
    std::lock_guard g(mu);
    lookups.push_back(std::move(done));
  };
  struct Case {
    const char* name;
    bool stuckResolver;
    bool stop;  // else the time-out
    const char* want;
  };
  for (auto c : {Case{"stop during the handshake", false, true, "verbinden afgebroken"},
                 Case{"stop during the lookup", true, true, "verbinden afgebroken"},
                 Case{"time-out during the lookup", true, false, "time-out bij het verbinden"}}) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    std::stop_source stop;
    WsDialOptions o;
    o.clock = &clock;
    o.stop = stop.get_token();
    o.timeout = 20s;
    if (c.stuckResolver) o.lookup = stuckLookup;
    std::string url = c.stuckResolver ? "ws://server.test/agent" : silent.url();
    auto dialled = std::async(std::launch::async, [&] { return DialWs(url, o); });
    if (!c.stuckResolver) silent.WaitAccepted();
    while (clock.Waiters() < 1) std::this_thread::sleep_for(1ms);
    bool done;
    if (c.stop) {
      stop.request_stop();
      done = dialled.wait_for(5s) == std::future_status::ready;
    } else {
      done = pumpUntilReady(clock, dialled, 1s, 5s);
    }
    ASSERT_TRUE(done) << "the dial went on";
    auto r = dialled.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // A lookup that answers after the dial gave up finds nothing that is gone.
  std::lock_guard g(mu);
  for (auto& done : lookups) done(std::vector<std::string>{"127.0.0.1"});
}

TEST(WsConn, HostHeader) {
  struct Case {
    const char* addr;
    std::string (*url)(uint16_t port);
    std::string (*want)(uint16_t port);
  };
  const Case cases[] = {
      {"127.0.0.1", [](uint16_t p) { return fmt::format("ws://127.0.0.1:{}/agent", p); },
       [](uint16_t p) { return fmt::format("127.0.0.1:{}", p); }},
      // A name goes through the system's lookup.
      {"127.0.0.1", [](uint16_t p) { return fmt::format("ws://localhost:{}/agent", p); },
       [](uint16_t p) { return fmt::format("localhost:{}", p); }},
      // Last: skipped where the machine has no IPv6 loopback.
      {"::1", [](uint16_t p) { return fmt::format("ws://[::1]:{}/agent", p); },
       [](uint16_t p) { return fmt::format("[::1]:{}", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url(0));
    std::optional<Server> srv;
    try {
      srv.emplace([](auto& ws) {
        beast::error_code ec;
        readOne(ws, ec);
      }, true, c.addr);
    } catch (const boost::system::system_error&) {
      GTEST_SKIP() << "no loopback address " << c.addr;
    }
    auto conn = DialWs(c.url(srv->port()));
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ(srv->host(), c.want(srv->port()));
    (*conn)->Close(1000, "");
  }
}

// A dial while no thread can be made for the connection fails with the system's reason, and the next one
// works once threads can be made again. Run in a process of its own as a user that has no other process.
int dialWithNoTasksLeft() {
  if (!base::testing::becomeUnusedUser()) return 2;
  Server srv([](websocket::stream<tcp::socket>& ws) {
    beast::error_code ec;
    (void)readOne(ws, ec);
  });
  rlimit was{};
  if (!base::testing::leaveTasks(0, was)) return 3;
  ::alarm(30);
  auto refused = DialWs(srv.url());
  if (refused || !refused.error().Text().starts_with("taak niet te starten: ")) return 4;
  if (::setrlimit(RLIMIT_NPROC, &was) != 0) return 3;
  auto dialled = DialWs(srv.url());
  if (!dialled) return 5;
  (*dialled)->Abort();
  return 0;
}

TEST(WsConnDeathTest, ADialWithoutAThreadFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(dialWithNoTasksLeft()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace agent
