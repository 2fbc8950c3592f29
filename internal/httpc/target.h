// Where a request goes: a server URL taken apart for the resolver, the TLS check and the request line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace httpc {

struct Target {
  bool tls = false;
  std::string host;        // as the resolver and the certificate check take it (IPv6 without brackets)
  uint16_t port = 0;
  std::string hostHeader;  // the Host header: the host (IPv6 in brackets) and a port other than the default
  std::string path;        // path and query ("/" when empty)
};

// Parses an absolute URL whose scheme is plain (port 80 by default) or secure (TLS, port 443), such as
// "http" and "https" or "ws" and "wss".
base::Result<Target> ParseTarget(std::string_view url, std::string_view plain, std::string_view secure);

}  // namespace httpc
