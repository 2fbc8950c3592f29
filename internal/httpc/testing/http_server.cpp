/*
 * Runs the test HTTP server as a child process that talks one JSON line at a time over a pair of
 * pipes. The constructor spawns it with its stdin and stdout on those pipes, then reads one ready
 * line that gives the ports, the CA file and two keys. Command writes a line to the child's stdin,
 * and readLine collects the answer from its stdout, keeping any bytes after the newline in
 * pending_ for the next read. StartWs is Command with a fixed request. The destructor closes both
 * pipes, terminates and reaps the child, and deletes the scratch folder.
 */
#include "internal/httpc/testing/http_server.h"

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/protocol/b64.h"
#include "internal/protocol/json.h"

extern char** environ;

namespace httpc::testing {

namespace {
struct Ready {
  int64_t https = 0;
  int64_t http = 0;
  std::string ca;
  std::string release_key;
  std::string other_key;
  static constexpr auto members = std::tuple{
      protocol::member("https", &Ready::https), protocol::member("http", &Ready::http),
      protocol::member("ca", &Ready::ca), protocol::member("release_key", &Ready::release_key),
      protocol::member("other_key", &Ready::other_key)};
};

struct WsReady {
  std::string url;
  std::string ca;
  static constexpr auto members =
      std::tuple{protocol::member("url", &WsReady::url), protocol::member("ca", &WsReady::ca)};
};

// Gives the decoded bytes as a string, or an empty string when the text is not valid base64url, so
// a bad key reads as empty instead of failing startup.
std::string rawKey(const std::string& b64) {
  auto k = protocol::DecodeB64(b64);
  return k ? std::string(k->begin(), k->end()) : std::string();
}
}  // namespace

HttpServer::HttpServer() {
  char tmpl[] = "/tmp/bm-http-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  dir_ = tmpl;
  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps every pipe end out of the child except the two copies that dup2 places on
  // descriptors 0 and 1, which do not inherit the flag.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  std::string py = BM_PYTHON, script = BM_HTTP_SERVER, work = dir_ + "/tls";
  char* argv[] = {py.data(), script.data(), work.data(), nullptr};
  int rc = posix_spawn(&pid_, py.c_str(), &fa, nullptr, argv, environ);
  // After spawning, the parent closes its copies of the child's ends, so when the child exits,
  // read on out_ returns 0 and readLine gives an empty line instead of blocking.
  posix_spawn_file_actions_destroy(&fa);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
  // in_ and out_ are kept even when the spawn failed, so the destructor still closes them; pid_ =
  // -1 stops it from signalling and makes Started() false.
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  Ready r;
  // Blocks until the child writes its first line; a line that does not decode leaves the ports at
  // 0, which Started() reports as not started.
  if (!protocol::DecodeLenient(readLine(), r)) return;
  httpsPort_ = static_cast<int>(r.https);
  httpPort_ = static_cast<int>(r.http);
  ca_ = r.ca;
  releaseKey_ = rawKey(r.release_key);
  otherKey_ = rawKey(r.other_key);
}

// Closing in_ first gives the child end of input; waitpid after SIGTERM reaps it. remove_all takes
// an error code so a failed delete cannot throw out of the destructor.
HttpServer::~HttpServer() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string HttpServer::HttpsURL(std::string_view path) const {
  return "https://localhost:" + std::to_string(httpsPort_) + std::string(path);
}
std::string HttpServer::HttpURL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + std::string(path);
}

base::Result<HttpServer::WsServer> HttpServer::StartWs(bool tls) {
  auto answer = Command(tls ? R"({"ws": {"tls": true}})" : R"({"ws": {"tls": false}})");
  if (!answer) return std::unexpected(answer.error());
  WsReady r;
  // A reply without a url counts as failure, and the whole reply line goes into the error text.
  if (auto st = protocol::DecodeLenient(*answer, r); !st || r.url.empty()) return base::Fail("ws: " + *answer);
  return WsServer{r.url, r.ca};
}

// An empty result means end of stream or a read error, and EINTR retries. A blank line from the
// child also comes back empty, and Command treats both as the server being gone.
std::string HttpServer::readLine() {
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    pending_.append(buf, static_cast<size_t>(n));
  }
}

base::Result<std::string> HttpServer::Command(std::string_view json) {
  std::string line(json);
  line += '\n';
  // A single write call; a partial write is treated as failure, not retried.
  if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return base::Fail("write");
  std::string answer = readLine();
  if (answer.empty()) return base::Fail("server gone");
  return answer;
}

}  // namespace httpc::testing
