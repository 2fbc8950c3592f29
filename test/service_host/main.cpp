// A test build of the program's service and helper roles, with the end-to-end harness's trust root
// built in (BM_E2E_ROOT_KEY) in place of the deployment's and ICE kept on loopback: the service when BRINDLEMARK_SERVICE is
// set, the helper with the argument "helper", and "sleutel", which makes the machine's device key
// (in the key store that BM_DEVKEY_ROOT names) and prints its identifier.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/host/devkey/devkey.h"
#include "internal/host/winhost/helper.h"
#include "internal/host/winhost/network.h"
#include "internal/host/winhost/service.h"
#include "internal/trust/policy.h"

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
