/*
 * Checks that readConfig and loadConfig give the stored server only for a good host.json, and
 * otherwise the built-in default with a reason. Things that are not a regular file are checked
 * too. WriteConfig is checked to store the URL as given and to refuse an unsafe data folder
 * without touching host.json.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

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
  // Even with no data folder at all, loadConfig still gives the default.
  EXPECT_EQ(loadConfig(), def) << "no data folder";
  ASSERT_TRUE(createPrivateDir(LogDir()));
  auto none = readConfig();
  EXPECT_EQ(none.server, def) << "no host.json";
  EXPECT_FALSE(none.problem) << "a missing host.json is no problem to tell";

  const std::string good = R"({"server":"wss://elders.example/agent"})";
  // Pads good with spaces up to total bytes. padded(4096) is exactly the limit and padded(4097) is
  // one byte over. total must be at least good.size().
  auto padded = [&](size_t total) { return good + std::string(total - good.size(), ' '); };
  const std::string notServer = "de server is geen wss://-adres (ws:// alleen naar deze pc)";
  struct Case {
    // problem is compared as a prefix, since after "onleesbaar: " comes the decoder's own text.
    std::string content, want, problem;  // problem: the start of the reason told, "" for none
  } cases[] = {
      {good, "wss://elders.example/agent", ""},
      {padded(4096), "wss://elders.example/agent", ""},
      {padded(4097), def, "groter dan 4096 bytes"},
      {R"({"server":"ws://localhost:8080/agent"})", "ws://localhost:8080/agent", ""},
      {R"({"server":"wss://elders.example/agent","extra":1})", def, "onleesbaar: "},
      {R"({})", def, "onleesbaar: "},
      {R"({"Server":"wss://elders.example/agent"})", def, "onleesbaar: "},
      {R"({"server":"ws://elders.example/agent"})", def, notServer},
      {R"({"server":null})", def, notServer},
      {R"({"server":"wss://elders.example/agent","server":"wss://b/agent"})", def, "onleesbaar: "},
      {"niet eens JSON", def, "onleesbaar: "},
  };
  for (const auto& c : cases) {
    WriteFile(configPath(), c.content);
    auto got = readConfig();
    EXPECT_EQ(got.server, c.want) << c.content.substr(0, 80);
    // Takes only the first c.problem.size() characters of the reason. An empty expectation
    // compares "" with "". The next line then makes sure that a reason is present exactly when one
    // is expected.
    EXPECT_EQ(got.problem ? got.problem->Text().substr(0, c.problem.size()) : "", c.problem) << c.content.substr(0, 80);
    EXPECT_EQ(got.problem.has_value(), !c.problem.empty());
    EXPECT_EQ(loadConfig(), c.want);
  }

  // What is not a regular file of its own is not read: a named pipe (whose open would wait for a
  // writer), a link (even to a good file) and a folder.
  const std::string elsewhere = dirs.root() + "/elders.json";
  WriteFile(elsewhere, good);
  struct Place {
    const char* name;
    std::function<int()> make;
  } places[] = {
      {"named pipe", [] { return ::mkfifo(configPath().c_str(), 0600); }},
      {"link", [&] { return ::symlink(elsewhere.c_str(), configPath().c_str()); }},
      {"folder", [] { return ::mkdir(configPath().c_str(), 0700); }},
  };
  for (const auto& p : places) {
    SCOPED_TRACE(p.name);
    // Each kind is made where nothing is, so whatever the previous case left at configPath() goes
    // first.
    std::filesystem::remove(configPath());
    // mkfifo, symlink and mkdir each return 0 on success.
    ASSERT_EQ(p.make(), 0);
    auto got = readConfig();
    EXPECT_EQ(got.server, def);
    ASSERT_TRUE(got.problem);
    EXPECT_FALSE(got.problem->Text().empty());
  }
}

TEST(Config, WriteThenLoad) {
  // Hardening the data folder needs root, so this test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "making the data folder safe needs root";
  testing::ScratchDirs dirs;
  // A scheme and host in capitals are accepted and stored exactly as given, with nothing lowered.
  ASSERT_TRUE(WriteConfig("WSS://Elders.Example:8443/agent"));
  EXPECT_EQ(ReadFile(configPath()), R"({"server":"WSS://Elders.Example:8443/agent"})");
  EXPECT_EQ(loadConfig(), "WSS://Elders.Example:8443/agent");

  // This URL is refused by the check at the start of WriteConfig, before any folder work.
  EXPECT_EQ(WriteConfig("ws://LOCALHOST/agent").error().Text(), "server moet wss:// zijn");
  // A link to / inside the data folder makes CheckDir fail. The expected text joins the wrap from
  // WriteConfig with CheckDir's own message.
  ASSERT_EQ(::symlink("/", (LogDir() + "/link").c_str()), 0);
  auto st = WriteConfig("wss://ander.example/agent");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "datamap niet veilig (T16): " + LogDir() +
                                   "/link: koppeling of junction gevonden; verwijder de map en probeer opnieuw");
  EXPECT_EQ(loadConfig(), "WSS://Elders.Example:8443/agent") << "a failed write leaves host.json alone";
}

}  // namespace
}  // namespace winhost
