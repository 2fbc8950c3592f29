#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/build_settings.h"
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
  static constexpr auto members = std::tuple{protocol::member("server", &hostConfig::Server)};
};

// Reads at most max + 1 bytes, so a larger file is recognised without reading it all.
base::Result<std::string> ReadSmall(const std::string& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(std::strerror(errno));
  std::string data(max + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(std::strerror(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

}  // namespace

base::Status WriteConfig(std::string_view server) {
  if (!ValidServer(server)) return base::Fail("server moet wss:// zijn");
  const std::string data = protocol::ToJSON(hostConfig{std::string(server)});
  const std::string dir = LogDir();
  if (auto st = createPrivateDir(dir); !st) return st;
  if (auto st = HardenDir(dir, false); !st) return std::unexpected(base::Wrap(st.error(), "datamap beveiligen"));
  if (auto st = CheckDir(dir); !st) {
    return std::unexpected(base::WrapText(
        st.error(),
        fmt::format("datamap niet veilig (T16): {}; verwijder de map en probeer opnieuw", st.error().Text())));
  }
  return writeAtomic(configPath(), data);
}

std::string loadConfig() {
  auto data = ReadSmall(configPath(), kMaxConfigSize);
  if (!data || data->size() > kMaxConfigSize) return base::build::kDefaultServer;
  hostConfig cfg;
  if (!protocol::DecodeStrict(*data, cfg, {"server"}) || !ValidServer(cfg.Server)) return base::build::kDefaultServer;
  return cfg.Server;
}

}  // namespace winhost
