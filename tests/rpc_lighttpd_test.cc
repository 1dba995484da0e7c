// The RPC action behind a real web server, the program running as www-data.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/lighttpd_server.h"

// The web server account needs write access to the list's directory, the list itself and a
// readable path to the configuration. The test then checks that one batch can both change the list
// and read it back under that account.
TEST(RpcLighttpdTest, BackupListChangesAsTheWebServerUser) {
  REQUIRE_LIGHTTPD();
  testutil::ScopedTempDir dir("/tmp");
  const struct passwd* www = ::getpwnam("www-data");
  ASSERT_NE(www, nullptr);
  // The list lives in a directory the web server's account may write: the lock and the
  // replacement file are created beside it.
  const std::string lists = dir.Sub("lists");
  testutil::MakeDirs(lists);
  // Mode 0755 on the temporary directory lets www-data pass through it to reach the configuration
  // file and the lists directory.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Handing the directory to www-data lets the program create the lock file and the replacement
  // list beside the old one.
  ASSERT_EQ(::chown(lists.c_str(), www->pw_uid, www->pw_gid), 0);
  testutil::WriteFile(dir.Sub("velmora.cfg"), "[Global]\nBackupFileList=" + lists + "/backuplist.txt\n");
  testutil::WriteFile(lists + "/backuplist.txt", "b.fdb\n");
  ASSERT_EQ(::chown((lists + "/backuplist.txt").c_str(), www->pw_uid, www->pw_gid), 0);
  testutil::LighttpdServer server(dir.Sub("velmora.cfg"));

  std::string body;
  // Only the start of the API description is compared, as a prefix test: rfind at position 0
  // returns 0 only when the body begins with that text.
  ASSERT_EQ(testutil::Curl({server.Url("/manage/RPC")}, &body), 0);
  EXPECT_EQ(body.rfind("FPWeb.Velmora = { \"url\" : \"server\\/velmora.cgi\\/manage\\/RPC\\/router\"", 0), 0u) << body;

  // The two calls run in order within one request. The second call's reply shows the change the
  // first one made.
  ASSERT_EQ(testutil::Curl({"-H", "Content-Type: application/json", "--data-binary",
                            R"([{"action":"VelmoraModule","method":"AddToBackupList","data":["a.fdb"],"tid":1},)"
                            R"({"action":"VelmoraModule","method":"GetBackupList","data":[],"tid":2}])",
                            server.Url("/manage/RPC/router")},
                           &body),
            0);
  // GetBackupList without an argument answers with [index, name] pairs in sorted order. a.fdb
  // comes first even though b.fdb was in the file before it.
  EXPECT_EQ(body,
            "[{ \"result\" : true, \"error\" : null, \"tid\" : 1, \"jsonrpc\" : \"2.0\", \"type\" : \"rpc\", "
            "\"action\" : \"VelmoraModule\", \"method\" : \"AddToBackupList\" }, { \"result\" : [[0, \"a.fdb\"], "
            "[1, \"b.fdb\"]], \"error\" : null, \"tid\" : 2, \"jsonrpc\" : \"2.0\", \"type\" : \"rpc\", "
            "\"action\" : \"VelmoraModule\", \"method\" : \"GetBackupList\" }]")
      << server.ErrorLog();
  // After the add, the file holds the entries in sorted order, one per line.
  EXPECT_EQ(testutil::ReadFile(lists + "/backuplist.txt"), "a.fdb\nb.fdb\n");
}
