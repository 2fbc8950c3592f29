/*
 * Tests the Clipboard against a virtual desktop clipboard whose contents, holds and window list
 * the vdesk helpers set and inspect directly. The tests cover text conversion both ways, the order
 * in which formats are read, the size limit, refusals of bad items, a clipboard held by another
 * program, and how a timed-out write affects later writes. A death test runs in its own process,
 * where thread creation is blocked and then allowed again.
 */
#include "internal/agent/winplat/clipboard.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/agent/channels/clip_sanitize.h"
#include "internal/agent/channels/dib.h"
#include "internal/agent/vdesk/vclip.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/native/native_posix.h"
#include "internal/base/testing/task_limit.h"

namespace winplat {
namespace {

using Formats = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;

// Builds little-endian UTF-16 bytes the way the native clipboard holds them, with a zero unit
// unless zero is false.
std::vector<uint8_t> Units(std::u16string_view s, bool zero = true) {
  std::vector<uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (zero) out.insert(out.end(), {0, 0});
  return out;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Gives every pixel byte a different value (i * 13 + 1), so a wrong pixel order or row order
// changes the result.
agent::Image Picture(int w, int h) {
  agent::Image img(w, h);
  for (size_t i = 0; i < img.Pix.size(); i++) img.Pix[i] = static_cast<uint8_t>(i * 13 + 1);
  return img;
}

// Reads a format's raw bytes through vdesk, past the Clipboard class. Returns empty when the
// format is absent.
std::vector<uint8_t> Data(uint32_t format) {
  vdesk::OpenClipboard(0);
  auto d = vdesk::GetClipboardData(format);
  vdesk::CloseClipboard();
  return d ? *d : std::vector<uint8_t>{};
}

// Turns a failure, an empty clipboard or a non-text item into "(geen tekst)" so a mismatch shows
// in the expectation.
std::string ReadText() {
  auto r = Clipboard().Read();
  if (!r || !*r || (*r)->Mime != agent::kMimeText) return "(geen tekst)";
  return std::string((*r)->Data.begin(), (*r)->Data.end());
}

TEST(Clipboard, Text) {
  struct Case {
    std::string name;
    std::vector<uint8_t> units;
    std::string want;
  };
  std::vector<Case> cases = {
      {"CR LF read as LF, a lone CR kept", Units(u"een\r\ntwee\nd\rrie"), "een\ntwee\nd\rrie"},
      {"up to the first zero unit", Units(std::u16string(u"voor\0na", 7)), "voor"},
      {"without a zero unit, odd last byte", [] { auto u = Units(u"ab", false); u.push_back('c'); return u; }(), "ab"},
      {"surrogate pair", Units(u"x\U0001F600y"), "x\U0001F600y"},
      {"unpaired surrogate", Units(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\uFFFDb"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(vdesk::PutClipboard({{vdesk::kCfUnicodeText, c.units}})) << c.name;
    EXPECT_EQ(ReadText(), c.want) << c.name;
  }
  // One byte: nothing, and no picture beside it is looked at.
  ASSERT_TRUE(vdesk::PutClipboard({{vdesk::kCfUnicodeText, {'a'}}, {vdesk::kCfDIB, agent::EncodeDIB(Picture(2, 2))}}));
  // One byte has no whole UTF-16 unit, so Read returns nothing even though a valid bitmap sits
  // beside it.
  auto r = Clipboard().Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());

  // Written: every line break as CR LF, a lone CR kept, a zero unit at the end.
  Clipboard cb;
  const uint32_t before = cb.Seq();
  ASSERT_TRUE(cb.Write({std::string(agent::kMimeText), Bytes("a\nb\r\nc\rd\U0001F600"), std::nullopt}).has_value());
  // A successful write must change the sequence number.
  EXPECT_NE(cb.Seq(), before);
  // Written by the hidden clipboard window, which now owns the clipboard.
  auto win = vdesk::GetWindowInfo(vdesk::FindWindow("BrindlemarkClip"));
  ASSERT_TRUE(win.has_value());
  EXPECT_TRUE(win->messageOnly);
  EXPECT_EQ(win->title, "");
  EXPECT_EQ(vdesk::ClipboardOwner(), vdesk::FindWindow("BrindlemarkClip"));
  EXPECT_EQ(vdesk::ClipboardFormats(), std::vector<uint32_t>{vdesk::kCfUnicodeText});
  EXPECT_EQ(Data(vdesk::kCfUnicodeText), Units(u"a\r\nb\r\nc\rd\U0001F600"));
  EXPECT_EQ(ReadText(), "a\nb\nc\rd\U0001F600");

  // 3 MB of text is more than the clipboard read takes.
  ASSERT_TRUE(vdesk::PutClipboard({{vdesk::kCfUnicodeText, Units(std::u16string(1'500'000, u'x'))}}));
  auto big = cb.Read();
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(base::Is(big.error(), agent::ErrClipTooBig));
  EXPECT_EQ(big.error().Text(), "te groot");
  ASSERT_NE(base::As<agent::ClipTooBigMime>(big.error()), nullptr);
  EXPECT_EQ(base::As<agent::ClipTooBigMime>(big.error())->mime, "text/plain");
}

TEST(Clipboard, Pictures) {
  // The PNG format is a registered one, and registering "png" again must return the same number.
  const uint32_t png = zv_clip_png_format();
  EXPECT_GE(png, vdesk::kFirstRegisteredFormat);
  EXPECT_EQ(vdesk::RegisterClipboardFormat(u"png"), png);

  auto pic = Picture(3, 2);
  auto good = agent::EncodeDIB(pic);
  // Zero bytes of the same length do not decode as a bitmap.
  std::vector<uint8_t> bad(good.size(), 0);
  // The sanitized item supplies the PNG bytes that are expected on the registered format.
  auto checked = agent::SanitizeClip({std::string(agent::kMimePNG), {}, pic});
  ASSERT_TRUE(checked.has_value());
  struct Case {
    std::string name;
    Formats formats;
    std::string mime;
    bool withBytes;
  };
  // The order of formats in each list does not matter: Read's own priority decides. A picture read
  // from a bitmap comes without PNG bytes.
  std::vector<Case> cases = {
      {"text wins over a bitmap", {{vdesk::kCfDIB, good}, {vdesk::kCfUnicodeText, Units(u"tekst")}}, "text/plain", true},
      {"PNG before bitmaps", {{vdesk::kCfDIBV5, good}, {png, checked->Data}}, "image/png", true},
      {"a bad CF_DIBV5 falls through to CF_DIB", {{vdesk::kCfDIBV5, bad}, {vdesk::kCfDIB, good}}, "image/png", false},
      {"only a bad bitmap", {{vdesk::kCfDIBV5, bad}}, "", false},
      {"empty clipboard", {}, "", false},
  };
  Clipboard cb;
  for (const auto& c : cases) {
    ASSERT_TRUE(vdesk::PutClipboard(c.formats)) << c.name;
    auto r = cb.Read();
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    if (c.mime.empty()) {
      EXPECT_FALSE(r->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_EQ((*r)->Mime, c.mime) << c.name;
    if (c.mime == "image/png" && c.withBytes) {
      EXPECT_EQ((*r)->Data, checked->Data) << c.name;
    }
    if (c.mime == "image/png" && !c.withBytes) {
      EXPECT_TRUE((*r)->Data.empty()) << c.name;
      ASSERT_TRUE((*r)->Img.has_value()) << c.name;
      EXPECT_EQ(*(*r)->Img, pic) << c.name;
    }
  }

  // A picture goes on as "PNG" and CF_DIB together.
  ASSERT_TRUE(cb.Write(*checked).has_value());
  EXPECT_EQ(vdesk::ClipboardFormats(), (std::vector<uint32_t>{png, vdesk::kCfDIB}));
  EXPECT_EQ(Data(png), checked->Data);
  EXPECT_EQ(Data(vdesk::kCfDIB), good);

  struct Refusal {
    std::string name;
    agent::ClipData item;
    base::Error err;
  };
  // Each refused item must fail with its own sentinel.
  std::vector<Refusal> refusals = {
      {"bytes without a picture", {std::string(agent::kMimePNG), checked->Data, std::nullopt}, ErrClipNoPicture},
      {"a picture without bytes", {std::string(agent::kMimePNG), {}, pic}, ErrClipNoPicture},
      {"another type", {"text/html", Bytes("<b>"), std::nullopt}, ErrClipUnknownKind},
  };
  for (const auto& c : refusals) {
    auto st = cb.Write(c.item);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error(), c.err) << c.name;
  }
  // The PNG data from the earlier successful write is still there.
  EXPECT_EQ(Data(png), checked->Data);  // nothing was written
}

TEST(Clipboard, HeldOpenByAnotherProgram) {
  ASSERT_TRUE(vdesk::PutClipboard({{vdesk::kCfUnicodeText, Units(u"bezet")}}));
  // Another program keeps the clipboard open. Read must fail with ErrClipRead and must not wait
  // for the hold to end.
  ASSERT_TRUE(vdesk::HoldClipboard(3000));
  auto r = Clipboard().Read();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrClipRead);
  EXPECT_EQ(r.error().Text(), "klembord niet te lezen");
  vdesk::ReleaseHolds();
  EXPECT_EQ(ReadText(), "bezet");
}

// With writeWaitMs at 100 and stallMs at 600, the caller stops waiting before the window finishes.
// From then on zv_clip_set returns -5 without handing anything to the window. The loop waits up to
// 1000 * 10 ms for the stalled write to complete. The last lines reset the failure state and the
// wait time so that later tests can write.
TEST(Clipboard, AfterOneWriteTimedOutEveryWriteFails) {
  auto& t = native::ClipTiming();
  Clipboard cb;
  ASSERT_TRUE(cb.Write({std::string(agent::kMimeText), Bytes("eerst"), std::nullopt}).has_value());
  const uint64_t handled = t.handled.load();
  t.writeWaitMs = 100;
  t.stallMs = 600;
  auto st = cb.Write({std::string(agent::kMimeText), Bytes("hangt"), std::nullopt});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "klembord niet te zetten");
  t.stallMs = 0;
  // The hung write is still in the window's hands; the next one is not even handed over.
  const uint8_t d[2] = {'x', 0};
  EXPECT_EQ(zv_clip_set(vdesk::kCfUnicodeText, d, 2, 0, nullptr, 0), -5);
  EXPECT_FALSE(cb.Write({std::string(agent::kMimeText), Bytes("later"), std::nullopt}).has_value());
  // The window finishes the hung write by itself and handles nothing more.
  for (int i = 0; i < 1000 && t.handled.load() == handled; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(t.handled.load(), handled + 1);
  EXPECT_EQ(ReadText(), "hangt");
  native::ResetClipWriteFailure();
  t.writeWaitMs = 5000;
}

// A write while the hidden clipboard window's thread cannot be made fails, and the process goes on; once
// threads can be made again the next write makes the window and is written. Run in a process of its own
// as a user that has no other process.
int writeWithNoTasksLeft() {
  // Each return value names the step that failed, and 0 means success. alarm(20) ends the process
  // if a write hangs. leaveTasks saves the old process limit in was, and setrlimit puts it back.
  if (!base::testing::becomeUnusedUser()) return 2;
  Clipboard cb;
  rlimit was{};
  if (!base::testing::leaveTasks(0, was)) return 3;
  ::alarm(20);
  if (cb.Write({std::string(agent::kMimeText), Bytes("weg"), std::nullopt})) return 4;
  if (::setrlimit(RLIMIT_NPROC, &was) != 0) return 3;
  if (!cb.Write({std::string(agent::kMimeText), Bytes("er"), std::nullopt}) || ReadText() != "er") return 5;
  return 0;
}

TEST(ClipboardDeathTest, AWriteWithoutTheWindowsThreadFails) {
  // The threadsafe style runs the child in a fresh process. _Exit passes the helper's result on as
  // the exit code, and the test expects 0.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(writeWithNoTasksLeft()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace winplat
