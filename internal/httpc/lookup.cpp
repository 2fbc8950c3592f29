#include "internal/httpc/lookup.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace httpc {

using tcp = boost::asio::ip::tcp;
using Answer = base::Result<std::vector<std::string>>;

namespace {

// The system's lookup. The C library's resolver cannot be stopped: a name server that answers
// truncated over UDP and then holds the TCP connection open without a word keeps getaddrinfo waiting
// for good. The asynchronous resolver used here reads the same resolver settings (name servers,
// search list, ndots, time-outs and attempts of resolv.conf; the order of nsswitch.conf) and the
// hosts file, keeps its own time-outs, and is cancelled as soon as nobody waits for its answer. It
// does not go through the C library's name service modules: names come from the hosts file and DNS,
// in the order that nsswitch.conf gives them.
class SystemQuery {
 public:
  ~SystemQuery() {
    if (wake_ >= 0) ::close(wake_);
  }
  // Makes the query's wake-up; false when it cannot be made.
  bool Open() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wake_ >= 0;
  }
  // Ends the lookup soon: it answers that it was cancelled.
  void Cancel() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }
  // Looks host up; returns when it has an answer, when the resolver gives up, or when cancelled.
  Answer Run(const std::string& host);

 private:
  int wake_ = -1;
};

struct Collected {
  bool done = false;
  Answer answer = std::vector<std::string>{};
};

void collect(void* arg, int status, int, ares_addrinfo* res) {
  auto* out = static_cast<Collected*>(arg);
  out->done = true;
  if (status != ARES_SUCCESS) {
    out->answer = base::Fail(std::string(ares_strerror(status)));
    if (res) ares_freeaddrinfo(res);
    return;
  }
  std::vector<std::string> addrs;
  for (const ares_addrinfo_node* a = res ? res->nodes : nullptr; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (a->ai_family == AF_INET) src = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) src = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (src && inet_ntop(a->ai_family, src, text, sizeof text)) addrs.emplace_back(text);
  }
  if (res) ares_freeaddrinfo(res);
  out->answer = std::move(addrs);
}

// The time a name server is given and the tries per name server, as the system's resolver settings
// have them: the options of resolv.conf, then those of RES_OPTIONS, the C library's defaults and
// bounds otherwise. The resolver library reads everything else there itself, but not these two.
struct Patience {
  int timeoutMs = 5000;
  int tries = 2;
};

void readOptions(std::string_view text, Patience& p) {
  auto number = [](std::string_view v, int lo, int hi) -> std::optional<int> {
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end == v.data()) return std::nullopt;
    return std::clamp(n, lo, hi);
  };
  while (!text.empty()) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const size_t len = std::min(text.find_first_of(" \t"), text.size());
    const std::string_view word = text.substr(0, len);
    text.remove_prefix(len);
    if (word.starts_with("timeout:")) {
      if (auto n = number(word.substr(8), 0, 30)) p.timeoutMs = std::max(*n, 1) * 1000;
    } else if (word.starts_with("attempts:")) {
      if (auto n = number(word.substr(9), 1, 5)) p.tries = *n;
    }
  }
}

Patience systemPatience() {
  Patience p;
  std::ifstream conf("/etc/resolv.conf");
  std::string line;
  for (size_t read = 0; read < 65536 && std::getline(conf, line); read += line.size() + 1) {
    std::string_view l(line);
    if (l.starts_with("options") && l.size() > 7 && (l[7] == ' ' || l[7] == '\t')) readOptions(l.substr(7), p);
  }
  if (const char* env = std::getenv("RES_OPTIONS")) readOptions(env, p);
  return p;
}

Answer SystemQuery::Run(const std::string& host) {
  static const int init = ares_library_init(ARES_LIB_INIT_ALL);
  if (init != ARES_SUCCESS) return base::Fail(fmt::format("{}: {}", host, ares_strerror(init)));
  const Patience patience = systemPatience();
  ares_options opts{};
  opts.timeout = patience.timeoutMs;
  opts.tries = patience.tries;
  ares_channel ch = nullptr;
  if (int rc = ares_init_options(&ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES); rc != ARES_SUCCESS) {
    return base::Fail(fmt::format("{}: {}", host, ares_strerror(rc)));
  }
  Collected out;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(ch, host.c_str(), nullptr, &hints, collect, &out);
  bool cancelled = false;
  while (!out.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    nfds_t n = 0;
    fds[n++] = pollfd{wake_, POLLIN, 0};
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds[n++] = pollfd{socks[i], ev, 0};
    }
    timeval most{1, 0}, tv{};
    const timeval* t = ares_timeout(ch, &most, &tv);
    const int ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
    const int ready = ::poll(fds, n, ms);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      cancelled = true;
      break;
    }
    bool any = false;
    for (nfds_t i = 1; ready > 0 && i < n; ++i) {
      if (!fds[i].revents) continue;
      any = true;
      const bool in = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      const bool outOk = fds[i].revents & POLLOUT;
      ares_process_fd(ch, in ? fds[i].fd : ARES_SOCKET_BAD, outOk ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Time-outs and retries are handled on every call; a quiet round still needs one.
    if (!any) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  // Ends whatever is still open (its callback runs here, with the query's end) and closes the sockets.
  ares_destroy(ch);
  if (cancelled) return base::Fail(fmt::format("{}: naamopzoeking afgebroken", host));
  if (!out.answer) return base::Fail(fmt::format("{}: {}", host, out.answer.error().Text()));
  return out.answer;
}

// A lookup in flight and the waits for it; guarded by the registry's lock.
struct Pending {
  std::string host;
  std::condition_variable_any cv;
  std::optional<Answer> answer;
  int waiters = 0;
  bool listed = true;            // later waits for the same name join it
  std::function<void()> cancel;  // empty: it cannot be cancelled and stays joinable until it answers
};

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Pending>> byName;
  int inFlight = 0;
};

// Never destroyed: an answer may come while the process ends.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

void unlist(Registry& reg, Pending& p) {
  if (!p.listed) return;
  p.listed = false;
  reg.byName.erase(p.host);
}

// The answer of p's lookup, once; from any thread.
void answered(const std::shared_ptr<Pending>& p, Answer a) {
  Registry& reg = registry();
  {
    std::lock_guard g(reg.mu);
    if (p->answer) return;
    p->answer = std::move(a);
    p->cancel = nullptr;
    unlist(reg, *p);
    --reg.inFlight;
  }
  p->cv.notify_all();
}

// Starts the system's lookup for p on a thread of its own, made with every signal blocked so that it
// never takes a signal meant for the thread that the service takes its signals on. Called with the
// registry's lock held, so that p->cancel is in place before anyone can give up on p.
void startSystem(const std::shared_ptr<Pending>& p, std::vector<std::function<void()>>& afterUnlock) {
  auto q = std::make_shared<SystemQuery>();
  if (!q->Open()) {
    const int err = errno;
    afterUnlock.push_back([p, err] { answered(p, base::Fail(fmt::format("{}: {}", p->host, std::strerror(err)))); });
    return;
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread([p, q] { answered(p, q->Run(p->host)); }).detach();
    p->cancel = [q] { q->Cancel(); };
  } catch (const std::system_error& e) {
    afterUnlock.push_back([p, text = e.code().message()] { answered(p, base::Fail(fmt::format("{}: {}", p->host, text))); });
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A test's hook (testing::SetStartingHook); never destroyed, as the registry.
struct StartingHook {
  std::mutex mu;
  std::function<void(const std::string&)> f;
};
StartingHook& startingHook() {
  static auto* h = new StartingHook;
  return *h;
}

void runStartingHook(const std::string& host) {
  std::function<void(const std::string&)> f;
  {
    std::lock_guard g(startingHook().mu);
    f = startingHook().f;
  }
  if (f) f(host);
}

}  // namespace

void testing::SetStartingHook(std::function<void(const std::string& host)> hook) {
  std::lock_guard g(startingHook().mu);
  startingHook().f = std::move(hook);
}

int LookupsInFlight() {
  Registry& reg = registry();
  std::lock_guard g(reg.mu);
  return reg.inFlight;
}

base::Result<std::vector<tcp::endpoint>> Resolve(const std::string& host, uint16_t port, const Lookup& lookup,
                                                 const base::Clock& clock, std::stop_token stop,
                                                 base::Duration budget, const GiveUp& why) {
  boost::system::error_code ec;
  auto literal = boost::asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  Registry& reg = registry();
  std::unique_lock l(reg.mu);
  std::shared_ptr<Pending> p;
  if (auto it = reg.byName.find(host); it != reg.byName.end()) {
    p = it->second;
    ++p->waiters;
  } else {
    if (reg.inFlight >= kMaxLookups) return base::Fail(fmt::format("{}: te veel naamopzoekingen tegelijk", host));
    p = std::make_shared<Pending>();
    p->host = host;
    reg.byName.emplace(host, p);
    ++reg.inFlight;
    // The starter waits for the lookup from the moment it is listed: one that joins while it is being
    // started and gives up does not leave it without waits, and so does not cancel it.
    ++p->waiters;
    std::vector<std::function<void()>> afterUnlock;
    if (!lookup) startSystem(p, afterUnlock);
    l.unlock();
    runStartingHook(host);
    for (auto& f : afterUnlock) f();
    if (lookup) lookup(host, [p](Answer a) { answered(p, std::move(a)); });
    l.lock();
  }
  const bool got = clock.WaitFor(l, p->cv, stop, budget, [&] { return p->answer.has_value(); });
  --p->waiters;
  if (!got) {
    // The last one to give up on a lookup that can be cancelled cancels it, and the next wait for the
    // name starts anew; one that cannot be stays to be joined, so that it is never started twice.
    std::function<void()> cancel;
    if (p->waiters == 0 && p->cancel) {
      cancel = std::move(p->cancel);
      p->cancel = nullptr;
      unlist(reg, *p);
    }
    l.unlock();
    if (cancel) cancel();
    return base::Fail(stop.stop_requested() ? why.stopped : why.timedOut);
  }
  const Answer answer = *p->answer;
  l.unlock();
  if (!answer) return base::Fail(answer.error());
  std::vector<tcp::endpoint> eps;
  for (const auto& a : *answer) {
    auto addr = boost::asio::ip::make_address(a, ec);
    if (!ec) eps.emplace_back(addr, port);
  }
  if (eps.empty()) return base::Fail(fmt::format("{}: geen adres", host));
  return eps;
}

}  // namespace httpc
