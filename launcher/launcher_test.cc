/*
 * Tests RunLauncher against shell scripts written into a temporary directory: the mapping of
 * outcomes to exit status and report, byte-exact passing of arguments, and that the installed
 * tallyrun binary is statically linked. Launch gives RunLauncher the descriptor of a report file
 * and reads the file back after closing it, so each outcome is the status plus the report text.
 */
#include "launcher/launcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace {

// Runs the launcher against a stand-in program, capturing its report.
struct Outcome {
  int status;
  std::string report;
};

Outcome Launch(const std::string& program, std::vector<std::string> args, const testutil::ScopedTempDir& dir) {
  std::string report_path = dir.Sub("report");
  int fd = ::open(report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  // The char pointers point into `args`, the by-value parameter, which lives until Launch returns
  // and so outlasts the RunLauncher call.
  for (auto& a : args) argv.push_back(a.data());
  int status = tallyrun::RunLauncher(program.c_str(), static_cast<int>(argv.size()), argv.data(), fd);
  ::close(fd);
  return {status, testutil::ReadFile(report_path)};
}

std::string Script(const testutil::ScopedTempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.Sub(name);
  // The sh shebang and the 0755 mode let execv run the script directly.
  testutil::WriteFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace

TEST(LauncherTest, ExitCodeTable) {
  testutil::ScopedTempDir dir;
  struct Case {
    std::string program;
    int status;
    std::string report_line;
  } cases[] = {
      {Script(dir, "ok", "exit 0"), 0, ""},
      {Script(dir, "two", "exit 2"), 2, ""},
      {Script(dir, "own127", "exit 127"), 217, "error code: 127"},
      {dir.Sub("missing"), 217, "error code: 127"},
      {Script(dir, "killed", "kill -9 $$"), 217, "error code: -9"},
  };
  for (const auto& c : cases) {
    Outcome o = Launch(c.program, {}, dir);
    EXPECT_EQ(o.status, c.status) << c.program;
    if (c.report_line.empty()) {
      EXPECT_EQ(o.report, "") << c.program;
    } else {
      EXPECT_NE(o.report.find("Failed to execute \"" + c.program + "\", " + c.report_line + "\n"), std::string::npos)
          << o.report;
    }
  }
}

TEST(LauncherTest, ArgumentsPassedByteForByte) {
  testutil::ScopedTempDir dir;
  std::string out = dir.Sub("args");
  // The script wraps each argument in brackets, so any splitting, dropping or expansion of an
  // argument changes the expected text.
  std::string prog = Script(dir, "echoargs", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + out + "'");
  Outcome o = Launch(prog, {"-h", "a b", "\"q\" 'x'", "", "$HOME;*"}, dir);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(testutil::ReadFile(out), "[-h][a b][\"q\" 'x'][][$HOME;*]");
}

TEST(LauncherTest, ShippedProgramIsLinkedStatically) {
#ifdef VELMORA_SANITIZE_BUILD
  GTEST_SKIP() << "sanitizer builds link tallyrun dynamically";
#endif
  // file -L follows a link to the binary; its description must contain "statically linked".
  FILE* p = ::popen((std::string("file -L '") + TALLYRUN_PATH + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_NE(std::string(buf, n).find("statically linked"), std::string::npos) << buf;
}
