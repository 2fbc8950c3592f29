#include "internal/host/winhost/install/svcunit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace winhost {
namespace {

TEST(ServiceUnit, ProgramPathsSurviveTheUnitsQuoting) {
  for (const char* program : {"/opt/Brindlemark/brindlemark-host", "/opt/Mijn Programma/brindlemark-host",
                              "/opt/100%/$HOME/brindlemark-host"}) {
    SCOPED_TRACE(program);
    ServiceConfig cfg = installConfig(program);
    cfg.description = "50% klaar";
    auto text = renderUnit(cfg);
    ASSERT_TRUE(text);
    EXPECT_THAT(*text, ::testing::HasSubstr("\nDescription=50%% klaar\n"));
    EXPECT_THAT(*text, ::testing::HasSubstr("\nType=notify\nWatchdogSec=60\n"));
    auto back = parseUnit(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, [&] {
      ServiceConfig want = cfg;
      want.delayedStart = false;  // not expressible in a unit
      return want;
    }());
  }
  // Paths the service manager would not start, or that would change the unit, are refused.
  for (const char* program : {"/opt/x\n[Service]\nExecStartPre=/bin/sh", "relatief/pad", "/opt/Mijn'Map/x",
                              "/opt/a\"b/x", "/opt/a\\b/x"}) {
    EXPECT_FALSE(renderUnit(installConfig(program))) << program;
  }
}

}  // namespace
}  // namespace winhost
