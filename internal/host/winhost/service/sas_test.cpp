/*
 * Tests the policy round trip against the registry and the record file: allowSAS then restoreSAS
 * for each starting value, refusal to touch values of an unknown form, leaving a value alone when
 * it changed after install, keeping or replacing an earlier record, rejection of damaged records
 * by both steps, and the checks in sendSAS. Each case builds its own Fixture, which creates the
 * log folder and takes the record path inside it. The policy value is set or deleted through reg
 * before the code under test runs.
 */
#include "internal/host/winhost/service/sas.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/host/winhost/system/folders.h"
#include "internal/host/winhost/system/reg.h"
#include "internal/host/winhost/system/sas_hook.h"
#include "internal/host/winhost/testing/scratch.h"

namespace winhost {
namespace {

using testing::ReadFile;
using testing::WriteFile;

constexpr char kHive[] = "HKEY_LOCAL_MACHINE";

struct Fixture {
  testing::ScratchDirs scratch;
  std::string record;
  Fixture() {
    ::mkdir(LogDir().c_str(), 0700);
    record = sasRecordPath();
  }
  void setPolicy(std::optional<reg::Value> v) {
    if (!v) {
      (void)reg::DeleteValue(kHive, kSASPolicyKey, kSASPolicyValue);
      return;
    }
    ASSERT_TRUE(reg::CreateKey(kHive, kSASPolicyKey));
    ASSERT_TRUE(reg::SetValue(kHive, kSASPolicyKey, kSASPolicyValue, *v));
  }
  void setDWord(uint32_t v) { setPolicy(reg::Value{.type = reg::Type::DWord, .num = v, .str = ""}); }
  // Gives only the numeric part of the value, or nullopt when the value is absent.
  std::optional<uint64_t> policy() {
    auto v = reg::GetValue(kHive, kSASPolicyKey, kSASPolicyValue);
    if (!v) return std::nullopt;
    return v->num;
  }
  bool recordExists() { return std::filesystem::exists(record); }
};

TEST(SAS, AllowAndRestore) {
  // The cases trace as follows. Absent becomes 1 with had false, and restore deletes the value. 2
  // becomes 3 with was 2, and restore writes 2. 0 becomes 1 with had true, and restore writes 0
  // rather than deleting it. 3 stays as it is with no record, and restore returns "" and leaves 3.
  struct Case {
    std::optional<uint32_t> before;
    std::string allowMsg;
    std::optional<uint64_t> afterAllow;
    std::string recordText;  // "" when no record is written
    std::string restoreMsg;
    std::optional<uint64_t> afterRestore;
  } cases[] = {
      {std::nullopt, "Ctrl+Alt+Del op afstand ingeschakeld (alleen voor services).", 1,
       "{\"had\":false,\"was\":0,\"set\":1}", "Instelling voor Ctrl+Alt+Del teruggezet.", std::nullopt},
      {2, "Ctrl+Alt+Del op afstand ingeschakeld (alleen voor services).", 3, "{\"had\":true,\"was\":2,\"set\":3}",
       "Instelling voor Ctrl+Alt+Del teruggezet.", 2},
      {0, "Ctrl+Alt+Del op afstand ingeschakeld (alleen voor services).", 1, "{\"had\":true,\"was\":0,\"set\":1}",
       "Instelling voor Ctrl+Alt+Del teruggezet.", 0},
      {3, "Ctrl+Alt+Del op afstand: was al toegestaan.", 3, "", "", 3},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.before) f.setDWord(*c.before);
    auto msg = allowSAS(kHive, kSASPolicyKey, f.record);
    ASSERT_TRUE(msg) << msg.error().Text();
    EXPECT_EQ(*msg, c.allowMsg);
    EXPECT_EQ(f.policy(), c.afterAllow);
    EXPECT_EQ(ReadFile(f.record), c.recordText);
    auto back = restoreSAS(kHive, kSASPolicyKey, f.record);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.restoreMsg);
    EXPECT_EQ(f.policy(), c.afterRestore);
    // A restore that acted and one that found no record both leave no file behind.
    EXPECT_FALSE(f.recordExists());
  }
}

// Three forms are refused: a DWord of 7, which is above 3; a String "1"; and a QWord 1, which
// reads as all bits set. After each there is no record, and the value keeps its type.
TEST(SAS, UnknownValuesAreNeverOverwritten) {
  for (auto v : {reg::Value{.type = reg::Type::DWord, .num = 7, .str = ""},
                 reg::Value{.type = reg::Type::String, .num = 0, .str = "1"},
                 reg::Value{.type = reg::Type::QWord, .num = 1, .str = ""}}) {
    Fixture f;
    f.setPolicy(v);
    auto msg = allowSAS(kHive, kSASPolicyKey, f.record);
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().Text(), "SoftwareSASGeneration heeft een onbekende waarde; niet veranderd");
    EXPECT_FALSE(f.recordExists());
    auto still = reg::GetValue(kHive, kSASPolicyKey, kSASPolicyValue);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->type, v.type);
  }
}

// After allow the value is 1 and sending works. Once the value is set to 0, sending fails with the
// policy message, and restore sees 0 instead of the recorded 1, keeps 0 and still removes the
// record.
TEST(SAS, ChangedAfterInstallIsLeftAlone) {
  Fixture f;
  ASSERT_TRUE(allowSAS(kHive, kSASPolicyKey, f.record));
  ASSERT_TRUE(sendSAS());
  f.setDWord(0);  // a domain policy took it away
  auto send = sendSAS();
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error().Text(),
            "Windows staat het niet toe (SoftwareSASGeneration), bijvoorbeeld door een domeinbeleid");
  auto back = restoreSAS(kHive, kSASPolicyKey, f.record);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "Let op: SoftwareSASGeneration is na de installatie veranderd en is niet teruggezet.");
  EXPECT_EQ(f.policy(), 0u);
  EXPECT_FALSE(f.recordExists());
}

// On the second allow, the current value is 0 and want is 1; the record's was of 0 also gives 1,
// so the record with had false is kept. On the third, the current value is 2 and want is 3, which
// no longer matches, so the record is replaced.
TEST(SAS, ExistingRecordKeepsTheOriginalState) {
  Fixture f;
  ASSERT_TRUE(allowSAS(kHive, kSASPolicyKey, f.record));  // absent before: had false
  f.setDWord(0);  // switched off since; installing again must still remember that it was absent
  ASSERT_TRUE(allowSAS(kHive, kSASPolicyKey, f.record));
  EXPECT_EQ(ReadFile(f.record), "{\"had\":false,\"was\":0,\"set\":1}");
  // A record that no longer describes the change being made is replaced by the current state.
  f.setDWord(2);
  ASSERT_TRUE(allowSAS(kHive, kSASPolicyKey, f.record));
  EXPECT_EQ(ReadFile(f.record), "{\"had\":true,\"was\":2,\"set\":3}");
}

// The bad records are an extra member, set 2 (not 1 or 3), had false with was 2, a missing set,
// and 1025 bytes. Allow and restore each fail with the same message prefix. The policy stays
// absent because allow stops before the registry is touched. Unreadable records are compared by
// prefix only, because the decoder's detail follows it.
TEST(SAS, BadRecords) {
  const std::string kGood = "{\"had\":false,\"was\":0,\"set\":1}";
  struct {
    std::string text;
    std::string err;
  } cases[] = {
      {"{\"had\":false,\"was\":0,\"set\":1,\"x\":1}", "vastlegging onleesbaar: "},
      {"{\"had\":true,\"was\":2,\"set\":2}", "vastlegging ongeldig"},
      {"{\"had\":false,\"was\":2,\"set\":3}", "vastlegging ongeldig"},
      {"{\"had\":true,\"was\":0}", "vastlegging onleesbaar: "},
      {kGood + std::string(1025 - kGood.size(), ' '), "vastlegging te groot"},
  };
  for (const auto& c : cases) {
    Fixture f;
    WriteFile(f.record, c.text);
    auto a = allowSAS(kHive, kSASPolicyKey, f.record);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error().Text().substr(0, c.err.size()), c.err) << a.error().Text();
    EXPECT_FALSE(f.policy().has_value());
    auto r = restoreSAS(kHive, kSASPolicyKey, f.record);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text().substr(0, c.err.size()), c.err);
  }
  Fixture f;
  // Spaces pad the good record to exactly 1024 bytes, the limit, and it still loads.
  WriteFile(f.record, kGood + std::string(1024 - kGood.size(), ' '));
  EXPECT_TRUE(loadSASRecord(f.record));
}

// With no value, sending fails. With 3, one call is counted and the hook runs once. With the
// environment switch set, sending fails and the call count stays the same. The hook is cleared at
// the end so that later tests do not count.
TEST(SAS, SendNeedsThePolicyAndTheCall) {
  Fixture f;
  int shown = 0;
  SetSASHook([&] { ++shown; });
  auto st = sendSAS();
  ASSERT_FALSE(st);  // no policy at all
  f.setDWord(3);
  const int before = SASCalls();
  ASSERT_TRUE(sendSAS());
  EXPECT_EQ(SASCalls(), before + 1);
  EXPECT_EQ(shown, 1);
  ::setenv("BRINDLEMARK_SAS_MISSING", "1", 1);
  EXPECT_FALSE(sendSAS());
  ::unsetenv("BRINDLEMARK_SAS_MISSING");
  EXPECT_EQ(SASCalls(), before + 1);
  SetSASHook(nullptr);
}

}  // namespace
}  // namespace winhost
