/*
 * Drives helperFS through a Platform with helper file access on and a fake clock: FileFake answers
 * each record synchronously from its Answer script through Platform::HelperFileReply or
 * HelperFileData, so when it replies the reply is already queued before the request starts
 * waiting. The tests cover denial without a file helper, timeouts measured on the fake clock, id
 * wrap-around, the announced-size limit on reads, write piecing and malformed replies.
 */
#include "internal/host/hostcore/helper_fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "internal/host/hostcore/platform.h"

namespace hostcore {
namespace {

using namespace std::chrono_literals;

// A helper that serves files from a script: Answer decides the reply to each record (nothing: no
// reply), and every data piece written is kept.
class FileFake final : public Helper, public FileHelper {
 public:
  base::Status Send(const ipc::Command&) override { return {}; }
  base::Status SendFile(const ipc::FileMsg& m) override {
    {
      std::lock_guard lk(mu);
      sent.push_back(m);
    }
    // Answer runs on the requesting thread inside SendFile, before call waits, so any reply it
    // sends fills the one-place slot.
    if (Answer) Answer(m);
    return {};
  }
  base::Status SendFileData(uint32_t h, std::span<const uint8_t> data) override {
    std::lock_guard lk(mu);
    pieces.push_back({h, data.size()});
    return {};
  }
  std::vector<ipc::FileMsg> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }

  std::function<void(const ipc::FileMsg&)> Answer;
  std::mutex mu;
  std::vector<ipc::FileMsg> sent;
  std::vector<std::pair<uint32_t, size_t>> pieces;
};

// An attached helper without file operations, so fileHelper finds none.
class PlainHelper final : public Helper {
 public:
  base::Status Send(const ipc::Command&) override { return {}; }
};

struct Fixture {
  base::FakeClock clock;
  std::unique_ptr<Platform> p;
  std::shared_ptr<FileFake> helper = std::make_shared<FileFake>();
  std::shared_ptr<agent::FileSystem> fs;

  Fixture() {
    PlatformConfig cfg;
    cfg.HelperFiles = true;
    cfg.Clock = &clock;
    p = std::make_unique<Platform>(cfg);
    fs = p->Files();
  }
  // Answers a request under its own id with op ok; set fills the rest. Delivery must find the
  // waiter.
  void Reply(const ipc::FileMsg& req, std::function<void(ipc::FileMsg&)> set) {
    ipc::FileMsg r;
    r.ID = req.ID;
    r.Op = "ok";
    set(r);
    EXPECT_TRUE(p->HelperFileReply(r));
  }
};

std::string Code(const base::Error& e) { return agent::fileErrCode(e); }

TEST(HelperFS, WithoutAFileHelperEverythingIsDenied) {
  Fixture f;
  ASSERT_TRUE(f.fs);
  EXPECT_TRUE(f.fs->Roots().empty());
  EXPECT_EQ(Code(f.fs->Open("C:\\a.txt").error()), "denied");
  f.p->SetHelper(std::make_shared<PlainHelper>());
  EXPECT_EQ(Code(f.fs->List("C:\\").error()), "denied");
  // Nothing was registered: the first id handed out would have been 1.
  ipc::FileMsg r;
  r.ID = 1;
  r.Op = "ok";
  EXPECT_FALSE(f.p->HelperFileReply(r));
}

TEST(HelperFS, RequestsTimeOut) {
  struct Case {
    std::string name;
    std::function<std::optional<base::Error>(agent::FileSystem&)> run;  // the failure
    base::Duration timeout;
  };
  std::vector<Case> cases = {
      {"open",
       [](agent::FileSystem& fs) -> std::optional<base::Error> {
         auto r = fs.Open("C:\\a");
         if (r) return std::nullopt;
         return r.error();
       },
       15s},
      {"ls",
       [](agent::FileSystem& fs) -> std::optional<base::Error> {
         auto r = fs.List("C:\\");
         if (r) return std::nullopt;
         return r.error();
       },
       30s},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.p->SetHelper(f.helper);
    std::atomic<bool> done{false};
    std::optional<base::Error> got;
    // The request blocks in RecvFor on the fake clock, so time only moves when the test advances
    // it.
    std::thread t([&] {
      got = c.run(*f.fs);
      done = true;
    });
    while (f.clock.Waiters() == 0) std::this_thread::sleep_for(1ms);
    f.clock.Advance(c.timeout - 1s);
    // Gives the thread a chance to finish early; one second short of the timeout it must still be
    // waiting.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done.load()) << c.name;
    f.clock.Advance(1s);
    t.join();
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(Code(*got), "io") << c.name;
    // The request's id is gone: a late reply finds nobody.
    ipc::FileMsg late;
    late.ID = f.helper->Sent().at(0).ID;
    late.Op = "ok";
    EXPECT_FALSE(f.p->HelperFileReply(late)) << c.name;
  }
}

TEST(HelperFS, IdsStartAgainAfterTheLast) {
  // Starting from kMaxID - 1, the next id is kMaxID itself, then the count wraps to 1.
  fileMux mux(fileMux::kMaxID - 1);
  EXPECT_EQ(mux.Register().first, 1'073'741'824u);
  EXPECT_EQ(mux.Register().first, 1u);
  EXPECT_EQ(mux.Register().first, 2u);
}

TEST(HelperFS, ReadingKeepsToTheAnnouncedSize) {
  // With 6 + 4 bytes the file matches its announced 10; with 6 + 5 the second block exceeds the 4
  // bytes left.
  for (size_t sendBytes : {10, 11}) {
    Fixture f;
    // The empty last block marks end of file.
    std::deque<std::vector<uint8_t>> blocks = {std::vector<uint8_t>(6, 'a'), std::vector<uint8_t>(sendBytes - 6, 'b'), {}};
    f.helper->Answer = [&](const ipc::FileMsg& m) {
      if (m.Op == "open") {
        f.Reply(m, [](ipc::FileMsg& r) { r.H = 7, r.Name = "a.txt", r.Size = 10; });
      } else if (m.Op == "read") {
        EXPECT_EQ(m.H, 7u);
        EXPECT_EQ(m.N, 65'536);
        EXPECT_TRUE(f.p->HelperFileData(m.ID, blocks.front()));
        blocks.pop_front();
      } else {
        f.Reply(m, [](ipc::FileMsg&) {});
      }
    };
    f.p->SetHelper(f.helper);
    auto rd = f.fs->Open("C:\\a.txt");
    ASSERT_TRUE(rd) << rd.error().Text();
    EXPECT_EQ((*rd)->Name(), "a.txt");
    EXPECT_EQ((*rd)->Size(), 10);
    std::string text;
    base::Result<size_t> n;
    uint8_t buf[4];
    while ((n = (*rd)->Read(buf)) && *n > 0) text.append(buf, buf + *n);
    if (sendBytes == 10) {
      ASSERT_TRUE(n);
      EXPECT_EQ(text, "aaaaaabbbb");
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(Code(n.error()), "io");
    }
    // Close succeeds in both cases; the else branch answers its close record.
    EXPECT_TRUE((*rd)->Close());
  }
}

TEST(HelperFS, WritingGoesInPieces) {
  Fixture f;
  // Only records reach Answer; written bytes go through SendFileData and are kept in pieces.
  f.helper->Answer = [&](const ipc::FileMsg& m) {
    if (m.Op == "create") {
      EXPECT_EQ(m.Path, "C:\\map");
      EXPECT_EQ(m.Name, "b.bin");
      // The helper may rename the file; the writer reports the helper's name.
      f.Reply(m, [](ipc::FileMsg& r) { r.H = 9, r.Name = "b (1).bin"; });
    } else if (m.Op == "commit") {
      f.Reply(m, [](ipc::FileMsg& r) { r.Op = "err", r.Code = "exists"; });
    }
  };
  f.p->SetHelper(f.helper);
  auto w = f.fs->Create("C:\\map", "b.bin");
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ((*w)->Name(), "b (1).bin");
  std::vector<uint8_t> data(150'000, 1);
  EXPECT_EQ((*w)->Write(data), 150'000u);
  EXPECT_EQ(f.helper->pieces,
            (std::vector<std::pair<uint32_t, size_t>>{{9, 65'536}, {9, 65'536}, {9, 18'928}}));
  auto st = (*w)->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(Code(st.error()), "exists");  // the helper's own code
}

// A record with handle 0, a data block in place of a listing record, and a well-formed roots
// reply.
TEST(HelperFS, MalformedReplies) {
  Fixture f;
  f.helper->Answer = [&](const ipc::FileMsg& m) {
    if (m.Op == "open") {
      f.Reply(m, [](ipc::FileMsg& r) { r.H = 0; });  // no handle
    } else if (m.Op == "ls") {
      EXPECT_TRUE(f.p->HelperFileData(m.ID, {1}));  // a data block instead of a record
    } else if (m.Op == "roots") {
      f.Reply(m, [](ipc::FileMsg& r) { r.Entries = {{"Station C:", "C:\\", true, 0, 0}}; });
    }
  };
  f.p->SetHelper(f.helper);
  EXPECT_EQ(Code(f.fs->Open("C:\\a").error()), "io");
  EXPECT_EQ(Code(f.fs->List("C:\\").error()), "io");
  auto roots = f.fs->Roots();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].P, "C:\\");
}

}  // namespace
}  // namespace hostcore
