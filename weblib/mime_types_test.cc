/*
 * Tests reading of the mime.types layout, covering comments, blank lines, dots, letter case and
 * the first type winning, and the error raised for a file that cannot be opened.
 */
#include "weblib/mime_types.h"

#include <gtest/gtest.h>

#include "tests/test_util.h"
#include "weblib/files.h"

namespace weblib {
namespace {

TEST(MimeTypesTest, ReadsTheMimeTypesLayout) {
  MimeTypes table;
  table.LoadFromText(
      "# comment line\n"
      "\n"
      "  application/x-firebird-backup\tfbk .GBK  \r\n"
      "text/plain txt text\n"
      "application/other txt\n"       // a known extension keeps its first type
      "application/x-no-extensions\n"
      "   # indented comment fbk\n");
  EXPECT_EQ(table.GetMimeType("fbk"), "application/x-firebird-backup");
  EXPECT_EQ(table.GetMimeType("gbk"), "application/x-firebird-backup");
  EXPECT_EQ(table.GetMimeType("FBK"), "application/x-firebird-backup");
  EXPECT_EQ(table.GetMimeType("txt"), "text/plain");
  EXPECT_EQ(table.GetMimeType("text"), "text/plain");
  EXPECT_EQ(table.GetMimeType("comment"), "");
  EXPECT_EQ(table.GetMimeType(""), "");
  // Four extensions: fbk, gbk, txt and text; the type-only line and both comment lines add none.
  EXPECT_EQ(table.size(), 4u);
}

TEST(MimeTypesTest, FileThatCannotBeReadRaises) {
  testutil::ScopedTempDir dir;
  MimeTypes table;
  try {
    table.LoadFromFile(dir.Sub("missing.types"));
    FAIL() << "no exception";
  } catch (const EInOutError& e) {
    // The message quotes the full path that was asked for.
    EXPECT_EQ(std::string(e.what()), "Unable to open file \"" + dir.Sub("missing.types") + "\"");
  }
  // After the failed load, the same table still accepts a load from a readable file.
  testutil::WriteFile(dir.Sub("mime.types"), "application/zip zip\n");
  table.LoadFromFile(dir.Sub("mime.types"));
  EXPECT_EQ(table.GetMimeType("zip"), "application/zip");
}

}  // namespace
}  // namespace weblib
