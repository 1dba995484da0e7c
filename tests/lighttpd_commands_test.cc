// A command started through a real web server outlives the request that started it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/lighttpd_server.h"
#include "weblib/json.h"

namespace {

// On a curl error or a body that is not JSON, this records a non-fatal failure and returns a
// default value, so callers check Find before reading a member.
weblib::JsonValue CurlJson(const testutil::LighttpdServer& server, const std::string& path_and_query) {
  std::string body;
  EXPECT_EQ(testutil::Curl({server.Url(path_and_query)}, &body), 0);
  auto v = weblib::ParseJson(body);
  EXPECT_TRUE(v) << body;
  return v ? *v : weblib::JsonValue();
}

// Signal 0 tests only that the process exists; pid > 0 is needed because kill with -1 or 0 targets
// many processes.
bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST(LighttpdCommandsTest, LongCommandAnswersAtOnceAndKeepsRunningAfterItsRequest) {
  REQUIRE_LIGHTTPD();
  testutil::ScopedTempDir root;
  ::chmod(root.path().c_str(), 0755);
  const std::string backups = root.Sub("bk");
  testutil::MakeDirs(backups);
  ::chmod(backups.c_str(), 0777);
  // bzip2, held back until the test has seen the program running: no race with a fast machine.
  const std::string flag = root.Sub("go");
  const std::string tool = root.Sub("held-bzip2");
  // The wrapper polls for the flag file every 20 ms and then execs bzip2 with the same arguments,
  // so the command keeps running until the test writes the flag.
  testutil::WriteFile(tool, "#!/bin/sh\nwhile [ ! -e '" + flag + "' ]; do sleep 0.02; done\nexec /bin/bzip2 \"$@\"\n");
  ::chmod(tool.c_str(), 0755);
  std::string data;
  // The loop stops once at least 8u << 20 = 8388608 bytes exist; i * 7919 % 100003 varies the
  // lines, for example i = 13 gives 2944.
  for (int64_t i = 0; data.size() < (8u << 20); ++i) data += "backup record " + std::to_string(i * 7919 % 100003) + "\n";
  testutil::WriteFile(backups + "/db.fbk", data);
  ::chmod((backups + "/db.fbk").c_str(), 0666);
  testutil::WriteFile(root.Sub("velmora.cfg"), "[Global]\nBackups=" + backups + "\n[Tools]\nbzip=" + tool + "\n");
  ::chmod(root.Sub("velmora.cfg").c_str(), 0644);

  testutil::LighttpdServer server(root.Sub("velmora.cfg"));
  const std::string kCaptureDir = server.TempDir() + "proc-output/";
  // The request ends (curl returns) while the program waits.
  weblib::JsonValue started = CurlJson(server, "/manage/Commands?action=execute&cmd=pack&Args=%5B%22db.fbk%22%5D");
  ASSERT_TRUE(started.Find("processID")) << started.ToJson();
  const std::string id = started.Find("processID")->AsString();
  ASSERT_EQ(id.size(), 36u);

  const std::string get = "/manage/Commands?action=get&ProcessID=" + id;
  weblib::JsonValue running = CurlJson(server, get);
  EXPECT_TRUE(running.Find("running") && running.Find("running")->AsBoolean()) << running.ToJson();
  // exitStatus is absent for as long as the command runs.
  EXPECT_EQ(running.Find("exitStatus"), nullptr);

  // The program's id is recorded once it has started; it lives on after both requests.
  pid_t pid = -1;
  // One 60 s deadline covers both the wait for the pid file and the later polling loop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pid <= 0 && std::chrono::steady_clock::now() < deadline) {
    try {
      // Any exception, such as a file that is missing or has no digits yet, leads to a retry after
      // 20 ms.
      pid = std::stoi(testutil::ReadFile(kCaptureDir + id + ".pid"));
    } catch (...) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(Alive(pid)) << pid;
  EXPECT_TRUE(testutil::Exists(backups + "/db.fbk"));

  testutil::WriteFile(flag, "");
  weblib::JsonValue last;
  std::string output;
  int64_t offset = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    last = CurlJson(server, get + "&Offset=" + std::to_string(offset));
    // A reply without output ends the loop; the assertion below then reports it together with the
    // server log.
    if (!last.Find("output")) break;
    output += last.Find("output")->AsString();
    // Passing the new offset back makes each poll return only output not seen before.
    offset = last.Find("newOffset")->AsInteger();
    if (!last.Find("running")->AsBoolean()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(last.Find("exitStatus")) << last.ToJson() << server.ErrorLog();
  EXPECT_EQ(last.Find("exitStatus")->AsInteger(), 0) << output;
  EXPECT_NE(output.find("db.fbk"), std::string::npos) << output;
  // bzip2 replaces the input with its .bz2 file, so the original must be gone once the command has
  // finished.
  EXPECT_TRUE(testutil::Exists(backups + "/db.fbk.bz2"));
  EXPECT_FALSE(testutil::Exists(backups + "/db.fbk"));

  std::string cleaned;
  EXPECT_EQ(testutil::Curl({server.Url("/manage/Commands?action=clean&ProcessID=" + id)}, &cleaned), 0);
  EXPECT_EQ(cleaned, "true");
  // Cleaning removes the command's capture log.
  EXPECT_FALSE(testutil::Exists(kCaptureDir + id + ".log"));
}

}  // namespace
