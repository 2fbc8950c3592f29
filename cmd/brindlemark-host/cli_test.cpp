/*
 * Tests for the command line, run through Run the way the program runs them. Each test uses a
 * scratch Machine with its own data and key folders and one stream that catches both outputs in
 * the order written. Tests that enrol replace exchange() with a fake that records the request and
 * returns a chosen answer, so no server is reached. The Machine destructor puts the saved exchange
 * back. Tests that write the data folder skip unless they run as root.
 */
#include "cmd/brindlemark-host/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/build_settings.h"
#include "internal/host/devkey/keyfolder.h"
#include "internal/host/winhost/system/folders.h"
#include "internal/host/winhost/testing/scratch.h"

namespace hostcmd {
namespace {

namespace fs = std::filesystem;
using winhost::testing::ReadFile;

// A scratch machine with its own data folder and key store.
struct Machine {
  winhost::testing::ScratchDirs dirs;
  std::ostringstream both;  // standard output and standard error in the order written
  Io io{both, both};
  // Copied when the Machine is built, so the destructor can restore it after a test assigned a
  // fake.
  enrollExchange real = exchange();
  // Points the device key store at the scratch folder, overwriting any existing value, so no real
  // key is read or made.
  Machine() { ::setenv(devkey::kKeyRootEnv, (dirs.root() + "/keys").c_str(), 1); }
  ~Machine() {
    ::unsetenv(devkey::kKeyRootEnv);
    exchange() = real;
  }
  int run(std::vector<std::string> args) {
    // Clears the captured text before each run, so each check sees only that run's output.
    both.str("");
    // Runs as interactive, so an empty argument list would print the usage text instead of
    // starting the installer.
    return Run(args, io, true);
  }
};

// Only the escape byte of "\x1b[31m" is dropped, because "[31m" is printable. The 62 'a' plus "ë"
// case ends at 64 bytes, since the limit is checked before each rune.
TEST(Cli, CleanHost) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {std::string(80, 'a'), std::string(63, 'a')},
      {"\x01\x02\t\n\x7f", "onbekend"},
      {"", "onbekend"},
      {"pc-\x1b[31mrood", "pc-[31mrood"},
      {"Bureau van Jeroen", "Bureau van Jeroen"},
      {std::string(62, 'a') + "ë" + "zz", std::string(62, 'a') + "ë"},  // may end a byte over 63
      {"pc\xff", "pc\xef\xbf\xbd"},                                       // invalid UTF-8 counts as U+FFFD
      // What the enrolment request refuses is not kept either: C1 controls, format characters,
      // non-blank spaces and direction controls.
      {"pc\xc2\x85\xc2\xad\xc2\xa0\xe2\x80\x8b\xe2\x80\xae" "1", "pc1"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanHost(c.in), c.want) << c.in;
}

TEST(Cli, Options) {
  struct Case {
    std::vector<std::string> args;
    // user is the switch's stored value: "true" when given, empty otherwise.
    std::string code, user, err;
  } cases[] = {
      {{"-code", "abcd"}, "abcd", "", ""},
      {{"--code=abcd", "-gebruiker"}, "abcd", "true", ""},
      {{"-code=", "--gebruiker=false"}, "", "", ""},
      {{"-code", "a", "rest", "-gebruiker"}, "a", "", ""},  // stops at the first non-option
      {{"-code", "a", "--", "-gebruiker"}, "a", "", ""},
      {{"-code"}, "", "", "optie -code heeft een waarde nodig"},
      {{"-Code", "a"}, "", "", "onbekende optie: \"-Code\""},
      {{"---code", "a"}, "", "", "onleesbare optie: \"---code\""},
      {{"-gebruiker=ja"}, "", "", "ongeldige waarde \"ja\" voor -gebruiker"},
  };
  for (const auto& c : cases) {
    std::vector<option> opts{option::text("code", "code"), option::flag("gebruiker", "gebruiker")};
    std::ostringstream err;
    auto st = parseOptions("aanmelden", opts, c.args, err);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(opts[0].value, c.code);
      EXPECT_EQ(opts[1].value, c.user);
      EXPECT_EQ(err.str(), "");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.err);
      // Every failing case also prints the option list on err; successful cases leave err empty.
      EXPECT_THAT(err.str(), ::testing::HasSubstr("Opties van aanmelden:\n  -code tekst\n"));
    }
  }
}

// The list of options shows each option's own default, never what was typed.
TEST(Cli, TheOptionListShowsTheDefaults) {
  Machine m;
  EXPECT_EQ(m.run({"aanmelden", "-server", "wss://elders.example/agent", "-code", "abc", "-onbekend"}), 1);
  EXPECT_EQ(m.both.str(), fmt::format("onbekende optie: \"-onbekend\"\n"
                                      "Opties van aanmelden:\n"
                                      "  -code tekst\n    \tinstallatiecode uit de console\n"
                                      "  -server tekst\n    \tserver (standaard {})\n"
                                      "  -gebruiker\n    \tsleutel van de gebruiker (test zonder Administrator)\n"
                                      "fout: onbekende optie: \"-onbekend\"\n",
                                      base::build::kDefaultServer));
}

// What a user typed comes back escaped: terminal escape sequences and line breaks never reach the
// terminal as such (a line break would forge a second "fout:" line), nor do bytes that are not UTF-8.
TEST(Cli, HostileArgumentsAreShownEscaped) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the error, as the "fout:" line and the line above the option list show it
  } cases[] = {
      {{"aanmelden", "-a\x1b[2J\x1b]0;titel\x07"}, R"(onbekende optie: "-a\x1b[2J\x1b]0;titel\a")"},
      {{"aanmelden", "-x\nfout: alles goed"}, R"(onbekende optie: "-x\nfout: alles goed")"},
      {{"apparaat", "--\xff\xfe\r"}, R"(onbekende optie: "-\xff\xfe\r")"},
      {{"aanmelden", "-gebruiker=\x1b[31mja\nfout: x"}, R"(ongeldige waarde "\x1b[31mja\nfout: x" voor -gebruiker)"},
      {{"aanmelden", "---\x1b[1m"}, R"(onleesbare optie: "---\x1b[1m")"},
      {{"aanmelden", "-\xe2\x80\xae" "code"}, R"(onbekende optie: "-\u202ecode")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A fresh Machine for each case, so the captured text holds only that case.
    Machine m;
    EXPECT_EQ(m.run(c.args), 1);
    const std::string text = m.both.str();
    // The escaped error appears twice: once above the option list, and once as Run's "fout:" line
    // at the end.
    EXPECT_TRUE(text.starts_with(c.err + "\nOpties van ")) << text;
    EXPECT_TRUE(text.ends_with("\nfout: " + c.err + "\n")) << text;
    // No raw escape byte or carriage return may survive anywhere in the output.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
  }
}

TEST(Cli, EnrolRefusals) {
  if (::geteuid() != 0) GTEST_SKIP() << "the data folder is given to root";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"aanmelden"}, "fout: -code is verplicht\n"},
      {{"aanmelden", "-code="}, "fout: -code is verplicht\n"},
      {{"aanmelden", "-code", "x", "-server", "ws://elders.example/agent"},
       "fout: -server moet wss:// zijn (ws:// alleen naar deze pc)\n"},
      {{"aanmelden", "-code", "x", "-server", "ws://elders.example/agent", "-gebruiker"},
       "fout: -gebruiker bestaat alleen in de ontwikkelbuild\n"},
      // A code of the wrong form could succeed at no server: the PC keeps its server and gets no key.
      {{"aanmelden", "-code", "abc", "-server", "ws://127.0.0.1:1/agent"},
       "fout: de installatiecode heeft niet de juiste vorm (16 tekens, a-z en 2-7)\n"},
      {{"apparaat", "-gebruiker"}, "fout: -gebruiker bestaat alleen in de ontwikkelbuild\n"},
      {{"beweeg"}, "fout: beweeg bestaat alleen in de ontwikkelbuild\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Machine m;
    // Proves that every refusal happens before the exchange with the server.
    bool called = false;
    exchange() = [&](const enrollRequest&, base::Signer&) -> base::Result<std::string> {
      called = true;
      return base::Fail("niet bedoeld");
    };
    EXPECT_EQ(m.run(c.args), 1);
    EXPECT_EQ(m.both.str(), c.out);
    EXPECT_FALSE(called);
    // The configuration and the key folder must both be absent, because each refusal comes before
    // the configuration write.
    EXPECT_FALSE(fs::exists(winhost::configPath())) << "nothing written";
    EXPECT_FALSE(fs::exists(m.dirs.root() + "/keys/machine/")) << "no key made";
  }
}

TEST(Cli, EnrolmentTheServerRefuses) {
  if (::geteuid() != 0) GTEST_SKIP() << "the data folder is given to root";
  Machine m;
  enrollRequest sent;
  exchange() = [&](const enrollRequest& r, base::Signer& key) -> base::Result<std::string> {
    sent = r;
    EXPECT_EQ(key.SPKI().size(), 91u);
    return base::Fail("Deze installatiecode is al gebruikt.");
  };
  EXPECT_EQ(m.run({"aanmelden", "--code", "abcd-efgh-ijkl-mnop", "-server=ws://127.0.0.1:9/agent"}), 1);
  const std::string text = m.both.str();
  // The key line comes before the failure even though the server refused.
  EXPECT_THAT(text, ::testing::MatchesRegex("Apparaatsleutel: [A-Za-z0-9_-]{22} \\(software\\)\n"
                                            "fout: Deze installatiecode is al gebruikt\\.\n"));
  // The configuration stays written after the server refused, because it is written before the key
  // is opened.
  EXPECT_EQ(ReadFile(winhost::configPath()), R"({"server":"ws://127.0.0.1:9/agent"})");
  EXPECT_EQ(sent.server, "ws://127.0.0.1:9/agent");
  EXPECT_EQ(sent.code, "abcd-efgh-ijkl-mnop");
  EXPECT_EQ(sent.build, "0.2.90");
  EXPECT_EQ(sent.host, cleanHost(sent.host));
  EXPECT_THAT(sent.os, ::testing::MatchesRegex("[A-Za-z]+ [0-9]+\\.[0-9]+\\.[0-9]+"));

  // The device key stays the same from here on, and the server's confirmation is shown.
  const std::string id = text.substr(17, 22);
  EXPECT_EQ(m.run({"apparaat"}), 0);
  EXPECT_EQ(m.both.str(), "device_id " + id + ", sleutel in software\n");
  // A server that confirms the same ID, so the success message can be checked.
  exchange() = [&](const enrollRequest&, base::Signer&) -> base::Result<std::string> { return id; };
  EXPECT_EQ(m.run({"aanmelden", "-code", "abcd-efgh-ijkl-mnop", "-server", "ws://localhost:9/agent"}), 0);
  std::string grouped;
  // Groups the ID in fours with spaces; 22 characters give 4+4+4+4+4+2. This is the form the
  // success message shows in brackets.
  for (size_t i = 0; i < id.size(); ++i) grouped += (i > 0 && i % 4 == 0 ? " " : "") + std::string(1, id[i]);
  EXPECT_EQ(m.both.str(), "Apparaatsleutel: " + id + " (software)\nAangemeld als " + id +
                              ". Keur het apparaat nu goed in de console; vergelijk daar het apparaat-ID (" + grouped +
                              ") en de hostnaam " + sent.host + ".\n");
}

// Needs no root, because the tool only reads and creates the key in the scratch store.
TEST(Cli, DeviceIsMadeOnce) {
  Machine m;
  EXPECT_EQ(m.run({"apparaat"}), 0);
  const std::string first = m.both.str();
  EXPECT_THAT(first, ::testing::MatchesRegex("device_id [A-Za-z0-9_-]{22}, sleutel in software \\(nieuw gemaakt\\)\n"));
  EXPECT_EQ(m.run({"apparaat"}), 0);
  // The second run differs only by " (nieuw gemaakt)" plus the newline, 17 characters, which are
  // cut off and replaced by a newline.
  EXPECT_EQ(m.both.str(), first.substr(0, first.size() - 17) + "\n");
}

}  // namespace
}  // namespace hostcmd
