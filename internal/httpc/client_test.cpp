#include "internal/httpc/client.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/httpc/testing/held_lookup.h"
#include "internal/httpc/testing/http_server.h"

namespace httpc {
namespace {

class HttpcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new testing::HttpServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server->Started());
    client.caFile = server->CAFile();
    client.timeout = std::chrono::seconds(60);
  }
  void Route(const std::string& json) { ASSERT_TRUE(server->Command(json)); }

  static testing::HttpServer* server;
  Client client;
};
testing::HttpServer* HttpcTest::server = nullptr;

TEST_F(HttpcTest, AnswersAreHandedBackAsTheyCame) {
  Route(R"({"route":"/ok","status":200,"body":"hallo"})");
  Route(R"({"route":"/moved","status":302,"headers":{"Location":"https://elders.example/x"}})");
  struct Case {
    std::string url;
    int status;
    std::string body;
    std::string location;
  } cases[] = {
      {server->HttpsURL("/ok"), 200, "hallo", ""},
      {server->HttpURL("/ok"), 200, "hallo", ""},
      {server->HttpsURL("/missing"), 404, "not found", ""},
      // A redirect is a status like any other: the client does not go there.
      {server->HttpsURL("/moved"), 302, "", "https://elders.example/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Do(client, {.url = c.url});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->Get("location"), c.location);
  }
}

TEST_F(HttpcTest, PostSendsTheFormAndTheHost) {
  Route(R"({"echo":"/code","status":303})");
  auto r = Do(client, {.method = "POST",
                       .url = server->HttpsURL("/code"),
                       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                       .body = "code=12345678"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 303);
  EXPECT_NE(r->body.find(R"("method":"POST")"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(R"("content_type":"application/x-www-form-urlencoded")"), std::string::npos);
  EXPECT_NE(r->body.find(R"("body":"code=12345678")"), std::string::npos);
  EXPECT_NE(r->body.find("\"host\":\"localhost:"), std::string::npos);
}

TEST_F(HttpcTest, BodyIsReadAtMostOnePastTheLimit) {
  Route(R"({"route":"/big","size":100000})");
  for (uint64_t limit : {0ull, 10ull, 16384ull, 99999ull, 100000ull}) {
    SCOPED_TRACE(limit);
    auto r = Do(client, {.url = server->HttpsURL("/big"), .limit = limit});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->bytes, std::min<uint64_t>(limit + 1, 100000));
    EXPECT_EQ(r->body.size(), r->bytes);
    EXPECT_EQ(r->OverLimit(limit), limit < 100000);
  }
}

TEST_F(HttpcTest, BodyGoesToTheFileOnlyFor200) {
  auto dir = std::filesystem::temp_directory_path() / ("httpc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Route(R"({"route":"/file","size":40000})");
  auto path = (dir / "f").string();
  auto r = Do(client, {.url = server->HttpsURL("/file"), .limit = 40000, .file = path});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->toFile);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(r->bytes, 40000u);
  EXPECT_EQ(std::filesystem::file_size(path), 40000u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto other = (dir / "g").string();
  auto miss = Do(client, {.url = server->HttpsURL("/nothing"), .file = other});
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->status, 404);
  EXPECT_FALSE(std::filesystem::exists(other));
  std::filesystem::remove_all(dir);
}

TEST_F(HttpcTest, FailuresToConnectOrTrust) {
  Client noCA = client;
  noCA.caFile.clear();  // the system's store does not know the test CA
  auto untrusted = Do(noCA, {.url = server->HttpsURL("/ok")});
  EXPECT_FALSE(untrusted);
  auto badURL = Do(client, {.url = "ftp://localhost/x"});
  ASSERT_FALSE(badURL);
  EXPECT_EQ(badURL.error().Text(), "URL is geen http of https");
}

TEST_F(HttpcTest, DeadlineAndStopCutASlowAnswerShort) {
  Route(R"({"route":"/slow","delay":30,"body":"laat"})");
  Client quick = client;
  quick.timeout = std::chrono::milliseconds(300);
  auto timedOut = Do(quick, {.url = server->HttpsURL("/slow")});
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(base::Is(timedOut.error(), ErrTimeout)) << timedOut.error().Text();

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto stopped = Do(client, {.url = server->HttpsURL("/slow"), .stop = stop.get_token()});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(base::Is(stopped.error(), ErrStopped)) << stopped.error().Text();
}

// One deadline covers the name lookup and everything after it, and a stop ends the request in any
// step: a lookup that outlasts the limit is not waited for, and what is left of the time after a slow
// lookup is all the connection and the answer get.
TEST_F(HttpcTest, TheDeadlineAndAStopCoverTheNameLookup) {
  Route(R"({"route":"/silent","delay":30,"body":"laat"})");
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds limit;
    std::optional<milliseconds> answerAfter;  // none: the lookup outlasts the request
    std::optional<milliseconds> stopAfter;
    base::Error want;
  } cases[] = {
      {"lookup outlasts the request", milliseconds(300), std::nullopt, std::nullopt, ErrTimeout},
      {"lookup answers after the limit", milliseconds(300), milliseconds(500), std::nullopt, ErrTimeout},
      {"stop during the lookup", milliseconds(60000), std::nullopt, milliseconds(200), ErrStopped},
      {"slow lookup, then a silent server", milliseconds(2000), milliseconds(1500), std::nullopt, ErrTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HeldLookup lookup;
    Client slow = client;
    slow.timeout = c.limit;
    slow.lookup = lookup.Fn();
    std::stop_source stop;
    std::jthread helper([&] {
      if (c.answerAfter) {
        std::this_thread::sleep_for(*c.answerAfter);
        lookup.Answer();
      }
      if (c.stopAfter) {
        std::this_thread::sleep_for(*c.stopAfter);
        stop.request_stop();
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = Do(slow, {.url = server->HttpsURL("/silent"), .stop = stop.get_token()});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().Text();
    EXPECT_EQ(lookup.Asked(), 1);
    // The request ends at its limit or its stop, whichever comes first, not when the lookup, the silent
    // server (30 s) or a 60 s limit would let it: the slack only absorbs a loaded machine. A lookup that
    // answers late leaves the rest of the limit for what follows, not a new limit (that would end at
    // lookup + limit).
    const auto end = c.stopAfter ? std::min(*c.stopAfter, c.limit) : c.limit;
    EXPECT_GE(took, end);
    EXPECT_LT(took, end + std::chrono::seconds(10));
    if (c.answerAfter && *c.answerAfter < c.limit) {
      EXPECT_LT(took, *c.answerAfter + c.limit);
    }
  }
}

}  // namespace
}  // namespace httpc
