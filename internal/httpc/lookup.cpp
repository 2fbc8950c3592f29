#include "internal/httpc/lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace httpc {

using tcp = boost::asio::ip::tcp;

namespace {

base::Result<std::vector<std::string>> lookUp(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return base::Fail(fmt::format("{}: {}", host, gai_strerror(rc)));
  }
  std::vector<std::string> addrs;
  for (const addrinfo* a = res; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (a->ai_family == AF_INET) src = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) src = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (src && inet_ntop(a->ai_family, src, text, sizeof text)) addrs.emplace_back(text);
  }
  freeaddrinfo(res);
  return addrs;
}

}  // namespace

void SystemLookup(const std::string& host, std::function<void(base::Result<std::vector<std::string>>)> done) {
  // The lookup runs on a thread of its own, never joined, made with every signal blocked, so that it
  // never takes a signal meant for the thread that the service takes its signals on (the C library's
  // asynchronous lookup reports on threads that unblock them all).
  auto report = std::make_shared<std::function<void(base::Result<std::vector<std::string>>)>>(std::move(done));
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread([host, report] { (*report)(lookUp(host)); }).detach();
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    (*report)(base::Fail(fmt::format("{}: {}", host, e.code().message())));
    return;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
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
