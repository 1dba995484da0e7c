// The Files, Download and Upload actions through the whole program, as a web server runs it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "filemanager/fpextfilemanager.h"
#include "tests/test_util.h"
#include "weblib/json.h"

using testutil::BuildMultipart;
using testutil::CgiCall;
using testutil::CgiReply;
using testutil::Exists;
using testutil::FormBody;
using testutil::FieldPart;
using testutil::FilePart;
using testutil::MultipartPart;
using testutil::ReadFile;
using testutil::RunCgi;
using testutil::ScopedTempDir;
using testutil::WriteFile;

namespace {

// Each test gets a fresh temporary root holding three empty repositories and a configuration
// naming them; every helper below passes that configuration to the program.
class FileManagerCgiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"backups", "databases", "logs"}) testutil::MakeDirs(root_.Sub(d));
    WriteFile(root_.Sub("velmora.cfg"), "[Global]\nBackups=" + root_.Sub("backups") + "\nDatabases=" +
                                            root_.Sub("databases") + "\nLogs=" + root_.Sub("logs") + "\n");
  }

  // With no name the result ends in a slash and names the backups directory itself;
  // Backups("x.fbk") names a file in it.
  std::string Backups(const std::string& name = "") const { return root_.Sub("backups") + "/" + name; }

  // A URL-encoded POST; no TEMP is set, so uploads are not expected through this helper.
  CgiReply Post(const std::string& path_info, const std::vector<std::pair<std::string, std::string>>& fields) {
    CgiCall call;
    call.method = "POST";
    call.path_info = path_info;
    call.content_type = "application/x-www-form-urlencoded";
    call.body = FormBody(fields);
    call.config_file = root_.Sub("velmora.cfg");
    return RunCgi(call);
  }

  // A multipart POST whose uploads the CGI layer streams into temp_dir (TEMP).
  CgiReply PostMultipart(const std::string& path_info, const std::vector<MultipartPart>& parts,
                         const std::string& temp_dir) {
    // BuildMultipart returns the body together with its content type, which carries the boundary,
    // so the two must be used as a pair.
    CgiCall call;
    call.method = "POST";
    call.path_info = path_info;
    auto [body, type] = BuildMultipart(parts);
    call.body = body;
    call.content_type = type;
    call.config_file = root_.Sub("velmora.cfg");
    call.env["TEMP"] = temp_dir;
    return RunCgi(call);
  }

  // Fields go only in the query string here, which the Files action does not read.
  CgiReply Get(const std::string& path_info, const std::string& query = "") {
    CgiCall call;
    call.path_info = path_info;
    call.query = query;
    call.config_file = root_.Sub("velmora.cfg");
    return RunCgi(call);
  }

  static std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& r : velmora::FindFiles(dir + "/*", 0xFF)) {
      if (r.name != "." && r.name != "..") out.insert(r.name);
    }
    return out;
  }

  // The mask 07777 keeps the permission and special bits only. A path that cannot be stat'ed gives
  // 0, so a missing file never matches 0644.
  static unsigned Mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  ScopedTempDir root_;
};

TEST_F(FileManagerCgiTest, FilesListsTheRepositories) {
  testutil::MakeDirs(Backups("old"));
  WriteFile(Backups("x.fbk"), "1234");
  WriteFile(Backups(".hidden"), "");
  WriteFile(root_.Sub("logs/backup.log"), "");
  // "GET" and "Backups" are given in other cases than usual; the listing still succeeds, and
  // ".hidden" is absent from the ids checked below.
  CgiReply r = Post("/manage/Files", {{"cmd", "GET"}, {"repository", "Backups"}});
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html");
  auto nodes = weblib::ParseJson(r.body);
  ASSERT_TRUE(nodes.has_value()) << r.body;
  std::set<std::string> ids;
  for (const auto& n : nodes->elements()) ids.insert(n.Find("id")->AsString());
  EXPECT_EQ(ids, (std::set<std::string>{"old", "x.fbk"}));
  // The qtip reports the 4 bytes of "1234"; the date after it varies, so only the text up to
  // "Date: " is matched.
  EXPECT_NE(r.body.find("\"id\" : \"x.fbk\", \"text\" : \"x.fbk\", \"leaf\" : true, \"qtip\" : \"Size: 4<BR>Date: "),
            std::string::npos);

  r = Post("/manage/Files", {{"cmd", "get"}, {"repository", "logs"}});
  EXPECT_EQ(r.body.find("[{ \"id\" : \"backup.log\""), 0u) << r.body;
  r = Post("/manage/Files", {{"cmd", "get"}, {"repository", "databases"}});
  EXPECT_EQ(r.body, "[]");
  // An unknown repository still answers 200, with the error in the JSON body.
  r = Post("/manage/Files", {{"cmd", "get"}, {"repository", "other"}});
  EXPECT_EQ(r.body, "{ \"success\" : false, \"error\" : \"Unknown repository: other\" }");

  // Variables only in the query string are not read: no repository, and the module sets no base
  // directory.
  r = Get("/manage/Files", "cmd=get&repository=backups");
  EXPECT_EQ(r.code, 200);
  // The empty repository name in the message shows that neither query variable was read.
  EXPECT_EQ(r.body, "{ \"success\" : false, \"error\" : \"Unknown repository: \" }");
}

TEST_F(FileManagerCgiTest, FilesRefusalsAndCommands) {
  WriteFile(Backups("x.fbk"), "x");
  WriteFile(Backups("y.fbk"), "y");
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
  } cases[] = {
      {{{"cmd", "download"}, {"repository", "backups"}, {"path", "x.fbk"}},
       "{ \"success\" : false, \"error\" : \"Operation \\\"Download\\\" not allowed\" }"},
      {{{"cmd", "get"}, {"repository", "backups"}, {"path", "../../etc"}},
       "{ \"success\" : false, \"error\" : \"Invalid path: \\\"..\\/..\\/etc\\\"\" }"},
      {{{"cmd", "rename"}, {"repository", "backups"}, {"oldname", "x.fbk"}, {"newname", "y.fbk"}},
       "{ \"success\" : true }"},
      {{{"cmd", "newdir"}, {"repository", "backups"}, {"dir", "old"}}, "{ \"success\" : true }"},
      {{{"cmd", "delete"}, {"repository", "backups"}, {"file", "old"}},
       "{ \"success\" : false, \"error\" : \"Failed to delete file \\\"old\\\"\" }"},
  };
  // The cases run in order and share state. The rename overwrites y.fbk with x.fbk's content,
  // newdir creates "old", and deleting that directory through "file" fails. The refused download
  // and the "../../etc" path change nothing, and the JSON escapes each slash as "\/".
  for (const auto& c : cases) EXPECT_EQ(Post("/manage/Files", c.fields).body, c.body);
  EXPECT_EQ(ReadFile(Backups("y.fbk")), "x");
  // x.fbk is gone after the rename, and "old" survived the failed delete.
  EXPECT_EQ(Entries(Backups()), (std::set<std::string>{"y.fbk", "old"}));
}

TEST_F(FileManagerCgiTest, FilesUploads) {
  ScopedTempDir same_fs_temp;
  ScopedTempDir other_fs_temp("/dev/shm");
  testutil::MakeDirs(Backups("sub"));
  // Every check runs twice, the second time with TEMP under /dev/shm, and each pass must leave
  // TEMP empty.
  for (const std::string& temp : {same_fs_temp.path(), other_fs_temp.path()}) {
    SCOPED_TRACE(temp);
    // Two files, one sent with a Windows client path, into a sub-directory.
    CgiReply r = PostMultipart("/manage/Files",
                               {FieldPart("cmd", "upload"),
                                FieldPart("repository", "backups"),
                                FieldPart("dir", "sub"),
                                FilePart("file1", "first\r\ncontent", "C:\\Backups\\emp.fbk"),
                                FilePart("file2", std::string(300000, 'z'), "two.fbk")},
                               temp);
    EXPECT_EQ(r.body, "{ \"success\" : true }");
    // The client path "C:\Backups\emp.fbk" is stored as emp.fbk, and the CRLF inside the content
    // is kept byte for byte.
    EXPECT_EQ(ReadFile(Backups("sub/emp.fbk")), "first\r\ncontent");
    EXPECT_EQ(ReadFile(Backups("sub/two.fbk")), std::string(300000, 'z'));
    EXPECT_EQ(Mode(Backups("sub/emp.fbk")), 0644u);  // a new file under the usual umask
    // "." is the base directory itself.
    r = PostMultipart("/manage/Files", {FieldPart("cmd", "upload"), FieldPart("repository", "backups"), FieldPart("dir", "."),
                                        FilePart("f", "top", "top.fbk")},
                      temp);
    EXPECT_EQ(r.body, "{ \"success\" : true }");
    EXPECT_EQ(ReadFile(Backups("top.fbk")), "top");
    // A directory that does not exist fails every file; nothing is left anywhere.
    r = PostMultipart("/manage/Files", {FieldPart("cmd", "upload"), FieldPart("repository", "backups"), FieldPart("dir", "missing"),
                                        FilePart("a", "1", "a.fbk"), FilePart("b", "2", "b.fbk")},
                      temp);
    auto reply = weblib::ParseJson(r.body);
    ASSERT_TRUE(reply.has_value()) << r.body;
    EXPECT_FALSE(reply->Find("success")->AsBoolean());
    // Errors are keyed by the form field name, one member per failed file, in the order sent: "a"
    // first.
    ASSERT_EQ(reply->Find("errors")->members().size(), 2u);
    EXPECT_EQ(reply->Find("errors")->members()[0].first, "a");
    // rfind with position 0 tests that the message starts with this text, the temporary file's
    // full path following the quote.
    EXPECT_EQ(reply->Find("errors")->members()[0].second.AsString().rfind("Failed to move file \"" + temp, 0), 0u);
    EXPECT_NE(reply->Find("errors")->members()[0].second.AsString().find("\" to \"" + Backups("missing/a.fbk") + "\"."),
              std::string::npos);
    // The missing target directory is not created by the failed upload.
    EXPECT_FALSE(Exists(Backups("missing")));
    EXPECT_EQ(Entries(temp), std::set<std::string>{});  // no temporary upload outlives the request
    EXPECT_EQ(Entries(Backups()), (std::set<std::string>{"sub", "top.fbk"}));
    EXPECT_EQ(Entries(Backups("sub")), (std::set<std::string>{"emp.fbk", "two.fbk"}));
  }
}

TEST_F(FileManagerCgiTest, DownloadAction) {
  WriteFile(Backups("x.fbk"), "backup");
  WriteFile(Backups("notes.txt"), "text file");
  testutil::MakeDirs(Backups("sub"));
  WriteFile(Backups("sub/x.fbk"), "in sub");
  WriteFile(root_.Sub("secret"), "secret");

  CgiReply r = Get("/manage/Download/x.fbk");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "backup");
  EXPECT_EQ(r.Header("Content-Length"), "6");
  // The raw header is matched with two spaces after the colon, exactly as the program writes it.
  EXPECT_NE(r.raw.find("\r\nContent-Disposition:  attachment; filename=x.fbk\r\n"), std::string::npos) << r.raw;

  r = Get("/manage/Download", "File=sub/x.fbk");
  EXPECT_EQ(r.body, "in sub");
  // Only the base name x.fbk appears as the file name, not "sub/x.fbk".
  EXPECT_NE(r.raw.find("filename=x.fbk\r\n"), std::string::npos);

  // The MIME type comes from /etc/mime.types.
  r = Get("/manage/Download/notes.txt");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");

  // A leading slash in "path" is accepted and resolved inside the backups repository.
  r = Post("/manage/Download", {{"cmd", "download"}, {"path", "/x.fbk"}});
  EXPECT_EQ(r.body, "backup");

  struct Missing {
    std::string path_info, query;
    std::vector<std::pair<std::string, std::string>> fields;
  } missing[] = {
      {"/manage/Download", "", {{"cmd", "Download"}, {"path", "/x.fbk"}}},  // "cmd" compared exactly
      {"/manage/Download", "File=../secret", {}},
      {"/manage/Download", "File=..\\secret", {}},
      {"/manage/Download/none.fbk", "", {}},
      {"/manage/Download", "", {}},
  };
  // Each case must give status 404 with reason "OK" and an empty body. The cases are: "Download"
  // in the wrong case, "..", whether written with "/" or "\", a file that does not exist, and no
  // name at all.
  for (const auto& m : missing) {
    CgiCall call;
    // Cases with form fields are sent as a POST; the others as a GET with only the query string.
    call.method = m.fields.empty() ? "GET" : "POST";
    call.path_info = m.path_info;
    call.query = m.query;
    if (!m.fields.empty()) {
      call.content_type = "application/x-www-form-urlencoded";
      call.body = FormBody(m.fields);
    }
    call.config_file = root_.Sub("velmora.cfg");
    r = RunCgi(call);
    EXPECT_EQ(r.code, 404) << m.query;
    EXPECT_EQ(r.reason, "OK");
    EXPECT_EQ(r.body, "");
  }

  // A directory exists but has no bytes: the error page.
  r = Get("/manage/Download", "File=sub");
  // A directory name passes the lookup but cannot be read as a file, so the program answers with
  // its 500 error page instead of a 404.
  EXPECT_EQ(r.code, 500);
  EXPECT_NE(r.body.find("Unable to open file"), std::string::npos);
}

TEST_F(FileManagerCgiTest, DownloadNameCannotAddHeaderLines) {
  // The name holds CRLF pairs and a blank line. If it were copied into Content-Disposition as is,
  // it would end the headers early and add a Set-Cookie line.
  const std::string name = "evil\r\nSet-Cookie: session=stolen\r\n\r\n<html>.fbk";
  WriteFile(Backups(name), "payload");
  CgiReply r = Post("/manage/Download", {{"cmd", "download"}, {"path", name}});
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "payload");
  EXPECT_EQ(r.Header("Set-Cookie"), "");
  // Checking the raw reply catches an injected line even where the header parser might not see it.
  EXPECT_EQ(r.raw.find("\r\nSet-Cookie"), std::string::npos) << r.raw;
}

TEST_F(FileManagerCgiTest, UploadAction) {
  ScopedTempDir other_fs_temp("/dev/shm");
  testutil::MakeDirs(Backups("sub"));
  // The Upload action takes "dir" directly, without cmd or repository fields, and writes into the
  // backups repository.
  CgiReply r = PostMultipart("/manage/Upload",
                             {FieldPart("dir", "sub"),
                              FilePart("u1", "one", "C:\\dumps\\one.fbk"),
                              FilePart("u2", "two", "two.fbk")},
                             other_fs_temp.path());
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "{ \"success\" : true }");
  EXPECT_EQ(ReadFile(Backups("sub/one.fbk")), "one");
  // Both uploaded files get mode 0644.
  EXPECT_EQ(Mode(Backups("sub/one.fbk")), 0644u);
  EXPECT_EQ(Mode(Backups("sub/two.fbk")), 0644u);
  EXPECT_EQ(Entries(other_fs_temp.path()), std::set<std::string>{});

  r = PostMultipart("/manage/Upload", {FieldPart("dir", "."), FilePart("u", "top", "top.fbk")}, other_fs_temp.path());
  EXPECT_EQ(r.body, "{ \"success\" : true }");
  EXPECT_EQ(ReadFile(Backups("top.fbk")), "top");

  r = PostMultipart("/manage/Upload", {FieldPart("dir", "missing"), FilePart("u", "x", "x.fbk")}, other_fs_temp.path());
  auto reply = weblib::ParseJson(r.body);
  ASSERT_TRUE(reply.has_value()) << r.body;
  // Errors are keyed by the field name "u".
  const std::string message = reply->Find("errors")->Find("u")->AsString();
  EXPECT_EQ(message.rfind("Could not move file from \"" + other_fs_temp.path(), 0), 0u) << message;
  // The 7 counts the six characters of `" to "` plus the closing quote. So the tail is `" to "`,
  // then the target path, then `"`.
  EXPECT_EQ(message.substr(message.size() - Backups("missing/x.fbk").size() - 7),
            "\" to \"" + Backups("missing/x.fbk") + "\"");
  EXPECT_FALSE(reply->Find("success")->AsBoolean());

  // "sub/../.." resolves above the backups directory. The program refuses it with its 500 error
  // page, and no x.fbk appears in the root.
  r = PostMultipart("/manage/Upload", {FieldPart("dir", "sub/../.."), FilePart("u", "x", "x.fbk")}, other_fs_temp.path());
  EXPECT_EQ(r.code, 500);
  EXPECT_NE(r.body.find("Invalid path: \"sub/../..\""), std::string::npos) << r.body;
  EXPECT_FALSE(Exists(root_.Sub("x.fbk")));
}

}  // namespace
