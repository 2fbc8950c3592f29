#include "internal/host/hostcore/clean.h"

#include <gtest/gtest.h>

#include "internal/base/utf8.h"

namespace hostcore {
namespace {

TEST(Clean, Table) {
  const std::string x300(300, 'x');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\t\nb", "a  b"},
      {"\r\x7f", "  "},
      {"a\xC2\x85" "b\xC2\x9F" "c\xC2\xA0", "a b c\xC2\xA0"},  // C1 controls become blanks, U+00A0 stays
      {"a\xff\xfe" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},        // each bad byte is one U+FFFD
      {x300, x300},
      {x300 + "y", x300 + "…"},
      // A two-byte character across the 300th byte is not split: the cut backs up to 299 bytes.
      {std::string(299, 'x') + "é", std::string(299, 'x') + "…"},
      // A control character at the cut is a blank and counts one byte.
      {std::string(299, 'x') + "\n\n", std::string(299, 'x') + " …"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string got = Clean(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_TRUE(base::ValidUTF8(got));
  }
}

TEST(Clean, UpdateAndRollbackTexts) {
  EXPECT_EQ(UpdatedText("0.2.90", "0.2.91"), "Brindlemark Host is bijgewerkt van 0.2.90 naar 0.2.91.");
  EXPECT_EQ(RolledBackText("0.2.90", "0.3.0\n"),
            "Brindlemark Host 0.3.0  startte niet goed en is teruggezet naar 0.2.90. Versie 0.3.0  wordt niet "
            "opnieuw geïnstalleerd.");
}

}  // namespace
}  // namespace hostcore
