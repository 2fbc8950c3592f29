#include "internal/agent/channels/inventory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/agent/testing/fake_platform.h"
#include "internal/protocol/json.h"

namespace agent {
namespace {

TEST(Inventory, MachineID) {
  // The expected value pins the hashing and the unpadded base64url encoding; any change to either
  // changes it.
  EXPECT_EQ(MachineID("host:werkplek-07"), "byBtfU7IGZI_j__M9ummAuhioMu2ASG3AZwxvvD_f2k");
}

TEST(Inventory, CleanText) {
  struct {
    std::string in, want;
  } cases[] = {
      {" \t a \r\n\n b\tc  ", "a b c"},
      {"\x01\x02\x7f\t", ""},
      {"links\u202Erechts", "links rechts"},
      {"a\xff\xfe" "b \xc3", "ab"},
      {"non\u00a0breaking\u2028line", "non breaking line"},
      {"Ünïcode €", "Ünïcode €"},
  };
  for (auto& c : cases) EXPECT_EQ(CleanText(c.in), c.want) << c.in;
  EXPECT_EQ(CleanText(std::string(300, 'x')), std::string(256, 'x'));
  // A blank is written only with the character after it: 255 characters and a word never end in a blank.
  EXPECT_EQ(CleanText(std::string(255, 'x') + " y"), std::string(255, 'x'));
  EXPECT_EQ(CleanText(std::string(254, 'x') + " y"), std::string(254, 'x') + " y");
  // The 200 spaces fold into one blank, and each euro sign counts as one character, so the result
  // is 100 + 1 + 2 = 103 characters, far below the limit.
  EXPECT_EQ(CleanText(std::string(100, 'x') + std::string(200, ' ') + "€€"),
            std::string(100, 'x') + " €€");
}

// The minimal inventory the tests start from: a machine id made by MachineID and a present, empty
// Errors list.
protocol::Inventory valid() {
  protocol::Inventory inv;
  inv.MachineID = MachineID("x");
  inv.Errors.emplace();
  return inv;
}

// Traces: 40 disks are cut to 32, with NVMe cleared and the model trimmed. The volume's Free of 20
// is capped to its Size of 10, and "Aan" is cleared. Battery -5 becomes -1 and CollectSec 900
// becomes 600. The first user cleans to empty and is dropped. Among the programs, foo/1.0 and
// Foo/1.0 are duplicates, "\n" is dropped, and the result sorts as bar, then both foo versions.
// The 33-character profile is dropped. Ten AV entries become 8.
TEST(Inventory, NormalizeKeepsEveryLimit) {
  auto inv = valid();
  inv.Disks = std::vector<protocol::InvDisk>(40, {.Model = "  disk\n", .Size = 1, .Media = "NVMe"});
  inv.Volumes = std::vector<protocol::InvVolume>{{"C:", "", "", 10, 20, "Aan"}};
  inv.Health = {.Battery = -5, .CollectSec = 900};
  inv.Computer.Cores = -3;
  inv.Computer.Threads = 9000;
  inv.Computer.GPUs = std::vector<std::string>{"", " a ", "\t", "b"};
  inv.Users = std::vector<protocol::InvUser>{{" \x01 ", "", false, false, ""}, {"anna\t", "", false, false, ""}};
  inv.Software = std::vector<protocol::InvApp>{
      {"foo", "1.0", "", ""}, {"Foo", "1.0", "", ""}, {"Foo", "2.0", "", ""}, {"bar", "", "", ""}, {"\n", "", "", ""}};
  std::vector<protocol::InvUpdate> ups;
  // Days run i % 28 + 1, so days 1 to 4 appear three times each and days 5 to 28 twice, 60 in all.
  // The extra update dated 2099 sorts first but is dropped for its 33-character ID.
  for (int i = 0; i < 60; ++i) ups.push_back({.ID = "KB" + std::to_string(i), .Installed = fmt::format("2024-01-{:02d}", i % 28 + 1)});
  ups.push_back({.ID = std::string(33, 'K'), .Installed = "2099-01-01"});
  inv.Security.Updates = ups;
  inv.Security.Firewall = std::vector<protocol::InvFirewall>{{.Profile = std::string(33, 'p')}, {.Profile = "Domain"}};
  inv.Security.AV = std::vector<protocol::InvAV>(10, {.Name = "av", .Enabled = true});
  Normalize(inv);
  ASSERT_TRUE(inv.Validate()) << inv.Validate().error().Text();
  EXPECT_EQ(inv.Disks->size(), 32u);
  EXPECT_EQ(inv.Disks->front(), (protocol::InvDisk{"disk", 1, ""}));
  EXPECT_EQ(inv.Volumes->front().Free, 10u);
  EXPECT_EQ(inv.Volumes->front().BitLocker, "");
  EXPECT_EQ(inv.Health.Battery, -1);
  EXPECT_EQ(inv.Health.CollectSec, 600);
  EXPECT_EQ(inv.Computer.Cores, 0);
  EXPECT_EQ(inv.Computer.Threads, 8192);
  EXPECT_EQ(*inv.Computer.GPUs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(inv.Users->size(), 1u);
  EXPECT_EQ(inv.Users->front().Name, "anna");
  ASSERT_EQ(inv.Software->size(), 3u);
  EXPECT_EQ(inv.Software->at(0).Name, "bar");
  EXPECT_EQ(inv.Software->at(1).Version, "1.0");
  EXPECT_EQ(inv.Software->at(2).Version, "2.0");
  EXPECT_EQ(inv.Security.Updates->size(), 50u);
  // The newest 50 valid ones: the 10 oldest (three each of the 1st to 3rd, one of the 4th) go.
  for (auto& u : *inv.Security.Updates) EXPECT_GE(u.Installed, "2024-01-04") << u.ID;
  EXPECT_EQ(std::count_if(inv.Security.Updates->begin(), inv.Security.Updates->end(),
                          [](auto& u) { return u.Installed == "2024-01-04"; }),
            2);
  EXPECT_EQ(inv.Security.Updates->front().Installed, "2024-01-28");
  EXPECT_EQ(*inv.Security.Firewall, (std::vector<protocol::InvFirewall>{{"Domain", false}}));
  EXPECT_EQ(inv.Security.AV->size(), 8u);
  EXPECT_FALSE(inv.Adapters);  // absent stays absent
}

TEST(Inventory, NormalizeCutsLongSoftwareListsAndStaysValid) {
  // With 0 or 5 errors the note is appended. With 32, the last error is replaced by it, so the
  // list stays at 32 and still validates.
  for (size_t errors : {0, 5, 32}) {
    auto inv = valid();
    for (size_t i = 0; i < errors; ++i) inv.Errors->push_back("fout " + std::to_string(i));
    inv.Software.emplace();
    // The names are added in descending order, so only the sort puts app00001 first, and the cut
    // keeps app00001 to app03000.
    for (int i = 3500; i > 0; --i) inv.Software->push_back({fmt::format("app{:05d}", i), "", "", ""});
    Normalize(inv);
    EXPECT_EQ(inv.Software->size(), 3000u);
    EXPECT_EQ(inv.Software->front().Name, "app00001");
    EXPECT_EQ(inv.Software->back().Name, "app03000");
    EXPECT_EQ(inv.Errors->size(), std::min<size_t>(errors + 1, 32));
    EXPECT_EQ(inv.Errors->back(), kSoftwareCut);
    EXPECT_TRUE(inv.Validate()) << errors;
  }
}

std::string gunzip(const std::vector<uint8_t>& in) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib expect a gzip wrapper. The single Z_FINISH call into a 4 MiB
  // buffer expects the whole stream to fit at once.
  inflateInit2(&z, 16 + MAX_WBITS);
  std::string out(4 << 20, '\0');
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

struct Lines final : Writer {
  void Write(std::string_view t) override {
    std::lock_guard g(mu);
    text += t;
  }
  // Waits up to 4 s for something to be written.
  void WaitForText() {
    // The loop polls 2000 times at 2 ms, which gives up after about 4 s and then returns without
    // failing.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard g(mu);
        if (!text.empty()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::mutex mu;
  std::string text;
};

struct Sent {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> msgs;
  base::Status fail;
  // Every call is recorded under the mutex, since the sender may run on another thread, and
  // returns whatever fail holds.
  recordSender fn() {
    return [this](std::string_view t, std::string_view r) -> base::Status {
      std::lock_guard g(mu);
      msgs.emplace_back(t, r);
      return fail;
    };
  }
};

using InvPlatform = testing::FakePlatform<testing::FakeInventoryPlatform>;

// An inventory of 3000 programs with random names, which do not compress: it takes more than one chunk.
protocol::Inventory manyPrograms() {
  auto inv = valid();
  inv.Software.emplace();
  uint32_t x = 1;
  for (int i = 0; i < 3000; ++i) {
    std::string name;
    // The names come from a fixed-seed generator, so each run sends the same inventory.
    for (int j = 0; j < 24; ++j) name += static_cast<char>('a' + ((x = x * 1103515245 + 12345) >> 16) % 26);
    inv.Software->push_back({name, "", "", ""});
  }
  return inv;
}

TEST(Inventory, SessionSenderSendsChunksOnce) {
  InvPlatform p;
  p.inventory = manyPrograms();
  Lines out;
  Sent sent;
  std::stop_source session;
  sendInventory(session.get_token(), p, out, "SYSTEM", sent.fn(), base::SystemClock(), std::chrono::seconds(90));
  ASSERT_GE(sent.msgs.size(), 2u);
  std::vector<uint8_t> all;
  for (size_t i = 0; i < sent.msgs.size(); ++i) {
    EXPECT_EQ(sent.msgs[i].first, "inventory");
    protocol::InventoryPart part;
    // Each part decodes strictly. Each carries transfer ID 1, its index and the total count, and
    // the parts' Data concatenated in order is a single gzip stream of the whole record.
    ASSERT_TRUE(protocol::DecodeStrict(sent.msgs[i].second, part));
    EXPECT_EQ(part.ID, 1);
    EXPECT_EQ(part.Part, static_cast<int64_t>(i));
    EXPECT_EQ(part.Parts, static_cast<int64_t>(sent.msgs.size()));
    all.insert(all.end(), part.Data.begin(), part.Data.end());
  }
  protocol::Inventory got;
  ASSERT_TRUE(protocol::DecodeStrict(gunzip(all), got));
  EXPECT_TRUE(got.Validate());
  EXPECT_EQ(*got.LoggedOn, std::vector<std::string>{"SYSTEM"});
  EXPECT_EQ(got.Software->size(), 3000u);
  // The reported byte count is the sum of the parts' Data sizes, which equals the size of the
  // concatenated stream.
  EXPECT_EQ(out.text, fmt::format("[pc-gegevens] verstuurd: 3000 programma's, 0 gebruikers, {} bytes in {} delen\n",
                                  all.size(), sent.msgs.size()));
}

TEST(Inventory, SessionSenderFailures) {
  struct Case {
    std::string name;
    std::function<void(InvPlatform&, std::stop_source&)> setup;
    std::string out;
  } cases[] = {
      {"collection fails", [](InvPlatform& p, std::stop_source&) { p.inventoryError = base::Error("geen WMI"); },
       "[pc-gegevens] niet verzameld: geen WMI\n"},
      {"invalid record", [](InvPlatform& p, std::stop_source&) { p.inventory.MachineID = "kort"; },
       "[pc-gegevens] niet verstuurd: machine_id ongeldig\n"},
      {"session over", [](InvPlatform&, std::stop_source& s) { s.request_stop(); }, ""},
  };
  for (auto& c : cases) {
    InvPlatform p;
    p.inventory = valid();
    std::stop_source session;
    c.setup(p, session);
    Lines out;
    Sent sent;
    sendInventory(session.get_token(), p, out, "", sent.fn(), base::SystemClock(), std::chrono::seconds(90));
    EXPECT_TRUE(sent.msgs.empty()) << c.name;
    // For the stopped session, only the absence of sent messages is checked; its output is not
    // compared.
    if (c.name != "session over") {
      EXPECT_EQ(out.text, c.out) << c.name;
    }
  }
  // Without an inventory capability: nothing at all.
  testing::FakePlatform<> bare;
  Lines out;
  Sent sent;
  std::stop_source run;
  // Without an InventoryPlatform, both functions return at once: healthLoop returns before any
  // sleep, so a run that is never stopped does not hold the test.
  sendInventory(run.get_token(), bare, out, "x", sent.fn(), base::SystemClock(), std::chrono::seconds(90));
  healthLoop(run.get_token(), bare, out, sent.fn(), base::SystemClock(), {});
  EXPECT_TRUE(sent.msgs.empty());
  EXPECT_EQ(out.text, "");
}

// A session that ends between two chunks, or a send that fails, ends the sending without a word.
TEST(Inventory, SessionSenderStopsBetweenChunks) {
  for (const bool sessionEnds : {true, false}) {
    InvPlatform p;
    p.inventory = manyPrograms();
    Lines out;
    std::stop_source session;
    std::vector<std::string> types;
    auto send = [&](std::string_view t, std::string_view) -> base::Status {
      types.emplace_back(t);
      // Ending the session inside the first send makes the check before the next part stop the
      // loop. A failing send stops it directly. Either way exactly one message goes out and
      // nothing is written.
      if (sessionEnds) {
        session.request_stop();
        return {};
      }
      return base::Fail("verbinding weg");
    };
    sendInventory(session.get_token(), p, out, "", send, base::SystemClock(), std::chrono::seconds(90));
    EXPECT_EQ(types, std::vector<std::string>{"inventory"}) << sessionEnds;
    EXPECT_EQ(out.text, "") << sessionEnds;
  }
}

// A collection that does not end is given up after 90 s for a session and after 120 s for the health
// summary.
TEST(Inventory, CollectionTimeLimit) {
  struct stuck final : testing::FakePlatformCore, InventoryPlatform {
    std::atomic<int> calls{0};
    base::Result<protocol::Inventory> Inventory(std::stop_token st) override {
      ++calls;
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      // The wait ends only when the collection's stop token is stopped, so only collectWithin's
      // limit or an outside stop gets the collection out.
      cv.wait(lk, st, [] { return false; });
      return base::Fail("gestopt");
    }
  } p;
  base::FakeClock clock;
  Lines out;
  Sent sent;
  std::stop_source session;
  std::thread t([&] {
    sendInventory(session.get_token(), p, out, "", sent.fn(), clock, std::chrono::seconds(90));
  });
  while (clock.Waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The polling loop before this waits until the timer thread sleeps on the fake clock, so the
  // advance reaches the limit and is not lost before the sleep begins.
  clock.Advance(std::chrono::seconds(90));
  t.join();
  EXPECT_EQ(out.text, "[pc-gegevens] niet verzameld: verzamelen duurde te lang\n");

  Lines health;
  std::stop_source run;
  std::thread h([&] { healthLoop(run.get_token(), p, health, sent.fn(), clock, {}); });
  while (clock.Waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // This ends the 60-second first wait of the health loop. Its collection is the stuck platform's
  // second call, and the loop below waits for it and for the new timer's sleep.
  clock.Advance(std::chrono::seconds(60));
  while (p.calls < 2 || clock.Waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // One second short of the 120-second health limit, nothing may be written yet; the next second
  // makes the timer fire.
  clock.Advance(std::chrono::seconds(119));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard g(health.mu);
    EXPECT_EQ(health.text, "");
  }
  clock.Advance(std::chrono::seconds(1));
  health.WaitForText();
  run.request_stop();
  h.join();
  EXPECT_EQ(health.text, "gezondheid: pc-gegevens niet te verzamelen\n");
  EXPECT_TRUE(sent.msgs.empty());
}

TEST(Inventory, HealthLoop) {
  InvPlatform p;
  p.inventory = valid();
  p.inventory.Volumes = std::vector<protocol::InvVolume>{{"C:", "", "", 100, 40, ""}};
  base::FakeClock clock;
  Lines out;
  Sent sent;
  std::stop_source run;
  std::thread t([&] { healthLoop(run.get_token(), p, out, sent.fn(), clock, {}); });
  auto waitCalls = [&](size_t n) {
    for (int i = 0; i < 2000 && p.CallsTo("Inventory").size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  auto advance = [&](base::Duration d) {
    while (clock.Waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    clock.Advance(d);
  };
  // One second short of the first wait, no collection may have started.
  advance(std::chrono::seconds(59));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(p.CallsTo("Inventory").empty());
  advance(std::chrono::seconds(1));
  waitCalls(1);
  // The next one an hour after this attempt; a failure is reported and the hour starts again.
  {
    std::lock_guard g(p.testing::FakeInventoryPlatform::mu);
    p.inventoryError = base::Error("kapot");
  }
  // Waits for the first summary to be sent, so that the injected error applies only to the second
  // attempt.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard g(sent.mu);
      if (!sent.msgs.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The second attempt comes a full hour after the first one ended. It fails with the injected
  // error, which is reported on out.
  advance(std::chrono::seconds(3600));
  waitCalls(2);
  out.WaitForText();
  run.request_stop();
  t.join();
  ASSERT_EQ(sent.msgs.size(), 1u);
  EXPECT_EQ(sent.msgs[0].first, "host_health");
  // The summary carries the volume's mount, size and free space, with empty av and nets lists.
  EXPECT_EQ(sent.msgs[0].second, R"({"vols":[{"mount":"C:","size":100,"free":40}],"av":[],"nets":[]})");
  EXPECT_EQ(out.text, "gezondheid: pc-gegevens niet te verzamelen\n");
}

}  // namespace
}  // namespace agent
