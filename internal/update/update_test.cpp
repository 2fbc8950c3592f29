/*
 * Tests update fetching from start to finish against one HTTPS test server shared by the whole
 * suite and driven by JSON commands that set routes, sizes, signers and hit counters. The fixture
 * gives each test a fresh folder, a bundle that trusts only the server's release key, and a
 * Fetcher whose settings a test may change. M produces manifest JSON that a test edits member by
 * member before Serve has it signed. The later tests call get, ParseEnvelope, Verify and Newer
 * directly, so each check can be tried on its own without a download.
 */
#include "internal/update/update.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/httpc/testing/held_lookup.h"
#include "internal/httpc/testing/http_server.h"
#include "internal/protocol/b64.h"
#include "internal/trust/crypto.h"

namespace update {
namespace {

namespace fs = std::filesystem;

// Manifest members as JSON text, with any of them replaced.
struct M {
  // Each member holds raw JSON text, so a case can put in a value of another JSON type. url and
  // sha256 start empty and must be set before Text, or the JSON is invalid.
  std::string type = R"("brindlemark.update")";
  std::string v = "1";
  std::string product = R"("brindlemark-host")";
  std::string version = R"("0.2.91")";
  std::string url;
  std::string sha256;
  std::string size = "100";
  std::string created = R"("2026-12-01T10:00:00Z")";
  std::string Text() const {
    // The doubled braces are fmt escapes. Members go in verbatim, so string values carry their own
    // quotes.
    return fmt::format(R"({{"type":{},"v":{},"product":{},"version":{},"url":{},"sha256":{},"size":{},"created":{}}})",
                       type, v, product, version, url, sha256, size, created);
  }
};

// Base64 of the SHA-256 of n 'x' bytes, quoted as a JSON string. It matches a file of n bytes, and
// shaOfX(101) against a 100-byte file gives a hash that fails while the size still fits.
std::string shaOfX(size_t n) {
  auto d = trust::crypto::Sha256(std::string(n, 'x'));
  return "\"" + protocol::EncodeB64(std::span<const uint8_t>(d.data(), d.size())) + "\"";
}

// Every key gets the id "r1", the id the served envelopes name, so the key-selection cases differ
// only in algorithm and key bytes.
protocol::ReleaseKey key(std::string alg, const std::string& raw) {
  return {"r1", std::move(alg), protocol::Bytes(raw)};
}

class UpdateTest : public ::testing::Test {
 protected:
  // One server for the whole suite, because starting it is costly; SetUp then insists that it is
  // running.
  static void SetUpTestSuite() { server = new httpc::testing::HttpServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server->Started());
    // The pid plus a rising counter gives each test its own folder, so concurrent runs and later
    // tests never see each other's files. TearDown removes it.
    dir = fs::temp_directory_path() / fmt::format("update-test-{}-{}", ::getpid(), counter++);
    bundle.release_keys = std::vector{key("Ed25519", server->ReleaseKey())};
    fetcher.Client = httpc::Client{.timeout = std::chrono::seconds(60), .caFile = server->CAFile()};
    fetcher.Product = "brindlemark-host";
    // One below the default manifest version, so an unedited manifest is newer.
    fetcher.Current = "0.2.90";
    // This folder does not exist yet, so Fetch has to create it; the first test checks the mode it
    // gets.
    fetcher.Dir = (dir / "update").string();
    fetcher.Signer = "ZEPHORIN";
    // This check accepts every file, so only the signed size and hash guard the downloads in these
    // tests.
    fetcher.VerifySig = WithoutAuthenticode;
  }
  void TearDown() override { fs::remove_all(dir); }

  void Cmd(const std::string& json) { ASSERT_TRUE(server->Command(json)) << json; }
  // The manifest signed by the server's release key (or its other key), served at route.
  void Serve(const std::string& route, const M& m, const std::string& signer = "release") {
    Cmd(fmt::format(R"({{"route":"{}","signer":"{}","manifest":{}}})", route, signer, m.Text()));
  }
  // A manifest for a file of n bytes of "x", served at route + ".bin" with `served` bytes.
  M FileManifest(const std::string& route, size_t n, size_t served) {
    // served may differ from n. With n 100 and served 101, the download should fail when it
    // reports 101 bytes against the expected 100.
    Cmd(fmt::format(R"({{"route":"{}.bin","size":{}}})", route, served));
    M m;
    m.url = "\"" + server->HttpsURL(route + ".bin") + "\"";
    m.sha256 = shaOfX(n);
    m.size = std::to_string(n);
    return m;
  }
  int Hits(const std::string& route) {
    auto a = server->Command(fmt::format(R"({{"hits":"{}"}})", route));
    // The count is read after the first colon of the server's answer, or is -1 when the command
    // fails.
    return a ? std::atoi(a->substr(a->find(':') + 1).c_str()) : -1;
  }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    // A missing folder counts as empty. Sorting keeps comparisons independent of directory order.
    if (fs::exists(fetcher.Dir))
      for (auto& e : fs::directory_iterator(fetcher.Dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static httpc::testing::HttpServer* server;
  static inline int counter = 0;
  fs::path dir;
  protocol::Bundle bundle;
  Fetcher fetcher;
};
httpc::testing::HttpServer* UpdateTest::server = nullptr;

TEST_F(UpdateTest, FetchDownloadsChecksAndNamesTheFile) {
  Serve("/ok/manifest.json", FileManifest("/ok/f", 1000, 1000));
  auto r = fetcher.Fetch({}, server->HttpsURL("/ok/manifest.json"), &bundle);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->manifest.version, "0.2.91");
  // Ext is empty, so the default ".exe" follows product and version in the final name.
  EXPECT_EQ(r->path, fetcher.Dir + "/brindlemark-host-0.2.91.exe");
  EXPECT_EQ(fs::file_size(r->path), 1000u);
  // Only the final file remains, with no partial or temporary file beside it.
  EXPECT_EQ(Files(), std::vector<std::string>{"brindlemark-host-0.2.91.exe"});
  // owner_all is mode 0700 for the folder; the file gets 0600.
  EXPECT_EQ(fs::status(fetcher.Dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(r->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(UpdateTest, FetchFailures) {
  // A 302 to another route: Fetch must fail instead of following it, and the hit count at the end
  // proves the target was never asked.
  Cmd(R"({"route":"/redirect/manifest.json","status":302,"headers":{"Location":"/elsewhere/manifest.json"}})");
  // 16385 is kMaxManifestBody + 1, so get, which reads limit + 1 bytes, reports the body as too
  // large. At exactly 16384 the body is read whole and fails only in the JSON decoder.
  Cmd(R"({"route":"/big/manifest.json","size":16385})");
  Cmd(R"({"route":"/fits/manifest.json","size":16384})");
  Cmd(R"({"route":"/broken/manifest.json","status":500})");
  Serve("/long/manifest.json", FileManifest("/long/f", 100, 101));
  Serve("/short/manifest.json", FileManifest("/short/f", 100, 99));
  {
    M wrongHash = FileManifest("/hash/f", 100, 100);
    wrongHash.sha256 = shaOfX(101);
    Serve("/hash/manifest.json", wrongHash);
  }
  {
    M plain = FileManifest("/plain/f", 100, 100);
    // The same file over plain HTTP: the manifest check refuses it before any download.
    plain.url = "\"" + server->HttpURL("/plain/f.bin") + "\"";
    Serve("/plain/manifest.json", plain);
  }
  struct Case {
    std::string name;
    std::string want;  // the error's text contains this
  } cases[] = {
      {"/none", "geen nieuwere update"},
      {"/redirect", "geen doorverwijzingen"},
      {"/big", "antwoord te groot"},
      {"/fits", "JSON"},  // read whole and handed to the decoder
      {"/broken", "manifest: HTTP 500"},
      {"/long", "download: 101 bytes, verwacht 100"},
      {"/short", "download: 99 bytes, verwacht 100"},
      {"/hash", "SHA-256 van het bestand klopt niet"},
      {"/plain", "url moet https zijn"},
  };
  // For each case the error text must contain the expected part. Only the unconfigured /none route
  // counts as ErrNoUpdate, and a failed download leaves the folder empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fetcher.Fetch({}, server->HttpsURL(c.name + "/manifest.json"), &bundle);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    EXPECT_EQ(base::Is(r.error(), ErrNoUpdate), c.name == "/none");
    EXPECT_TRUE(Files().empty()) << "nothing stays behind in the download folder";
  }
  EXPECT_EQ(Hits("/plain/f.bin"), 0) << "an http url is refused before any download";
  EXPECT_EQ(Hits("/elsewhere/manifest.json"), 0) << "a redirect is never followed";
}

// The manifest's name lookup counts against the request's time limit, and the service's stop ends
// the wait for it: a lookup that takes longer than either is not waited for.
TEST_F(UpdateTest, ASlowNameLookupEndsAtTheLimitOrAtAStop) {
  using std::chrono::milliseconds;
  httpc::testing::HeldLookup lookup;
  // The held lookup never answers, so only the 500 ms limit can end this request.
  fetcher.Client->timeout = milliseconds(500);
  fetcher.Client->lookup = lookup.Fn();
  // A lookup that never answers: without the limit or the stop the request would wait for good (or for
  // the default limit of many seconds), so a generous bound still tells, also on a loaded machine.
  auto start = std::chrono::steady_clock::now();
  // An empty stop token: the limit alone ends the call, with ErrTimeout.
  auto r = fetcher.Fetch({}, server->HttpsURL("/slow/manifest.json"), &bundle);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), httpc::ErrTimeout)) << r.error().Text();

  // With the limit back at 60 s, only the stop after 200 ms can end the second fetch, so the error
  // must be ErrStopped.
  fetcher.Client->timeout = std::chrono::seconds(60);
  std::stop_source stop;
  // stop is declared before the jthread, so it outlives the thread, which joins when the scope
  // ends.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(200));
    stop.request_stop();
  });
  start = std::chrono::steady_clock::now();
  r = fetcher.Fetch(stop.get_token(), server->HttpsURL("/slow/manifest.json"), &bundle);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), httpc::ErrStopped)) << r.error().Text();
  // The second request waited for the first one's lookup, still in flight: the name was looked up once.
  EXPECT_EQ(lookup.Asked(), 1);
  // The lookup never finished, so no request reached the server.
  EXPECT_EQ(Hits("/slow/manifest.json"), 0);
}

TEST_F(UpdateTest, FetchNeedsItsSettingsAndABundle) {
  auto url = server->HttpsURL("/none/manifest.json");
  // The unary + turns each captureless lambda into a plain function pointer, so the braced list
  // has one element type. An uppercase extension or one without a dot counts as not set.
  for (auto broken : {+[](Fetcher& f) { f.VerifySig = nullptr; }, +[](Fetcher& f) { f.Signer.clear(); },
                      +[](Fetcher& f) { f.Dir.clear(); }, +[](Fetcher& f) { f.Ext = ".EXE"; },
                      +[](Fetcher& f) { f.Ext = "exe"; }}) {
    // A copy, so each broken setting is tried alone and the fixture's fetcher stays intact.
    Fetcher f = fetcher;
    broken(f);
    auto r = f.Fetch({}, url, &bundle);
    ASSERT_FALSE(r);
    // The route would give ErrNoUpdate, so this text shows the settings are checked before any
    // request.
    EXPECT_EQ(r.error().Text(), "updatecontrole niet volledig ingesteld");
  }
  auto r = fetcher.Fetch({}, url, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "nog geen gecontroleerde bundel");
}

TEST_F(UpdateTest, SkippedVersionIsReportedOnlyOnceVerifiedAndNewer) {
  // Skip names both the offered and the current version. The same-version manifest must still
  // report ErrNotNewer, and the one signed by the other key must report a bad signature. Skipping
  // is therefore decided only after the signature and version checks.
  fetcher.Skip = [](const std::string& v) { return v == "0.2.91" || v == "0.2.90"; };
  Serve("/skip/manifest.json", FileManifest("/skip/f", 100, 100));
  M same = FileManifest("/same/f", 100, 100);
  same.version = R"("0.2.90")";
  Serve("/same/manifest.json", same);
  Serve("/forged/manifest.json", FileManifest("/forged/f", 100, 100), "other");

  auto skipped = fetcher.Fetch({}, server->HttpsURL("/skip/manifest.json"), &bundle);
  ASSERT_FALSE(skipped);
  EXPECT_TRUE(base::Is(skipped.error(), ErrVersionSkipped));
  EXPECT_EQ(skipped.error().Text(), "versie overgeslagen: 0.2.91");
  // A skipped version downloads nothing.
  EXPECT_EQ(Hits("/skip/f.bin"), 0);

  auto same_ = fetcher.Fetch({}, server->HttpsURL("/same/manifest.json"), &bundle);
  ASSERT_FALSE(same_);
  EXPECT_TRUE(base::Is(same_.error(), ErrNotNewer));
  EXPECT_EQ(same_.error().Text(), "geen hogere versie: versie 0.2.90 is niet hoger dan 0.2.90");

  auto forged = fetcher.Fetch({}, server->HttpsURL("/forged/manifest.json"), &bundle);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().Text(), "handtekening van het manifest klopt niet");
}

TEST_F(UpdateTest, TheLastUsableReleaseKeyWithTheIdIsUsed) {
  M m = FileManifest("/keys/f", 100, 100);
  Serve("/keys/manifest.json", m);
  // The envelope is fetched and parsed once; each case then verifies it against its own bundle
  // without using the network.
  auto body = get({}, *fetcher.Client, server->HttpsURL("/keys/manifest.json"), kMaxManifestBody);
  ASSERT_TRUE(body);
  auto env = ParseEnvelope(body->first);
  ASSERT_TRUE(env) << env.error().Text();
  const std::string rel = server->ReleaseKey(), other = server->OtherKey();
  // Of the usable keys with id r1, the later one decides: with the release key last the signature
  // holds, and reversed it fails. A key of another algorithm, or one of 31 bytes (an Ed25519
  // public key has 32), is passed over, so the earlier release key is used. Without any usable key
  // the id counts as absent.
  struct Case {
    std::string name;
    std::vector<protocol::ReleaseKey> keys;
    std::string want;  // empty: verified
  } cases[] = {
      {"later valid key wins", {key("Ed25519", other), key("Ed25519", rel)}, ""},
      {"later valid key wins, wrong one", {key("Ed25519", rel), key("Ed25519", other)},
       "handtekening van het manifest klopt niet"},
      {"other algorithm passed over", {key("Ed25519", rel), key("ES256", other)}, ""},
      {"short key passed over", {key("Ed25519", rel), key("Ed25519", other.substr(0, 31))}, ""},
      {"only another algorithm", {key("ES256", rel)}, R"(release-sleutel "r1" staat niet in de bundel)"},
      {"no release keys", {}, R"(release-sleutel "r1" staat niet in de bundel)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::Bundle b;
    b.release_keys = c.keys;
    // Version 0.2.91 against 0.2.90 is newer, so only the key choice decides each case.
    auto r = Verify(&b, &*env, "brindlemark-host", "0.2.90");
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
  EXPECT_EQ(Verify(nullptr, &*env, "brindlemark-host", "0.2.90").error().Text(), "geen bundel of manifest");
}

TEST_F(UpdateTest, ManifestFieldChecks) {
  // Each case changes one member of an otherwise valid manifest and expects its exact error. v 2
  // fails like a wrong type. A leading zero makes the version invalid. AAAA decodes to 3 bytes,
  // not 32. Size 67108865 is kMaxFileSize + 1. created must end in Z rather than an offset.
  // Userinfo or a missing host is refused like plain http.
  struct Case {
    std::string name;
    void (*edit)(M&);
    std::string want;
  } cases[] = {
      {"type", [](M& m) { m.type = R"("brindlemark.bundle")"; }, "geen update-manifest"},
      {"v", [](M& m) { m.v = "2"; }, "geen update-manifest"},
      {"product", [](M& m) { m.product = R"("iets-anders")"; },
       R"(manifest voor "iets-anders", niet voor "brindlemark-host")"},
      {"version", [](M& m) { m.version = R"("0.2.091")"; }, R"(versie "0.2.091" ongeldig)"},
      {"sha", [](M& m) { m.sha256 = R"("AAAA")"; }, "sha256 is geen 32 bytes"},
      {"size0", [](M& m) { m.size = "0"; }, "grootte ongeldig"},
      {"sizeMax", [](M& m) { m.size = "67108865"; }, "grootte ongeldig"},
      {"created", [](M& m) { m.created = R"("2026-12-01T10:00:00+01:00")"; }, "created ongeldig"},
      {"userinfo", [](M& m) { m.url = R"("https://a:b@localhost/f")"; }, "url moet https zijn"},
      {"nohost", [](M& m) { m.url = R"("https:///f")"; }, "url moet https zijn"},
      {"older", [](M& m) { m.version = R"("0.2.89")"; }, "geen hogere versie: versie 0.2.89 is niet hoger dan 0.2.90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    M m;
    // Verify only checks the manifest, so this URL is never fetched. The hash of one byte is just
    // a valid 32-byte value.
    m.url = R"("https://localhost/f")";
    m.sha256 = shaOfX(1);
    c.edit(m);
    // A route per case, so a case never sees an earlier case's manifest.
    Serve("/fields/" + c.name, m);
    auto body = get({}, *fetcher.Client, server->HttpsURL("/fields/" + c.name), kMaxManifestBody);
    ASSERT_TRUE(body);
    auto env = ParseEnvelope(body->first);
    ASSERT_TRUE(env);
    auto r = Verify(&bundle, &*env, "brindlemark-host", "0.2.90");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(UpdateEnvelope, Rules) {
  // 64 bytes, the size of an Ed25519 signature; the 63-byte case below must fail.
  const std::string sig = protocol::EncodeB64(std::string(64, 's'));
  // The envelope does not parse the manifest it carries, so "{}" is enough here. Only an empty
  // manifest or one of 4097 bytes (kMaxManifestBytes + 1) is refused.
  const std::string man = protocol::EncodeB64(std::string("{}"));
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {fmt::format(" \n{{\"key_id\":\"r1\",\"manifest_b64\":\"{}\",\"sig\":\"{}\"}}\n", man, sig), true},
      {fmt::format(R"({{"key_id":"","manifest_b64":"{}","sig":"{}"}})", man, sig), false},
      {fmt::format(R"({{"key_id":"{}","manifest_b64":"{}","sig":"{}"}})", std::string(65, 'k'), man, sig), false},
      {fmt::format(R"({{"key_id":"r1","manifest_b64":"{}","sig":"{}"}})", man,
                   protocol::EncodeB64(std::string(63, 's'))), false},
      {fmt::format(R"({{"key_id":"r1","manifest_b64":"","sig":"{}"}})", sig), false},
      {fmt::format(R"({{"key_id":"r1","manifest_b64":"{}","sig":"{}"}})", protocol::EncodeB64(std::string(4097, 'm')),
                   sig), false},
  };
  for (const auto& c : cases) {
    auto r = ParseEnvelope(c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text;
    // Each refused envelope, whatever the rule, gets this single text.
    if (!r && !c.ok) {
      EXPECT_EQ(r.error().Text(), "envelop van het manifest ongeldig");
    }
  }
  // The decoder's own refusals come through unchanged.
  EXPECT_FALSE(ParseEnvelope(fmt::format(R"({{"key_id":"r1","sig":"{}"}})", sig)));
}

// Components compare as numbers, so 0.10.0 is newer than 0.9.999999. A build suffix after the
// first "-" of current is ignored, so 0.2.90 is not newer than 0.2.90-build.7. Leading zeros in
// either version, two components, or a first component of 100000 are errors. 99999 and 999999 in
// later places pass.
TEST(UpdateVersions, Newer) {
  struct Case {
    std::string candidate, current;
    int want;  // 1 newer, 0 not newer, -1 error
  } cases[] = {
      {"0.2.90", "0.2.90", 0},
      {"0.2.91", "0.2.90-build.7", 1},
      {"0.2.90", "0.2.90-build.7", 0},
      {"0.10.0", "0.9.999999", 1},
      {"0.9.999999", "0.10.0", 0},
      {"1.0.0", "0.99999.999999", 1},
      {"0.02.1", "0.2.0", -1},
      {"0.2.1", "0.02.0", -1},
      {"0.2", "0.2.0", -1},
      {"100000.0.0", "0.2.0", -1},
  };
  for (const auto& c : cases) {
    auto r = Newer(c.candidate, c.current);
    if (c.want < 0) {
      EXPECT_FALSE(r) << c.candidate << " " << c.current;
    } else {
      ASSERT_TRUE(r) << c.candidate << " " << c.current;
      EXPECT_EQ(*r, c.want == 1) << c.candidate << " " << c.current;
    }
  }
  // The error quotes the version that was refused.
  EXPECT_EQ(Newer("0.02.1", "0.2.0").error().Text(), R"(versie "0.02.1" ongeldig)");
}

}  // namespace
}  // namespace update
