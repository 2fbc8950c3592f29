/*
 * Table tests for reading the code from a downloaded file's path and for turning typed text into a
 * code. The typed-text tests use a fake lookup that records the digits it was asked for and
 * answers as each row says, and every row checks both whether the lookup ran and what came out.
 */
#include "internal/host/winhost/install/installcode.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/signalling/helpcode.h"

namespace winhost {
namespace {

// Every accepted name must yield the same lower-case code, whatever the case or copy number in the
// name.
TEST(InstallCodeFromPath, FileNames) {
  const std::string code = "abcdefghijklmnop";
  struct row {
    std::string path;
    bool found;
  };
  // Rejections cover a four-digit copy number, two blanks, empty parentheses, a doubled or missing
  // extension, the digits 1 and 8, a code one letter short or long, and a prefix that is not at
  // the start.
  for (const row& r : std::vector<row>{
           {"BrindlemarkHost-abcdefghijklmnop.exe", true},
           {"/home/anna/Downloads/BrindlemarkHost-abcdefghijklmnop (123).exe", true},
           {"/tmp/BrindlemarkHost-abcdefghijklmnop(123).exe", true},
           {"BrindlemarkHost-abcdefghijklmnop (7).exe", true},
           {"BRINDLEMARKHOST-ABCDEFGHIJKLMNOP.EXE", true},
           {"brindlemarkhost-AbCdEfGhIjKlMnOp (12).Exe", true},
           // A code that appears elsewhere than the program's own name is not taken.
           {"/tmp/BrindlemarkHost-abcdefghijklmnop.exe/brindlemark-host", false},
           {"BrindlemarkHost-abcdefghijklmnop (1234).exe", false},
           {"BrindlemarkHost-abcdefghijklmnop  (1).exe", false},
           {"BrindlemarkHost-abcdefghijklmnop ().exe", false},
           {"BrindlemarkHost-abcdefghijklmnop.exe.exe", false},
           {"BrindlemarkHost-abcdefghijklmnop (1).exe.exe", false},
           {"BrindlemarkHost-abcdefghijklmnop", false},
           {"BrindlemarkHost-abcdefghijklmno1.exe", false},  // 1 and 8 are not in the alphabet
           {"BrindlemarkHost-abcdefghijklmno8.exe", false},
           {"BrindlemarkHost-abcdefghijklmno.exe", false},
           {"BrindlemarkHost-abcdefghijklmnopq.exe", false},
           {"xBrindlemarkHost-abcdefghijklmnop.exe", false},
           {"BrindlemarkHost_abcdefghijklmnop.exe", false},
           {"brindlemark-host", false},
       }) {
    SCOPED_TRACE(r.path);
    auto got = InstallCodeFromPath(r.path);
    EXPECT_EQ(got.has_value(), r.found);
    if (got) {
      EXPECT_EQ(*got, code);
    }
  }
}

TEST(ResolveTypedCode, TypedCodes) {
  const std::string hint = "Een code heeft 8 cijfers, bijvoorbeeld 1234 5678. Kijk de code na en typ hem opnieuw.";
  const std::string expired = "Deze code klopt niet of is verlopen. Vraag ZEPHORIN om een nieuwe code.";
  const std::string wait = "Er zijn te veel codes geprobeerd. Wacht tien minuten en probeer het dan opnieuw.";
  const std::string offline =
      "De code kon niet worden nagekeken bij ZEPHORIN. Controleer de internetverbinding en probeer het opnieuw.";
  // No row uses none; it only makes the lambda fall through to its failure.
  enum answer { none, code, empty, tooMany, failed };
  struct row {
    std::string typed;
    answer server;        // what the lookup gives, when it is asked
    std::string looked;   // the digits looked up ("" when there is no lookup)
    std::string want;     // the code, or the title and message joined by "|"
  };
  const std::string valid = "abcdefghijklmnop";
  for (const row& r : std::vector<row>{
           {"ABCD-EFGH-IJKL-MNOP", code, "", valid},
           {"  abcd efgh ijkl mnop\t\n", code, "", valid},
           {"abcd\tefgh ijkl-mnop", code, "", valid},
           {"\xC2\xA0" "abcdefghijklmnop\xC2\xA0", code, "", valid},
           {"abcdefghijklmnop" + std::string(49, ' '), code, "", "Deze code klopt niet|" + hint},  // 65 bytes
           {"abcd efgh ijkl mno1", code, "", "Deze code klopt niet|" + hint},
           {"abcd_efgh_ijkl_mnop", code, "", "Deze code klopt niet|" + hint},
           {"", code, "", "Deze code klopt niet|" + hint},
           {"123 4567", code, "", "Deze code klopt niet|" + hint},
           {"1234-5678", code, "12345678", valid},
           {"1234 5678", empty, "12345678", "Deze code klopt niet|" + expired},
           {"12.34.56.78", tooMany, "12345678", "Even geduld|" + wait},
           {"12345678", failed, "12345678", "Geen verbinding|" + offline},
       }) {
    SCOPED_TRACE(r.typed);
    std::string looked;
    // Sets looked only when called, so rows that must not reach the server keep it empty; "123
    // 4567" has seven digits and is not looked up.
    resolveFunc resolve = [&](std::string_view digits) -> base::Result<std::string> {
      looked = digits;
      switch (r.server) {
        case code:
          // This answer needs normalizing, which shows that the server's reply goes through the
          // same rules as typed text.
          return std::string("ABCD EFGH IJKL MNOP");
        case empty:
          return std::string();
        case tooMany:
          // Wrapped with context, so this row passes only if base::Is finds ErrTooManyCodes
          // through the wrap.
          return std::unexpected(base::Wrap(agent::ErrTooManyCodes, "opzoeken"));
        case failed:
          // Any other error is reported as no connection.
          return base::Fail("code opzoeken: time-out");
        case none:
          break;
      }
      return base::Fail("niet gevraagd");
    };
    typedCode got = ResolveTypedCode(r.typed, resolve);
    EXPECT_EQ(looked, r.looked);
    // A result without a code is compared as title and message joined by '|', matching the want
    // strings.
    EXPECT_EQ(got.code.empty() ? got.title + "|" + got.message : got.code, r.want);
  }
  // Without a lookup, 8 digits are only a hint.
  typedCode got = ResolveTypedCode("1234 5678", nullptr);
  EXPECT_EQ(got.title + "|" + got.message, "Deze code klopt niet|" + hint);
}

}  // namespace
}  // namespace winhost
