/*
 * Parses an absolute URL into a Target: the lowercased scheme must equal the caller's plain or
 * secure scheme, the port comes from the URL or that scheme's default, and the Host header and
 * request path are built from the parts. Any failure returns an error text and no Target.
 */
#include "internal/httpc/target.h"

#include <charconv>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace httpc {

base::Result<Target> ParseTarget(std::string_view url, std::string_view plain, std::string_view secure) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return base::Fail("ongeldige URL");
  Target t;
  // Schemes are case-insensitive: "WSS" is "wss", as the server address check takes it.
  std::string scheme = u->scheme();
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme == secure) {
    t.tls = true;
  } else if (scheme != plain) {
    return base::Fail(fmt::format("URL is geen {} of {}", plain, secure));
  }
  t.host = u->host_address();
  if (t.host.empty()) return base::Fail("URL zonder host");
  const uint16_t defaultPort = t.tls ? 443 : 80;
  t.port = defaultPort;
  if (u->has_port() && !u->port().empty()) {
    std::string_view p = u->port();
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // The end check rejects trailing text such as "80x"; "0", values past 65535 and out-of-range
    // numbers fail too.
    if (ec != std::errc() || end != p.data() + p.size() || v == 0 || v > 65535) return base::Fail("ongeldige poort");
    t.port = static_cast<uint16_t>(v);
  }
  t.hostHeader = u->host_type() == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  // An explicit ":443" on a secure URL equals the default and is left out; port 8443 gives
  // "host:8443".
  if (t.port != defaultPort) t.hostHeader += ":" + std::to_string(t.port);
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

}  // namespace httpc
