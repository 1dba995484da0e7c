// The five commands of the module and the command lines their handlers build.
#include <gtest/gtest.h>

#include "app/wmmanage.h"
#include "tests/test_util.h"

using velmora::ECustomCommandOutputProducer;
using velmora::TCommandItem;
using velmora::TVelmoraModule;

namespace {

// The three things a handler can rewrite. The defaulted == compares all of them, so one EXPECT_EQ
// checks a whole command line.
struct CommandLine {
  std::string executable;
  std::string working_dir;
  std::vector<std::string> args;
  bool operator==(const CommandLine&) const = default;
};

// gtest prints this on a mismatch. Brackets around each argument make empty arguments and
// arguments with spaces visible.
std::ostream& operator<<(std::ostream& out, const CommandLine& c) {
  out << c.executable << " in \"" << c.working_dir << "\":";
  for (const auto& a : c.args) out << " [" << a << "]";
  return out;
}

class CommandLinesTest : public ::testing::Test {
 protected:
  // Databases is written without a trailing "/" and Backups with one, so the expected "/srv/db/"
  // also exercises DirectoryValue. global_extra is inserted before "[Tools]", so its keys land in
  // [Global]. The executable path makes ExecutableDirectory() "/usr/lib/cgi-bin/", which is where
  // the expected stats program "tallyrun" lives.
  std::unique_ptr<TVelmoraModule> MakeModule(const std::string& global_extra = "") {
    testutil::WriteFile(config_.Sub("velmora.cfg"),
                        "[Global]\nDatabases=/srv/db\nBackups=/srv/bk/\n" + global_extra +
                            "[Tools]\nrar=/opt/rar\nunrar=/opt/unrar\ntar=/opt/tar\ngzip=/opt/gzip\n"
                            "bzip=/opt/bzip2\nzip=/opt/zip\nunzip=/opt/unzip\n");
    velmora::ModuleEnvironment env;
    env.config_file = config_.Sub("velmora.cfg");
    env.executable_path = "/usr/lib/cgi-bin/velmora.cgi";
    return std::make_unique<TVelmoraModule>(env);
  }

  // The command line that "execute" of this command with these browser arguments would start.
  static CommandLine Build(TVelmoraModule& module, const std::string& name, const std::vector<std::string>& browser) {
    // This starts from the item's fixed program, working directory and arguments and appends the
    // browser's arguments after them, as a request would. The handler then rewrites all three in
    // place. Exceptions from the handler are not caught here; RefusedRequests relies on that.
    TCommandItem& item = module.command_producer().Commands().CommandByName(name);
    CommandLine line{item.Command(), item.WorkingDir(), item.Arguments()};
    line.args.insert(line.args.end(), browser.begin(), browser.end());
    item.OnGetCommandLine()(item, line.executable, line.working_dir, line.args);
    return line;
  }

  // gtest builds a new fixture for each test, so every test writes its own configuration file.
  testutil::ScopedTempDir config_;
};

// Commands are checked by index, so this also pins the order of registration. None has a working
// directory until a handler sets one.
TEST_F(CommandLinesTest, FiveCommandsServeTheCommandsAction) {
  auto module = MakeModule();
  auto& commands = module->command_producer().Commands();
  ASSERT_EQ(commands.Count(), 5u);
  const char* names[] = {"backup", "stats", "restore", "unpack", "pack"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(commands[i].Name(), names[i]);
    EXPECT_TRUE(commands[i].OnGetCommandLine()) << names[i];
    EXPECT_EQ(commands[i].WorkingDir(), "");
  }
  EXPECT_EQ(module->ActionByName("Commands").producer, &module->command_producer());
  EXPECT_EQ(module->command_producer().ProcessLogDir(), "");
  EXPECT_EQ(module->command_producer().ProcessCapture(), nullptr);
}

// For backup {"-t", "db.fdb", "bk.fbk"}, only the last two browser arguments are rewritten:
// "localhost:" + "/srv/db/" + "db.fdb" and "/srv/bk/" + "bk.fbk". "-t" passes through after the
// fixed "-V". Stats gets the database path without the "localhost:" prefix.
TEST_F(CommandLinesTest, DatabaseCommands) {
  auto module = MakeModule();
  struct Case {
    std::string name;
    std::vector<std::string> browser;
    CommandLine expected;
  } cases[] = {
      {"backup", {"-t", "db.fdb", "bk.fbk"}, {"/usr/bin/gbak", "", {"-V", "-t", "localhost:/srv/db/db.fdb", "/srv/bk/bk.fbk"}}},
      {"backup", {"db.fdb", "2024/bk.fbk"}, {"/usr/bin/gbak", "", {"-V", "localhost:/srv/db/db.fdb", "/srv/bk/2024/bk.fbk"}}},
      // A name beginning with "/" gives a doubled "/": plain concatenation.
      {"backup", {"/x.fdb", "b"}, {"/usr/bin/gbak", "", {"-V", "localhost:/srv/db//x.fdb", "/srv/bk/b"}}},
      // Too few arguments: unchanged, the fixed ones never rewritten.
      {"backup", {"db.fdb"}, {"/usr/bin/gbak", "", {"-V", "db.fdb"}}},
      {"backup", {}, {"/usr/bin/gbak", "", {"-V"}}},
      {"restore", {"-rep", "sub/bk.fbk", "new.fdb"},
       {"/usr/bin/gbak", "", {"-V", "-rep", "/srv/bk/sub/bk.fbk", "localhost:/srv/db/new.fdb"}}},
      {"restore", {"bk.fbk"}, {"/usr/bin/gbak", "", {"-V", "bk.fbk"}}},
      {"stats", {"db.fdb"}, {"/usr/lib/cgi-bin/tallyrun", "", {"/srv/db/db.fdb"}}},
      {"stats", {"-h", "sub/db.fdb"}, {"/usr/lib/cgi-bin/tallyrun", "", {"-h", "/srv/db/sub/db.fdb"}}},
      {"stats", {}, {"/usr/lib/cgi-bin/tallyrun", "", {}}},
  };
  // Streaming the name labels a failing case, because several cases share a command.
  for (const auto& c : cases) EXPECT_EQ(Build(*module, c.name, c.browser), c.expected) << c.name;
}

// ArchiveOf strips only the last extension, so "db.x.fbk" with "Rar" gives "db.x.rar", and the
// kind is lower-cased first. For unpack, "db.fbk.GZ" has ext "gz" but ext2 "fbk", not "tar", so it
// goes to gzip rather than tar. Only zip and rar set a working directory, the file's own directory
// under the backups.
TEST_F(CommandLinesTest, ArchiveCommands) {
  auto module = MakeModule();
  // b matches the Backups value written by MakeModule.
  const std::string b = "/srv/bk/";
  struct Case {
    std::string name;
    std::vector<std::string> browser;
    CommandLine expected;
  } cases[] = {
      {"pack", {"db.fbk"}, {"/opt/bzip2", "", {"-v", b + "db.fbk"}}},
      {"pack", {"db.fbk", "gz"}, {"/opt/gzip", "", {"-v", b + "db.fbk"}}},
      {"pack", {"db.fbk", "bz2", "ignored"}, {"/opt/bzip2", "", {"-v", b + "db.fbk"}}},
      {"pack", {"sub/db.fbk", "TGZ"}, {"/opt/tar", "", {"-C", b + "sub/", "-cvzf", b + "sub/db.tgz", "db.fbk"}}},
      {"pack", {"db.fbk", "tar.gz"}, {"/opt/tar", "", {"-C", b, "-cvzf", b + "db.tar.gz", "db.fbk"}}},
      {"pack", {"sub/db.fbk", "tbz2"}, {"/opt/tar", "", {"-C", b + "sub/", "-cvjf", b + "sub/db.tbz2", "db.fbk"}}},
      {"pack", {"db", "tar.bz"}, {"/opt/tar", "", {"-C", b, "-cvjf", b + "db.tar.bz", "db"}}},
      // "tar" puts the archive straight into the backup directory.
      {"pack", {"sub/db.fbk", "tar"}, {"/opt/tar", "", {"-C", b + "sub/", "-cvf", b + "db.tar", "db.fbk"}}},
      {"pack", {"sub/db.fbk", "zip"}, {"/opt/zip", "", {"-vj", b + "sub/db.zip", b + "sub/db.fbk"}}},
      {"pack", {"db.x.fbk", "Rar"}, {"/opt/rar", "", {"a", "-ep", b + "db.x.rar", b + "db.x.fbk"}}},
      {"unpack", {"sub/db.tar.gz"}, {"/opt/tar", "", {"-C", b + "sub/", "-xvzf", b + "sub/db.tar.gz"}}},
      {"unpack", {"db.tgz"}, {"/opt/tar", "", {"-C", b, "-xvzf", b + "db.tgz"}}},
      {"unpack", {"db.gz"}, {"/opt/gzip", "", {"-dv", b + "db.gz"}}},
      {"unpack", {"db.fbk.GZ"}, {"/opt/gzip", "", {"-dv", b + "db.fbk.GZ"}}},
      {"unpack", {"db.TBZ2"}, {"/opt/tar", "", {"-C", b, "-xvjf", b + "db.TBZ2"}}},
      {"unpack", {"a/db.tar.bz2"}, {"/opt/tar", "", {"-C", b + "a/", "-xvjf", b + "a/db.tar.bz2"}}},
      {"unpack", {"db.bz2"}, {"/opt/bzip2", "", {"-dv", b + "db.bz2"}}},
      {"unpack", {"a/db.tar"}, {"/opt/tar", "", {"-C", b + "a/", "-xvf", b + "a/db.tar"}}},
      {"unpack", {"a/db.zip", "more"}, {"/opt/unzip", b + "a/", {"-o", b + "a/db.zip"}}},
      {"unpack", {"db.rar"}, {"/opt/unrar", b, {"x", "-o+", b + "db.rar"}}},
  };
  // Every case here has at least one browser argument, so c.browser[0] is always valid.
  for (const auto& c : cases) EXPECT_EQ(Build(*module, c.name, c.browser), c.expected) << c.name << " " << c.browser[0];
}

// For {"-b", "-y", "x", "db.fdb", "b.fbk"}, CheckPassedArguments scans the arguments before the
// last two names and stops at "-y". "-Y" is refused too because the check lower-cases it.
// "sub/-rf" has no ".." segment but its bare name starts with "-". An empty kind and a name with
// no dot fall through to the unknown-format and unknown-extension messages.
TEST_F(CommandLinesTest, RefusedRequests) {
  auto module = MakeModule();
  struct Case {
    std::string name;
    std::vector<std::string> browser;
    std::string message;
  } cases[] = {
      {"backup", {"../x.fdb", "b.fbk"}, "The name \"../x.fdb\" is not allowed: it has a \"..\" part."},
      {"backup", {"x.fdb", "a/../../b.fbk"}, "The name \"a/../../b.fbk\" is not allowed: it has a \"..\" part."},
      {"restore", {"b.fbk", ".."}, "The name \"..\" is not allowed: it has a \"..\" part."},
      {"stats", {"sub/.."}, "The name \"sub/..\" is not allowed: it has a \"..\" part."},
      // Firebird reads a backslash as a separator: ..\x reaches the parent directory.
      {"restore", {"b.fbk", "..\\x.fdb"}, "The name \"..\\x.fdb\" is not allowed: it has a \"..\" part."},
      {"stats", {"a\\..\\..\\x.fdb"}, "The name \"a\\..\\..\\x.fdb\" is not allowed: it has a \"..\" part."},
      // gbak's -y would write its messages to any file named after it.
      {"backup", {"-b", "-y", "x", "db.fdb", "b.fbk"},
       "The switch \"-y\" is not allowed: gbak's messages go to the command's output."},
      {"restore", {"-Y", "x", "b.fbk", "db.fdb"},
       "The switch \"-Y\" is not allowed: gbak's messages go to the command's output."},
      // A further file operand or a switch's file: only the rewritten arguments name files.
      {"backup", {"-b", "/srv/other/x.fdb", "/tmp/copy.fbk", "db.fdb", "b.fbk"},
       "The argument \"/srv/other/x.fdb\" is not allowed: only the last arguments name files."},
      {"restore", {"-c", "-fe", "..\\pw", "b.fbk", "db.fdb"},
       "The argument \"..\\pw\" is not allowed: only the last arguments name files."},
      {"stats", {"-fetch", "/etc/shadow", "db.fdb"},
       "The argument \"/etc/shadow\" is not allowed: only the last arguments name files."},
      {"pack", {"../etc/passwd", "zip"}, "The name \"../etc/passwd\" is not allowed: it has a \"..\" part."},
      {"pack", {"sub/-rf", "tar"}, "The name \"sub/-rf\" is not allowed: it begins with \"-\"."},
      {"pack", {}, "No filename passed"},
      {"pack", {"db.fbk", "7z"}, "Unknown archive format : 7z"},
      {"pack", {"db.fbk", ""}, "Unknown archive format : "},
      {"unpack", {}, "No filename passed"},
      {"unpack", {"../db.zip"}, "The name \"../db.zip\" is not allowed: it has a \"..\" part."},
      {"unpack", {"noextension"}, "Unknown extension : ."},
      {"unpack", {"db.7Z"}, "Unknown extension : .7z"},
  };
  // ADD_FAILURE records the miss and goes on with the remaining cases. An exception of any other
  // type would leave the loop and fail the test.
  for (const auto& c : cases) {
    try {
      Build(*module, c.name, c.browser);
      ADD_FAILURE() << c.name << ": not refused: " << c.message;
    } catch (const ECustomCommandOutputProducer& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// Only the three database commands get ISC_USER and ISC_PASSWORD. Each of their built argument
// lists is then searched for the password and for -USER and -PASSWORD switches. Stats takes only
// the last of the three browser arguments as its database; "-x" and "db.fdb" have no separator, so
// they pass the argument check.
TEST_F(CommandLinesTest, LoginGoesToTheEnvironmentNeverTheCommandLine) {
  auto module = MakeModule("DatabaseUser=SYSDBA\nDatabasePassword=p4ss-w0rd\n");
  auto& commands = module->command_producer().Commands();
  const velmora::EnvironmentList login{{"ISC_USER", "SYSDBA"}, {"ISC_PASSWORD", "p4ss-w0rd"}};
  for (const char* name : {"backup", "stats", "restore"}) {
    EXPECT_EQ(commands.CommandByName(name).Environment(), login) << name;
    CommandLine line = Build(*module, name, {"-x", "db.fdb", "bk.fbk"});
    for (const auto& a : line.args) {
      EXPECT_EQ(a.find("p4ss-w0rd"), std::string::npos) << name;
      EXPECT_NE(a, "-USER");
      EXPECT_NE(a, "-PASSWORD");
    }
  }
  EXPECT_TRUE(commands.CommandByName("pack").Environment().empty());
  EXPECT_TRUE(commands.CommandByName("unpack").Environment().empty());

  // Empty settings set nothing.
  auto plain = MakeModule("DatabaseUser=only-user\n");
  // Each variable is added only when its setting is non-empty, so a user alone yields just
  // ISC_USER.
  EXPECT_EQ(plain->command_producer().Commands().CommandByName("backup").Environment(),
            (velmora::EnvironmentList{{"ISC_USER", "only-user"}}));
  auto none = MakeModule();
  EXPECT_TRUE(none->command_producer().Commands().CommandByName("stats").Environment().empty());
}

}  // namespace
