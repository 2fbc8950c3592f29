#include <boost/url/parse.hpp>

#include "internal/host/winhost/data/config.h"

namespace winhost {

namespace {
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

bool ValidServer(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  // Without "//" there is no authority: an opaque URL such as "wss:host".
  if (!u->has_authority() || u->has_userinfo()) return false;
  // The host is judged as written: an escape could spell a name other than the one checked (a local
  // name, a NUL), so escapes and control characters are refused before anything is decoded.
  for (char c : u->encoded_host()) {
    if (c == '%' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  const std::string host = u->host_address();  // without port and brackets
  if (host.empty()) return false;
  const std::string_view scheme = u->scheme();
  if (EqualFold(scheme, "wss")) return true;
  if (EqualFold(scheme, "ws")) return host == "localhost" || host == "127.0.0.1" || host == "::1";
  return false;
}

}  // namespace winhost
