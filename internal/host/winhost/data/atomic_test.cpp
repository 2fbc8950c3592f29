#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/host/winhost/data/atomic.h"
#include "internal/host/winhost/testing/scratch.h"

namespace winhost {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Writers of one file at once (two enrolments writing host.json): every write succeeds, and the file
// is always one whole content, never a part of one, for a reader at any moment. One content is small
// and one large, so that one writer is done while another is still writing.
TEST(WriteAtomic, WritersAtOnceLeaveOneWholeContent) {
  testing::ScratchDirs dirs;
  const std::string path = dirs.root() + "/host.json";
  const std::string contents[] = {std::string(64, 'a'), std::string(256 * 1024, 'b')};
  auto whole = [&](const std::string& got) { return got == contents[0] || got == contents[1]; };
  ASSERT_TRUE(writeAtomic(path, contents[0]));

  std::atomic<bool> done{false};
  std::atomic<int> failed{0}, partial{0};
  auto check = [&] {
    if (!whole(ReadFile(path))) ++partial;
  };
  std::thread reader([&] {
    while (!done) check();
  });
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
      writers.emplace_back([&, i] {
        if (!writeAtomic(path, contents[i % 2])) ++failed;
        check();
      });
    }
    for (auto& t : writers) t.join();
  }
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0) << "writes that failed";
  EXPECT_EQ(partial, 0) << "reads of a part of a content";
  EXPECT_EQ(Names(dirs.root()), (std::set<std::string>{"host.json", "programdata", "programfiles"}))
      << "no temporary file is left";
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A temporary file that a killed writer left stays only until a later write of the same file finds it
// old; a young one may still be another writer's and stays. A link among them is removed, never
// followed, and other files are left alone.
TEST(WriteAtomic, OldTemporaryFilesOfTheSameFileAreRemoved) {
  testing::ScratchDirs dirs;
  const std::string dir = dirs.root();
  const std::string path = dir + "/host.json";
  const std::string outside = dir + "/buiten";
  WriteFile(outside, "niet aankomen\n", 0644);
  auto age = [&](const std::string& name, int seconds) {
    struct timeval tv[2] = {};
    tv[0].tv_sec = tv[1].tv_sec = ::time(nullptr) - seconds;
    ASSERT_EQ(::lutimes((dir + "/" + name).c_str(), tv), 0) << name;
  };
  for (const char* name : {"host.json.nieuw-Ab12Cd", "host.json.nieuw-zzzzzz", "host.json.nieuw"}) {
    WriteFile(dir + "/" + name, "half", 0600);
    age(name, 3600);
  }
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/host.json.nieuw-link00").c_str()), 0);
  age("host.json.nieuw-link00", 3600);
  WriteFile(dir + "/host.json.nieuw-Young1", "bezig", 0600);  // another writer's, under way
  for (const char* name : {"other.json.nieuw-Ab12Cd", "host.json.nieuw-toolong", "host.json.oud"}) {
    WriteFile(dir + "/" + name, "van een ander", 0600);
    age(name, 3600);
  }

  ASSERT_TRUE(writeAtomic(path, R"({"a":1})"));
  EXPECT_EQ(ReadFile(path), R"({"a":1})");
  EXPECT_EQ(ReadFile(outside), "niet aankomen\n");
  EXPECT_EQ(Names(dir), (std::set<std::string>{"buiten", "host.json", "host.json.nieuw-Young1",
                                               "other.json.nieuw-Ab12Cd", "host.json.nieuw-toolong",
                                               "host.json.oud", "programdata", "programfiles"}));
}

}  // namespace
}  // namespace winhost
