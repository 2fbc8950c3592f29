#include "internal/agent/signalling/wsconn.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

namespace agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A one-connection WebSocket server on 127.0.0.1 whose behaviour each test scripts.
class Server {
 public:
  using Script = std::function<void(websocket::stream<tcp::socket>&)>;
  explicit Server(Script script, bool handshake = true)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::jthread([this, script, handshake] {
      tcp::socket sock(ioc_);
      acceptor_.accept(sock);
      if (!handshake) {
        std::this_thread::sleep_for(1s);
        return;
      }
      websocket::stream<tcp::socket> ws(std::move(sock));
      beast::error_code ec;
      ws.accept(ec);
      if (!ec) script(ws);
    });
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/agent"; }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::jthread thread_;
};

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
  EXPECT_TRUE((*c)->Ping(5s));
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

}  // namespace
}  // namespace agent
