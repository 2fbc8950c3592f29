// The ICE servers a session may use, and the check of the console's certificate.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <map>

#include "internal/agent/session/rtc_session.h"
#include "internal/base/utf8.h"

namespace agent {

namespace {

// Returns the text before the first colon, so "turn:h:3478" gives "turn"; a URL without a colon
// gives an empty scheme, which KnownScheme refuses.
std::string_view Scheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  return url.substr(0, colon);
}

bool KnownScheme(std::string_view s) { return s == "turn" || s == "turns" || s == "stun"; }

// Folds only A to Z, so other bytes must match exactly, and strings of different lengths never
// match.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The parts of a relay URL after the scheme, read as the authority of "x://...".
struct ParsedICEURL {
  std::string host;  // without brackets
  bool ipv6 = false;
  std::string port;
  std::string transport;  // "udp", "tcp", or empty
  bool badTransport = false;
};

std::optional<ParsedICEURL> ParseICEURL(std::string_view url) {
  std::string_view rest = url.substr(url.find(':') + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  std::string text = "x://" + std::string(rest);
  auto u = boost::urls::parse_uri(text);
  if (!u) return std::nullopt;
  ParsedICEURL p;
  p.host = std::string(u->host_address());
  // IPvFuture literals count as IPv6 too, so iceServers leaves them out.
  p.ipv6 = u->host_type() == boost::urls::host_type::ipv6 || u->host_type() == boost::urls::host_type::ipvfuture;
  p.port = std::string(u->port());
  // The transport parameter is read from the original query; anything else in it is dropped.
  if (size_t q = url.find('?'); q != std::string_view::npos) {
    // The query is parsed again under a placeholder host so that boost splits it into parameters.
    // A query it cannot parse, or any transport value other than udp or tcp, sets badTransport.
    // With several valid transport parameters, the last one is kept.
    std::string query = "x://h/?" + std::string(url.substr(q + 1));
    auto full = boost::urls::parse_uri(query);
    if (!full) {
      p.badTransport = true;
    } else {
      for (auto param : full->params()) {
        if (param.key != "transport") continue;
        if (param.value == "udp" || param.value == "tcp") {
          p.transport = std::string(param.value);
        } else {
          p.badTransport = true;
        }
      }
    }
  }
  return p;
}

// Host names the ICE library reads the same way we do: letters, digits, dots and dashes.
bool PlainHost(std::string_view h) {
  // Allows at most 253 characters, and allows no characters that would need escaping.
  if (h.empty() || h.size() > 253) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// inet_pton returns 1 only for a dotted IPv4 address, so names and IPv6 text return false.
bool IPv4Literal(const std::string& h) {
  in_addr a{};
  return inet_pton(AF_INET, h.c_str(), &a) == 1;
}

// An empty port is accepted and left out of the rebuilt URL. At most five digits are allowed, so
// stoi cannot overflow. "99999" passes the digit check but fails the range, and "0" fails too.
bool PlainPort(std::string_view p) {
  if (p.empty()) return true;
  if (p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  int v = std::stoi(std::string(p));
  return v >= 1 && v <= 65535;
}

}  // namespace

// The scheme is checked before the allow-list, so an empty list still refuses unknown schemes. The
// parsed host, without brackets, is compared with each allowed name.
bool turnHostAllowed(std::string_view url, std::span<const std::string> allowed) {
  if (!KnownScheme(Scheme(url))) return false;
  if (allowed.empty()) return true;
  auto p = ParseICEURL(url);
  if (!p) return false;
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return EqualFoldASCII(a, p->host); });
}

// All kept URLs share one IceServer with the record's user name and credential. The cap of
// kMaxTURNURLs counts kept URLs, not scanned ones.
std::vector<IceServer> iceServers(const std::optional<protocol::TURN>& turn, std::span<const std::string> allowed) {
  if (!turn) return {};
  IceServer s;
  for (const auto& url : turn->urls) {
    if (s.urls.size() >= kMaxTURNURLs) break;
    if (!turnHostAllowed(url, allowed)) continue;
    // Rebuilt from the parts that were checked: no user information, no other parameters. A URL that
    // cannot be rebuilt plainly (an IPv6 literal, which the session does not use, or odd characters)
    // is left out rather than handed on in a form the ICE library might read differently.
    auto p = ParseICEURL(url);
    if (!p || p->ipv6 || p->badTransport || !PlainHost(p->host) || !PlainPort(p->port)) continue;
    // For example, "turn:H.x:3478?transport=udp&a=b" becomes "turn:H.x:3478?transport=udp": the
    // host keeps its case, and other parameters are gone.
    std::string rebuilt = std::string(Scheme(url)) + ":" + p->host;
    if (!p->port.empty()) rebuilt += ":" + p->port;
    if (!p->transport.empty()) rebuilt += "?transport=" + p->transport;
    s.urls.push_back(std::move(rebuilt));
  }
  // Nothing is returned when no URL survives or a secret is too long; the relay is never used
  // without its credentials.
  if (s.urls.empty() || turn->username.size() > kMaxTURNSecret || turn->credential.size() > kMaxTURNSecret) return {};
  s.username = turn->username;
  s.credential = turn->credential;
  return {std::move(s)};
}

std::vector<IceServer> resolveIceServers(std::vector<IceServer> servers, const httpc::Lookup& lookup,
                                         const base::Clock& clock, std::stop_token stop, base::Duration budget,
                                         const std::function<void(std::string_view)>& note) {
  // One deadline serves every name, so a slow first lookup shortens the budget left for later
  // ones.
  const base::Duration deadline = clock.Mono() + budget;
  // A failure is cached as nullopt, so a name that failed is neither retried nor noted again. The
  // key is lower case, so "H.x" and "h.x" are looked up once.
  std::map<std::string, std::optional<std::string>> found;  // by the name in lower case; empty: not found
  for (auto& srv : servers) {
    std::vector<std::string> kept;
    for (const auto& url : srv.urls) {
      // As iceServers rebuilt it: scheme ":" host [":" port] ["?transport=" ...].
      const size_t colon = url.find(':');
      if (colon == std::string::npos) continue;
      // Gives the end of the host, at the next ':' or '?' or the end of the text. For
      // "turn:h:3478?transport=tcp", colon is 4 and end is 6, so the host is "h".
      const size_t end = std::min(url.find_first_of(":?", colon + 1), url.size());
      const std::string host = url.substr(colon + 1, end - colon - 1);
      // IPv4 literals need no lookup and are kept unchanged.
      if (IPv4Literal(host)) {
        kept.push_back(url);
        continue;
      }
      auto it = found.find(LowerASCII(host));
      if (it == found.end()) {
        const httpc::GiveUp why{base::Error(fmt::format("{}: opzoeken afgebroken", host)),
                                base::Error(fmt::format("{}: niet op tijd gevonden", host))};
        const base::Duration left = deadline - clock.Mono();
        // The outcome starts as timed out, which stands when the budget is already spent. A
        // requested stop overrides it, and a lookup runs only with time left.
        base::Result<std::vector<boost::asio::ip::tcp::endpoint>> eps = base::Fail(why.timedOut);
        if (stop.stop_requested()) {
          eps = base::Fail(why.stopped);
        } else if (left > base::Duration::zero()) {
          eps = httpc::Resolve(host, 0, lookup, clock, stop, left, why);
        }
        std::optional<std::string> addr;
        if (eps) {
          for (const auto& ep : *eps) {
            // Only the first IPv4 address is used; a name with only IPv6 addresses counts as not
            // found.
            if (ep.address().is_v4()) {
              addr = ep.address().to_string();
              break;
            }
          }
          if (!addr) eps = base::Fail(fmt::format("{}: geen IPv4-adres", host));
        }
        // After a stop, failures are not noted, since the end caused them.
        if (!eps && !stop.stop_requested()) note(eps.error().Text());
        it = found.emplace(LowerASCII(host), std::move(addr)).first;
      }
      // Swaps the host for the address and keeps the scheme, port and query, so "turn:h:3478"
      // becomes "turn:<address>:3478".
      if (it->second) kept.push_back(url.substr(0, colon + 1) + *it->second + url.substr(end));
    }
    srv.urls = std::move(kept);
  }
  std::erase_if(servers, [](const IceServer& s) { return s.urls.empty(); });
  return servers;
}

std::optional<trust::Reject> checkConsoleCert(const std::optional<std::vector<uint8_t>>& der,
                                              const protocol::Fingerprint& consoleFP) {
  // A connection without a certificate is refused under the same check and reason as a mismatch.
  if (!der) {
    return trust::Reject{.check = std::string(protocol::check::kC13),
                         .reason = std::string(protocol::reason::kFingerprintMismatch),
                         .detail = "geen certificaat van de console"};
  }
  uint8_t sum[SHA256_DIGEST_LENGTH];
  SHA256(der->data(), der->size(), sum);
  // The length test comes first, so std::equal never reads past a short fingerprint, and a longer
  // one cannot match on a prefix.
  if (consoleFP.value.size() != sizeof sum || !std::equal(std::begin(sum), std::end(sum), consoleFP.value.begin())) {
    return trust::Reject{.check = std::string(protocol::check::kC13),
                         .reason = std::string(protocol::reason::kFingerprintMismatch),
                         .detail = "certificaat van de console hoort niet bij console_fp"};
  }
  return std::nullopt;
}

}  // namespace agent
