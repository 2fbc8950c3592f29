// A test build of the program's service and helper roles, with the end-to-end harness's trust root
// built in (BM_E2E_ROOT_KEY) in place of the deployment's and ICE kept on loopback: the service when BRINDLEMARK_SERVICE is
// set, the helper with the argument "helper", and "sleutel", which makes the machine's device key
// (in the key store that BM_DEVKEY_ROOT names) and prints its identifier. A helper connects to the Unix
// socket that BM_HELPER_CONTROL names, if set, and takes the test host's commands on it: the test acts
// as the person at the PC of that helper's desktop.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/host/devkey/devkey.h"
#include "internal/host/winhost/helper/helper.h"
#include "internal/host/winhost/service/network.h"
#include "internal/host/winhost/service/service.h"
#include "internal/trust/policy.h"
#include "test/agent_host/test_control.h"

namespace {

// Answers go back on the control socket.
class SocketWriter final : public agent::Writer {
 public:
  explicit SocketWriter(int fd) : fd_(fd) {}
  void Write(std::string_view text) override {
    while (!text.empty()) {
      ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

// The helper's test control, when the environment names its socket; none otherwise or when the
// socket does not answer.
std::unique_ptr<agent_host::TestControl> HelperControl() {
  const char* path = std::getenv("BM_HELPER_CONTROL");
  if (path == nullptr || std::strlen(path) >= sizeof(sockaddr_un{}.sun_path)) return nullptr;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  // The socket stays open for the process's life.
  return std::make_unique<agent_host::TestControl>(agent_host::Commands(), std::make_shared<SocketWriter>(fd), fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (winhost::startedAsService()) {
    winhost::handler h;
    h.runNetwork = [](std::stop_token st, std::shared_ptr<winhost::hostPlatform> plat, std::shared_ptr<winhost::Log> lg) {
      winhost::networkSettings set;
      set.roots = [] { return trust::RootMap{{"root-1", trust::MustRootKey(BM_E2E_ROOT_KEY)}}; };
      // The console of the tests gathers on loopback only.
      set.settingEngine = [](agent::PeerConfig& cfg) { cfg.localAddresses = {"127.0.0.1"}; };
      winhost::runNetwork(st, std::move(plat), std::move(lg), std::move(set));
    };
    return winhost::RunService(std::move(h));
  }
  const std::string_view role = argc >= 2 ? argv[1] : "";
  if (role == "helper") {
    std::vector<std::string> args(argv + 2, argv + argc);
    auto control = HelperControl();
    auto st = winhost::RunHelperFromArgs(args);
    std::fprintf(stderr, "fout: %s\n", st ? "helper gestopt" : st.error().Text().c_str());
    return 1;
  }
  if (role == "sleutel") {
    auto k = devkey::Open(devkey::kKeyName, true);
    if (!k) {
      std::fprintf(stderr, "fout: %s\n", k.error().Text().c_str());
      return 1;
    }
    std::printf("%s\n", (*k)->DeviceID().c_str());
    return 0;
  }
  std::fprintf(stderr, "gebruik: service_host helper <cmd> <status> | sleutel (of BRINDLEMARK_SERVICE gezet)\n");
  return 2;
}
