/*
 * Pins IniFile's configuration rules: trimming, comments, case-insensitive first-match lookup,
 * merged repeated sections, values kept as written, boolean reading and the two outcomes of Load.
 */
#include "weblib/ini.h"

#include "weblib/files.h"

#include <gtest/gtest.h>

using weblib::IniFile;

TEST(IniFileTest, RulesOfTheConfigurationFile) {
  // The text mixes "\r\n", "\n" and a lone "\r" after "eq=a=b", and the expectations require each
  // of them to end a line.
  IniFile ini = IniFile::FromText(
      "orphan=1\r\n"
      "  [global]  \r\n"
      "; a comment\n"
      "# not a comment, no '=' either\n"
      "backups = /srv/a \n"
      "Backups=/srv/b\n"
      "quoted=\"/x y\"\n"
      "cont=a\\\n"
      "empty=\n"
      "eq=a=b\r"
      "[ spaced ]\n"
      "k=v\n"
      "[Global]\n"
      "late=1\n");
  EXPECT_EQ(ini.Find("GLOBAL", "BACKUPS"), "/srv/a");  // first occurrence, case-insensitive
  EXPECT_EQ(ini.Find("Global", "quoted"), "\"/x y\"");
  EXPECT_EQ(ini.Find("Global", "cont"), "a\\");
  EXPECT_EQ(ini.Find("Global", "empty"), "");
  EXPECT_EQ(ini.Find("Global", "eq"), "a=b");
  EXPECT_EQ(ini.Find("Global", "late"), "1");  // a repeated section adds to the first
  EXPECT_EQ(ini.Find(" spaced ", "k"), "v");
  EXPECT_FALSE(ini.Find("spaced", "k"));
  EXPECT_FALSE(ini.Find("Global", "orphan"));
  // With no ";" in front, the "#" line is an entry, split at its first "=" into this key and
  // value.
  EXPECT_EQ(ini.Find("Global", "# not a comment, no '"), "' either");  // only ";" starts a comment
}

TEST(IniFileTest, Booleans) {
  IniFile ini = IniFile::FromText("[s]\na=1\nb=0\nc=true\nd=yes\ne=\nf=10\n");
  EXPECT_TRUE(ini.ReadBool("s", "a", false));
  EXPECT_FALSE(ini.ReadBool("s", "b", true));
  EXPECT_FALSE(ini.ReadBool("s", "c", true));
  EXPECT_FALSE(ini.ReadBool("s", "d", true));
  EXPECT_TRUE(ini.ReadBool("s", "e", true));
  EXPECT_TRUE(ini.ReadBool("s", "f", false));
  EXPECT_TRUE(ini.ReadBool("s", "missing", true));
}

TEST(IniFileTest, MissingFileIsEmptyUnreadableFileRaises) {
  EXPECT_FALSE(IniFile::Load("/nonexistent/x.cfg").Find("a", "b"));
  // "/" exists but cannot be read as a file, which Load reports by raising.
  EXPECT_THROW(IniFile::Load("/"), weblib::EInOutError);  // a directory cannot be read as a file
}
