/*
 * Tests StatusLog by feeding one sequence of reports to a single instance, so each expectation
 * depends on the baseline that the earlier calls left behind.
 */
#include "internal/host/hostcore/statuslog.h"

#include <gtest/gtest.h>

namespace hostcore {
namespace {

using namespace std::chrono_literals;

TEST(StatusLog, LogsChangesAndOtherwiseHourly) {
  StatusLog sl;
  ipc::Status base;
  base.Desktop = "Default";
  base.Method = "DXGI";
  base.W = 1920;
  base.H = 1080;
  // Copies the baseline report and applies one edit, so each call differs from base in a single
  // field.
  auto with = [&](auto change) {
    ipc::Status s = base;
    change(s);
    return s;
  };
  const base::Duration t0 = 10s;
  EXPECT_TRUE(sl.Want(t0, base)) << "the first report";
  EXPECT_FALSE(sl.Want(t0 + 5s, base));
  EXPECT_TRUE(sl.Want(t0 + 10s, with([](ipc::Status& s) { s.Note = "opname: weg"; })));
  // Nothing of the note was kept, and desktop, method and size still match the line logged at 20s.
  EXPECT_FALSE(sl.Want(t0 + 15s, base)) << "the note alone does not stick";
  EXPECT_TRUE(sl.Want(t0 + 20s, with([](ipc::Status& s) { s.Frames = 3; })));
  EXPECT_TRUE(sl.Want(t0 + 25s, with([](ipc::Status& s) { s.Errors = 1; })));
  EXPECT_TRUE(sl.Want(t0 + 30s, with([](ipc::Status& s) { s.Desktop = "Winlogon"; })));
  EXPECT_TRUE(sl.Want(t0 + 35s, base)) << "back to Default is a change too";
  EXPECT_TRUE(sl.Want(t0 + 40s, with([](ipc::Status& s) { s.Method = "GDI"; })));
  EXPECT_TRUE(sl.Want(t0 + 45s, with([](ipc::Status& s) { s.H = 1200; })));
  // The line at 45s already made 1200 the stored height, so this is no change, and 59 minutes is
  // still under the hour.
  EXPECT_FALSE(sl.Want(t0 + 45s + 59min, with([](ipc::Status& s) { s.H = 1200; })));
  // Exactly 60 minutes after the last logged line meets the greater-or-equal test in Want.
  EXPECT_TRUE(sl.Want(t0 + 45s + 60min, with([](ipc::Status& s) { s.H = 1200; })));
}

}  // namespace
}  // namespace hostcore
