#include "internal/agent/signalling/helpcode.h"

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "internal/base/utf8.h"
#include "internal/httpc/client.h"
#include "internal/protocol/patterns.h"

namespace agent {

const base::Error ErrTooManyCodes = base::Error::Sentinel("er zijn te veel codes geprobeerd");

namespace {

constexpr size_t kMaxTypedBytes = 32;
constexpr size_t kHelpCodeDigits = 8;
// What is read of an answer's body before it is dropped.
constexpr uint64_t kMaxBodyRead = 65536;
constexpr std::string_view kLinkPrefix = "/i/";

using boost::urls::grammar::ci_is_equal;

// Host and port of a URL as one comparable text: the host in lower case and the port always
// written, the scheme's own default when the URL names none. Empty without an authority.
std::string authority(const boost::urls::url_view& u) {
  if (!u.has_authority()) return {};
  std::string host(u.encoded_host());
  for (char& c : host) c = boost::urls::grammar::to_lower(c);
  std::string port(u.port());
  if (port.empty()) {
    if (ci_is_equal(u.scheme(), "https")) port = "443";
    if (ci_is_equal(u.scheme(), "http")) port = "80";
  }
  return host + ":" + port;
}

}  // namespace

std::pair<std::string, bool> NormalizeHelpCode(std::string_view text) {
  if (text.size() > kMaxTypedBytes) return {"", false};
  std::string digits;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::DecodeRune(text, i);
    i += n;
    if (r >= U'0' && r <= U'9') {
      digits += static_cast<char>(r);
    } else if (r != U' ' && r != U'-' && r != U'.' && r != U'\u00A0') {
      return {"", false};
    }
  }
  if (digits.size() != kHelpCodeDigits) return {"", false};
  return {digits, true};
}

base::Result<std::string> codeURL(std::string_view serverURL) {
  auto parsed = boost::urls::parse_uri(serverURL);
  if (!parsed || parsed->host().empty()) return base::Fail("ongeldig serveradres");
  boost::urls::url u(*parsed);
  // Schemes are compared without regard to case, as the server address check does.
  if (ci_is_equal(u.scheme(), "ws")) {
    u.set_scheme_id(boost::urls::scheme::http);
  } else if (ci_is_equal(u.scheme(), "wss")) {
    u.set_scheme_id(boost::urls::scheme::https);
  } else {
    return base::Fail("ongeldig serveradres");
  }
  u.remove_userinfo();
  u.set_path("/code");
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

base::Result<std::string> lookupCode(std::stop_token stop, std::string_view serverURL, std::string_view helpCode,
                                     const CodeLookupOptions& opts) {
  auto [digits, valid] = NormalizeHelpCode(helpCode);
  if (!valid) return std::string();
  auto url = codeURL(serverURL);
  if (!url) return std::unexpected(url.error());
  httpc::Client client{.timeout = opts.timeout, .caFile = opts.caFile, .clock = opts.clock, .lookup = opts.lookup};
  httpc::Request req{.method = "POST",
                     .url = *url,
                     .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                     .body = "code=" + digits,
                     .stop = stop,
                     // At most limit + 1 bytes are read; the body itself is not used.
                     .limit = kMaxBodyRead - 1};
  auto resp = httpc::Do(client, req);
  if (!resp) return std::unexpected(base::Wrap(resp.error(), "code opzoeken"));
  switch (resp->status) {
    case 200:
      return std::string();
    case 303: {
      const std::string location = resp->Get("Location");
      auto loc = boost::urls::parse_uri_reference(location);
      if (!loc || !sameServer(location, *url)) return std::string();
      return std::string(loc->path());
    }
    case 429:
      return base::Fail(ErrTooManyCodes);
    default:
      return base::Fail(fmt::format("code opzoeken: antwoord {}", resp->status));
  }
}

bool sameServer(std::string_view location, std::string_view asked) {
  auto loc = boost::urls::parse_uri_reference(location);
  auto own = boost::urls::parse_uri(asked);
  if (!loc || !own) return false;
  // Only the path is used and nothing is fetched from the location: it must name the server that
  // was asked, which a relative location does. The same host with its scheme's default port written
  // out or left out, or in other letter case, is the same server.
  return !loc->has_authority() || authority(*loc) == authority(*own);
}

base::Result<std::string> ResolveInstallCode(std::stop_token stop, std::string_view serverURL,
                                             std::string_view helpCode, const CodeLookupOptions& opts) {
  auto path = lookupCode(stop, serverURL, helpCode, opts);
  if (!path) return std::unexpected(path.error());
  std::string_view p = *path;
  if (!p.starts_with(kLinkPrefix)) return std::string();
  p.remove_prefix(kLinkPrefix.size());
  if (!protocol::MatchInstallCode(p)) return std::string();
  return std::string(p);
}

}  // namespace agent
