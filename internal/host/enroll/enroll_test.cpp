/*
 * Tests Enroll end to end against the harness's WebSocket server, which JSON commands tell how to
 * answer and which reports back what it received. The suite points the device-key root at a
 * scratch folder through an environment variable, starts the server with its own CA, and opens one
 * device key that every test shares. Each exchange normally goes through run. It must program the
 * answer before enrolling and fetch the server's record right after, so the record fetched is the
 * one for that enrolment.
 */
#include "internal/host/enroll/enroll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "internal/host/devkey/devkey.h"
#include "internal/host/devkey/keyfolder.h"
#include "internal/httpc/client.h"
#include "internal/httpc/testing/http_server.h"
#include "internal/protocol/json.h"

namespace enroll {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the harness's server saw of one enrolment.
struct Seen {
  // True when the harness's own signer accepted the signature on the request.
  bool sig_ok = false;
  // The enrol message exactly as the server received it; the first test matches it whole against a
  // regex.
  std::string request;
  std::string device_id;
  // A problem the harness itself ran into; run expects it to be empty.
  std::string error;
  static constexpr auto members =
      std::tuple{protocol::member("sig_ok", &Seen::sig_ok), protocol::member("request", &Seen::request),
                 protocol::member("device_id", &Seen::device_id), protocol::member("error", &Seen::error)};
};

// Both counters start at -1, so a reply that lacks them is not taken for a real zero.
struct Counts {
  int64_t connections = -1, enrolments_read = -1;
  static constexpr auto members = std::tuple{protocol::member("connections", &Counts::connections),
                                             protocol::member("enrolments_read", &Counts::enrolments_read)};
};

// The harness's fake server (its enrolment checked with the independent signer) and a device key in
// a scratch key store.
class EnrollTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The key root is set before devkey::Open below, so the test key goes into this scratch folder
    // and not the real store; the process ID keeps concurrent runs apart.
    keys_ = new std::string(std::filesystem::temp_directory_path() / ("bm-enroll-" + std::to_string(::getpid())));
    ::setenv(devkey::kKeyRootEnv, keys_->c_str(), 1);
    // Suite-wide objects are created here behind raw pointers and deleted in TearDownTestSuite, so
    // they last across every test in the suite.
    server_ = new httpc::testing::HttpServer();
    ASSERT_TRUE(server_->Started());
    // The WebSocket endpoint's URL and CA file are kept for all later Enroll calls.
    auto ws = server_->StartWs(true);
    ASSERT_TRUE(ws) << ws.error().Text();
    url_ = new std::string(ws->url);
    ca_ = new std::string(ws->ca);
    auto key = devkey::Open("Enrolment test", true);
    ASSERT_TRUE(key) << key.error().Text();
    // Ownership moves out of the returned handle into key_, which TearDownTestSuite frees.
    key_ = key->release();
  }
  static void TearDownTestSuite() {
    // The key is freed first and the scratch folder removed after the server is gone; remove_all
    // reports into ec, so a folder that cannot be removed does not throw during teardown.
    delete key_;
    delete server_;
    std::error_code ec;
    std::filesystem::remove_all(*keys_, ec);
    ::unsetenv(devkey::kKeyRootEnv);
    delete keys_;
    delete url_;
    delete ca_;
  }

  // Sends one JSON command to the harness. A failed command is a test failure and yields an empty
  // string, which the callers' decoding then rejects.
  static std::string cmd(const std::string& json) {
    auto a = server_->Command(json);
    EXPECT_TRUE(a) << json;
    return a ? *a : "";
  }
  // Connections the server accepted, or enrol messages it read.
  static int connections(bool read = false) {
    Counts c;
    EXPECT_TRUE(protocol::DecodeLenient(cmd(R"({"connections": true})"), c));
    // With read set, the result is the number of enrol messages the server has read, not the
    // number of connections it accepted.
    return static_cast<int>(read ? c.enrolments_read : c.connections);
  }

  // One enrolment against the server, which answers as told; gives the result and what it saw.
  std::pair<base::Result<std::string>, Seen> run(const std::string& answer, std::string_view code = kCode,
                                                 Options opts = {}, std::string url = *url_) {
    // The answer must be programmed before Enroll connects, because the harness uses it for the
    // next enrolment.
    cmd(R"({"enroll": )" + answer + "}");
    // The harness's CA replaces any caFile the caller passed, so every run trusts the test server.
    opts.caFile = *ca_;
    auto res = Enroll({}, url, code, *key_, "Bureau van Jeroen", "Linux 6.1.0", "0.2.90", opts);
    Seen seen;
    // Fetched right after the exchange, so the record describes this call's enrolment.
    EXPECT_TRUE(protocol::DecodeLenient(cmd(R"({"enrolment": true})"), seen));
    EXPECT_EQ(seen.error, "");
    return {res, seen};
  }

  static Options caOnly() {
    Options o;
    o.caFile = *ca_;
    return o;
  }
  static Options shortLimit() {
    Options o;
    o.timeLimit = std::chrono::milliseconds(1500);
    return o;
  }

  // Upper case with hyphens, so the tests can check that Enroll normalises the code before sending
  // it.
  static constexpr std::string_view kCode = "ABCD-EFGH-JKMN-PQRS";
  static inline httpc::testing::HttpServer* server_;
  static inline devkey::Key* key_;
  static inline std::string *keys_, *url_, *ca_;
};

TEST_F(EnrollTest, TheServerConfirmsTheKeysOwnIdentifier) {
  auto [res, seen] = run(R"({"t": "enrolled", "d": {"device_id": "$device_id"}})");
  ASSERT_TRUE(res) << res.error().Text();
  // The answer's $device_id must come back as the key's own identifier for the enrolment to
  // succeed.
  EXPECT_EQ(*res, key_->DeviceID());
  EXPECT_TRUE(seen.sig_ok) << "the independent signer accepts the signature";
  EXPECT_EQ(seen.device_id, key_->DeviceID());
  // The code in lower case without its hyphens, and the caller's texts as given.
  EXPECT_THAT(seen.request, ::testing::MatchesRegex(
                                R"(\{"type":"brindlemark\.enroll","v":1,"code":"abcdefghjkmnpqrs","device_key":"[A-Za-z0-9_-]+",)"
                                R"("host":"Bureau van Jeroen","os":"Linux 6\.1\.0","build":"0\.2\.90",)"
                                R"("created":"20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z"\})"));
}

TEST_F(EnrollTest, ASchemeInCapitalsIsTheSameScheme) {
  // The server address check takes "WSS://" as "wss://"; so does the connection.
  auto [res, seen] = run(R"({"t": "enrolled", "d": {"device_id": "$device_id"}})", kCode, {},
                         "WSS" + url_->substr(3));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_TRUE(seen.sig_ok);
}

TEST_F(EnrollTest, AnswersThatFail) {
  const std::string own = key_->DeviceID();
  std::string swapped = own;
  // Swaps the case of every letter, so an identifier that differs from the key's only in case must
  // still be refused.
  for (char& c : swapped) c = std::islower(c) ? static_cast<char>(std::toupper(c)) : static_cast<char>(std::tolower(c));
  // 200 bytes is the longest server message passed on as it stands; at 201 bytes the fallback text
  // replaces it.
  const std::string longest(200, 'x'), tooLong(201, 'x');
  // A refusal message is passed on up to 200 bytes. One that is longer, or holds a bidi override
  // or a line break, gives the fallback text. A missing required field, an extra field in
  // enrolled, a case-swapped identifier, an unexpected type and a raw answer without d each give a
  // decoding or protocol error.
  struct Case {
    std::string answer, want;
  } cases[] = {
      {R"({"t": "error", "d": {"code": "bad_code", "message": "Deze installatiecode is al gebruikt."}})",
       "Deze installatiecode is al gebruikt."},
      {R"({"t": "error", "d": {"code": "x", "message": ")" + longest + R"("}})", longest},
      {R"({"t": "error", "d": {"code": "x", "message": ")" + tooLong + R"("}})", "(onleesbare melding)"},
      {R"({"t": "error", "d": {"code": "x", "message": "code \u202egebruikt"}})", "(onleesbare melding)"},
      {R"({"t": "error", "d": {"code": "x", "message": "regel\neen"}})", "(onleesbare melding)"},
      {R"({"t": "error", "d": {"message": "zonder code"}})", R"(error: verplicht veld "code" ontbreekt)"},
      {R"({"t": "enrolled", "d": {"device_id": "$device_id", "approved": true}})", "enrolled: ongeldige JSON"},
      {R"({"t": "enrolled", "d": {}})", R"(enrolled: verplicht veld "device_id" ontbreekt)"},
      {R"({"t": "enrolled", "d": {"device_id": "$device_id_swapcase"}})",
       fmt::format(R"(server bevestigt device_id "{}", verwacht "{}")", swapped, own)},
      {R"({"t": "welcome", "d": {"queue_ttl": 60}})", R"(onverwacht antwoord "welcome")"},
      {R"({"raw": "{\"t\":\"enrolled\"}"})", R"(verplicht veld "d" ontbreekt)"},
  };
  // Each answer is programmed in turn, and want only has to match the start of the error text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto [res, seen] = run(c.answer);
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().Text(), StartsWith(c.want));
  }
}

// The answer is read up to 65,536 bytes: one of that size is taken, a byte more is refused unread.
TEST_F(EnrollTest, AnAnswerOverTheLimit) {
  // The refusal message is the text that must come through intact when the answer fits.
  const std::string answer = R"({"t":"error","d":{"code":"x","message":"Deze installatiecode is al gebruikt."}})";
  for (size_t size : {size_t{65536}, size_t{65537}}) {
    SCOPED_TRACE(size);
    std::string padded = answer;
    // Blanks go in right after the opening brace, so the JSON stays valid and the result is
    // exactly size bytes. For example, size minus the answer's length spaces are added, giving
    // 65536 or 65537 in all.
    padded.insert(1, size - answer.size(), ' ');
    std::string quoted;  // as a JSON string
    // Only quotes need escaping, since the padded answer holds no backslashes or control
    // characters.
    for (char c : padded) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    // The raw form has the server send the padded text as the answer, unchanged.
    auto [res, seen] = run(fmt::format(R"({{"raw": "{}"}})", quoted));
    ASSERT_FALSE(res);
    // At 65536 bytes the answer is within the read limit and decodes to the server's message. At
    // 65537 the read itself fails, before any decoding.
    if (size == 65536) {
      EXPECT_EQ(res.error().Text(), "Deze installatiecode is al gebruikt.");
    } else {
      EXPECT_THAT(res.error().Text(), StartsWith("geen antwoord van de server: "));
    }
  }
}

TEST_F(EnrollTest, RefusedBeforeConnecting) {
  // The connection count taken first proves afterwards that every refusal happened before
  // dialling.
  const int before = connections();
  // Codes containing 1 or 8 fall outside the a-z and 2-7 alphabet, and one code has only 15
  // characters. The bad host names are either 64 bytes long or end in a bidi override.
  struct Case {
    std::string code, host, want;
  } cases[] = {
      {"abcd-efgh-jkmn-pqr1", "pc", "de installatiecode heeft niet de juiste vorm (16 tekens, a-z en 2-7)"},
      {"abcd-efgh-jkmn-pqr8", "pc", "de installatiecode heeft niet de juiste vorm (16 tekens, a-z en 2-7)"},
      {"abcd-efgh-jkmn-pqr", "pc", "de installatiecode heeft niet de juiste vorm (16 tekens, a-z en 2-7)"},
      {"abcd-efgh-jkmn-pqrs", std::string(64, 'h'), "aanmeldverzoek: hostnaam ongeldig"},
      {"abcd-efgh-jkmn-pqrs", "pc\u202e", "aanmeldverzoek: hostnaam ongeldig"},
  };
  for (const auto& c : cases) {
    auto res = Enroll({}, *url_, c.code, *key_, c.host, "Linux 6.1.0", "0.2.90", caOnly());
    ASSERT_FALSE(res) << c.code;
    EXPECT_EQ(res.error().Text(), c.want) << c.code;
  }
  EXPECT_EQ(connections(), before) << "nothing reached the server";
}

TEST_F(EnrollTest, AServerThatNeverAnswers) {
  // A 1.5 s limit keeps the wait short; run still adds the harness's CA file.
  auto [res, seen] = run(R"({"silent": true})", kCode, shortLimit());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "geen antwoord van de server: time-out");
  // Behind the user's text the error still carries httpc's timeout identity.
  EXPECT_TRUE(base::Is(res.error(), httpc::ErrTimeout));
  EXPECT_TRUE(seen.sig_ok) << "the message was sent before the wait";
}

TEST_F(EnrollTest, TheCallerStops) {
  // The silent answer is set by hand before the baseline count, as run would do before enrolling.
  cmd(R"({"enroll": {"silent": true}})");
  const int before = connections(true);
  std::stop_source stop;
  // Stopped once the server has the message and the host waits for the answer.
  std::jthread stopper([&] {
    while (connections(true) == before) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The stop is requested only after the read count rises, so it lands during the wait for the
    // answer and not while connecting or sending.
    stop.request_stop();
  });
  auto res = Enroll(stop.get_token(), *url_, kCode, *key_, "pc", "Linux 6.1.0", "0.2.90", caOnly());
  // Joined before the checks, so the stopper has stopped polling the harness.
  stopper.join();
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), StartsWith("geen antwoord van de server: "));
  EXPECT_TRUE(base::Is(res.error(), httpc::ErrStopped));
  // Fetches the server's record of this enrolment, as run does after each exchange.
  cmd(R"({"enrolment": true})");
}

TEST_F(EnrollTest, NoConnection) {
  // A port that nobody listens on, and a server whose certificate the CA does not vouch for.
  auto res = Enroll({}, "ws://127.0.0.1:1/agent", kCode, *key_, "pc", "Linux 6.1.0", "0.2.90");
  ASSERT_FALSE(res);
  // The error names the URL exactly as it was given.
  EXPECT_THAT(res.error().Text(), StartsWith("geen verbinding met ws://127.0.0.1:1/agent: "));
  // Without Options no CA file is given, so the harness's certificate is checked against the
  // system store and the connection fails.
  res = Enroll({}, *url_, kCode, *key_, "pc", "Linux 6.1.0", "0.2.90");
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), StartsWith("geen verbinding met " + *url_ + ": "));
}

}  // namespace
}  // namespace enroll
