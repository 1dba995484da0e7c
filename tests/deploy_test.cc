// The configurations of deploy/ behind real web servers: lighttpd, Apache (mod_cgid and mod_cgi)
// and nginx with fcgiwrap, each with HTTP basic authentication, the program running as www-data.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/web_server.h"
#include "weblib/json.h"

#include <chrono>
#include <thread>

namespace {

using testutil::DeployedKind;
using testutil::DeployedServer;
using testutil::HttpGet;
using testutil::HttpPostForm;
using testutil::HttpPostParts;
using testutil::HttpReply;

constexpr const char* kRunUser = "www-data";

// Repositories and a configuration that the web server's user can use, as the package sets them
// up: the configuration readable by root and the user's group only.
class Site {
 public:
  // With a Firebird login the configuration carries the database user and password.
  explicit Site(const testutil::FirebirdLogin& login = {}) {
    passwd* pw = ::getpwnam(kRunUser);
    if (!pw) throw std::runtime_error("no user www-data");
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    ::chmod(dir_.path().c_str(), 0755);
    for (const char* sub : {"backups", "databases", "logs", "lib"}) {
      testutil::MakeDirs(dir_.Sub(sub));
      ::chown(dir_.Sub(sub).c_str(), uid_, gid_);
    }
    testutil::WriteFile(config_file(), "[Global]\nBackups=" + dir_.Sub("backups") + "\nDatabases=" +
                                           dir_.Sub("databases") + "\nLogs=" + dir_.Sub("logs") +
                                           "\nBackupFileList=" + dir_.Sub("lib/backuplist.txt") +
                                           "\nDatabaseUser=" + login.user + "\nDatabasePassword=" + login.password +
                                           "\n");
    ::chown(config_file().c_str(), 0, gid_);
    ::chmod(config_file().c_str(), 0640);
  }
  std::string config_file() const { return dir_.Sub("velmora.cfg"); }
  std::string Sub(const std::string& name) const { return dir_.Sub(name); }
  uid_t uid() const { return uid_; }

 private:
  testutil::ScopedTempDir dir_{"/tmp"};
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

class DeployTest : public testing::TestWithParam<DeployedKind> {};

TEST_P(DeployTest, EveryRequestNeedsTheLogin) {
  REQUIRE_DEPLOYED_SERVER(GetParam());
  Site site;
  DeployedServer server(GetParam(), site.config_file(), kRunUser);

  HttpReply anonymous = HttpGet(server.Url("/manage/none"));
  EXPECT_EQ(anonymous.code, 401) << anonymous.headers << server.ErrorLog();
  EXPECT_NE(anonymous.Header("WWW-Authenticate").find("Basic realm=\"Velmora\""), std::string::npos)
      << anonymous.headers;
  EXPECT_EQ(anonymous.body.find("Invalid action name"), std::string::npos);

  HttpReply wrong = HttpGet(server.Url("/manage/none"), server.login_user() + ":wrong");
  EXPECT_EQ(wrong.code, 401) << wrong.headers;

  HttpReply posted = HttpPostForm(server.Url("/manage/Files"), "", {{"cmd", "get"}, {"repository", "backups"}});
  EXPECT_EQ(posted.code, 401) << posted.headers;

  // With the login the program answers: an unknown action gets its error page.
  HttpReply ok = HttpGet(server.Url("/manage/none"), server.Credentials());
  EXPECT_EQ(ok.code, 500) << ok.headers << server.ErrorLog();
  EXPECT_NE(ok.body.find("Invalid action name and no default action"), std::string::npos) << ok.body;

  // tallyrun lies in the same directory but is never run by the web server.
  HttpReply launcher = HttpGet(server.Root("/cgi-bin/tallyrun?-h"), server.Credentials());
  EXPECT_TRUE(launcher.code == 403 || launcher.code == 404) << launcher.code << "\n" << launcher.body;

  // Without its password file the server refuses everyone rather than letting anyone in.
  ASSERT_EQ(::unlink(server.HtpasswdFile().c_str()), 0);
  HttpReply no_file = HttpGet(server.Url("/manage/none"), server.Credentials());
  EXPECT_TRUE(no_file.code == 401 || no_file.code == 403 || no_file.code == 500) << no_file.code;
  EXPECT_EQ(no_file.body.find("Invalid action name"), std::string::npos) << no_file.body;
}

// A file of `size` bytes in which no two 4 KiB blocks are alike, so that a lost or repeated block shows.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return data;
}

TEST_P(DeployTest, ListingUploadAndDownloadAsTheWebServersUser) {
  REQUIRE_DEPLOYED_SERVER(GetParam());
  Site site;
  DeployedServer server(GetParam(), site.config_file(), kRunUser);
  const std::string login = server.Credentials();

  // More than nginx's default body limit of 1 MiB.
  const std::string data = Pattern(3 << 20);
  testutil::WriteFile(site.Sub("nightly.fbk"), data);
  HttpReply upload = HttpPostParts(server.Url("/manage/Upload"), login,
                                   {{"dir", "."}, {"file", "@" + site.Sub("nightly.fbk") + ";filename=nightly.fbk"}});
  EXPECT_EQ(upload.code, 200) << upload.headers << server.ErrorLog();
  EXPECT_EQ(upload.body, "{ \"success\" : true }") << server.ErrorLog();
  const std::string stored = site.Sub("backups/nightly.fbk");
  struct stat st;
  ASSERT_EQ(::stat(stored.c_str(), &st), 0) << server.ErrorLog();
  EXPECT_EQ(st.st_uid, site.uid()) << "the program must run as " << kRunUser << ", not as root";
  EXPECT_EQ(testutil::ReadFile(stored), data);

  HttpReply listing =
      HttpPostForm(server.Url("/manage/Files"), login, {{"cmd", "get"}, {"repository", "backups"}, {"path", ""}});
  EXPECT_EQ(listing.code, 200) << server.ErrorLog();
  EXPECT_NE(listing.body.find("\"text\" : \"nightly.fbk\""), std::string::npos) << listing.body;

  HttpReply download = HttpGet(server.Url("/manage/Download/nightly.fbk"), login, site.Sub("downloaded"));
  EXPECT_EQ(download.code, 200) << download.headers << server.ErrorLog();
  // Apache relays CGI bodies chunked, without the program's Content-Length; the others keep it.
  if (!download.Header("Content-Length").empty()) {
    EXPECT_EQ(download.Header("Content-Length"), std::to_string(data.size())) << download.headers;
  }
  EXPECT_NE(download.Header("Content-Disposition").find("filename=nightly.fbk"), std::string::npos) << download.headers;
  EXPECT_EQ(testutil::ReadFile(site.Sub("downloaded")), data);
}

TEST_P(DeployTest, BackupCommandPolledToTheEnd) {
  REQUIRE_DEPLOYED_SERVER(GetParam());
  REQUIRE_FIREBIRD();
  Site site(testutil::Firebird());
  testutil::CreateDatabase(site.Sub("databases/shop.fdb"),
                           "CREATE TABLE ITEMS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20));\n"
                           "INSERT INTO ITEMS VALUES (1, 'spoon');");
  DeployedServer server(GetParam(), site.config_file(), kRunUser);
  const std::string login = server.Credentials();

  HttpReply started = HttpPostForm(server.Url("/manage/Commands"), login,
                                   {{"action", "execute"}, {"cmd", "backup"}, {"Args", "[\"shop.fdb\", \"shop.fbk\"]"}});
  ASSERT_EQ(started.code, 200) << started.headers << server.ErrorLog();
  auto reply = weblib::ParseJson(started.body);
  ASSERT_TRUE(reply && reply->Find("processID")) << started.body;
  const std::string id = reply->Find("processID")->AsString();
  ASSERT_EQ(id.size(), 36u) << started.body;

  // Poll as the browser does, each request a new process, until the program has ended.
  std::string output;
  int64_t offset = 0;
  std::optional<weblib::JsonValue> state;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    HttpReply poll = HttpPostForm(server.Url("/manage/Commands"), login,
                                  {{"action", "get"}, {"ProcessID", id}, {"Offset", std::to_string(offset)}});
    ASSERT_EQ(poll.code, 200) << poll.headers << server.ErrorLog();
    state = weblib::ParseJson(poll.body);
    ASSERT_TRUE(state && state->Find("running") && state->Find("newOffset")) << poll.body;
    if (const weblib::JsonValue* text = state->Find("output")) output += text->AsString();
    offset = state->Find("newOffset")->AsInteger();
    if (!state->Find("running")->AsBoolean()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "still running; output so far:\n" << output;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(state->Find("exitStatus"), nullptr);
  EXPECT_EQ(state->Find("exitStatus")->AsInteger(), 0) << output;
  EXPECT_NE(output.find("ITEMS"), std::string::npos) << output;  // gbak -V names each table
  EXPECT_EQ(offset, static_cast<int64_t>(output.size()));

  // gbak ran as the web server's user and wrote the backup into the backup directory.
  struct stat st;
  ASSERT_EQ(::stat(site.Sub("backups/shop.fbk").c_str(), &st), 0) << output;
  EXPECT_EQ(st.st_uid, site.uid());
  EXPECT_GT(st.st_size, 0);
  // Its capture files lie in the program's own TEMP, not in the shared /tmp.
  EXPECT_TRUE(testutil::Exists(server.TempDir() + "proc-output/" + id + ".log"));

  HttpReply clean = HttpPostForm(server.Url("/manage/Commands"), login, {{"action", "clean"}, {"ProcessID", id}});
  EXPECT_EQ(clean.body, "true");
  EXPECT_FALSE(testutil::Exists(server.TempDir() + "proc-output/" + id + ".log"));
}

INSTANTIATE_TEST_SUITE_P(Servers, DeployTest,
                         testing::Values(DeployedKind::kLighttpd, DeployedKind::kApacheCgid,
                                         DeployedKind::kApacheCgi, DeployedKind::kNginxFcgiwrap),
                         [](const testing::TestParamInfo<DeployedKind>& param_info) {
                           return testutil::DeployedKindName(param_info.param);
                         });

}  // namespace
