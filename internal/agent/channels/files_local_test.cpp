/*
 * Runs the local file layer against a fresh temporary folder served as drive T:, plus table tests
 * of the pure path, naming and listing helpers. Path checks and numbered names are checked case by
 * case. Listings are checked for order, link following, left-out entries, the 10000 cut and
 * readings that fail part-way. Open is checked for size limits, FIFOs, folders and fallback names.
 * Create is checked for reserving a name, storing only at Commit and never removing or replacing
 * what the user put under the name meanwhile.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "internal/agent/channels/files_drives.h"
#include "internal/agent/channels/files_local.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

// ".." stops at the drive root, so "C:\..\..\x" gives "C:\x". The drive letter keeps its case
// ("c:" stays "c:"). A colon anywhere after the drive, a missing separator after the drive, a UNC
// start, a digit drive or a newline is refused.
TEST(CheckLocalPath, Table) {
  const struct {
    std::string_view in;
    std::string_view want;  // empty: refused
  } cases[] = {
      {"c:/Users/../Windows", "c:\\Windows"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"C:\\a\\\\b\\.\\c\\", "C:\\a\\b\\c"},
      {"C:\\", "C:\\"},
      {"d:/a/b/../../..", "d:\\"},
      {"\\\\server\\share\\x", ""},
      {"//server/share/x", ""},
      {"C:", ""},
      {"C:foo", ""},
      {"C:\\a:b", ""},
      {"C:\\a\\b:stream", ""},
      {"a\\b", ""},
      {"\\a", ""},
      {"1:\\a", ""},
      {"", ""},
      {"C:\\a\nb", ""},
  };
  // Every refusal must also be errBadPath, not just any error.
  for (const auto& c : cases) {
    auto got = checkLocalPath(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.in;
      if (!got) {
        EXPECT_TRUE(base::Is(got.error(), errBadPath())) << c.in;
      }
    } else {
      // value_or makes a wrong refusal show as "<refused>" in the failure text.
      EXPECT_EQ(got.value_or("<refused>"), c.want) << c.in;
    }
  }
  // A drive root has no parent and gives the empty string, which listings report as their parent.
  EXPECT_EQ(parentOfPath("C:\\a\\b"), "C:\\a");
  EXPECT_EQ(parentOfPath("C:\\a"), "C:\\");
  EXPECT_EQ(parentOfPath("C:\\"), "");
}

// The number goes before the last dot, so "archief.tar.gz" gets it before ".gz". A name without a
// dot gets it at the end, and ".env" has an empty base, giving " (1).env".
TEST(NumberedName, Table) {
  EXPECT_EQ(numberedName("verslag.pdf", 0), "verslag.pdf");
  EXPECT_EQ(numberedName("verslag.pdf", 1), "verslag (1).pdf");
  EXPECT_EQ(numberedName("archief.tar.gz", 1), "archief.tar (1).gz");
  EXPECT_EQ(numberedName("LEESMIJ", 1), "LEESMIJ (1)");
  EXPECT_EQ(numberedName(".env", 1), " (1).env");
  EXPECT_EQ(numberedName("verslag.pdf", 99), "verslag (99).pdf");
}

// A folder served as drive T:.
class LocalFilesTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the Xs in place, so tmpl holds the real folder name afterwards; setDrive maps
  // T: to it so that "T:\..." paths reach it.
  void SetUp() override {
    char tmpl[] = "/tmp/bm-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setDrive('T', dir_);
  }
  // The drive is unmapped before the folder goes, so no later path reaches a removed folder.
  void TearDown() override {
    setDrive('T', "");
    fs::remove_all(dir_);
  }
  void file(const std::string& rel, std::string_view content = "") {
    std::ofstream(dir_ + "/" + rel) << content;
  }
  // folder is appended as it stands, so a subfolder must be passed with a leading "/"; the result
  // is sorted for stable comparisons.
  std::vector<std::string> names(std::string_view folder = "") {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ + std::string(folder))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  LocalFiles lf_;
};

// Expected order: the link lz counts as a folder because Entry follows links, so it sorts with z.
// The dangling link and the FIFO have no folder or file to serve. "a\b" and "c:d" fail
// listableName, and "nl\nx" is not valid path text. A 255-byte name is exactly kMaxFileNameBytes
// and stays listed.
TEST_F(LocalFilesTest, ListsFoldersFirstFollowsLinksAndLeavesOutWhatItCannotServe) {
  file("b", "bb");
  file("A", "a");
  fs::create_directory(dir_ + "/z");
  fs::create_symlink(dir_ + "/z", dir_ + "/lz");
  fs::create_symlink("b", dir_ + "/lb");
  fs::create_symlink("nergens", dir_ + "/dangling");
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  file("a\\b");   // would be listed as a\b, then opened as a and b
  file("c:d");
  file("nl\nx");  // not valid path text
  file(std::string(255, 'x'));

  // "t:/z/.." cleans to the root "t:\", so the parent is empty.
  auto l = lf_.List("t:/z/..");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(l->path, "t:\\");
  EXPECT_EQ(l->parent, "");
  EXPECT_FALSE(l->cut);
  std::vector<std::string> got;
  for (const auto& e : l->entries) got.push_back(e.N);
  EXPECT_EQ(got, (std::vector<std::string>{"lz", "z", "A", "b", "lb", std::string(255, 'x')}));
  EXPECT_TRUE(l->entries[0].D);
  // Index 3 is "b" (size 2) and index 4 is the link "lb", which reports its target's size and a
  // modification time.
  EXPECT_EQ(l->entries[3].S, 2);
  EXPECT_EQ(l->entries[4].S, 2);  // the target's size
  EXPECT_GT(l->entries[4].M, 0);

  auto sub = lf_.List("T:\\z");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->parent, "T:\\");
  EXPECT_TRUE(sub->entries.empty());

  // "T:\b" names a file, not a folder, so it is invalid; an unmapped drive Q: is not_found; "T:"
  // is refused by checkLocalPath.
  const struct {
    std::string_view path;
    std::string_view code;
  } fails[] = {{"T:\\b", "invalid"}, {"T:\\nee", "not_found"}, {"T:\\b\\x", "not_found"},
               {"Q:\\", "not_found"}, {"T:", "invalid"}};
  for (const auto& f : fails) {
    auto r = lf_.List(f.path);
    ASSERT_FALSE(r) << f.path;
    EXPECT_EQ(fileErrCode(r.error()), f.code) << f.path;
  }
}

// 10001 files give 10000 entries and cut; with exactly 10000 the listing is whole. So cut means
// more entries than the limit, not reaching it.
TEST_F(LocalFilesTest, CutsAListingAtTenThousand) {
  fs::create_directory(dir_ + "/veel");
  for (int i = 0; i < 10001; ++i) file("veel/f" + std::to_string(i));
  auto l = lf_.List("T:\\veel");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->cut);
  ASSERT_EQ(l->entries.size(), 10000u);
  EXPECT_TRUE(std::is_sorted(l->entries.begin(), l->entries.end(),
                             [](const auto& a, const auto& b) { return a.N < b.N; }));
  ::unlink((dir_ + "/veel/f0").c_str());
  l = lf_.List("T:\\veel");
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->cut);
  EXPECT_EQ(l->entries.size(), 10000u);
}

// A folder's reading as a test writes it: names in the system's order, and a read that fails with err
// after the first failAt of them (none: the reading ends). Names that begin with "-" are left out.
struct scriptedReading final : folderReading {
  std::vector<std::string> names;
  // Index at which Next fails; SIZE_MAX means never.
  size_t failAt = SIZE_MAX;
  int err = 0;
  // How many names Next has given so far.
  size_t at = 0;
  // The failure check comes before the end check, so failAt 0 fails even with no names.
  base::Result<std::optional<std::string>> Next() override {
    if (at == failAt) return base::Fail(fileSysError(err, "readdir"));
    if (at == names.size()) return std::optional<std::string>{};
    return std::optional<std::string>(names[at++]);
  }
  std::optional<protocol::FileEntry> Entry(const std::string& name) override {
    if (name.starts_with("-")) return std::nullopt;
    return protocol::FileEntry{.N = name, .S = 1};
  }
};

// A reading that fails is never an empty or a whole listing: before any entry is taken it is the error
// with its code; after some, what was taken is the listing, cut, with the code.
TEST(ListReading, AReadingThatFailsIsAnErrorOrACutListing) {
  // "failed after entries that are all left out": "-x" and "-y" are read, then the read fails at 2
  // with nothing taken, so it is an error. "failed part-way": "c", "-x" and "a" are read, then it
  // fails, so a, c are listed, cut, with "io".
  const struct {
    std::string_view what;
    std::vector<std::string> names;
    size_t failAt;
    int err;
    std::string_view code;            // the error's, or the cut listing's
    std::vector<std::string> listed;  // empty with a code: an error
  } cases[] = {
      {"the end", {"b", "a"}, SIZE_MAX, 0, "", {"a", "b"}},
      {"an empty folder", {}, SIZE_MAX, 0, "", {}},
      {"refused before the first entry", {"a"}, 0, EACCES, "denied", {}},
      {"failed before the first entry", {}, 0, EIO, "io", {}},
      {"failed after entries that are all left out", {"-x", "-y", "a"}, 2, EIO, "io", {}},
      {"failed part-way", {"c", "-x", "a", "b"}, 3, EIO, "io", {"a", "c"}},
      {"refused part-way", {"a", "b"}, 1, EACCES, "denied", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scriptedReading r;
    r.names = c.names;
    r.failAt = c.failAt;
    r.err = c.err;
    auto l = listReading(r, "C:\\m", "C:\\");
    // A code with nothing listed is an error, whose text must name the failed call.
    if (!c.code.empty() && c.listed.empty()) {
      ASSERT_FALSE(l);
      EXPECT_EQ(fileErrCode(l.error()), c.code);
      EXPECT_NE(l.error().Text().find("readdir"), std::string::npos) << l.error().Text();
      continue;
    }
    ASSERT_TRUE(l) << l.error().Text();
    std::vector<std::string> got;
    for (const auto& e : l->entries) got.push_back(e.N);
    EXPECT_EQ(got, c.listed);
    EXPECT_EQ(l->cut, !c.code.empty());
    EXPECT_EQ(l->cutCode, c.code);
    EXPECT_EQ(l->path, "C:\\m");
  }
}

TEST_F(LocalFilesTest, OpensRegularFilesUpToTwoGiB) {
  for (auto [name, size] : {std::pair{"groot", kMaxFileSize}, std::pair{"te-groot", kMaxFileSize + 1}}) {
    const int fd = ::open((dir_ + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // A sparse file reaches kMaxFileSize without writing two gibibytes; one byte more is too_big.
    ASSERT_EQ(::ftruncate(fd, size), 0);  // sparse
    ::close(fd);
  }
  auto big = lf_.Open("T:\\groot");
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)->Size(), kMaxFileSize);
  EXPECT_TRUE((*big)->Close());
  auto over = lf_.Open("T:\\te-groot");
  ASSERT_FALSE(over);
  EXPECT_EQ(fileErrCode(over.error()), "too_big");

  // openPath opens with O_NONBLOCK, so a FIFO with no writer does not block; fstat then shows it
  // is not a regular file.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  auto fifo = lf_.Open("T:\\fifo");  // must not wait for a writer
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fileErrCode(fifo.error()), "invalid");
  auto folder = lf_.Open("T:\\");
  ASSERT_FALSE(folder);
  EXPECT_EQ(fileErrCode(folder.error()), "invalid");

  // "CON" fails ValidFileName, so the reader's name falls back to "bestand" while the file still
  // opens.
  file("CON", "abc");
  auto con = lf_.Open("T:\\CON");
  ASSERT_TRUE(con);
  EXPECT_EQ((*con)->Name(), "bestand");
  // The file grows after opening; the reader stops at the size found then.
  file("CON", "abcdef");
  uint8_t buf[16];
  size_t total = 0;
  while (true) {
    auto n = (*con)->Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    total += *n;
  }
  // The reader stops at the size read at open (3), even though the file now holds 6 bytes.
  EXPECT_EQ(total, 3u);
}

// "verslag.pdf" exists, so try 0 fails with EEXIST and try 1 reserves "verslag (1).pdf" as an
// empty file until Commit.
TEST_F(LocalFilesTest, CreateHoldsTheNameAndStoresOnlyAtCommit) {
  file("verslag.pdf", "oud");
  auto w = lf_.Create("T:\\", "verslag.pdf");
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ((*w)->Name(), "verslag (1).pdf");
  const std::string data = "nieuwe inhoud";
  ASSERT_TRUE((*w)->Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
  // Until Commit the reported name holds an empty file, and nothing else is in the folder.
  EXPECT_EQ(names(), (std::vector<std::string>{"verslag (1).pdf", "verslag.pdf"}));
  EXPECT_EQ(fs::file_size(dir_ + "/verslag (1).pdf"), 0u);
  ASSERT_TRUE((*w)->Commit());
  EXPECT_EQ(names(), (std::vector<std::string>{"verslag (1).pdf", "verslag.pdf"}));
  std::ifstream in(dir_ + "/verslag (1).pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);

  // "(1)" is taken by the stored upload, so the next reservation is "(2)"; Abort removes it and
  // closes the data, so a later Write fails.
  auto a = lf_.Create("T:\\", "verslag.pdf");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Name(), "verslag (2).pdf");
  ASSERT_TRUE((*a)->Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
  (*a)->Abort();
  EXPECT_EQ(names(), (std::vector<std::string>{"verslag (1).pdf", "verslag.pdf"}));
  EXPECT_FALSE((*a)->Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
}

// What the user's own programs put under the reserved name after the upload began stays theirs: an
// upload that ends either way leaves it as it is, and one that would be stored over it fails "exists".
TEST_F(LocalFilesTest, AnUploadNeverRemovesOrReplacesWhatTheUserPutUnderItsName) {
  // Each user write defeats holdsReservation in its own way: in place changes size and change
  // time, while rename and recreate give a new inode.
  const std::string path = dir_ + "/verslag.pdf";
  const struct {
    const char* how;
    std::function<void()> write;
  } userWrites[] = {
      {"in place", [&] { std::ofstream(path, std::ios::trunc) << "van de gebruiker"; }},
      {"replaced", [&] {
         file("nieuw", "van de gebruiker");
         ASSERT_EQ(::rename((dir_ + "/nieuw").c_str(), path.c_str()), 0);
       }},
      {"removed and made again", [&] {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         file("verslag.pdf", "van de gebruiker");
       }},
  };
  const std::string data = "upload";
  for (const auto& u : userWrites) {
    // Both ways must leave the user's file: Abort alone, and a failed Commit followed by Abort.
    for (const bool commit : {false, true}) {
      auto w = lf_.Create("T:\\", "verslag.pdf");
      ASSERT_TRUE(w) << w.error().Text();
      ASSERT_EQ((*w)->Name(), "verslag.pdf");
      ASSERT_TRUE((*w)->Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
      u.write();
      if (commit) {
        auto st = (*w)->Commit();
        ASSERT_FALSE(st) << u.how;
        EXPECT_EQ(fileErrCode(st.error()), "exists") << u.how;
      }
      (*w)->Abort();
      // Dropping the writer closes its descriptors before the folder is inspected.
      w->reset();
      EXPECT_EQ(names(), std::vector<std::string>{"verslag.pdf"}) << u.how << commit;
      std::ifstream in(path);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "van de gebruiker") << u.how << commit;
      fs::remove(path);
    }
  }
}

// A writer dropped without Commit or Abort (its process killed) leaves only the empty reservation, which
// the traces it gave find again: removed while untouched, left where the user has put something there.
TEST_F(LocalFilesTest, TheTracesOfADroppedUploadFindOnlyItsOwnFiles) {
  // Only the empty reservations remain once each writer is dropped.
  const std::string data = "upload";
  std::vector<uploadTrace> traces;
  for (std::string_view name : {"a.txt", "b.txt", "c.txt"}) {
    auto w = lf_.Create("T:\\", name);
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_TRUE((*w)->Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
    traces.push_back((*w)->Trace());
    EXPECT_EQ(traces.back().folder, dir_);
    EXPECT_EQ(traces.back().name, name);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  // b.txt gains bytes, and c.txt's chmod changes only its change time. Both no longer match the
  // trace, so only a.txt is removed.
  std::ofstream(dir_ + "/b.txt") << "van de gebruiker";  // written in place
  ASSERT_EQ(::chmod((dir_ + "/c.txt").c_str(), 0600), 0);  // changed without a byte written
  for (const auto& t : traces) removeUploadLeftovers(t);
  EXPECT_EQ(names(), (std::vector<std::string>{"b.txt", "c.txt"}));
  std::ifstream in(dir_ + "/b.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "van de gebruiker");
}

TEST_F(LocalFilesTest, CreateRefusesWhenAHundredNamesAreTaken) {
  file("LEESMIJ");
  auto w = lf_.Create("T:\\", "LEESMIJ");
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->Name(), "LEESMIJ (1)");
  (*w)->Abort();
  // Exclusive creation fails with EEXIST on a dangling link and does not create its target, so
  // x.env counts as taken. With tries 0 to 99 all taken, Create fails "exists".
  fs::create_symlink("nergens", dir_ + "/x.env");  // a dangling link counts as taken
  for (int i = 1; i < 100; ++i) file(numberedName("x.env", i));
  auto full = lf_.Create("T:\\", "x.env");
  ASSERT_FALSE(full);
  EXPECT_EQ(fileErrCode(full.error()), "exists");
  EXPECT_FALSE(fs::exists(dir_ + "/nergens"));

  // The three-byte UTF-8 name is valid; an empty code means Create must succeed.
  const struct {
    std::string_view folder, name, code;
  } fails[] = {{"T:\\", "a/b", "invalid"}, {"T:\\", "CON", "invalid"}, {"T:\\LEESMIJ", "x", "invalid"},
               {"T:\\nee", "x", "not_found"}, {"T:\\", std::string_view("\xe2\x82\xac", 3), ""}};
  for (const auto& f : fails) {
    auto r = lf_.Create(f.folder, f.name);
    if (f.code.empty()) {
      ASSERT_TRUE(r);
      (*r)->Abort();
      continue;
    }
    ASSERT_FALSE(r) << f.folder << f.name;
    EXPECT_EQ(fileErrCode(r.error()), f.code) << f.folder << f.name;
  }
  // 250 + 4 = 254 bytes fits. The second Create finds it taken, and try 1 adds " (1)" for 258
  // bytes, over kMaxFileNameBytes, so it fails invalid at once.
  auto longName = lf_.Create("T:\\", std::string(250, 'y') + ".txt");  // 254 bytes: free
  ASSERT_TRUE(longName);
  auto numbered = lf_.Create("T:\\", std::string(250, 'y') + ".txt");  // the numbered name is too long
  ASSERT_FALSE(numbered);
  EXPECT_EQ(fileErrCode(numbered.error()), "invalid");
  (*longName)->Abort();
}

}  // namespace
}  // namespace agent
