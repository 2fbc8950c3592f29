/*
 * Checks that fileErrCode finds the right code through wrapping, and that an empty FileError code
 * and plain errors both give io. It also checks that file messages serialise to JSON holding only
 * the fields that are set.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "internal/agent/channels/files.h"
#include "internal/protocol/file.h"

namespace agent {
namespace {

TEST(FileErrCode, Table) {
  const struct {
    base::Error err;
    std::string_view code;
  } cases[] = {
      {base::Wrap(FileError{"exists"}.Err(), "helper"), "exists"},
      {FileError{""}.Err(), "io"},
      {base::Wrap(errBadPath(), "ls"), "invalid"},
      {errNotRegular(), "invalid"},
      {errNoFreeName(), "exists"},
      {errTooBig(), "too_big"},
      {base::Wrap(fileSysError(ENOENT, "open"), "x"), "not_found"},
      {fileSysError(ENOTDIR, "open"), "not_found"},
      {fileSysError(EACCES, "open"), "denied"},
      {fileSysError(EPERM, "open"), "denied"},
      {errNoUser(), "denied"},
      {fileSysError(EIO, "read"), "io"},
      {base::Error("anders"), "io"},
  };
  // The error text is printed on a mismatch, showing which row failed.
  for (const auto& c : cases) EXPECT_EQ(fileErrCode(c.err), c.code) << c.err.Text();
  EXPECT_EQ(FileError{"denied"}.Err().Text(), "bestand: denied");
  EXPECT_TRUE(errNoUser().Text().starts_with("geen aangemelde gebruiker: "));
}

TEST(FileMsg, WritesOnlyWhatIsSet) {
  // Fields left unset, such as the first entry's size or the second entry's path, are expected to
  // be absent from the JSON.
  protocol::FileMsg m{.K = "dir", .ID = 7, .Entries = {{.N = "Station C:", .P = "C:\\", .D = true}, {.N = "a", .S = 3, .M = 9}}};
  EXPECT_EQ(protocol::ToJSON(m),
            R"({"k":"dir","id":7,"entries":[{"n":"Station C:","p":"C:\\","d":true},{"n":"a","s":3,"m":9}]})");
  EXPECT_EQ(protocol::ToJSON(protocol::FileMsg{.K = "end", .ID = 1}), R"({"k":"end","id":1})");
}

}  // namespace
}  // namespace agent
