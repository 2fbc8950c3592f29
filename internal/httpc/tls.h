// The client side of TLS, shared by every connection the host makes to a server: the system's CA
// store (or a CA file that only tests use) and a check of the server's name.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl.hpp>

#include "internal/base/error.h"

namespace httpc {

// A TLS client context that trusts the system's CA store, or only caFile when it is not empty.
base::Result<std::unique_ptr<boost::asio::ssl::context>> ClientContext(const std::string& caFile);

// Sends host as the server name, unless it is an IP address.
base::Status SetServerName(SSL* ssl, const std::string& host);

// Prepares a stream for its handshake with host: the server name sent (not for an IP address), the
// peer's certificate required and checked against host. Any TLS stream type with native_handle,
// set_verify_mode and set_verify_callback will do.
template <class TLSStream>
base::Status PrepareClient(TLSStream& s, const std::string& host) {
  if (auto st = SetServerName(s.native_handle(), host); !st) return st;
  s.set_verify_mode(boost::asio::ssl::verify_peer);
  s.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return {};
}

}  // namespace httpc
