#include "internal/agent/signalling/helpcode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "internal/httpc/client.h"
#include "internal/httpc/testing/held_lookup.h"
#include "internal/httpc/testing/http_server.h"
#include "internal/protocol/json.h"

namespace agent {
namespace {

using ::testing::HasSubstr;

TEST(HelpCode, Normalize) {
  const std::string nbsp = "\u00a0";
  struct Case {
    std::string in, want;  // want empty: not a help code
  } cases[] = {
      {"12345678", "12345678"},
      {"1234 5678", "12345678"},
      {"1234-5678", "12345678"},
      {"12.34.56.78", "12345678"},
      {"1234" + nbsp + "5678", "12345678"},
      {" 1234 - 5678 ", "12345678"},
      {"1234567", ""},
      {"123456789", ""},
      {"1234a678", ""},
      {"1234\t5678", ""},
      {"\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18", ""},  // full-width digits
      {"", ""},
      {"1234" + std::string(24, ' ') + "5678", "12345678"},  // 32 bytes
      {"1234" + std::string(25, ' ') + "5678", ""},          // 33 bytes
  };
  for (const auto& c : cases) {
    auto [digits, ok] = NormalizeHelpCode(c.in);
    EXPECT_EQ(ok, !c.want.empty()) << c.in;
    if (ok) {
      EXPECT_EQ(digits, c.want) << c.in;
    }
  }
}

TEST(HelpCode, LookupAddress) {
  struct Case {
    std::string server, want;  // want empty: "ongeldig serveradres"
  } cases[] = {
      {"wss://h:8443/agent", "https://h:8443/code"},
      {"wss://console.example/agent", "https://console.example/code"},
      {"ws://127.0.0.1:9/agent?x=1#deel", "http://127.0.0.1:9/code"},
      {"wss://gebruiker:geheim@h/agent", "https://h/code"},
      {"wss://[::1]:9/agent", "https://[::1]:9/code"},
      {"WSS://h/agent", "https://h/code"},  // schemes are case-insensitive, as in the server check
      {"Ws://localhost/agent", "http://localhost/code"},
      {"https://h/agent", ""},
      {"wss:///agent", ""},
      {"wss:h/agent", ""},
      {"geen adres", ""},
  };
  for (const auto& c : cases) {
    auto u = codeURL(c.server);
    if (c.want.empty()) {
      ASSERT_FALSE(u) << c.server;
      EXPECT_EQ(u.error().Text(), "ongeldig serveradres");
    } else {
      ASSERT_TRUE(u) << c.server;
      EXPECT_EQ(*u, c.want);
    }
  }
}

TEST(HelpCode, SameServer) {
  struct Case {
    std::string location, asked;
    bool same;
  } cases[] = {
      {"/i/x", "https://h/code", true},
      {"i/x", "https://h/code", true},
      {"https://h/i/x", "https://h/code", true},
      {"https://h:443/i/x", "https://h/code", true},
      {"https://h/i/x", "https://h:443/code", true},
      {"https://H/i/x", "https://h/code", true},
      {"http://h:8443/i/x", "https://h:8443/code", true},  // the scheme is not compared
      {"https://h:8443/i/x", "https://h/code", false},
      {"http://h/i/x", "https://h/code", false},  // port 80 against 443
      {"https://elders.example/i/x", "https://h/code", false},
      {"//elders.example/i/x", "https://h/code", false},
      {"https://h.example/i/x", "https://h/code", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameServer(c.location, c.asked), c.same) << c.location << " " << c.asked;
}

// The harness's fake server over TLS: its /code endpoint answers as each case sets it.
class HelpCodeLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new httpc::testing::HttpServer();
    ASSERT_TRUE(server_->Started());
    auto ws = server_->StartWs(true);
    ASSERT_TRUE(ws) << ws.error().Text();
    url_ = new std::string(ws->url);
    ca_ = new std::string(ws->ca);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete url_;
    delete ca_;
  }
  static std::string cmd(const std::string& json) {
    auto a = server_->Command(json);
    EXPECT_TRUE(a) << json;
    return a ? *a : "";
  }
  static base::Result<std::string> resolve(std::string_view typed, base::Duration timeout = kCodeLookupTimeout) {
    return ResolveInstallCode({}, *url_, typed, CodeLookupOptions{.timeout = timeout, .caFile = *ca_});
  }

  static inline httpc::testing::HttpServer* server_;
  static inline std::string *url_, *ca_;
};

TEST_F(HelpCodeLookup, AnswersOfTheServer) {
  constexpr std::string_view kCode = "abcdefghijkmnopq";
  const std::string port = url_->substr(url_->rfind(':') + 1, url_->rfind('/') - url_->rfind(':') - 1);
  struct Case {
    std::string digits, setup;
    std::string want;     // the installation code, or empty
    std::string wantErr;  // empty: no error
  } cases[] = {
      {"10000001", R"("style": "relative")", std::string(kCode), ""},
      {"10000002", R"("style": "absolute")", std::string(kCode), ""},
      {"10000003", R"("style": "other-host")", "", ""},
      {"10000004", R"("style": "slash")", "", ""},
      {"10000005", R"("status": 200, "body": "onbekend")", "", ""},
      {"10000006", R"("status": 303, "location": "/i/ABCDEFGHIJKMNOPQ")", "", ""},
      {"10000007", R"("status": 303, "location": "/x/abcdefghijkmnopq")", "", ""},
      {"10000008", R"("status": 303, "location": "http://[zz/i/abcdefghijkmnopq")", "", ""},
      {"10000009", fmt::format(R"("status": 303, "location": "HTTPS://LOCALHOST:{}/i/{}")", port, kCode),
       std::string(kCode), ""},
      {"10000010", R"("status": 303)", "", ""},  // no location at all
      {"10000011", R"("status": 301, "location": "/i/abcdefghijkmnopq")", "", "code opzoeken: antwoord 301"},
      {"10000012", R"("status": 302, "location": "/i/abcdefghijkmnopq")", "", "code opzoeken: antwoord 302"},
      {"10000013", R"("status": 429)", "", "er zijn te veel codes geprobeerd"},
      {"10000014", R"("status": 500)", "", "code opzoeken: antwoord 500"},
      {"10000015", R"("status": 200, "body": ")" + std::string(100000, 'x') + "\"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digits + " " + c.setup);
    if (c.setup.starts_with(R"("style")")) {
      cmd(fmt::format(R"({{"help_code": "{}", "install_code": "{}", {}}})", c.digits, kCode, c.setup));
    } else {
      cmd(fmt::format(R"({{"code_answer": "{}", {}}})", c.digits, c.setup));
    }
    // Typed as a person might: in two groups.
    auto got = resolve(c.digits.substr(0, 4) + " " + c.digits.substr(4));
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.wantErr);
    }
  }
  EXPECT_TRUE(base::Is(resolve("10000013").error(), ErrTooManyCodes));

  // What the server received: a form post to /code on its own host and port.
  auto requests = cmd(R"({"code_requests": true})");
  EXPECT_THAT(requests, HasSubstr(fmt::format(R"({{"method": "POST", "path": "/code", )"
                                              R"("content_type": "application/x-www-form-urlencoded", )"
                                              R"("host": "localhost:{}", "body": "code=10000001"}})",
                                              port)));
}

TEST_F(HelpCodeLookup, NothingIsSentForATextThatIsNoHelpCode) {
  const std::string before = cmd(R"({"code_requests": true})");
  for (std::string_view typed : {"1234567", "1234a5678", "abcd-efgh-ijkl-mnop"}) {
    auto got = resolve(typed);
    ASSERT_TRUE(got) << typed;
    EXPECT_EQ(*got, "") << typed;
  }
  EXPECT_EQ(cmd(R"({"code_requests": true})"), before);
}

// The name lookup counts against the time limit, and a stop ends the wait for it: a lookup that
// takes longer than either is not waited for.
TEST_F(HelpCodeLookup, ASlowNameLookupEndsAtTheLimitOrAtAStop) {
  using std::chrono::milliseconds;
  httpc::testing::HeldLookup lookup;
  // A lookup that never answers: without the limit or the stop the request would wait for good (or for
  // the default limit of many seconds), so a generous bound still tells, also on a loaded machine.
  auto start = std::chrono::steady_clock::now();
  auto got = ResolveInstallCode({}, *url_, "20000003",
                                CodeLookupOptions{.timeout = milliseconds(500), .caFile = *ca_, .lookup = lookup.Fn()});
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "code opzoeken: time-out");

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(200));
    stop.request_stop();
  });
  start = std::chrono::steady_clock::now();
  got = ResolveInstallCode(stop.get_token(), *url_, "20000004", CodeLookupOptions{.caFile = *ca_, .lookup = lookup.Fn()});
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "code opzoeken: verzoek afgebroken");
  // The second request waited for the first one's lookup, still in flight: the name was looked up once.
  EXPECT_EQ(lookup.Asked(), 1);
}

TEST_F(HelpCodeLookup, Failures) {
  // A server that answers after the time limit.
  cmd(R"({"code_answer": "20000001", "status": 200, "delay": 3})");
  auto got = resolve("20000001", std::chrono::milliseconds(500));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "code opzoeken: time-out");
  EXPECT_TRUE(base::Is(got.error(), httpc::ErrTimeout));

  // Nobody listening, and a certificate that the system's store does not vouch for.
  got = ResolveInstallCode({}, "ws://127.0.0.1:1/agent", "20000002");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), ::testing::StartsWith("code opzoeken: "));
  got = ResolveInstallCode({}, *url_, "20000002");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), ::testing::StartsWith("code opzoeken: "));

  got = ResolveInstallCode({}, "https://localhost/agent", "20000002");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "ongeldig serveradres");
}

}  // namespace
}  // namespace agent
