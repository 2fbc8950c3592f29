/*
 * Builds the client TLS context, which trusts either the system store or one CA file, and sets the
 * server name on a connection only when the host is a name.
 */
#include "internal/httpc/tls.h"

#include <boost/asio/ip/address.hpp>

namespace httpc {

base::Result<std::unique_ptr<boost::asio::ssl::context>> ClientContext(const std::string& caFile) {
  auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (caFile.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(caFile, ec);
  }
  if (ec) return base::Fail(ec.message());
  return ctx;
}

base::Status SetServerName(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  // make_address accepts IPv4 and IPv6 literals; the server name extension carries DNS names only,
  // so those are skipped.
  if (!ec) return {};  // an address is not sent as a name
  if (!SSL_set_tlsext_host_name(ssl, host.c_str())) return base::Fail("servernaam niet in te stellen");
  return {};
}

}  // namespace httpc
