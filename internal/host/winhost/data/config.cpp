/*
 * Stores and reads the service's server setting as host.json. WriteConfig refuses a URL that
 * ValidServer rejects, creates, hardens and then checks the data folder, and only then replaces
 * configPath() through writeAtomic. readConfig reads the file with a bounded read and falls back
 * to the built-in default server, giving a reason for every problem except a missing file.
 * loadConfig keeps only the server.
 */
#include <fmt/format.h>

#include "internal/base/build_settings.h"
#include "internal/base/smallfile.h"
#include "internal/host/winhost/data/atomic.h"
#include "internal/host/winhost/data/config.h"
#include "internal/host/winhost/data/dirsec.h"
#include "internal/host/winhost/system/folders.h"
#include "internal/protocol/json.h"

namespace winhost {

namespace {

// host.json: one object with exactly one member.
struct hostConfig {
  std::string Server;
  // Maps the JSON name "server" to Server, for both ToJSON and DecodeStrict.
  static constexpr auto members = std::tuple{protocol::member("server", &hostConfig::Server)};
};

}  // namespace

base::Status WriteConfig(std::string_view server) {
  if (!ValidServer(server)) return base::Fail("server moet wss:// zijn");
  const std::string data = protocol::ToJSON(hostConfig{std::string(server)});
  const std::string dir = LogDir();
  // Each folder step returns before host.json is touched, so a failure leaves the stored file as
  // it was.
  if (auto st = createPrivateDir(dir); !st) return st;
  if (auto st = HardenDir(dir, false); !st) return std::unexpected(base::Wrap(st.error(), "datamap beveiligen"));
  if (auto st = CheckDir(dir); !st) {
    return std::unexpected(base::WrapText(
        st.error(),
        fmt::format("datamap niet veilig (T16): {}; verwijder de map en probeer opnieuw", st.error().Text())));
  }
  return writeAtomic(configPath(), data);
}

configRead readConfig() {
  auto fallback = [](std::string why) {
    return configRead{base::build::kDefaultServer, base::Error(std::move(why))};
  };
  // At most kMaxConfigSize + 1 bytes come back, so a 4097-byte file arrives with 4097 bytes and is
  // refused just below, while 4096 passes.
  auto data = base::ReadSmallFile(configPath(), kMaxConfigSize);
  if (!data) {
    // A missing host.json is the normal case before enrolment, so there is a default but no
    // problem.
    if (base::Is(data.error(), base::ErrNoFile)) return {base::build::kDefaultServer, std::nullopt};
    return fallback(data.error().Text());
  }
  if (data->size() > kMaxConfigSize) return fallback(fmt::format("groter dan {} bytes", kMaxConfigSize));
  hostConfig cfg;
  // Strict decoding with "server" required, so an extra, missing, differently cased or repeated
  // member makes the file unreadable.
  if (auto st = protocol::DecodeStrict(*data, cfg, {"server"}); !st) {
    return fallback(fmt::format("onleesbaar: {}", st.error().Text()));
  }
  if (!ValidServer(cfg.Server)) return fallback("de server is geen wss://-adres (ws:// alleen naar deze pc)");
  return {cfg.Server, std::nullopt};
}

std::string loadConfig() { return readConfig().server; }

}  // namespace winhost
