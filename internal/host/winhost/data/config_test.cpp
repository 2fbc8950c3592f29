#include <gtest/gtest.h>

#include <unistd.h>

#include "internal/base/build_settings.h"
#include "internal/host/winhost/data/config.h"
#include "internal/host/winhost/system/folders.h"
#include "internal/host/winhost/testing/scratch.h"

namespace winhost {
namespace {

using testing::ReadFile;
using testing::WriteFile;

TEST(Config, HostJsonProblemsGiveTheDefault) {
  testing::ScratchDirs dirs;
  const std::string def = base::build::kDefaultServer;
  EXPECT_EQ(loadConfig(), def) << "no data folder";
  ASSERT_TRUE(createPrivateDir(LogDir()));
  EXPECT_EQ(loadConfig(), def) << "no host.json";

  const std::string good = R"({"server":"wss://elders.example/agent"})";
  auto padded = [&](size_t total) { return good + std::string(total - good.size(), ' '); };
  struct Case {
    std::string content, want;
  } cases[] = {
      {good, "wss://elders.example/agent"},
      {padded(4096), "wss://elders.example/agent"},
      {padded(4097), def},
      {R"({"server":"ws://localhost:8080/agent"})", "ws://localhost:8080/agent"},
      {R"({"server":"wss://elders.example/agent","extra":1})", def},
      {R"({})", def},
      {R"({"Server":"wss://elders.example/agent"})", def},
      {R"({"server":"ws://elders.example/agent"})", def},
      {R"({"server":null})", def},
      {R"({"server":"wss://elders.example/agent","server":"wss://b/agent"})", def},
      {"niet eens JSON", def},
  };
  for (const auto& c : cases) {
    WriteFile(configPath(), c.content);
    EXPECT_EQ(loadConfig(), c.want) << c.content.substr(0, 80);
  }
}

TEST(Config, WriteThenLoad) {
  if (::geteuid() != 0) GTEST_SKIP() << "making the data folder safe needs root";
  testing::ScratchDirs dirs;
  ASSERT_TRUE(WriteConfig("WSS://Elders.Example:8443/agent"));
  EXPECT_EQ(ReadFile(configPath()), R"({"server":"WSS://Elders.Example:8443/agent"})");
  EXPECT_EQ(loadConfig(), "WSS://Elders.Example:8443/agent");

  EXPECT_EQ(WriteConfig("ws://LOCALHOST/agent").error().Text(), "server moet wss:// zijn");
  ASSERT_EQ(::symlink("/", (LogDir() + "/link").c_str()), 0);
  auto st = WriteConfig("wss://ander.example/agent");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "datamap niet veilig (T16): " + LogDir() +
                                   "/link: koppeling of junction gevonden; verwijder de map en probeer opnieuw");
  EXPECT_EQ(loadConfig(), "WSS://Elders.Example:8443/agent") << "a failed write leaves host.json alone";
}

}  // namespace
}  // namespace winhost
