/*
 * Fetches, checks and stores a signed update. Fetcher::Fetch runs the steps in order: it GETs the
 * manifest envelope with redirects refused, parses it, verifies the Ed25519 signature with a
 * release key from the bundle, then checks the manifest fields and requires a higher version. It
 * then applies the optional skip, downloads to a .deel file, checks the file's size and SHA-256,
 * runs VerifySig and the optional Check, and renames the file into place. Every failure from the
 * download on removes the partial file. The three sentinel errors let callers tell the expected
 * outcomes apart from real failures.
 */
#include "internal/update/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include "internal/base/format.h"
#include "internal/protocol/checks.h"
#include "internal/protocol/json.h"
#include "internal/protocol/signing.h"
#include "internal/trust/crypto.h"

namespace update {

const base::Error ErrNoUpdate = base::Error::Sentinel("geen nieuwere update");
const base::Error ErrVersionSkipped = base::Error::Sentinel("versie overgeslagen");
const base::Error ErrNotNewer = base::Error::Sentinel("geen hogere versie");

namespace {

// Used as the client timeout when the configured one is zero or negative.
constexpr base::Duration kRequestLimit = std::chrono::minutes(10);

const RE2& versionPattern() {
  // Three dot-separated parts without leading zeros, of at most 5, 5 and 6 digits, so each part
  // fits in uint32_t. Example: 1.20.3 matches; 01.2.3 and 1.2 do not.
  static const RE2 re(R"(^(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,5})$)");
  return re;
}

base::Result<std::array<uint32_t, 3>> parseVersion(std::string_view v) {
  std::string a, b, c;
  if (!RE2::FullMatch(v, versionPattern(), &a, &b, &c)) return base::Fail(fmt::format("versie {} ongeldig", base::Quote(v)));
  std::array<uint32_t, 3> out{};
  const std::string* parts[] = {&a, &b, &c};
  // The results of from_chars are not checked, because the pattern has already limited each part
  // to decimal digits that fit.
  for (size_t i = 0; i < 3; ++i) std::from_chars(parts[i]->data(), parts[i]->data() + parts[i]->size(), out[i]);
  return out;
}

// Only a redirect status with a nonempty Location counts; a 3xx response without Location is
// returned as an ordinary response.
bool isRedirect(const httpc::Response& r) {
  switch (r.status) {
    case 301: case 302: case 303: case 307: case 308:
      return !r.Get("Location").empty();
    default:
      return false;
  }
}

// A GET that refuses to be redirected.
base::Result<httpc::Response> fetch(std::stop_token stop, const httpc::Client& client, const std::string& url,
                                    uint64_t limit, std::string file) {
  // limit and file go straight to httpc::Do; redirects are judged only after the response has come
  // back.
  auto r = httpc::Do(client, {.method = "GET", .url = url, .headers = {}, .body = {}, .stop = stop, .limit = limit,
                              .file = std::move(file)});
  if (!r) return r;
  if (isRedirect(*r)) return base::Fail(fmt::format("GET {}: geen doorverwijzingen", base::Quote(url)));
  return r;
}

// Creates dir and its missing parents, each with mode 0700.
base::Status makeDirs(const std::string& dir) {
  // Calls mkdir at each '/' and at the end of the path and ignores EEXIST. pos starts at 1, so a
  // leading '/' is never tried as an empty path. Example: a/b gives mkdir a, then mkdir a/b.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(fmt::format("mkdir {}: {}", part, std::strerror(errno)));
    }
  }
  struct stat st {};
  // mkdir also reports EEXIST for an existing non-directory, so the final stat confirms that dir
  // is a directory.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail(fmt::format("mkdir {}: geen map", dir));
  return {};
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Reads into memory, since no file is given. A body over limit is refused whatever the status, and
// any other status is returned for the caller to judge, as Fetch does with 404.
base::Result<std::pair<std::string, int>> get(std::stop_token stop, const httpc::Client& client, const std::string& url,
                                              uint64_t limit) {
  auto r = fetch(stop, client, url, limit, {});
  if (!r) return base::Fail(r.error());
  if (r->OverLimit(limit)) return base::Fail("antwoord te groot");
  return std::pair{std::move(r->body), r->status};
}

base::Status download(std::stop_token stop, const httpc::Client& client, const Manifest& m, const std::string& path) {
  // The manifest size is both the transfer limit and the exact byte count required. In Fetch,
  // Verify has already held it within 1..kMaxFileSize.
  const uint64_t size = static_cast<uint64_t>(m.size);
  auto r = fetch(stop, client, m.url, size, path);
  if (!r) return base::Fail(r.error());
  if (r->status != 200) return base::Fail(fmt::format("download: HTTP {}", r->status));
  // A short or overlong transfer is refused even with status 200.
  if (r->bytes != size) return base::Fail(fmt::format("download: {} bytes, verwacht {}", r->bytes, size));
  return {};
}

base::Result<Envelope> ParseEnvelope(std::string_view data) {
  Envelope env;
  // Trims surrounding whitespace, then decodes strictly against the three listed member names.
  if (auto st = protocol::DecodeStrict(trimSpace(data), env, {"key_id", "manifest_b64", "sig"}); !st) {
    return base::Fail(st.error());
  }
  // Requires a key_id of 1 to 64 characters, a signature of exactly 64 bytes and a manifest of 1
  // to kMaxManifestBytes.
  if (env.key_id.empty() || env.key_id.size() > 64 || env.sig.size() != 64 || env.manifest_b64.empty() ||
      env.manifest_b64.size() > kMaxManifestBytes) {
    return base::Fail("envelop van het manifest ongeldig");
  }
  return env;
}

base::Result<Manifest> Verify(const protocol::Bundle* bundle, const Envelope* env, std::string_view product,
                              std::string_view current) {
  if (!bundle || !env) return base::Fail("geen bundel of manifest");
  // The last usable key with the id counts; one with another algorithm or length is passed over.
  const protocol::ReleaseKey* key = nullptr;
  if (bundle->release_keys) {
    for (const auto& k : *bundle->release_keys) {
      if (k.id == env->key_id && k.alg == protocol::kAlgEd25519 && k.key.size() == 32) key = &k;
    }
  }
  if (!key) return base::Fail(fmt::format("release-sleutel {} staat niet in de bundel", base::Quote(env->key_id)));
  // The signature covers the manifest bytes framed with the update context. The manifest JSON is
  // decoded only after this check passes.
  const auto msg = protocol::SignedMessage(protocol::Context::kUpdate, env->manifest_b64);
  if (!trust::crypto::VerifyEd25519(key->key, msg, env->sig)) return base::Fail("handtekening van het manifest klopt niet");

  Manifest m;
  std::string_view text(reinterpret_cast<const char*>(env->manifest_b64.data()), env->manifest_b64.size());
  if (auto st = protocol::DecodeStrict(text, m, {"type", "v", "product", "version", "url", "sha256", "size", "created"});
      !st) {
    return base::Fail(st.error());
  }
  if (m.type != kManifestType || m.v != 1) return base::Fail("geen update-manifest");
  if (m.product != product) {
    return base::Fail(fmt::format("manifest voor {}, niet voor {}", base::Quote(m.product), base::Quote(product)));
  }
  if (!RE2::FullMatch(m.version, versionPattern())) return base::Fail(fmt::format("versie {} ongeldig", base::Quote(m.version)));
  if (m.sha256.size() != 32) return base::Fail("sha256 is geen 32 bytes");
  if (m.size < 1 || m.size > kMaxFileSize) return base::Fail("grootte ongeldig");
  if (!protocol::ParseUTC(m.created)) return base::Fail("created ongeldig");
  // The URL must be absolute https with a host and no user info; redirects are refused later, so
  // the download stays on this host.
  auto u = boost::urls::parse_absolute_uri(m.url);
  if (!u || u->scheme_id() != boost::urls::scheme::https || u->host().empty() || u->has_userinfo()) {
    return base::Fail("url moet https zijn");
  }
  auto newer = Newer(m.version, current);
  if (!newer) return base::Fail(newer.error());
  // Wraps ErrNotNewer so callers can match the sentinel while the text names both versions.
  if (!*newer) return base::Fail(base::WrapText(ErrNotNewer, fmt::format("{}: versie {} is niet hoger dan {}",
                                                                        ErrNotNewer.Text(), m.version, current)));
  return m;
}

base::Result<bool> Newer(std::string_view candidate, std::string_view current) {
  auto c = parseVersion(candidate);
  if (!c) return base::Fail(c.error());
  // Everything from the first '-' in current is dropped. Example: candidate 1.4.0 against current
  // 1.4.0-dev compares 1.4.0 with 1.4.0, so it is not newer.
  if (auto dash = current.find('-'); dash != std::string_view::npos) current = current.substr(0, dash);
  auto r = parseVersion(current);
  if (!r) return base::Fail(r.error());
  // std::array compares lexicographically, major part first: 1.10.0 is newer than 1.9.9 because 10
  // > 9.
  return *c > *r;
}

base::Status CheckFile(const Manifest& m, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // Reads at most kMaxFileSize + 1 bytes, so an oversize file shows up as too large without being
  // read in full; the size check then refuses both short and long files.
  const uint64_t cap = static_cast<uint64_t>(kMaxFileSize) + 1;
  uint64_t count = 0;
  std::array<char, 65536> buf{};
  while (count < cap) {
    ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), cap - count)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    count += static_cast<uint64_t>(n);
  }
  ::close(fd);
  if (count != static_cast<uint64_t>(m.size)) return base::Fail(fmt::format("grootte {}, verwacht {}", count, m.size));
  std::array<uint8_t, 32> digest{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  // The comparison with the manifest's 32 bytes runs in constant time and only after the size has
  // matched.
  if (!trust::crypto::ConstantTimeEqual(digest, m.sha256)) return base::Fail("SHA-256 van het bestand klopt niet");
  return {};
}

base::Result<std::string> WithoutAuthenticode(const std::string&, const std::string&) { return std::string(); }

base::Result<Fetched> Fetcher::Fetch(std::stop_token stop, const std::string& manifestURL,
                                     const protocol::Bundle* bundle) const {
  // Ext defaults to .exe and must be a dot followed by 1 to 8 lower-case letters, so it cannot add
  // a path separator to the file name.
  const std::string ext = Ext.empty() ? ".exe" : Ext;
  static const RE2 extPattern(R"(^\.[a-z]{1,8}$)");
  // Refuses to run without a signature check, signer, directory or valid extension, before any
  // network access.
  if (!VerifySig || Signer.empty() || Dir.empty() || !RE2::FullMatch(ext, extPattern)) {
    return base::Fail("updatecontrole niet volledig ingesteld");
  }
  if (!bundle) return base::Fail("nog geen gecontroleerde bundel");
  // Works on a copy of the configured client; a zero or negative timeout becomes kRequestLimit.
  httpc::Client client = Client.value_or(httpc::Client{});
  if (client.timeout <= base::Duration::zero()) client.timeout = kRequestLimit;

  auto got = get(stop, client, manifestURL, kMaxManifestBody);
  if (!got) return base::Fail(got.error());
  auto& [body, status] = *got;
  // 404 means nothing is published and maps to ErrNoUpdate; any other non-200 status is a plain
  // error.
  if (status == 404) return base::Fail(ErrNoUpdate);
  if (status != 200) return base::Fail(fmt::format("manifest: HTTP {}", status));
  auto env = ParseEnvelope(body);
  if (!env) return base::Fail(env.error());
  auto m = Verify(bundle, &*env, Product, Current);
  if (!m) return base::Fail(m.error());
  // Skip is asked only about a version that has passed Verify and is newer than Current.
  if (Skip && Skip(m->version)) {
    return base::Fail(base::WrapText(ErrVersionSkipped, fmt::format("{}: {}", ErrVersionSkipped.Text(), m->version)));
  }
  if (auto st = makeDirs(Dir); !st) return base::Fail(st.error());

  // Example: Dir /var/u, Product agent and version 1.2.3 give /var/u/agent-1.2.3.exe, written
  // first as /var/u/agent-1.2.3.exe.deel.
  const std::string final = Dir + "/" + Product + "-" + m->version + ext;
  const std::string part = final + ".deel";
  // Removes the partial file before returning the error; the final name appears only through the
  // rename below.
  auto fail = [&](base::Error e) -> base::Result<Fetched> {
    ::unlink(part.c_str());
    return base::Fail(std::move(e));
  };
  if (auto st = download(stop, client, *m, part); !st) return fail(st.error());
  if (auto st = CheckFile(*m, part); !st) return fail(st.error());
  if (auto sig = VerifySig(part, Signer); !sig) return fail(sig.error());
  if (Check) {
    if (auto st = Check(*m, part); !st) return fail(st.error());
  }
  // On POSIX, rename replaces an existing file with the final name.
  if (std::rename(part.c_str(), final.c_str()) != 0) {
    return fail(base::Error(fmt::format("rename {} {}: {}", part, final, std::strerror(errno))));
  }
  return Fetched{std::move(*m), final};
}

}  // namespace update
