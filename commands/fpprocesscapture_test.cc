/*
 * Runs real programs through TProcessCapture and checks what it leaves behind: each ID gets a .log
 * holding both output streams, a .pid and, once the program ends, a .status file in the log
 * directory, and the accessors read those files back. Programs are small /bin/sh scripts written
 * into a scratch directory, or standard /bin tools, and each run is waited for by polling
 * IsRunning. The fixture points the capture at a fresh log directory, so a directory listing shows
 * only the files of that test. The later tests write log, status and pid files by hand to pin down
 * how GetOutput, GetExitStatus, GetPID, Clean and EffectiveLogDir read them.
 */
#include "commands/fpprocesscapture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "tests/test_util.h"
#include "weblib/files.h"
#include "weblib/text.h"

using testutil::ReadFile;
using testutil::ScopedTempDir;
using testutil::WriteFile;
using velmora::TProcessCapture;

namespace {

// Polls until the capture records the end; the deadline only guards against a hung test.
bool WaitForEnd(TProcessCapture& capture, const std::string& id) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // An ID that was never issued also reads as running, so waiting on a wrong ID spins until the
  // deadline and returns false.
  while (capture.IsRunning(id)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Mode 0755 lets Execute start the script directly through its "#!/bin/sh" line; the full path
// returned is what the script later sees as $0.
std::string Script(const ScopedTempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.Sub(name);
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

std::set<std::string> DirectoryEntries(const std::string& dir) {
  std::set<std::string> names;
  // Only bare names are kept, in sorted order, so whole directory contents can be compared with
  // one set.
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into old_ before setenv runs, because setenv may overwrite the text
    // that getenv pointed to.
    const char* old = std::getenv(name);
    if (old) old_ = old;
    // had_ tells the destructor whether to restore a value or unset, so a variable that was set to
    // "" comes back as set-but-empty rather than missing.
    had_ = old != nullptr;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

class ProcessCaptureTest : public ::testing::Test {
 protected:
  // The log directory is set before any test body runs, so nothing a test starts writes outside
  // logs_.
  ProcessCaptureTest() { capture_.SetLogDir(logs_.path()); }

  // Runs a program to its end and returns its ID.
  std::string RunToEnd(const std::string& executable, const std::vector<std::string>& args = {}) {
    std::string id = capture_.Execute(executable, args);
    // EXPECT rather than ASSERT, so the test body still goes on with the ID it was given.
    EXPECT_FALSE(id.empty());
    EXPECT_TRUE(WaitForEnd(capture_, id));
    return id;
  }
  std::string WholeOutput(const std::string& id) {
    int64_t offset = 0;
    // GetOutput advances offset by reference; starting at 0 returns the whole log, and the new
    // offset is dropped.
    return capture_.GetOutput(id, offset);
  }

  ScopedTempDir logs_;
  ScopedTempDir scripts_;
  TProcessCapture capture_;
};

TEST(ProcessIDTest, RandomGuidInUpperCaseHex) {
  // The pattern is 8-4-4-4-12 upper-case hex digits; 100 draws must also all differ.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = velmora::NewProcessID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(velmora::IsProcessIDForm(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Beyond the listed lengths, lower-case hex is accepted, while a slash, a non-hex letter, or a
// 36-byte string whose last byte is NUL is refused. The std::string + '\0' form keeps the NUL
// inside the size.
TEST(ProcessIDTest, FormCheckRefusesWhatCouldNameOtherFiles) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0", true},
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0", true},
      {"", false},
      {"../../etc/passwd", false},
      {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F", false},    // 35
      {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F00", false},  // 37
      {"0F1E2D3C/4B5A-4978-8695-A4B3C2D1E0F0", false},
      {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0G0", false},
      {std::string("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F") + '\0', false},
  };
  for (const auto& c : cases) EXPECT_EQ(velmora::IsProcessIDForm(c.id), c.ok) << c.id;
}

TEST_F(ProcessCaptureTest, BothStreamsGoToTheLogInTheOrderWritten) {
  // Both streams share one log, so the lines keep the order they were written in; "exit 3" is
  // recorded as the text "Status : 3".
  std::string prog = Script(scripts_, "both", "echo out1\necho err1 >&2\necho out2\nexit 3\n");
  std::string id = RunToEnd(prog);
  EXPECT_EQ(ReadFile(capture_.LogFileName(id)), "out1\nerr1\nout2\n");
  EXPECT_EQ(ReadFile(capture_.StatusFileName(id)), "Status : 3");
  EXPECT_EQ(capture_.GetExitStatus(id), 3);
  EXPECT_GT(capture_.GetPID(id), 1);
  // The .pid file holds the decimal PID with no trailing newline.
  EXPECT_EQ(ReadFile(capture_.PIDFileName(id)), std::to_string(capture_.GetPID(id)));
  // The .pid and .status texts were renamed into place: no temporary files remain.
  EXPECT_EQ(DirectoryEntries(logs_.path()), (std::set<std::string>{id + ".log", id + ".pid", id + ".status"}));
}

TEST_F(ProcessCaptureTest, ArgumentsArePassedAsTheyAreWithoutAShell) {
  // printf prints $0 and then every argument in angle brackets, so an empty argument shows as
  // "<>". Spaces, "$(id)", ";" and "*" would all be changed by a shell, which is why they arrive
  // unchanged here.
  std::string prog = Script(scripts_, "args", "printf '<%s>\\n' \"$0\" \"$@\"\n");
  std::string id = RunToEnd(prog, {"a b", "$(id)", "x;y", "", "*"});
  EXPECT_EQ(WholeOutput(id), "<" + prog + ">\n<a b>\n<$(id)>\n<x;y>\n<>\n<*>\n");
}

TEST_F(ProcessCaptureTest, MissingExecutableEndsWith127) {
  // The status is 127 and the log stays empty, so nothing about the failed start is written to the
  // output.
  std::string id = RunToEnd(scripts_.Sub("no-such-program"), {"x"});
  EXPECT_EQ(ReadFile(capture_.StatusFileName(id)), "Status : 127");
  EXPECT_EQ(capture_.GetExitStatus(id), 127);
  EXPECT_EQ(WholeOutput(id), "");
}

TEST_F(ProcessCaptureTest, ProgramKilledBySignalHasExitStatusMinusOne) {
  // "kill -9 $$" kills the script's own shell, so "after" is never written. The status text names
  // the signal, and GetExitStatus gives -1 because there is no exit code.
  std::string prog = Script(scripts_, "killed", "echo before\nkill -9 $$\necho after\n");
  std::string id = RunToEnd(prog);
  EXPECT_EQ(ReadFile(capture_.StatusFileName(id)), "Signal : 9");
  EXPECT_EQ(capture_.GetExitStatus(id), -1);
  EXPECT_EQ(WholeOutput(id), "before\n");
}

TEST_F(ProcessCaptureTest, StandardInputIsTheInputFile) {
  // With no input file set, standard input is /dev/null, so cat ends at once without output;
  // SetInputFile applies to the runs that follow it.
  std::string id = RunToEnd("/bin/cat");
  EXPECT_EQ(WholeOutput(id), "");  // /dev/null by default
  WriteFile(scripts_.Sub("input"), "line 1\nline 2\n");
  capture_.SetInputFile(scripts_.Sub("input"));
  id = RunToEnd("/bin/cat");
  EXPECT_EQ(WholeOutput(id), "line 1\nline 2\n");
}

TEST_F(ProcessCaptureTest, ProgramStartsInTheWorkingDir) {
  capture_.SetWorkingDir(scripts_.path());
  std::string id = RunToEnd("/bin/pwd");
  // canonical resolves any links in the scratch path, since pwd prints the resolved directory.
  EXPECT_EQ(WholeOutput(id), std::filesystem::canonical(scripts_.path()).string() + "\n");
}

// A working directory that cannot be entered: nothing starts, and the ID ends (it must not read as
// running for ever) with the watcher's step code 6 and the reason in the output.
TEST_F(ProcessCaptureTest, AMissingWorkingDirEndsTheCommand) {
  capture_.SetWorkingDir(scripts_.Sub("missing"));
  std::string id = RunToEnd("/bin/pwd");
  EXPECT_EQ(capture_.GetExitStatus(id), 6);
  EXPECT_EQ(capture_.GetPID(id), -1);
  EXPECT_EQ(WholeOutput(id), "Cannot change to the directory \"" + scripts_.Sub("missing") +
                                 "\": No such file or directory\n");
}

// The expected set is 0, 1 and 2, plus whatever this process would pass on through exec, plus the
// one descriptor ls opens. The held file is close-on-exec, so it must not appear.
TEST_F(ProcessCaptureTest, ProgramHoldsOnlyTheStandardDescriptors) {
  // A file the starting process holds open (as every file of ours, close-on-exec).
  weblib::UniqueFd held = weblib::OpenFile(scripts_.Sub("held"), O_WRONLY | O_CREAT);
  ASSERT_TRUE(held.valid());
  // Whatever started this test may have handed it descriptors without close-on-exec (ctest does);
  // those pass on to every program, so they are expected too. ls opens the listed directory as the
  // lowest free descriptor.
  std::set<std::string> expected{"0", "1", "2"};
  for (const std::string& name : DirectoryEntries("/proc/self/fd")) {
    int fd = std::stoi(name);
    int flags = ::fcntl(fd, F_GETFD);
    // Only descriptors above 2 without FD_CLOEXEC survive exec, so those are the inherited ones.
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) expected.insert(name);
  }
  for (int fd = 3;; ++fd) {
    // Inserts 3, 4, … until one was not yet in the set; that first gap is the lowest free
    // descriptor, the one ls gets. For example, with 3 inherited, 4 is added and the loop stops.
    if (expected.insert(std::to_string(fd)).second) break;
  }
  std::string id = RunToEnd("/bin/ls", {"-1", "/proc/self/fd"});
  std::set<std::string> listed;
  for (const std::string& line : weblib::SplitLines(WholeOutput(id))) listed.insert(line);
  EXPECT_EQ(listed, expected);
}

TEST_F(ProcessCaptureTest, ProgramGetsDefaultSignalsAndTheExtraEnvironment) {
  // The request process ignores SIGPIPE; dispositions set to "ignore" survive exec.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  ScopedEnv inherited("VELMORA_TEST_INHERITED", "kept");
  ScopedEnv replaced("ISC_USER", "from-parent");
  // The browser's login and cookies, as some web servers pass them to the program, go no further.
  ScopedEnv login("HTTP_AUTHORIZATION", "Basic YWRtaW46c2VjcmV0");
  ScopedEnv cookie("HTTP_COOKIE", "session=1");
  // ISC_USER replaces the inherited value, while the HTTP_ variables are removed. An empty value
  // such as VELMORA_EMPTY's yields no variable at all, as the expected output has no line for it.
  capture_.SetEnvironment({{"ISC_USER", "alice"}, {"ISC_PASSWORD", "s3cret word"}, {"VELMORA_EMPTY", ""}});
  std::string prog = Script(scripts_, "env",
                            "grep SigIgn /proc/self/status\n"
                            "env | grep -E '^(ISC_|VELMORA_TEST_|VELMORA_EMPTY|HTTP_)' | sort\n");
  std::string id = RunToEnd(prog);
  std::signal(SIGPIPE, old);
  EXPECT_EQ(WholeOutput(id),
            "SigIgn:\t0000000000000000\n"
            "ISC_PASSWORD=s3cret word\nISC_USER=alice\nVELMORA_TEST_INHERITED=kept\n");
  // Set only in the child.
  EXPECT_STREQ(std::getenv("ISC_USER"), "from-parent");
  EXPECT_EQ(std::getenv("ISC_PASSWORD"), nullptr);
}

TEST_F(ProcessCaptureTest, ExecuteReturnsWhileTheProgramRuns) {
  std::string flag = scripts_.Sub("go");
  std::string prog = Script(scripts_, "wait", "echo started\nwhile [ ! -e '" + flag + "' ]; do sleep 0.01; done\necho done\n");
  std::string id = capture_.Execute(prog, {});
  ASSERT_FALSE(id.empty());
  // Running: the .pid file appears, the .status file does not.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // GetPID stays -1 until the .pid file appears, so this loop waits for the start rather than for
  // the end.
  while (capture_.GetPID(id) < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(capture_.GetPID(id), 1);
  EXPECT_TRUE(capture_.IsRunning(id));
  EXPECT_FALSE(testutil::Exists(capture_.StatusFileName(id)));
  WriteFile(flag, "");
  ASSERT_TRUE(WaitForEnd(capture_, id));
  EXPECT_EQ(capture_.GetExitStatus(id), 0);
  EXPECT_EQ(WholeOutput(id), "started\ndone\n");
}

TEST_F(ProcessCaptureTest, PiecesReadWhileRunningJoinToTheWholeLog) {
  std::string prog = Script(scripts_, "slow", "i=0\nwhile [ $i -lt 200 ]; do echo \"line $i\"; i=$((i+1)); done\n");
  std::string id = capture_.Execute(prog, {});
  ASSERT_FALSE(id.empty());
  std::string joined;
  int64_t offset = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (bool running = true; running && std::chrono::steady_clock::now() < deadline;) {
    // Once IsRunning has reported false, one more read follows, so nothing written at the end is
    // lost.
    running = capture_.IsRunning(id);  // before the read, so the last read has everything
    joined += capture_.GetOutput(id, offset);
    // After every read the offset equals the number of bytes taken so far.
    EXPECT_EQ(offset, static_cast<int64_t>(joined.size()));
  }
  EXPECT_EQ(joined, ReadFile(capture_.LogFileName(id)));
  EXPECT_EQ(joined.substr(0, 7), "line 0\n");
  EXPECT_EQ(joined.size(), std::string("line 0\n").size() * 10 + std::string("line 10\n").size() * 90 +
                               std::string("line 100\n").size() * 100);
}

TEST_F(ProcessCaptureTest, OffsetsMoveOnlyOverWhatWasRead) {
  const std::string id = velmora::NewProcessID();
  // The log is written by hand, with no program run, so only the offset rules of GetOutput are
  // exercised.
  WriteFile(capture_.LogFileName(id), "0123456789");
  struct Case {
    int64_t offset;
    std::string output;
    int64_t new_offset;
  } cases[] = {
      {0, "0123456789", 10},
      {4, "456789", 10},
      {10, "", 10},  // at the end: nothing, offset unchanged
      {25, "", 10},  // beyond: set back to the size
      {-1, "", -1},  // negative: nothing, offset unchanged
  };
  for (const auto& c : cases) {
    int64_t offset = c.offset;
    EXPECT_EQ(capture_.GetOutput(id, offset), c.output) << c.offset;
    EXPECT_EQ(offset, c.new_offset) << c.offset;
  }
  int64_t offset = 3;
  // A missing log reads as empty and leaves the offset as it was.
  EXPECT_EQ(capture_.GetOutput(velmora::NewProcessID(), offset), "");  // no log (yet)
  EXPECT_EQ(offset, 3);
}

TEST_F(ProcessCaptureTest, LogsOf2GiBAndMoreStillRead) {
  const std::string id = velmora::NewProcessID();
  // 3 GiB + 5 bytes is past 2^31, so the read must use 64-bit offsets all the way through.
  const int64_t size = (int64_t{3} << 30) + 5;  // sparse: costs no disk space
  {
    weblib::UniqueFd fd = weblib::OpenFile(capture_.LogFileName(id), O_WRONLY | O_CREAT);
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), size - 5), 0);
    ASSERT_EQ(::pwrite(fd.get(), "tail!", 5, size - 5), 5);
  }
  int64_t offset = size - 5;
  EXPECT_EQ(capture_.GetOutput(id, offset), "tail!");
  EXPECT_EQ(offset, size);
  EXPECT_EQ(capture_.GetOutput(id, offset), "");
  EXPECT_EQ(offset, size);
}

// The .status file is missing, so the ID reads as running, with exit status and PID both -1. Clean
// still succeeds because there is nothing to remove.
TEST_F(ProcessCaptureTest, AnIDNeverIssuedReadsAsRunningWithNothing) {
  const std::string id = velmora::NewProcessID();
  EXPECT_TRUE(capture_.IsRunning(id));
  EXPECT_EQ(capture_.GetExitStatus(id), -1);
  EXPECT_EQ(capture_.GetPID(id), -1);
  EXPECT_EQ(WholeOutput(id), "");
  EXPECT_TRUE(capture_.Clean(id));
}

TEST_F(ProcessCaptureTest, CleanRemovesAllThreeFiles) {
  std::string id = RunToEnd("/bin/echo", {"hi"});
  EXPECT_FALSE(capture_.IsRunning(id));
  EXPECT_TRUE(capture_.Clean(id));
  EXPECT_TRUE(DirectoryEntries(logs_.path()).empty());
  // Once all three files are gone, the ID reads like one never issued, and a second Clean also
  // returns true.
  EXPECT_TRUE(capture_.IsRunning(id));  // gone reads as running again
  EXPECT_TRUE(capture_.Clean(id));
}

TEST_F(ProcessCaptureTest, StatusTextsThatAreNotExitCodesGiveMinusOne) {
  const std::string id = velmora::NewProcessID();
  // Only "Status : " followed by digits that fit gives a code. A signal, an empty or non-digit
  // number, lower-case "status", empty text and an out-of-range value all give -1.
  for (const char* text : {"Signal : 15", "Status : ", "Status : x1", "status : 0", "", "Status : 99999999999"}) {
    WriteFile(capture_.StatusFileName(id), text);
    EXPECT_EQ(capture_.GetExitStatus(id), -1) << text;
  }
  // Text after the number's line does not stop the code from being read.
  WriteFile(capture_.StatusFileName(id), "Status : 2\nmore");
  EXPECT_EQ(capture_.GetExitStatus(id), 2);
  // Unlike the status, trailing characters after the PID's digits make GetPID give -1.
  WriteFile(capture_.PIDFileName(id), "12x");
  EXPECT_EQ(capture_.GetPID(id), -1);
}

TEST(ProcessCaptureLogDirTest, DefaultIsProcOutputInTheTemporaryDirectory) {
  ScopedTempDir temp;
  TProcessCapture capture;
  {
    ScopedEnv t("TEMP", (temp.path() + "/a").c_str());
    testutil::MakeDirs(temp.Sub("a"));
    // TEMP is used first, and "proc-output/" under it is created and returned with a trailing "/".
    EXPECT_EQ(capture.EffectiveLogDir(), temp.path() + "/a/proc-output/");
    EXPECT_TRUE(weblib::DirectoryExists(temp.path() + "/a/proc-output"));
  }
  {
    ScopedEnv t("TEMP", nullptr);
    // With TEMP unset, TMP is used; its trailing "/" does not double, and missing parents are
    // created.
    ScopedEnv t2("TMP", (temp.path() + "/b/c/").c_str());  // missing parents are created
    EXPECT_EQ(capture.EffectiveLogDir(), temp.path() + "/b/c/proc-output/");
    EXPECT_TRUE(weblib::DirectoryExists(temp.path() + "/b/c/proc-output"));
  }
  {
    // proc-output cannot be made a directory: the temporary directory itself is used.
    WriteFile(temp.Sub("proc-output"), "");
    ScopedEnv t("TEMP", temp.path().c_str());
    EXPECT_EQ(capture.EffectiveLogDir(), temp.path() + "/");
  }
  {
    // The machine's shared directory: left as it was found, so that programs run by other users
    // (the web server's) can still create it.
    const bool existed = testutil::Exists("/tmp/proc-output");
    ScopedEnv t("TEMP", nullptr);
    ScopedEnv t2("TMP", nullptr);
    EXPECT_EQ(capture.EffectiveLogDir(), "/tmp/proc-output/");
    EXPECT_TRUE(weblib::DirectoryExists("/tmp/proc-output"));
    // The directory is removed only when this test created it.
    if (!existed) ::rmdir("/tmp/proc-output");
  }
  capture.SetLogDir(temp.path());
  EXPECT_EQ(capture.EffectiveLogDir(), temp.path() + "/");
  // SetLogDir overrides the default and gets a trailing "/"; LogFileName joins that directory, the
  // ID and ".log" without checking the ID's form.
  EXPECT_EQ(capture.LogFileName("X"), temp.path() + "/X.log");
}

}  // namespace
