#include "internal/httpc/lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace httpc {

using tcp = boost::asio::ip::tcp;

void SystemLookup(const std::string& host, std::function<void(base::Result<std::vector<std::string>>)> done) {
  struct Request {
    std::string host;
    addrinfo hints{};
    gaicb cb{};
    std::function<void(base::Result<std::vector<std::string>>)> done;
  };
  auto req = std::make_unique<Request>();
  req->host = host;
  req->hints.ai_family = AF_UNSPEC;
  req->hints.ai_socktype = SOCK_STREAM;
  req->cb.ar_name = req->host.c_str();
  req->cb.ar_request = &req->hints;
  req->done = std::move(done);
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_value.sival_ptr = req.get();
  sev.sigev_notify_function = [](sigval v) {
    std::unique_ptr<Request> r(static_cast<Request*>(v.sival_ptr));
    if (int rc = gai_error(&r->cb); rc != 0) {
      r->done(base::Fail(fmt::format("{}: {}", r->host, gai_strerror(rc))));
      return;
    }
    std::vector<std::string> addrs;
    for (const addrinfo* a = r->cb.ar_result; a; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* src = nullptr;
      if (a->ai_family == AF_INET) src = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      if (a->ai_family == AF_INET6) src = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      if (src && inet_ntop(a->ai_family, src, text, sizeof text)) addrs.emplace_back(text);
    }
    freeaddrinfo(r->cb.ar_result);
    r->done(std::move(addrs));
  };
  gaicb* list[] = {&req->cb};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &sev); rc != 0) {
    req->done(base::Fail(fmt::format("{}: {}", host, gai_strerror(rc))));
    return;
  }
  req.release();  // owned by the notification from now on
}

base::Result<std::vector<tcp::endpoint>> Resolve(const std::string& host, uint16_t port, const Lookup& lookup,
                                                 const base::Clock& clock, std::stop_token stop,
                                                 base::Duration budget, const GiveUp& why) {
  boost::system::error_code ec;
  auto literal = boost::asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  // Shared with the answer, which may come after this wait has ended.
  struct Answer {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<base::Result<std::vector<std::string>>> result;
  };
  auto answer = std::make_shared<Answer>();
  const Lookup& run = lookup ? lookup : Lookup(SystemLookup);
  run(host, [answer](base::Result<std::vector<std::string>> r) {
    {
      std::lock_guard g(answer->mu);
      answer->result = std::move(r);
    }
    answer->cv.notify_all();
  });
  std::unique_lock l(answer->mu);
  if (!clock.WaitFor(l, answer->cv, stop, budget, [&] { return answer->result.has_value(); })) {
    return base::Fail(stop.stop_requested() ? why.stopped : why.timedOut);
  }
  if (!*answer->result) return base::Fail(answer->result->error());
  std::vector<tcp::endpoint> eps;
  for (const auto& a : **answer->result) {
    auto addr = boost::asio::ip::make_address(a, ec);
    if (!ec) eps.emplace_back(addr, port);
  }
  if (eps.empty()) return base::Fail(fmt::format("{}: geen adres", host));
  return eps;
}

}  // namespace httpc
