// The harness's scripted HTTP/HTTPS server (test/harness/http_server.py) as a child process.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/base/error.h"

namespace httpc::testing {

class HttpServer {
 public:
  // Starts the server with its files in a new scratch folder; check Started() before use.
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool Started() const { return pid_ > 0 && httpsPort_ > 0; }
  std::string HttpsURL(std::string_view path) const;  // on "localhost", which the test certificate names
  std::string HttpURL(std::string_view path) const;
  const std::string& CAFile() const { return ca_; }
  // The raw 32-byte public keys of the server's two release keys (both with the id "r1").
  const std::string& ReleaseKey() const { return releaseKey_; }
  const std::string& OtherKey() const { return otherKey_; }

  // Starts the harness's fake WebSocket server in the same process (its "ws" command), replacing one
  // started before; gives its URL and, with TLS, the CA file that vouches for it.
  struct WsServer {
    std::string url, ca;
  };
  base::Result<WsServer> StartWs(bool tls);

  // One command line (JSON, see the script); gives its answer line.
  base::Result<std::string> Command(std::string_view json);

 private:
  std::string readLine();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
  std::string dir_, ca_, releaseKey_, otherKey_;
  int httpsPort_ = 0, httpPort_ = 0;
};

}  // namespace httpc::testing
