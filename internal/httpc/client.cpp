#include "internal/httpc/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "internal/httpc/target.h"
#include "internal/httpc/tls.h"

namespace httpc {

const base::Error ErrTimeout = base::Error::Sentinel("time-out");
const base::Error ErrStopped = base::Error::Sentinel("verzoek afgebroken");

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// How often the waiting caller looks at its stop and its deadline.
constexpr auto kPoll = std::chrono::milliseconds(50);
// The wait for a name lookup of a request without a time limit.
constexpr base::Duration kNoLimit = std::chrono::hours(24 * 365);

// The file a body goes into; closed on every path, the close's error reported once.
class OutFile {
 public:
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Status Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    path_ = path;
    return {};
  }
  base::Status Write(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Fail(fmt::format("write {}: {}", path_, std::strerror(errno)));
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }
  base::Status Close() {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return base::Fail(fmt::format("close {}: {}", path_, std::strerror(errno)));
    return {};
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// What the coroutine hands back to the waiting caller.
struct Outcome {
  bool done = false;
  std::exception_ptr exc;
  std::optional<base::Error> err;  // a failure that is not the network's (the file)
  Response resp;
};

using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
asio::awaitable<void> exchange(Stream& s, const Target& t, std::vector<tcp::endpoint> endpoints, const Request& req,
                               Outcome& out) {
  auto& lowest = beast::get_lowest_layer(s);
  co_await lowest.async_connect(endpoints, asio::use_awaitable);
  // The request leaves at once, not after the acknowledgement of the TLS handshake's last message
  // (Nagle's algorithm holds a small write while data is unacknowledged).
  beast::error_code ignored;
  lowest.socket().set_option(tcp::no_delay(true), ignored);
  if constexpr (std::is_same_v<Stream, TLSStream>) {
    if (auto st = PrepareClient(s, t.host); !st) {
      out.err = st.error();
      co_return;
    }
    co_await s.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  }

  http::request<http::string_body> r;
  r.method_string(req.method);
  r.target(t.path);
  r.version(11);
  r.set(http::field::host, t.hostHeader);
  r.set(http::field::connection, "close");
  for (const auto& h : req.headers) r.set(h.name, h.value);
  r.body() = req.body;
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") r.prepare_payload();
  co_await http::async_write(s, r, asio::use_awaitable);

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> p;
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  co_await http::async_read_header(s, buf, p, asio::use_awaitable);
  Response& resp = out.resp;
  resp.status = static_cast<int>(p.get().result_int());
  for (const auto& f : p.get()) resp.headers.push_back({std::string(f.name_string()), std::string(f.value())});

  OutFile file;
  resp.toFile = !req.file.empty() && resp.status == 200;
  if (resp.toFile) {
    if (auto st = file.Open(req.file); !st) {
      out.err = st.error();
      co_return;
    }
  }
  const uint64_t want = req.limit == std::numeric_limits<uint64_t>::max() ? req.limit : req.limit + 1;
  std::array<char, 16384> chunk{};
  while (!p.is_done() && resp.bytes < want) {
    const size_t room = static_cast<size_t>(std::min<uint64_t>(chunk.size(), want - resp.bytes));
    p.get().body().data = chunk.data();
    p.get().body().size = room;
    auto [ec, n] = co_await http::async_read(s, buf, p, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
    const size_t got = room - p.get().body().size;
    if (resp.toFile) {
      if (auto st = file.Write(chunk.data(), got); !st) {
        out.err = st.error();
        co_return;
      }
    } else {
      resp.body.append(chunk.data(), got);
    }
    resp.bytes += got;
  }
  if (auto st = file.Close(); !st) out.err = st.error();
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

template <class Stream>
base::Result<Response> run(const Client& client, const Target& t, const Request& req) {
  const base::Clock& clock = *client.clock;
  const auto start = clock.Mono();
  const bool limited = client.timeout > base::Duration::zero();
  // The name lookup comes first and on its own: the system's resolver cannot be interrupted, so the
  // request stops waiting for it at its deadline or its stop.
  auto endpoints = Resolve(t.host, t.port, client.lookup, clock, req.stop, limited ? client.timeout : kNoLimit,
                           GiveUp{ErrStopped, ErrTimeout});
  if (!endpoints) return base::Fail(endpoints.error());

  asio::io_context ioc;
  std::unique_ptr<asio::ssl::context> ssl;
  std::optional<Stream> stream;
  if constexpr (std::is_same_v<Stream, TLSStream>) {
    auto ctx = ClientContext(client.caFile);
    if (!ctx) return base::Fail(ctx.error());
    ssl = std::move(*ctx);
    stream.emplace(ioc, *ssl);
  } else {
    stream.emplace(ioc);
  }

  Outcome out;
  asio::co_spawn(ioc, exchange(*stream, t, std::move(*endpoints), req, out), [&out](std::exception_ptr e) {
    out.done = true;
    out.exc = e;
  });
  // One deadline over every step, the lookup's time included. Every step waits on the socket, so
  // closing it makes whichever step is waiting fail at once; it is closed again on every turn after a
  // cut, so that no later step can open a socket of its own.
  std::optional<base::Error> cut;
  while (!out.done) {
    ioc.run_one_for(kPoll);
    if (out.done) break;
    if (!cut && req.stop.stop_requested()) cut = ErrStopped;
    if (!cut && limited && clock.Mono() - start >= client.timeout) cut = ErrTimeout;
    if (cut) beast::get_lowest_layer(*stream).close();
  }
  if (cut) return base::Fail(*cut);
  if (out.exc) {
    try {
      std::rethrow_exception(out.exc);
    } catch (const boost::system::system_error& e) {
      return base::Fail(e.code().message());
    } catch (const std::exception& e) {
      return base::Fail(e.what());
    }
  }
  if (out.err) return base::Fail(*out.err);
  return std::move(out.resp);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::string Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return {};
}

base::Result<Response> Do(const Client& client, const Request& req) {
  auto t = ParseTarget(req.url, "http", "https");
  if (!t) return base::Fail(t.error());
  if (req.stop.stop_requested()) return base::Fail(ErrStopped);
  if (t->tls) return run<TLSStream>(client, *t, req);
  return run<PlainStream>(client, *t, req);
}

}  // namespace httpc
