// Signed self-update: the manifest that the maker signs with a release key of the trust bundle, its
// checks, and the download of the program file it names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/httpc/client.h"
#include "internal/protocol/b64.h"
#include "internal/protocol/bundle.h"
#include "internal/protocol/json_record.h"

namespace update {

// The quiet outcomes and the rolled-back version, told apart from real failures by the caller.
extern const base::Error ErrNoUpdate;        // "geen nieuwere update"
extern const base::Error ErrVersionSkipped;  // "versie overgeslagen"
extern const base::Error ErrNotNewer;        // "geen hogere versie"

inline constexpr size_t kMaxManifestBody = 16384;
inline constexpr size_t kMaxManifestBytes = 4096;
inline constexpr int64_t kMaxFileSize = int64_t{64} << 20;
inline constexpr std::string_view kManifestType = "brindlemark.update";

// The manifest as served.
struct Envelope {
  std::string key_id;
  protocol::Bytes manifest_b64;  // the manifest's exact JSON bytes
  protocol::Bytes sig;           // Ed25519 over the update context and the manifest bytes

  static constexpr auto members =
      std::tuple{protocol::member("key_id", &Envelope::key_id), protocol::member("manifest_b64", &Envelope::manifest_b64),
                 protocol::member("sig", &Envelope::sig)};
};

struct Manifest {
  std::string type;
  int64_t v = 0;
  std::string product;
  std::string version;
  std::string url;
  protocol::Bytes sha256;
  int64_t size = 0;
  std::string created;

  static constexpr auto members = std::tuple{
      protocol::member("type", &Manifest::type),       protocol::member("v", &Manifest::v),
      protocol::member("product", &Manifest::product), protocol::member("version", &Manifest::version),
      protocol::member("url", &Manifest::url),         protocol::member("sha256", &Manifest::sha256),
      protocol::member("size", &Manifest::size),       protocol::member("created", &Manifest::created)};
};

// Checks a downloaded file's code signature against the expected publisher; gives the signer's subject.
using SigCheck = std::function<base::Result<std::string>(const std::string& path, const std::string& publisher)>;

struct Fetched {
  Manifest manifest;
  std::string path;  // the checked file under its final name
};

// Fetches, verifies and downloads one update. Filled by its user; holds no state between calls.
struct Fetcher {
  std::optional<httpc::Client> Client;  // none: the default client
  std::string Product;                  // the product the manifest must name
  std::string Current;                  // the running version
  std::string Dir;                      // download folder (created with mode 0700)
  std::string Signer;                   // the expected publisher, handed to VerifySig
  SigCheck VerifySig;                   // required
  std::function<base::Status(const Manifest&, const std::string& path)> Check;  // optional
  std::string Ext;                                                              // empty: ".exe"
  std::function<bool(const std::string& version)> Skip;  // optional: a version rolled back before

  base::Result<Fetched> Fetch(std::stop_token stop, const std::string& manifestURL,
                              const protocol::Bundle* bundle) const;
};

base::Result<Envelope> ParseEnvelope(std::string_view data);
base::Result<Manifest> Verify(const protocol::Bundle* bundle, const Envelope* env, std::string_view product,
                              std::string_view current);
// Whether candidate is higher than current; a build suffix of current after its first "-" is ignored.
base::Result<bool> Newer(std::string_view candidate, std::string_view current);
base::Status CheckFile(const Manifest& m, const std::string& path);
// The code-signature check that accepts every file: the download is then protected by the signed
// manifest's size and SHA-256 alone.
base::Result<std::string> WithoutAuthenticode(const std::string& path, const std::string& publisher);

// A GET under the stop token reading at most limit + 1 bytes; more than limit: "antwoord te groot".
// Gives the body and the status.
base::Result<std::pair<std::string, int>> get(std::stop_token stop, const httpc::Client& client, const std::string& url,
                                              uint64_t limit);
// Downloads the manifest's file to path (mode 0600), at most size + 1 bytes.
base::Status download(std::stop_token stop, const httpc::Client& client, const Manifest& m, const std::string& path);

}  // namespace update
