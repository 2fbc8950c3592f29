#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "internal/agent/channels/files_channel.h"
#include "internal/agent/channels/user_files.h"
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
  void Abort() override { aborted = true; }
  base::Status Commit() override {
    if (commitErr) return base::Fail(fileSysError(commitErr, "rename"));
    committed = true;
    return {};
  }
  std::string Name() const override { return name; }
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    if (writeErr) return base::Fail(fileSysError(writeErr, "write"));
    data.append(d.begin(), d.end());
    return d.size();
  }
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
  std::atomic<bool> waiting{false};
  std::map<std::string, std::string> files;
  std::map<std::string, FileListing> folders;
  std::vector<protocol::FileEntry> roots;
  std::vector<std::shared_ptr<memWriter>> writers;

  base::Result<std::unique_ptr<FileWriter>> Create(std::string_view folder, std::string_view name) override {
    if (folder == "C:\\nee") return base::Fail(fileSysError(ENOENT, "open"));
    auto w = std::make_shared<memWriter>();
    w->name = std::string(name) + " (1)";
    if (folder == "C:\\vol") w->writeErr = ENOSPC;
    if (folder == "C:\\dicht") w->commitErr = EACCES;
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
    if (path == "C:\\wacht") {
      std::unique_lock lk(mu);
      waiting = true;
      cv.wait(lk, [&] { return release; });
    }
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
  void Release() {
    std::lock_guard g(mu);
    release = true;
    cv.notify_all();
  }
};

struct lines final : Writer {
  std::mutex mu;
  std::string text;
  void Write(std::string_view t) override {
    std::lock_guard g(mu);
    text += t;
  }
};

class FileSessionTest : public ::testing::Test {
 protected:
  FileSessionTest() {
    fs->files["C:\\a\\klein.txt"] = std::string(1500, 'k');
    fs->files["C:\\leeg"] = "";
    fs->files["C:\\groot"] = std::string(40000, 'g');
    FileListing many{.path = "C:\\veel", .parent = "C:\\"};
    for (int i = 0; i < 250; ++i) many.entries.push_back({.N = "f" + std::to_string(i)});
    fs->folders["C:\\veel"] = many;
    fs->folders["C:\\leeg-map"] = {.path = "C:\\leeg-map", .parent = "C:\\"};
    fs->roots = {{.N = "Station C:", .P = "C:\\", .D = true}};
  }
  ~FileSessionTest() override { done.request_stop(); }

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

  base::FakeClock clock;
  std::stop_source done;
  std::shared_ptr<memFS> fs = std::make_shared<memFS>();
  std::shared_ptr<FakeDataChannel> tx = std::make_shared<FakeDataChannel>("file");
  std::shared_ptr<lines> out = std::make_shared<lines>();
  std::mutex notesMu;
  std::vector<std::string> notesSeen;
  std::unique_ptr<fileSession> s = std::make_unique<fileSession>(
      fs, tx, out,
      [this](std::string_view n) {
        std::lock_guard g(notesMu);
        notesSeen.emplace_back(n);
      },
      done.get_token(), clock);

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
  {
    std::lock_guard g(out->mu);
    EXPECT_EQ(out->text, "[bestanden] Bestand opgehaald: klein.txt (1,5 kB)\n");
  }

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
    const size_t w = fs->writers.size(), sent = texts().size();
    text(fmt::format(R"({{"k":"put","id":{},"path":"{}","name":"x","size":2}})", id, c.folder));
    chunk("ab");
    text(fmt::format(R"({{"k":"end","id":{}}})", id));
    auto t = texts(sent + 2);
    ASSERT_EQ(t.size(), sent + 2) << c.folder;
    EXPECT_EQ(t[sent].K, "ready");
    EXPECT_EQ(t.back(), err(id, c.code)) << c.folder;
    ASSERT_EQ(fs->writers.size(), w + 1);
    EXPECT_TRUE(fs->writers[w]->aborted) << c.folder;
    EXPECT_FALSE(fs->writers[w]->committed) << c.folder;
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
  EXPECT_EQ(got[0], (protocol::FileMsg{.K = "ready", .ID = 1, .Name = "verslag.pdf (1)"}));
  EXPECT_EQ(got[1], err(2, "busy"));
  EXPECT_EQ(got[2], (protocol::FileMsg{.K = "ok", .ID = 1, .Name = "verslag.pdf (1)", .Size = 5}));
  EXPECT_EQ(fs->writers[0]->data, "abcde");
  EXPECT_TRUE(fs->writers[0]->committed);
  EXPECT_EQ(notes(), std::vector<std::string>{"Bestand ontvangen: verslag.pdf (1) (5 bytes)"});

  text(R"({"k":"put","id":3,"path":"C:\\docs","name":"leeg","size":0})");
  text(R"({"k":"end","id":3})");
  EXPECT_EQ(texts(5)[4], (protocol::FileMsg{.K = "ok", .ID = 3, .Name = "leeg (1)"}));

  const std::string tooLong(16385, 'x');
  const struct {
    std::string_view chunk;
    bool endEarly;
  } bad[] = {{"", false}, {tooLong, false}, {"123456", false}, {"12", true}};
  int64_t id = 10;
  for (const auto& b : bad) {
    const size_t w = fs->writers.size(), sent = texts().size();
    text(R"({"k":"put","id":)" + std::to_string(id) + R"(,"path":"C:\\docs","name":"x","size":5})");
    if (b.endEarly) {
      chunk(b.chunk);
      text(R"({"k":"end","id":)" + std::to_string(id) + "}");
    } else {
      chunk(b.chunk);
    }
    auto t = texts(sent + 2);
    ASSERT_EQ(t.size(), sent + 2);
    EXPECT_EQ(t.back(), err(id, "invalid")) << id;
    ASSERT_EQ(fs->writers.size(), w + 1);
    EXPECT_TRUE(fs->writers[w]->aborted) << id;
    EXPECT_FALSE(fs->writers[w]->committed) << id;
    ++id;
  }

  const size_t n = texts().size();
  text(R"({"k":"put","id":20,"path":"C:\\docs","name":"a/b","size":1})");
  text(R"({"k":"put","id":21,"path":"C:\\docs","name":"a","size":-1})");
  text(R"({"k":"put","id":22,"path":"C:\\docs","name":"a","size":2147483649})");
  text(R"({"k":"put","id":23,"path":"C:\\nee","name":"a","size":1})");
  text(R"({"k":"put","id":24,"path":"C:\\docs","name":"a","size":2147483648})");
  text(R"({"k":"cancel","id":24})");
  got = texts(n + 6);
  EXPECT_EQ(std::vector(got.begin() + static_cast<ptrdiff_t>(n), got.end()),
            (std::vector<protocol::FileMsg>{err(20, "invalid"), err(21, "invalid"), err(22, "too_big"),
                                             err(23, "not_found"), {.K = "ready", .ID = 24, .Name = "a (1)"},
                                             err(24, "canceled")}));
  EXPECT_TRUE(fs->writers.back()->aborted);
}

TEST_F(FileSessionTest, SessionEndRemovesAnUnfinishedUpload) {
  s->start();
  text(R"({"k":"put","id":1,"path":"C:\\docs","name":"a","size":5})");
  chunk("ab");
  ASSERT_EQ(texts(1).size(), 1u);
  done.request_stop();
  for (int i = 0; i < 2000 && !fs->writers[0]->aborted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(fs->writers[0]->aborted);
  // Nothing may begin after the end.
  text(R"({"k":"put","id":2,"path":"C:\\docs","name":"b","size":5})");
  s.reset();
  ASSERT_EQ(fs->writers.size(), 2u);
  EXPECT_TRUE(fs->writers[1]->aborted);
  EXPECT_EQ(texts().size(), 1u);
}

TEST_F(FileSessionTest, EndRemovesTheUploadBeforeItReturns) {
  // The session's end may be followed at once by the process's: the removal cannot wait for the worker.
  s->start();
  text(R"({"k":"put","id":1,"path":"C:\\docs","name":"a","size":5})");
  chunk("ab");
  ASSERT_EQ(texts(1).size(), 1u);
  s->end();
  EXPECT_TRUE(fs->writers[0]->aborted);
  text(R"({"k":"put","id":2,"path":"C:\\docs","name":"b","size":5})");
  ASSERT_EQ(fs->writers.size(), 2u);
  EXPECT_TRUE(fs->writers[1]->aborted);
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
