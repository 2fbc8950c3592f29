#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "internal/agent/channels/files_channel.h"
#include "internal/agent/channels/user_files.h"
#include "internal/agent/testing/lines_writer.h"
#include "internal/agent/testing/webrtc_fake.h"
#include "internal/protocol/checks.h"

namespace agent {
namespace {

using testing::FakeDataChannel;

TEST(FormatBytes, Table) {
  const struct {
    int64_t n;
    std::string_view want;
  } cases[] = {{0, "0 bytes"},       {999, "999 bytes"},    {1000, "1,0 kB"},
               {1500, "1,5 kB"},     {1000000, "1,0 MB"},   {2147483648, "2,1 GB"},
               {5000000000000000, "5000,0 TB"}};
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
}

// An upload kept in memory; records what happened to it.
struct memWriter final : FileWriter {
  std::string name, data;
  std::atomic<bool> aborted{false}, committed{false};
  int writeErr = 0, commitErr = 0;  // errno values of failing writes and commits
  std::function<void()> hangWrite, hangCommit;  // a file system that does not answer
  void Abort() override {
    // As the user's writer does: after the write that runs.
    std::lock_guard g(mu);
    aborted = true;
  }
  base::Status Commit() override {
    std::lock_guard g(mu);
    if (hangCommit) hangCommit();
    if (commitErr) return base::Fail(fileSysError(commitErr, "rename"));
    committed = true;
    return {};
  }
  std::string Name() const override { return name; }
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    std::lock_guard g(mu);
    if (hangWrite) hangWrite();
    if (writeErr) return base::Fail(fileSysError(writeErr, "write"));
    data.append(d.begin(), d.end());
    return d.size();
  }
  std::mutex mu;
};

struct memReader final : FileReader {
  std::string name, data;
  int64_t size = 0;
  size_t at = 0;
  base::Status Close() override { return {}; }
  std::string Name() const override { return name; }
  int64_t Size() const override { return size; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), data.size() - at);
    std::copy_n(data.data() + at, n, buf.data());
    at += n;
    return n;
  }
};

// Files by path; Open of "C:\wacht" waits until released.
struct memFS final : FileSystem {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int waiters = 0;
  std::atomic<bool> waiting{false};
  std::map<std::string, std::string> files;
  std::map<std::string, FileListing> folders;
  std::vector<protocol::FileEntry> roots;
  std::vector<std::shared_ptr<memWriter>> writers;

  base::Result<std::unique_ptr<FileWriter>> Create(std::string_view folder, std::string_view name) override {
    if (folder == "C:\\nee") return base::Fail(fileSysError(ENOENT, "open"));
    if (folder == "C:\\hangt") Hang();
    auto w = std::make_shared<memWriter>();
    w->name = std::string(name) + " (1)";
    if (folder == "C:\\vol") w->writeErr = ENOSPC;
    if (folder == "C:\\dicht") w->commitErr = EACCES;
    if (folder == "C:\\schrijft") w->hangWrite = [this] { Hang(); };
    if (folder == "C:\\traag") w->hangWrite = [this] { Step(); };
    if (folder == "C:\\bewaart") w->hangCommit = [this] { Hang(); };
    std::lock_guard g(mu);
    writers.push_back(w);
    struct fwd final : FileWriter {
      std::shared_ptr<memWriter> w;
      void Abort() override { w->Abort(); }
      base::Status Commit() override { return w->Commit(); }
      std::string Name() const override { return w->Name(); }
      base::Result<size_t> Write(std::span<const uint8_t> d) override { return w->Write(d); }
    };
    auto f = std::make_unique<fwd>();
    f->w = w;
    return f;
  }
  base::Result<FileListing> List(std::string_view path) override {
    auto it = folders.find(std::string(path));
    if (it == folders.end()) return base::Fail(fileSysError(ENOENT, "open"));
    return it->second;
  }
  base::Result<std::unique_ptr<FileReader>> Open(std::string_view path) override {
    if (path == "C:\\wacht") Hang();
    if (path == "C:\\reus") {
      auto r = std::make_unique<memReader>();
      r->size = kMaxFileSize + 1;
      return r;
    }
    auto it = files.find(std::string(path));
    if (it == files.end()) return base::Fail(fileSysError(ENOENT, "open"));
    auto r = std::make_unique<memReader>();
    r->name = std::string(path.substr(path.rfind('\\') + 1));
    r->data = it->second;
    r->size = static_cast<int64_t>(it->second.size());
    if (path == "C:\\kort") r->size += 20000;  // the file shrank after it was opened
    return r;
  }
  std::vector<protocol::FileEntry> Roots() override { return roots; }
  // Waits until released.
  void Hang() {
    std::unique_lock lk(mu);
    ++waiters;
    waiting = true;
    cv.wait(lk, [&] { return release; });
    --waiters;
  }
  int Waiters() {
    std::lock_guard g(mu);
    return waiters;
  }
  // The uploads' writers so far (an upload's thread adds its own).
  std::vector<std::shared_ptr<memWriter>> Writers() {
    std::lock_guard g(mu);
    return writers;
  }
  // A folder that writes only as the test allows: each write waits for one permit (or the release).
  int permits = 0;
  void Step() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release || permits > 0; });
    if (permits > 0) --permits;
  }
  void Allow(int n) {
    std::lock_guard g(mu);
    permits += n;
    cv.notify_all();
  }
  int Permits() {
    std::lock_guard g(mu);
    return permits;
  }
  void Release() {
    std::lock_guard g(mu);
    release = true;
    cv.notify_all();
  }
};

// A file service over files in memory, its channel and what it noted.
struct fileRig {
  fileRig() : fileRig(ownBound) {}
  explicit fileRig(workBound& bound) : bound(bound) {
    fs->files["C:\\a\\klein.txt"] = std::string(1500, 'k');
    fs->files["C:\\leeg"] = "";
    fs->files["C:\\groot"] = std::string(40000, 'g');
    FileListing many{.path = "C:\\veel", .parent = "C:\\"};
    for (int i = 0; i < 250; ++i) many.entries.push_back({.N = "f" + std::to_string(i)});
    fs->folders["C:\\veel"] = many;
    fs->folders["C:\\leeg-map"] = {.path = "C:\\leeg-map", .parent = "C:\\"};
    fs->roots = {{.N = "Station C:", .P = "C:\\", .D = true}};
  }
  // The service's threads outlive it; what they use outlives them.
  ~fileRig() {
    done.request_stop();
    s.reset();
    for (int i = 0; i < 5000 && bound.used() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void text(std::string_view t) { s->handleText(t); }
  void chunk(std::string_view d) { s->handleBinary(std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size())); }

  // The sent text messages, decoded; waits until there are at least n.
  std::vector<protocol::FileMsg> texts(size_t n = 0) {
    for (int i = 0; i < 2000; ++i) {
      if (decoded().size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return decoded();
  }
  std::vector<protocol::FileMsg> decoded() {
    std::vector<protocol::FileMsg> out;
    for (const auto& m : tx->Sent()) {
      if (!m.text) continue;
      protocol::FileMsg f;
      EXPECT_TRUE(protocol::DecodeStrict(m.data, f)) << m.data;
      out.push_back(f);
    }
    return out;
  }
  std::string binary() {
    std::string out;
    for (const auto& m : tx->Sent()) {
      if (!m.text) out += m.data;
    }
    return out;
  }
  static protocol::FileMsg err(int64_t id, std::string_view code) {
    return {.K = "err", .ID = id, .Code = std::string(code)};
  }

  workBound ownBound{kMaxChannelWork};
  base::FakeClock clock;
  std::stop_source done;
  std::shared_ptr<memFS> fs = std::make_shared<memFS>();
  std::shared_ptr<FakeDataChannel> tx = std::make_shared<FakeDataChannel>("file");
  std::shared_ptr<testing::LinesWriter> out = std::make_shared<testing::LinesWriter>();
  std::mutex notesMu;
  std::vector<std::string> notesSeen;
  workBound& bound;
  std::unique_ptr<fileSession> s = std::make_unique<fileSession>(
      fs, tx, out,
      [this](std::string_view n) {
        std::lock_guard g(notesMu);
        notesSeen.emplace_back(n);
      },
      done.get_token(), clock, bound);

  // Whether the upload is given up, which its thread does.
  static bool aborted(const memWriter& w) {
    for (int i = 0; i < 2000 && !w.aborted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return w.aborted;
  }

  // The notices so far; waits until there are at least n.
  std::vector<std::string> notes(size_t n = 0) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard g(notesMu);
        if (notesSeen.size() >= n) return notesSeen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard g(notesMu);
    return notesSeen;
  }
};

class FileSessionTest : public ::testing::Test, public fileRig {};

TEST_F(FileSessionTest, DropsMalformedRequestsWithoutAnswer) {
  s->start();
  const std::string big = R"({"k":"ls","id":1,"path":")" + std::string(8192, 'a') + "\"}";
  for (std::string_view m : std::initializer_list<std::string_view>{big, R"({"k":"ls","id":1,"x":1})", R"({"k":"ls"})",
                             R"({"k":"ls","id":0})", R"({"k":"ls","id":1073741825})", R"({"k":"zoek","id":1})",
                             R"({"k":"ls","id":1,"id":2})", "nee"}) {
    text(m);
  }
  text(R"({"k":"ls","id":1073741824})");
  auto got = texts(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].K, "dir");
  EXPECT_EQ(got[0].ID, 1073741824);
  EXPECT_EQ(got[0].Entries, fs->roots);
}

TEST_F(FileSessionTest, ListsInPagesOfAHundredAndLimitsTheRate) {
  s->start();
  text(R"({"k":"ls","id":1,"path":"C:\\veel"})");
  text(R"({"k":"ls","id":2,"path":"C:\\leeg-map"})");
  text(R"({"k":"ls","id":3,"path":"C:\\nee"})");
  auto got = texts(5);
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].K, "dir");
    EXPECT_EQ(got[i].Path, "C:\\veel");
    EXPECT_EQ(got[i].Parent, "C:\\");
    EXPECT_EQ(got[i].More, i < 2);
  }
  EXPECT_EQ(got[0].Entries.size(), 100u);
  EXPECT_EQ(got[1].Entries.size(), 100u);
  EXPECT_EQ(got[2].Entries.size(), 50u);
  EXPECT_EQ(got[2].Entries.back().N, "f249");
  EXPECT_EQ(got[3], (protocol::FileMsg{.K = "dir", .ID = 2, .Path = "C:\\leeg-map", .Parent = "C:\\"}));
  EXPECT_EQ(got[4], err(3, "not_found"));

  // Three taken; seven more pass; the eleventh in the same second does not; a second later it does.
  for (int id = 4; id <= 10; ++id) text(R"({"k":"ls","id":)" + std::to_string(id) + "}");
  ASSERT_EQ(texts(12).size(), 12u);
  text(R"({"k":"ls","id":11})");
  text(R"({"k":"ls","id":12,"path":"a\u0007"})");
  EXPECT_EQ(texts(14).back(), err(12, "invalid"));
  EXPECT_EQ(texts()[12], err(11, "invalid"));
  clock.Advance(std::chrono::seconds(1));
  text(R"({"k":"ls","id":13})");
  EXPECT_EQ(texts(15).back().K, "dir");
}

// A listing cut by a read error says so on each of its pages, with the error's code; one cut at the bound
// of entries only that it is cut.
TEST_F(FileSessionTest, AListingCutByAReadErrorGivesItsCode) {
  FileListing broken{.path = "C:\\breekt", .parent = "C:\\", .cut = true, .cutCode = "io"};
  for (int i = 0; i < 150; ++i) broken.entries.push_back({.N = "f" + std::to_string(i)});
  fs->folders["C:\\breekt"] = broken;
  fs->folders["C:\\vol"] = {.path = "C:\\vol", .parent = "C:\\", .entries = {{.N = "a"}}, .cut = true};
  s->start();
  text(R"({"k":"ls","id":1,"path":"C:\\breekt"})");
  text(R"({"k":"ls","id":2,"path":"C:\\vol"})");
  auto got = texts(3);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].K, "dir");
    EXPECT_EQ(got[i].More, i == 0);
    EXPECT_TRUE(got[i].Cut);
    EXPECT_EQ(got[i].Code, "io");
  }
  EXPECT_EQ(got[1].Entries.size(), 50u);
  EXPECT_EQ(got[2], (protocol::FileMsg{.K = "dir", .ID = 2, .Path = "C:\\vol", .Parent = "C:\\",
                                       .Entries = {{.N = "a"}}, .Cut = true}));
}

TEST_F(FileSessionTest, PagesAreCutToTheMessageLimit) {
  // Names that the writer escapes to six bytes a character: a hundred of them pass the limit many
  // times over, and so does a long listed path that needs escaping too.
  const std::string deep = "C:\\" + std::string(2000, '&');
  FileListing amp{.path = deep, .parent = "C:\\"};
  for (int i = 0; i < 100; ++i) amp.entries.push_back({.N = std::string(252, '&') + fmt::format("{:03d}", i), .S = 1});
  fs->folders[deep] = amp;
  s->start();
  text(R"({"k":"ls","id":1,"path":"C:\\)" + std::string(2000, '&') + R"("})");
  auto pages = texts(1);
  for (int i = 0; i < 2000 && !pages.empty() && pages.back().More; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pages = decoded();
  }
  std::vector<protocol::FileEntry> got;
  for (const auto& m : pages) got.insert(got.end(), m.Entries.begin(), m.Entries.end());
  EXPECT_EQ(got, amp.entries);
  const auto sent = tx->Sent();
  EXPECT_GT(sent.size(), 1u);
  for (const auto& m : sent) EXPECT_LE(m.data.size(), kMaxFileOut);
  for (const auto& m : decoded()) EXPECT_EQ(m.Path, deep);
}

TEST_F(FileSessionTest, QueueOfFourBehindARunningDownload) {
  s->start();
  text(R"({"k":"get","id":1,"path":"C:\\wacht"})");
  while (!fs->waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  text(R"({"k":"get","id":2,"path":"C:\\leeg"})");
  for (int id = 3; id <= 7; ++id) text(R"({"k":"ls","id":)" + std::to_string(id) + "}");
  auto got = texts(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], err(2, "busy"));  // a download is registered
  EXPECT_EQ(got[1], err(7, "busy"));  // the fifth waiting listing
  fs->Release();
  got = texts(7);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[2], err(1, "not_found"));
  for (int i = 3; i < 7; ++i) EXPECT_EQ(got[i].K, "dir");
}

TEST_F(FileSessionTest, DownloadsAndNotes) {
  s->start();
  text(R"({"k":"get","id":1,"path":"C:\\a\\klein.txt"})");
  auto got = texts(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (protocol::FileMsg{.K = "meta", .ID = 1, .Name = "klein.txt", .Size = 1500}));
  EXPECT_EQ(got[1], (protocol::FileMsg{.K = "end", .ID = 1}));
  EXPECT_EQ(binary(), std::string(1500, 'k'));
  EXPECT_EQ(notes(1), std::vector<std::string>{"Bestand opgehaald: klein.txt (1,5 kB)"});
  EXPECT_EQ(out->Text(), "[bestanden] Bestand opgehaald: klein.txt (1,5 kB)\n");

  text(R"({"k":"get","id":2,"path":"C:\\leeg"})");
  got = texts(4);
  EXPECT_EQ(got[2], (protocol::FileMsg{.K = "meta", .ID = 2, .Name = "leeg"}));
  EXPECT_EQ(got[3], (protocol::FileMsg{.K = "end", .ID = 2}));
  EXPECT_EQ(notes(2).back(), "Bestand opgehaald: leeg (0 bytes)");

  text(R"({"k":"get","id":4,"path":""})");
  text(R"({"k":"get","id":3,"path":"C:\\reus"})");
  EXPECT_EQ(texts(5)[4], err(4, "invalid"));
  EXPECT_EQ(texts(6)[5], err(3, "too_big"));

  tx->Drain();
  text(R"({"k":"get","id":5,"path":"C:\\groot"})");
  ASSERT_EQ(texts(8).size(), 8u);
  std::vector<size_t> sizes;
  for (const auto& m : tx->Sent()) {
    if (!m.text) sizes.push_back(m.data.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1500, 16384, 16384, 7232}));
}

TEST_F(FileSessionTest, DownloadWaitsForTheChannelAndCanBeCancelled) {
  s->start();
  const std::vector<uint8_t> fill(65536, 0);
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(tx->Send(fill));  // just over 1 MiB waits in the channel
  text(R"({"k":"get","id":1,"path":"C:\\groot"})");
  ASSERT_EQ(texts(1).size(), 1u);
  while (clock.Waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  text(R"({"k":"cancel","id":1})");
  tx->Drain();
  clock.Advance(std::chrono::milliseconds(20));
  auto got = texts(2);
  EXPECT_EQ(got.back(), err(1, "canceled"));
  EXPECT_TRUE(notes().empty());

  // A channel that stays full for 30 s ends the download with io.
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(tx->Send(fill));
  text(R"({"k":"get","id":2,"path":"C:\\groot"})");
  ASSERT_EQ(texts(3).size(), 3u);
  for (int i = 0; i < 20000 && decoded().size() < 4; ++i) {
    if (clock.Waiters() > 0) {
      clock.Advance(std::chrono::seconds(10));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_EQ(texts(4).back(), err(2, "io"));
}

TEST_F(FileSessionTest, DownloadsThatEndEarlyAnswerIo) {
  fs->files["C:\\kort"] = std::string(20000, 'k');
  s->start();
  // The file gives fewer bytes than its size: what was read goes out, then io.
  text(R"({"k":"get","id":1,"path":"C:\\kort"})");
  auto got = texts(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (protocol::FileMsg{.K = "meta", .ID = 1, .Name = "kort", .Size = 40000}));
  EXPECT_EQ(got[1], err(1, "io"));
  EXPECT_EQ(binary(), std::string(20000, 'k'));

  // The session ends while the download waits for the channel.
  const std::vector<uint8_t> fill(65536, 0);
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(tx->Send(fill));
  text(R"({"k":"get","id":2,"path":"C:\\groot"})");
  ASSERT_EQ(texts(3).size(), 3u);
  while (clock.Waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  done.request_stop();
  EXPECT_EQ(texts(4).back(), err(2, "io"));
  EXPECT_TRUE(notes().empty());
}

TEST_F(FileSessionTest, AFailedWriteOrCommitAbortsTheUpload) {
  s->start();
  const struct {
    std::string_view folder, code;
  } cases[] = {{"C:\\\\vol", "io"}, {"C:\\\\dicht", "denied"}};
  int64_t id = 1;
  for (const auto& c : cases) {
    const size_t w = fs->Writers().size(), sent = texts().size();
    text(fmt::format(R"({{"k":"put","id":{},"path":"{}","name":"x","size":2}})", id, c.folder));
    chunk("ab");
    text(fmt::format(R"({{"k":"end","id":{}}})", id));
    auto t = texts(sent + 2);
    ASSERT_EQ(t.size(), sent + 2) << c.folder;
    EXPECT_EQ(t[sent].K, "ready");
    EXPECT_EQ(t.back(), err(id, c.code)) << c.folder;
    ASSERT_EQ(fs->Writers().size(), w + 1);
    EXPECT_TRUE(fs->Writers()[w]->aborted) << c.folder;
    EXPECT_FALSE(fs->Writers()[w]->committed) << c.folder;
    ++id;
  }
  EXPECT_TRUE(notes().empty());
}

TEST_F(FileSessionTest, Uploads) {
  s->start();
  chunk("zonder upload");  // ignored
  text(R"({"k":"put","id":1,"path":"C:\\docs","name":"verslag.pdf","size":5})");
  text(R"({"k":"put","id":2,"path":"C:\\docs","name":"ander.pdf","size":5})");
  chunk("abc");
  text(R"({"k":"end","id":9})");  // not the upload's: ignored
  chunk("de");
  text(R"({"k":"end","id":1})");
  auto got = texts(3);
  ASSERT_EQ(got.size(), 3u);
  // The refusal comes from the event thread, the upload's answers in order from its own thread: how the
  // two interleave is not promised.
  auto busy = std::find(got.begin(), got.end(), err(2, "busy"));
  ASSERT_NE(busy, got.end());
  std::vector<protocol::FileMsg> upload(got.begin(), busy);
  upload.insert(upload.end(), busy + 1, got.end());
  EXPECT_EQ(upload, (std::vector<protocol::FileMsg>{{.K = "ready", .ID = 1, .Name = "verslag.pdf (1)"},
                                                    {.K = "ok", .ID = 1, .Name = "verslag.pdf (1)", .Size = 5}}));
  EXPECT_EQ(fs->Writers()[0]->data, "abcde");
  EXPECT_TRUE(fs->Writers()[0]->committed);
  EXPECT_EQ(notes(1), std::vector<std::string>{"Bestand ontvangen: verslag.pdf (1) (5 bytes)"});

  text(R"({"k":"put","id":3,"path":"C:\\docs","name":"leeg","size":0})");
  text(R"({"k":"end","id":3})");
  got = texts(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4], (protocol::FileMsg{.K = "ok", .ID = 3, .Name = "leeg (1)"}));

  const std::string tooLong(16385, 'x');
  const struct {
    std::string_view chunk;
    bool endEarly;
  } bad[] = {{"", false}, {tooLong, false}, {"123456", false}, {"12", true}};
  int64_t id = 10;
  for (const auto& b : bad) {
    const size_t w = fs->Writers().size(), sent = texts().size();
    text(R"({"k":"put","id":)" + std::to_string(id) + R"(,"path":"C:\\docs","name":"x","size":5})");
    ASSERT_EQ(texts(sent + 1).back().K, "ready");
    chunk(b.chunk);
    if (b.endEarly) text(R"({"k":"end","id":)" + std::to_string(id) + "}");
    auto t = texts(sent + 2);
    ASSERT_EQ(t.size(), sent + 2);
    EXPECT_EQ(t.back(), err(id, "invalid")) << id;
    ASSERT_EQ(fs->Writers().size(), w + 1);
    EXPECT_TRUE(aborted(*fs->Writers()[w])) << id;
    EXPECT_FALSE(fs->Writers()[w]->committed) << id;
    ++id;
  }

  const size_t n = texts().size();
  text(R"({"k":"put","id":20,"path":"C:\\docs","name":"a/b","size":1})");
  text(R"({"k":"put","id":21,"path":"C:\\docs","name":"a","size":-1})");
  text(R"({"k":"put","id":22,"path":"C:\\docs","name":"a","size":2147483649})");
  text(R"({"k":"put","id":23,"path":"C:\\nee","name":"a","size":1})");
  ASSERT_EQ(texts(n + 4).size(), n + 4);
  text(R"({"k":"put","id":24,"path":"C:\\docs","name":"a","size":2147483648})");
  ASSERT_EQ(texts(n + 5).size(), n + 5);
  text(R"({"k":"cancel","id":24})");
  got = texts(n + 6);
  EXPECT_EQ(std::vector(got.begin() + static_cast<ptrdiff_t>(n), got.end()),
            (std::vector<protocol::FileMsg>{err(20, "invalid"), err(21, "invalid"), err(22, "too_big"),
                                             err(23, "not_found"), {.K = "ready", .ID = 24, .Name = "a (1)"},
                                             err(24, "canceled")}));
  EXPECT_TRUE(aborted(*fs->Writers().back()));
}

// The upload's chunks wait for its thread. A folder that writes slower than the console sends holds the
// connection's intake back past kFileUploadHold and lets it go as its thread drains the queue, so an upload
// far larger than the last resort's window completes at the folder's pace. The test plays the connection:
// it sends only while the intake is not held.
TEST_F(FileSessionTest, AnUploadFasterThanItsFolderIsHeldBackAndCompletes) {
  s->start();
  const size_t total = kFileUploadWindow + (4 << 20);
  text(fmt::format(R"({{"k":"put","id":1,"path":"C:\\traag","name":"a","size":{}}})", total));
  ASSERT_EQ(texts(1).size(), 1u);
  std::string piece(kFileChunk, 'x');
  size_t sent = 0;
  while (sent < total) {
    if (tx->IntakeHeld()) {
      // The folder takes a little; the hold ends only once little waits.
      if (fs->Permits() == 0) fs->Allow(8);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    piece[0] = static_cast<char>('a' + (sent / kFileChunk) % 26);
    chunk(piece);
    sent += piece.size();
  }
  text(R"({"k":"end","id":1})");
  fs->Release();
  auto got = texts(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (protocol::FileMsg{.K = "ok", .ID = 1, .Name = "a (1)", .Size = int64_t(total)}));
  EXPECT_GE(tx->Holds(), 2);
  EXPECT_FALSE(tx->IntakeHeld());
  ASSERT_EQ(fs->Writers()[0]->data.size(), total);
  for (size_t i = 0; i < total; i += kFileChunk) {
    ASSERT_EQ(fs->Writers()[0]->data[i], static_cast<char>('a' + (i / kFileChunk) % 26)) << i;
  }
}

// A folder that takes nothing while data waits ends its upload with "io" once it has taken nothing for the
// stall limit, and lets the connection go; the rest of the service answers all along.
TEST_F(FileSessionTest, AFolderThatTakesNothingEndsItsUploadAfterTheStallLimit) {
  s->start();
  text(R"({"k":"put","id":1,"path":"C:\\schrijft","name":"a","size":2147483648})");
  ASSERT_EQ(texts(1).size(), 1u);
  const std::string piece(kFileChunk, 'x');
  chunk(piece);
  while (fs->Waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  while (!tx->IntakeHeld()) chunk(piece);
  clock.Advance(kFileUploadStall - std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(texts().size(), 1u);
  EXPECT_TRUE(tx->IntakeHeld());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(texts(2).back(), err(1, "io"));
  EXPECT_FALSE(tx->IntakeHeld());
  chunk(piece);  // no upload any more: ignored
  text(R"({"k":"ls","id":2})");
  EXPECT_EQ(texts(3).back().K, "dir");
  text(R"({"k":"put","id":3,"path":"C:\\docs","name":"b","size":1})");
  EXPECT_EQ(texts(4).back(), (protocol::FileMsg{.K = "ready", .ID = 3, .Name = "b (1)"}));
  fs->Release();
  EXPECT_TRUE(aborted(*fs->Writers()[0]));
  EXPECT_EQ(fs->Writers()[0]->data, piece);  // what it wrote before it was given up, and then removed
}

// Stalls shorter than the limit, one after another for longer than the limit in all, end nothing: the
// limit counts from the folder's last write.
TEST_F(FileSessionTest, ShortStallsDoNotEndTheUpload) {
  s->start();
  const size_t total = kFileUploadHold + (1 << 20);
  text(fmt::format(R"({{"k":"put","id":1,"path":"C:\\traag","name":"a","size":{}}})", total));
  ASSERT_EQ(texts(1).size(), 1u);
  const std::string piece(kFileChunk, 's');
  size_t sent = 0;
  int stalls = 0;
  while (sent < total) {
    if (tx->IntakeHeld()) {
      // The folder stalls for 30 % of the limit while the upload is held back, then takes its share.
      clock.Advance(kFileUploadStall * 3 / 10);
      ++stalls;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      fs->Allow(int((kFileUploadHold - kFileUploadLetGo) / kFileChunk) + 2);
      while (tx->IntakeHeld()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    chunk(piece);
    sent += piece.size();
  }
  text(R"({"k":"end","id":1})");
  fs->Release();
  auto got = texts(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (protocol::FileMsg{.K = "ok", .ID = 1, .Name = "a (1)", .Size = int64_t(total)}));
  EXPECT_GE(stalls * kFileUploadStall * 3 / 10, kFileUploadStall);
}

// An upload whose "end" came goes on writing what waits while the next one begins. The hold counts what
// waits for both: the first one stored does not let the intake go while the second one's queue is past it.
TEST_F(FileSessionTest, TheHoldCountsWhatWaitsForEveryUpload) {
  s->start();
  const std::string piece(kFileChunk, 'a');
  const size_t n = kFileUploadHold / kFileChunk + 2;  // one in the folder's write, the rest past the hold
  text(fmt::format(R"({{"k":"put","id":1,"path":"C:\\traag","name":"a","size":{}}})", n * kFileChunk));
  ASSERT_EQ(texts(1).size(), 1u);
  for (size_t i = 0; i < n; ++i) chunk(piece);
  ASSERT_TRUE(tx->IntakeHeld());
  text(R"({"k":"end","id":1})");
  // The next upload's chunks that were on their way when the hold began.
  text(R"({"k":"put","id":2,"path":"C:\\schrijft","name":"b","size":1073741824})");
  ASSERT_EQ(texts(2).back(), (protocol::FileMsg{.K = "ready", .ID = 2, .Name = "b (1)"}));
  for (size_t i = 0; i < n; ++i) chunk(piece);
  fs->Allow(int(n));  // the first folder takes everything: the first upload is stored
  EXPECT_EQ(texts(3).back(), (protocol::FileMsg{.K = "ok", .ID = 1, .Name = "a (1)", .Size = int64_t(n * kFileChunk)}));
  EXPECT_TRUE(tx->IntakeHeld());
  EXPECT_EQ(tx->Holds(), 1);
  fs->Release();  // the second folder takes what waits
  for (int i = 0; i < 2000 && tx->IntakeHeld(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(tx->IntakeHeld());
  text(R"({"k":"cancel","id":2})");
  EXPECT_EQ(texts(4).back(), err(2, "canceled"));
  EXPECT_FALSE(tx->IntakeHeld());
}

// A folder that stalls after every 2 MiB it takes, unless the last hold call asked to hold, until the next
// hold call begins (or Wake, or a second at most); counts what it took.
struct stallingFS final : FileSystem {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t wakes = 0;
  bool holdAsked = false;
  std::atomic<uint64_t> written{0};
  std::atomic<bool> committed{false}, aborted{false};

  void HoldCall(bool on) {
    std::lock_guard g(mu);
    holdAsked = on;
    ++wakes;
    cv.notify_all();
  }
  void Wake() {
    std::lock_guard g(mu);
    ++wakes;
    cv.notify_all();
  }
  struct writer final : FileWriter {
    stallingFS* fs;
    uint64_t since = 0;
    void Abort() override { fs->aborted = true; }
    base::Status Commit() override {
      fs->committed = true;
      return {};
    }
    std::string Name() const override { return "a"; }
    base::Result<size_t> Write(std::span<const uint8_t> d) override {
      if (since >= (2 << 20)) {
        since = 0;
        std::unique_lock lk(fs->mu);
        const uint64_t at = fs->wakes;
        if (!fs->holdAsked) fs->cv.wait_for(lk, std::chrono::seconds(1), [&] { return fs->wakes != at; });
      }
      since += d.size();
      fs->written += d.size();
      return d.size();
    }
  };
  base::Result<std::unique_ptr<FileWriter>> Create(std::string_view, std::string_view) override {
    auto w = std::make_unique<writer>();
    w->fs = this;
    return w;
  }
  base::Result<FileListing> List(std::string_view) override { return base::Fail(fileSysError(ENOENT, "open")); }
  base::Result<std::unique_ptr<FileReader>> Open(std::string_view) override {
    return base::Fail(fileSysError(ENOENT, "open"));
  }
  std::vector<protocol::FileEntry> Roots() override { return {}; }
};

// Uploads of the loop below in each case; the long run under the stress label sets BM_FILE_HOLD_UPLOADS.
int holdUploads() {
  const char* v = std::getenv("BM_FILE_HOLD_UPLOADS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 10;
}

// Whether the intake is held is a level that follows what waits for the folder, whatever the order in which
// the calls that carry it reach the connection. Each hold or let-go takes effect late (200 µs or 2 ms after
// its call began); the folder stalls after every 2 MiB until the next hold or let-go call begins, so that it
// drains just while that call is on its way (unless a hold was asked for last, which only its writing ends);
// and in the cases with data in flight, what the console had already sent past the gate (1.5 MiB) arrives
// just as a let-go call begins. The test plays the connection: it sends only while the intake is not held.
// No upload may end up held with nothing waiting (nothing would ever let it go), nor run on with more
// waiting than the hold and what was in flight allow; each ends "ok" with the intake let go.
TEST(FileSessionHold, TheHoldFollowsWhatWaitsWhateverTheTimingOfItsCalls) {
  using us = std::chrono::microseconds;
  constexpr size_t kTotal = 8 << 20, kFlight = 3 << 19;
  const struct {
    us hold, letGo;
    size_t flight;
  } cases[] = {{us(200), us(0), 0}, {us(2000), us(0), 0}, {us(0), us(2000), kFlight}, {us(200), us(200), kFlight}};
  const int uploads = holdUploads();
  const std::string piece(kFileChunk, 'h');
  for (const auto& c : cases) {
    int stuck = 0, overrun = 0, failed = 0;
    std::string how;  // the first that ended otherwise
    for (int i = 0; i < uploads; ++i) {
      workBound bound(kMaxChannelWork);
      base::FakeClock clock;
      std::stop_source done;
      auto fs = std::make_shared<stallingFS>();
      auto tx = std::make_shared<FakeDataChannel>("file");
      std::atomic<bool> flightDue{false};
      tx->DelayHoldCalls(c.hold, c.letGo);
      tx->onHoldCall = [&](bool on) {
        if (!on && c.flight > 0) flightDue = true;
        fs->HoldCall(on);
      };
      auto s = std::make_unique<fileSession>(fs, tx, nullptr, nullptr, done.get_token(), clock, bound);
      s->start();
      s->handleText(fmt::format(R"({{"k":"put","id":1,"path":"C:\\","name":"a","size":{}}})", kTotal));
      const auto answers = [&] {
        std::vector<protocol::FileMsg> out;
        for (const auto& m : tx->Sent()) {
          protocol::FileMsg f;
          if (m.text && protocol::DecodeStrict(m.data, f)) out.push_back(f);
        }
        return out;
      };
      for (int w = 0; w < 4000 && answers().empty(); ++w) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(answers().size(), 1u);
      const auto send = [&] {
        s->handleBinary(std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
      };
      size_t sent = 0;
      bool ok = true;
      auto heldFrom = std::chrono::steady_clock::now();
      bool wasHeld = false;
      while (ok && sent < kTotal) {
        if (flightDue.exchange(false)) {
          for (size_t n = 0; n < c.flight && sent < kTotal; n += kFileChunk, sent += kFileChunk) send();
          flightDue = false;  // what came meanwhile was this same flight
        } else if (tx->IntakeHeld()) {
          // Everything sent is written, and the folder's thread made its last call before its last write:
          // nothing is on its way that could let go.
          const bool drained = fs->written == sent;
          if (drained && tx->IntakeHeld()) {
            ++stuck;
            ok = false;
          }
          const auto now = std::chrono::steady_clock::now();
          if (!wasHeld) heldFrom = now;
          if (now - heldFrom > std::chrono::seconds(20)) {
            ++stuck;  // a hang of another kind
            ok = false;
          }
          wasHeld = true;
          std::this_thread::sleep_for(us(20));
          continue;
        } else {
          send();
          sent += kFileChunk;
        }
        wasHeld = false;
        if (sent - fs->written > kFileUploadHold + c.flight + 2 * kFileChunk) {
          ++overrun;
          ok = false;
        }
      }
      fs->Wake();  // less than a hold's worth is left: the folder need not wait for one
      if (ok) {
        s->handleText(R"({"k":"end","id":1})");
        for (int w = 0; w < 4000 && answers().size() < 2; ++w) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto got = answers();
        if (got.size() != 2 || got[1] != protocol::FileMsg{.K = "ok", .ID = 1, .Name = "a", .Size = int64_t(kTotal)} ||
            tx->IntakeHeld() || tx->Holds() == 0) {
          if (++failed == 1) {
            how = fmt::format(" (first: {} answer(s), the last {}, held {}, holds {})", got.size(),
                              got.empty() ? "" : protocol::ToJSON(got.back()), tx->IntakeHeld(), tx->Holds());
          }
        }
      }
      done.request_stop();
      s.reset();
      for (int w = 0; w < 5000 && bound.used() > 0; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(stuck + overrun + failed, 0)
        << "calls late by " << c.hold.count() << " µs (hold) and " << c.letGo.count() << " µs (let-go), "
        << c.flight << " bytes in flight: of " << uploads << " uploads, " << stuck << " held for good, " << overrun
        << " let go with too much waiting, " << failed << " ended otherwise" << how;
  }
}

// Every thread of the service takes a place under the bound; at the bound a listing, a download or an
// upload is refused "busy", and the log says why each time (a repeat within a second is counted).
TEST(FileSessionBound, RefusesNewWorkAtTheBoundAndSaysWhy) {
  workBound bound(2);
  auto held = bound.take();  // what earlier sessions left waiting
  fileRig r(bound);
  r.s->start();  // the worker takes the second place
  r.text(R"({"k":"put","id":1,"path":"C:\\docs","name":"a","size":1})");
  r.text(R"({"k":"put","id":2,"path":"C:\\docs","name":"a","size":1})");
  auto got = r.texts(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], fileRig::err(1, "busy"));
  EXPECT_EQ(got[1], fileRig::err(2, "busy"));
  r.text(R"({"k":"ls","id":3})");
  EXPECT_EQ(r.texts(3).back().K, "dir");  // the worker runs: listings go on
  const std::string line = "[bestanden] geweigerd: 2 bestandsbewerkingen en shells wachten nog op het systeem (grens 2)";
  EXPECT_EQ(r.out->Text(), line + "\n");  // the second, in the same instant, is counted
  // Each later refusal is a line of its own, naming those counted since the last; a repeat within a
  // second of a line is counted again.
  r.clock.Advance(kFileRefusalRepeat);
  r.text(R"({"k":"put","id":5,"path":"C:\\docs","name":"a","size":1})");
  r.clock.Advance(kFileRefusalRepeat - std::chrono::milliseconds(1));
  r.text(R"({"k":"put","id":6,"path":"C:\\docs","name":"a","size":1})");
  r.clock.Advance(std::chrono::milliseconds(1));
  r.text(R"({"k":"put","id":7,"path":"C:\\docs","name":"a","size":1})");
  r.clock.Advance(std::chrono::seconds(5));
  r.text(R"({"k":"put","id":8,"path":"C:\\docs","name":"a","size":1})");
  EXPECT_EQ(r.texts(7).back(), fileRig::err(8, "busy"));
  EXPECT_EQ(r.out->Text(), line + "\n" + line + " (en 1 keer eerder, binnen een seconde na de vorige regel)\n" + line +
                               " (en 1 keer eerder, binnen een seconde na de vorige regel)\n" + line + "\n");
  held.reset();
  r.text(R"({"k":"put","id":9,"path":"C:\\docs","name":"a","size":1})");
  EXPECT_EQ(r.texts(8).back(), (protocol::FileMsg{.K = "ready", .ID = 9, .Name = "a (1)"}));

  // A worker that cannot start at the bound is tried again at the next request.
  workBound full(0);
  fileRig f(full);
  f.s->start();
  f.text(R"({"k":"ls","id":1})");
  EXPECT_EQ(f.texts(1).back(), fileRig::err(1, "busy"));
}

// Every refusal at the bound is in the log: a line of its own, or counted in a later line. The repeats of
// the last burst are written once it is over, at the channel's next request or at the session's end,
// whichever comes first, also when no refusal follows.
TEST(FileSessionBound, TheRepeatsOfTheLastBurstOfRefusalsAreWritten) {
  const std::string put = R"({"k":"put","id":1,"path":"C:\\docs","name":"a","size":1})";
  // How many refusals the log accounts for: one per line, and those each line counts.
  const auto accounted = [](const std::string& log) {
    int64_t n = 0;
    for (size_t at = 0; (at = log.find("[bestanden] geweigerd: ", at)) != std::string::npos; ++at) {
      const size_t eol = log.find('\n', at);
      const std::string line = log.substr(at, eol - at);
      const size_t k = line.find(" keer");
      if (k == std::string::npos) {
        ++n;
        continue;
      }
      size_t b = k;
      while (b > 0 && std::isdigit(static_cast<unsigned char>(line[b - 1]))) --b;
      n += std::stoll(line.substr(b, k - b)) + (line.find("geweigerd: nog ") == std::string::npos ? 1 : 0);
    }
    return n;
  };
  const struct {
    std::string_view after;  // what follows the burst
    bool end;                // the session's end, not a request
  } cases[] = {{"a listing a second after the last logged refusal", false}, {"the session's end", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    workBound bound(2);
    fileRig r(bound);
    auto held = bound.take();  // what earlier sessions left waiting; let go before the rig goes
    r.s->start();
    // Nine refusals: a logged one and eight repeats within its second.
    for (int i = 0; i < 9; ++i) {
      r.text(put);
      r.clock.Advance(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(r.texts(9).size(), 9u);
    EXPECT_EQ(accounted(r.out->Text()), 1);
    if (c.end) {
      r.s->end();
    } else {
      // A request within the second of the logged line: the burst may go on.
      r.text(R"({"k":"ls","id":2})");
      EXPECT_EQ(accounted(r.out->Text()), 1);
      r.clock.Advance(std::chrono::milliseconds(100));
      r.text(R"({"k":"ls","id":3})");
    }
    EXPECT_EQ(accounted(r.out->Text()), 9) << r.out->Text();
    EXPECT_NE(r.out->Text().find("[bestanden] geweigerd: nog 8 keer, binnen een seconde na de vorige regel\n"),
              std::string::npos)
        << r.out->Text();
    // Written once: the end that follows adds nothing.
    r.s->end();
    EXPECT_EQ(accounted(r.out->Text()), 9) << r.out->Text();
  }
}

// The handlers run on the session's event thread, which every session of the process shares: whatever the
// file system does, each returns at once. Each case runs its calls on a thread of its own while the file
// system does not answer, and must be done within half a second; then the file system answers.
TEST_F(FileSessionTest, NoHandlerWaitsForAFileSystemThatDoesNotAnswer) {
  // An upload into folder that the console has been told is ready.
  const auto ready = [](std::string folder, int64_t size) {
    return [folder, size](fileRig& t) {
      t.text(fmt::format(R"({{"k":"put","id":1,"path":"{}","name":"a","size":{}}})", folder, size));
      t.texts(1);
    };
  };
  const struct {
    const char* name;
    std::function<void(fileRig&)> before;  // on the test's thread, before the file system hangs
    std::function<void(fileRig&)> calls;   // on the event thread
  } cases[] = {
      {"the service goes while a download opens its file",
       [](fileRig& t) {
         t.text(R"({"k":"get","id":1,"path":"C:\\wacht"})");
         while (t.fs->Waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
       },
       [](fileRig& t) { t.s.reset(); }},
      {"an upload's file is made", nullptr,
       [](fileRig& t) { t.text(R"({"k":"put","id":1,"path":"C:\\hangt","name":"a","size":5})"); }},
      {"chunks, a listing and a cancel while a write hangs", ready("C:\\\\schrijft", 5),
       [](fileRig& t) {
         t.chunk("ab");
         t.chunk("cd");
         t.text(R"({"k":"ls","id":2})");
         t.text(R"({"k":"cancel","id":1})");
       }},
      {"the upload's end while it is stored",
       [&](fileRig& t) {
         ready("C:\\\\bewaart", 2)(t);
         t.chunk("ab");
       },
       [](fileRig& t) { t.text(R"({"k":"end","id":1})"); }},
      {"the session ends while a write hangs", ready("C:\\\\schrijft", 5),
       [](fileRig& t) {
         t.chunk("ab");
         t.s->end();
         t.done.request_stop();
       }},
  };
  for (const auto& c : cases) {
    fileRig t;
    t.s->start();
    if (c.before) c.before(t);
    auto finished = std::make_shared<std::promise<void>>();
    auto returned = finished->get_future();
    std::thread event([&, finished] {
      c.calls(t);
      finished->set_value();
    });
    // What hangs does so until released: an event thread that waited for it would wait for good.
    const bool inTime = returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (c.name == std::string_view("chunks, a listing and a cancel while a write hangs") && inTime) {
      // The listing is answered while the upload waits, and the cancel at once.
      auto got = t.texts(3);
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[0].K, "ready");
      EXPECT_TRUE(std::count(got.begin(), got.end(), err(1, "canceled")) == 1);
      EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const auto& m) { return m.K == "dir"; }));
    }
    t.fs->Release();
    event.join();
    EXPECT_TRUE(inTime) << c.name;
    // Once it answers, what hung is stored or given up, at the latest with the session's end.
    t.done.request_stop();
    for (const auto& w : t.fs->Writers()) {
      for (int i = 0; i < 2000 && !w->aborted && !w->committed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(w->aborted || w->committed) << c.name;
    }
  }
}

TEST_F(FileSessionTest, SessionEndRemovesAnUnfinishedUpload) {
  s->start();
  text(R"({"k":"put","id":1,"path":"C:\\docs","name":"a","size":5})");
  chunk("ab");
  ASSERT_EQ(texts(1).size(), 1u);
  done.request_stop();
  EXPECT_TRUE(s->settle(std::chrono::seconds(5)));
  EXPECT_TRUE(fs->Writers()[0]->aborted);
  // Nothing may begin after the end.
  text(R"({"k":"put","id":2,"path":"C:\\docs","name":"b","size":5})");
  s.reset();
  EXPECT_EQ(fs->Writers().size(), 1u);
  EXPECT_EQ(texts().size(), 1u);
}

TEST_F(FileSessionTest, EndNeverWaitsAndSettleWaitsForTheRemoval) {
  // The session's end may be followed at once by the process's: whoever waits for the end settles.
  s->start();
  text(R"({"k":"put","id":1,"path":"C:\\schrijft","name":"a","size":5})");
  chunk("ab");
  ASSERT_EQ(texts(1).size(), 1u);
  while (fs->Waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s->end();  // while the write hangs
  EXPECT_FALSE(s->settle(std::chrono::milliseconds(50)));
  fs->Release();
  EXPECT_TRUE(s->settle(std::chrono::seconds(5)));
  EXPECT_TRUE(fs->Writers()[0]->aborted);
  text(R"({"k":"put","id":2,"path":"C:\\docs","name":"b","size":5})");
  EXPECT_EQ(fs->Writers().size(), 1u);
  EXPECT_TRUE(s->settle(std::chrono::seconds(0)));
}

// Where no thread can be had, the requests that need one are answered "io" and the process goes on: the
// worker of listings and downloads, and the user's thread of an upload. Run in a process of its own that
// may start no thread at all (root there first becomes nobody, since root is not held to the limit); the
// exit code tells the outcome.
int requestsWithoutThreads() {
  if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) return 2;
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 3;
  auto tx = std::make_shared<FakeDataChannel>("file");
  auto files = std::make_shared<UserFiles>(
      [] { return base::Result<ConsoleUser>(ConsoleUser{.uid = ::getuid(), .gid = ::getgid(), .home = "/"}); });
  std::stop_source done;
  fileSession s(files, tx, nullptr, nullptr, done.get_token());
  s.start();
  s.handleText(R"({"k":"ls","id":1})");
  s.handleText(R"({"k":"get","id":2,"path":"C:\\x"})");
  s.handleText(R"({"k":"put","id":3,"path":"C:\\","name":"a","size":1})");
  std::vector<std::string> got;
  for (const auto& m : tx->Sent()) got.push_back(m.data);
  const std::vector<std::string> want{R"({"k":"err","id":1,"code":"io"})", R"({"k":"err","id":2,"code":"io"})",
                                      R"({"k":"err","id":3,"code":"io"})"};
  return got == want ? 0 : 1;
}

TEST(FileSessionDeathTest, NoThreadIsAnsweredIo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Ended without the exit handlers: the leak check of the sanitizer build needs a thread.
  EXPECT_EXIT(std::_Exit(requestsWithoutThreads()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace agent
