// Downloads and uploads of backup files through a real web server and a real HTTP client.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "tests/lighttpd_server.h"
#include "tests/test_util.h"

namespace {

using testutil::ReadFile;
using testutil::RunProgram;
using testutil::ScopedTempDir;
using testutil::WriteFile;

// Writes `mib` MiB in which every MiB differs, so that a lost, doubled or reordered block shows.
void WritePatternFile(const std::string& path, int mib) {
  FILE* f = std::fopen(path.c_str(), "wbe");
  ASSERT_NE(f, nullptr);
  std::string block(1 << 20, '\0');
  // Each byte is (i * 131) >> 3 truncated to a char; for example i = 8 gives 1048 >> 3 = 131.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) >> 3);
  for (int b = 0; b < mib; ++b) {
    // The block index overwrites the first sizeof(int) bytes, so blocks that share the same fill
    // pattern still differ from one another.
    std::memcpy(block.data(), &b, sizeof b);
    ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
  }
  ASSERT_EQ(std::fclose(f), 0);
}

std::string Sha256(const std::string& path) {
  std::string out;
  EXPECT_EQ(RunProgram({"/usr/bin/sha256sum", path}, "", &out), 0) << out;
  // sha256sum prints the digest, then spaces and the path; keeping what comes before the first
  // space leaves only the digest.
  return out.substr(0, out.find(' '));
}

TEST(FileManagerLighttpdTest, LargeDownloadAndUploadThroughTheWebServer) {
  REQUIRE_LIGHTTPD();
  ScopedTempDir root("/tmp");
  // The web server's user has to traverse the temp root to reach the configuration and the backup
  // directory.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  passwd* www = ::getpwnam("www-data");
  ASSERT_NE(www, nullptr);
  const std::string backups = root.Sub("backups");
  testutil::MakeDirs(backups);
  // The backup directory is owned by www-data so that the CGI program, running as that user, can
  // create the uploaded file.
  ASSERT_EQ(::chown(backups.c_str(), www->pw_uid, www->pw_gid), 0);
  WriteFile(root.Sub("velmora.cfg"), "[Global]\nBackups=" + backups + "\n");
  WritePatternFile(backups + "/big.fbk", 320);
  ASSERT_EQ(::chmod((backups + "/big.fbk").c_str(), 0644), 0);

  testutil::LighttpdServer server(root.Sub("velmora.cfg"));
  std::string status;
  // The body goes to "downloaded" and the headers to "headers"; stdout carries only the status
  // code, which lands in status.
  ASSERT_EQ(RunProgram({"/usr/bin/curl", "--silent", "--show-error", "--output", root.Sub("downloaded"),
                        "--dump-header", root.Sub("headers"), "--write-out", "%{http_code}",
                        server.Url("/manage/Download/big.fbk")},
                       "", &status),
            0)
      << status;
  EXPECT_EQ(status, "200") << server.ErrorLog();
  const std::string headers = ReadFile(root.Sub("headers"));
  // 320 << 20 is 335544320; the trailing "\r\n" stops a longer number with the same leading digits
  // from matching.
  EXPECT_NE(headers.find("Content-Length: " + std::to_string(320 << 20) + "\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("attachment; filename=big.fbk"), std::string::npos) << headers;
  EXPECT_EQ(Sha256(root.Sub("downloaded")), Sha256(backups + "/big.fbk"));

  // An upload through the server lands in the backup directory as the web server's user.
  WritePatternFile(root.Sub("up.fbk"), 3);
  std::string body;
  // A multipart form with field dir set to "." and file field u; the file keeps its name up.fbk in
  // the backup directory.
  ASSERT_EQ(testutil::Curl({"-F", "dir=.", "-F", "u=@" + root.Sub("up.fbk"), server.Url("/manage/Upload")}, &body), 0);
  EXPECT_EQ(body, "{ \"success\" : true }") << server.ErrorLog();
  struct stat st;
  ASSERT_EQ(::stat((backups + "/up.fbk").c_str(), &st), 0);
  // Ownership by www-data shows the file was written by the CGI process, not by the test.
  EXPECT_EQ(st.st_uid, www->pw_uid);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Sha256(backups + "/up.fbk"), Sha256(root.Sub("up.fbk")));
}

}  // namespace
