// Faults from outside: a full file system under the backup directory, and a client that goes away
// in the middle of an upload. (The stopped Firebird server: tests/firebird_stopped_test.cc.)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/lighttpd_server.h"
#include "tests/test_util.h"

using testutil::CgiCall;
using testutil::CgiReply;
using testutil::FieldPart;
using testutil::FilePart;
using testutil::MultipartPart;
using testutil::RunCgi;
using testutil::ScopedTempDir;
using testutil::WriteFile;

namespace {

bool RequireRoot() {
  if (::geteuid() == 0) return true;
  if (testutil::ServicesRequired()) ADD_FAILURE() << "this test mounts a file system and needs root";
  return false;
}

// A tmpfs of a fixed size mounted on an existing directory for the lifetime of the object.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
    const std::string options = "size=" + size + ",mode=0777";
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* h = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(h)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.insert(name);
    }
    ::closedir(h);
  }
  return out;
}

std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

class FullFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RequireRoot()) GTEST_SKIP() << "needs root";
    testutil::MakeDirs(root_.Sub("backups"));
    testutil::MakeDirs(root_.Sub("tmp"));
    WriteFile(root_.Sub("velmora.cfg"), "[Global]\nBackups=" + root_.Sub("backups") + "\nDatabases=" +
                                            root_.Sub("backups") + "\nLogs=" + root_.Sub("backups") + "\n");
    // 512 KiB with 448 KiB taken: 64 KiB are left.
    fs_ = std::make_unique<ScopedTmpfs>(root_.Sub("backups"), "512k");
    ASSERT_TRUE(fs_->mounted()) << "mount tmpfs failed";
    WriteFile(root_.Sub("backups/filler"), std::string(448 * 1024, 'f'));
  }

  CgiReply Upload(const std::string& path_info, std::vector<MultipartPart> parts, const std::string& temp) {
    CgiCall call;
    call.method = "POST";
    call.path_info = path_info;
    auto [body, type] = testutil::BuildMultipart(parts);
    call.body = body;
    call.content_type = type;
    call.config_file = root_.Sub("velmora.cfg");
    call.env["TEMP"] = temp;
    call.timeout_seconds = 30;
    return RunCgi(call);
  }

  ScopedTempDir root_;
  std::unique_ptr<ScopedTmpfs> fs_;
};

// The upload is streamed to TEMP on another file system, then copied: the copy fails for lack of
// space, the reply says so, and neither the target nor a part of it stays behind.
TEST_F(FullFileSystemTest, UploadFailsWithItsErrorAndLeavesNoPartialFile) {
  const std::string big = Bytes(1 << 20, 'a');
  CgiReply r = Upload("/manage/Upload", {FilePart("file1", big, "big.fbk")}, root_.Sub("tmp"));
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.body.find("\"success\" : false"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Could not move file from"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("big.fbk"), std::string::npos) << r.body;

  r = Upload("/manage/Files", {FieldPart("cmd", "upload"), FieldPart("repository", "backups"), FilePart("f", big, "big2.fbk")},
             root_.Sub("tmp"));
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.body.find("\"success\" : false"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Failed to move file"), std::string::npos) << r.body;

  EXPECT_EQ(Entries(root_.Sub("backups")), std::set<std::string>{"filler"});
  EXPECT_TRUE(Entries(root_.Sub("tmp")).empty());
  // The space the failed copies took is free again: 48 KiB still fit.
  const std::string small = Bytes(48 * 1024, 'k');
  r = Upload("/manage/Upload", {FilePart("file1", small, "small.fbk")}, root_.Sub("tmp"));
  EXPECT_EQ(r.body, "{ \"success\" : true }");
  EXPECT_EQ(testutil::ReadFile(root_.Sub("backups/small.fbk")), small);
  EXPECT_TRUE(Entries(root_.Sub("tmp")).empty());
}

// TEMP itself is on the full file system: the request body cannot be stored; the program answers
// with its error page, and the partly written temporary copy is gone.
TEST_F(FullFileSystemTest, UploadWhoseTemporaryCopyDoesNotFitLeavesNothing) {
  testutil::MakeDirs(root_.Sub("backups/tmp"));
  const std::string big = Bytes(1 << 20, 'b');
  for (const char* action : {"/manage/Upload", "/manage/Files"}) {
    SCOPED_TRACE(action);
    CgiReply r = Upload(action, {FieldPart("cmd", "upload"), FieldPart("repository", "backups"), FilePart("f", big, "big.fbk")},
                        root_.Sub("backups/tmp"));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_EQ(r.code, 500) << r.raw.substr(0, 400);
    EXPECT_NE(r.body.find("No space left on device"), std::string::npos) << r.body.substr(0, 400);
    EXPECT_TRUE(Entries(root_.Sub("backups/tmp")).empty());
    EXPECT_EQ(Entries(root_.Sub("backups")), (std::set<std::string>{"filler", "tmp"}));
  }
}

// The backup list lies on a full file system: a change cannot be written, the caller hears so,
// and the old list stays whole (no temporary file is left beside it).
TEST(FullBackupListFileSystemTest, AFailedWriteKeepsTheOldList) {
  if (!RequireRoot()) GTEST_SKIP() << "needs root";
  ScopedTempDir root;
  testutil::MakeDirs(root.Sub("etc"));
  ScopedTmpfs fs(root.Sub("etc"), "64k");
  ASSERT_TRUE(fs.mounted());
  std::string old_list;
  for (int i = 0; i < 2000; ++i) old_list += "db" + std::to_string(10000 + i) + ".fdb\n";  // ~20 KiB, sorted
  WriteFile(root.Sub("etc/backuplist.txt"), old_list);
  WriteFile(root.Sub("etc/backuplist.txt.lock"), "");
  // Fill what is left; the list's own blocks stay as they are.
  WriteFile(root.Sub("etc/filler"), std::string(64 * 1024, 'f'));
  WriteFile(root.Sub("velmora.cfg"), "[Global]\nBackupFileList=" + root.Sub("etc/backuplist.txt") + "\n");

  auto call = [&](const std::string& method, const std::string& data) {
    CgiCall c;
    c.method = "POST";
    c.path_info = "/manage/RPC/router";
    c.content_type = "application/json";
    c.body = R"({"action":"VelmoraModule","method":")" + method + R"(","data":)" + data + R"(,"type":"rpc","tid":1})";
    c.config_file = root.Sub("velmora.cfg");
    c.timeout_seconds = 30;
    return RunCgi(c);
  };
  for (const auto& [method, data] : std::vector<std::pair<std::string, std::string>>{
           {"AddToBackupList", R"(["a-new.fdb"])"},
           {"RemoveFromBackupList", R"(["db10000.fdb"])"},
           {"SetBackupList", R"(["x.fdb\ny.fdb"])"}}) {
    SCOPED_TRACE(method);
    CgiReply r = call(method, data);
    EXPECT_EQ(r.code, 200);
    EXPECT_NE(r.body.find("\"error\" : { \"code\" : -32603, \"message\" : \"Unable to create file \\\""),
              std::string::npos)
        << r.body;
    EXPECT_EQ(testutil::ReadFile(root.Sub("etc/backuplist.txt")), old_list);
    EXPECT_EQ(Entries(root.Sub("etc")), (std::set<std::string>{"backuplist.txt", "backuplist.txt.lock", "filler"}));
  }
  // Once there is room again, the same change goes through.
  ::unlink(root.Sub("etc/filler").c_str());
  CgiReply r = call("AddToBackupList", R"(["a-new.fdb"])");
  EXPECT_NE(r.body.find("\"result\" : true"), std::string::npos) << r.body;
  EXPECT_EQ(testutil::ReadFile(root.Sub("etc/backuplist.txt")), "a-new.fdb\n" + old_list);
}

int ConnectTo(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (s >= 0) ::close(s);
    return -1;
  }
  return s;
}

bool SendAll(int s, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(s, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

template <typename Pred>
bool WaitFor(Pred pred, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}


// The capture directory TEMP/proc-output cannot be made (a file of that name is in the way): the
// capture files go into TEMP itself, and the command can be followed and cleaned up as usual.
TEST(CaptureDirectoryTest, FallsBackToTheTemporaryDirectory) {
  ScopedTempDir root;
  testutil::MakeDirs(root.Sub("backups"));
  testutil::MakeDirs(root.Sub("tmp"));
  WriteFile(root.Sub("tmp/proc-output"), "in the way");
  WriteFile(root.Sub("backups/data.txt"), std::string(10000, 'd'));
  WriteFile(root.Sub("velmora.cfg"), "[Global]\nBackups=" + root.Sub("backups") + "\n");
  auto post = [&](const std::vector<std::pair<std::string, std::string>>& fields) {
    CgiCall call;
    call.method = "POST";
    call.path_info = "/manage/Commands";
    call.content_type = "application/x-www-form-urlencoded";
    call.body = testutil::FormBody(fields);
    call.config_file = root.Sub("velmora.cfg");
    call.env["TEMP"] = root.Sub("tmp");
    call.timeout_seconds = 30;
    return RunCgi(call);
  };
  CgiReply r = post({{"action", "execute"}, {"cmd", "pack"}, {"Args", R"(["data.txt", "gz"])"}});
  const size_t at = r.body.find("\"processID\" : \"");
  ASSERT_NE(at, std::string::npos) << r.body;
  const std::string id = r.body.substr(at + 15, 36);
  ASSERT_TRUE(WaitFor([&] { return testutil::Exists(root.Sub("tmp/" + id + ".status")); }, 20)) << r.body;
  EXPECT_TRUE(testutil::Exists(root.Sub("tmp/" + id + ".log")));
  EXPECT_EQ(testutil::ReadFile(root.Sub("tmp/proc-output")), "in the way");
  r = post({{"action", "get"}, {"ProcessID", id}, {"Offset", "0"}});
  EXPECT_EQ(r.body.find("{ \"running\" : false, \"exitStatus\" : 0, \"newOffset\" : "), 0u) << r.body;
  EXPECT_NE(r.body.find("data.txt"), std::string::npos) << r.body;  // gzip -v names the file
  EXPECT_TRUE(testutil::Exists(root.Sub("backups/data.txt.gz")));
  r = post({{"action", "clean"}, {"ProcessID", id}});
  EXPECT_EQ(r.body, "true");
  EXPECT_EQ(Entries(root.Sub("tmp")), std::set<std::string>{"proc-output"});
}

// ---------------------------------------------------------------------------------------------
// A client that goes away during an upload: the web server ends the program with SIGTERM.

// The program alone, its body coming through a pipe that stops halfway; then SIGTERM as lighttpd
// sends it. It must end on its own, normally, with its temporary copy removed.
TEST(TerminationTest, SigtermDuringAnUploadEndsTheRequestWithItsCleanUp) {
  ScopedTempDir root;
  testutil::MakeDirs(root.Sub("tmp"));
  int body[2];
  ASSERT_EQ(::pipe2(body, O_CLOEXEC), 0);
  const std::string cgi = VELMORA_CGI_PATH;
  const std::string env_strings[] = {"REQUEST_METHOD=POST", "PATH_INFO=/manage/Upload",
                                     "CONTENT_TYPE=multipart/form-data; boundary=B", "CONTENT_LENGTH=10000000",
                                     "VELMORA_CONFIG=/nonexistent/velmora.cfg", "TEMP=" + root.Sub("tmp")};
  std::vector<char*> envp;
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int out = ::open("/dev/null", O_WRONLY);
    ::dup2(body[0], 0);
    ::dup2(out, 1);
    char* argv[] = {const_cast<char*>(cgi.c_str()), nullptr};
    ::execve(cgi.c_str(), argv, envp.data());
    _exit(127);
  }
  ::close(body[0]);
  const std::string head =
      "--B\r\nContent-Disposition: form-data; name=\"file1\"; filename=\"cut.fbk\"\r\n\r\n" + Bytes(100000, 'x');
  ASSERT_EQ(::write(body[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
  ASSERT_TRUE(WaitFor([&] { return !Entries(root.Sub("tmp")).empty(); }, 10));
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10)) << "the program did not end";
  ::close(body[1]);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_TRUE(Entries(root.Sub("tmp")).empty());
}

// The same through lighttpd, whose client resets the connection halfway through the body.

TEST(ClientDisconnectTest, UploadCutOffHalfwayLeavesNoTemporaryFile) {
  REQUIRE_LIGHTTPD();
  ScopedTempDir root;
  ::chmod(root.path().c_str(), 0755);
  passwd* pw = ::getpwnam("www-data");
  ASSERT_NE(pw, nullptr);
  testutil::MakeDirs(root.Sub("backups"));
  ::chown(root.Sub("backups").c_str(), pw->pw_uid, pw->pw_gid);
  WriteFile(root.Sub("velmora.cfg"), "[Global]\nBackups=" + root.Sub("backups") + "\nDatabases=" + root.Sub("backups") +
                                         "\nLogs=" + root.Sub("backups") + "\n");
  ::chmod(root.Sub("velmora.cfg").c_str(), 0644);
  testutil::LighttpdServer server(root.Sub("velmora.cfg"));
  const std::string temp = server.TempDir();

  for (const char* action : {"Upload", "Files"}) {
    SCOPED_TRACE(action);
    int s = ConnectTo(server.port());
    ASSERT_GE(s, 0);
    const std::string head_of_body =
        "--B\r\nContent-Disposition: form-data; name=\"cmd\"\r\n\r\nupload\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"repository\"\r\n\r\nbackups\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"file1\"; filename=\"cut.fbk\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n";
    const std::string request = std::string("POST /velmora.cgi/manage/") + action +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: multipart/form-data; boundary=B\r\n"
                                "Content-Length: 100000000\r\n\r\n" +
                                head_of_body;
    ASSERT_TRUE(SendAll(s, request));
    // Send until the program has started its temporary copy, so that it is cut off in the middle.
    const std::string chunk = Bytes(256 * 1024, 'c');
    bool started = false;
    for (int i = 0; i < 200 && !started; ++i) {
      ASSERT_TRUE(SendAll(s, chunk));
      started = !Entries(temp).empty();
    }
    ASSERT_TRUE(started) << "the program never began its temporary copy";
    // The client goes away without a word (a reset).
    linger hard{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(s);
    EXPECT_TRUE(WaitFor([&] { return Entries(temp).empty(); }, 10))
        << "stray temporary file: " << *Entries(temp).begin();
    EXPECT_TRUE(Entries(root.Sub("backups")).empty());
    EXPECT_TRUE(WaitFor([&] { return Entries(server.UploadDirectory()).empty(); }, 10));
    // Remove what a failure left, so that the next action starts clean.
    for (const auto& name : Entries(temp)) ::unlink((temp + name).c_str());
  }
}

}  // namespace
