// The file tree panel handler in-process, on real directories: request protocol, refusals,
// listing decoration, the commands, moves and downloads.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <set>

#include "filemanager/fpextfilemanager.h"
#include "tests/test_util.h"
#include "weblib/text.h"

namespace velmora {
namespace {

using testutil::Exists;
using testutil::ReadFile;
using testutil::ScopedTempDir;
using testutil::WriteFile;

// The result of one served request, read back from the response's output file.
struct Reply {
  bool handled = false;
  // body is whatever follows the first blank line of text; it stays empty when text has none.
  std::string text;  // everything written: headers and body
  std::string body;
  bool sent = false;
};

// Each test gets a fresh handler with two repositories on temporary directories. The trace
// directory holds the tree's log and any helper files.
class FileTreePanelTest : public ::testing::Test {
 protected:
  FileTreePanelTest() : handler_(trace_.Sub("tree.log")) {
    handler_.Repositories().AddRepository("backups", backups_.path());
    handler_.Repositories().AddRepository("databases", databases_.path());
  }

  // Builds a POST request carrying the given form fields and uploads, and lets the handler write
  // its response into an in-memory file. That file is then read back whole from offset 0.
  Reply Serve(const std::vector<std::pair<std::string, std::string>>& fields,
              const std::vector<weblib::UploadedFile>& files = {}) {
    weblib::Request request(weblib::CgiEnvironment(), "POST", "/manage/Files");
    for (const auto& [name, value] : fields) request.mutable_content_fields().Add(name, value);
    request.mutable_files() = files;
    int fd = ::memfd_create("reply", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    Reply reply;
    {
      // The response lives in this inner block, so it is gone before the file is read back.
      weblib::Response response(fd);
      handler_.HandleRequest(request, response, reply.handled);
      reply.sent = response.content_sent();
    }
    ::lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    size_t end = reply.text.find("\r\n\r\n");
    if (end != std::string::npos) reply.body = reply.text.substr(end + 4);
    return reply;
  }

  // The exact JSON text that SendError produces for a message.
  static std::string Error(const std::string& message) {
    return "{ \"success\" : false, \"error\" : " + weblib::JsonQuote(message) + " }";
  }

  ScopedTempDir backups_;
  ScopedTempDir databases_;
  ScopedTempDir trace_;
  TFileTreePanelHandler handler_;
};

const std::string kSuccess = "{ \"success\" : true }";

// Every case must be handled and sent, and must start with a 200 text/html status. Cases run on
// the handler's initial operations, which allow get, delete, rename, newdir and upload but not
// download.
TEST_F(FileTreePanelTest, RequestProtocolAndRefusals) {
  testutil::MakeDirs(backups_.Sub("sub"));
  testutil::MakeDirs(backups_.Sub("a..b"));
  WriteFile(backups_.Sub("sub/x.fbk"), "");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Fields fields;
    std::string body;
  } cases[] = {
      {{{"cmd", "GET"}, {"repository", "Backups"}, {"path", "sub"}}, "x.fbk"},
      {{{"cmd", "get"}, {"repository", "backups"}, {"path", "/sub"}}, "x.fbk"},
      {{{"cmd", "get"}, {"repository", "backups"}, {"path", "a..b"}}, "[]"},
      {{{"cmd", "get"}, {"repository", "NoSuch"}}, Error("Unknown repository: nosuch")},
      {{{"cmd", "get"}}, Error("Unknown repository: ")},
      {{{"cmd", "get"}, {"repository", "backups"}, {"path", "sub/../.."}}, Error("Invalid path: \"sub/../..\"")},
      {{{"cmd", "get"}, {"repository", "backups"}, {"path", ".."}}, Error("Invalid path: \"..\"")},
      {{{"cmd", "get"}, {"repository", "backups"}, {"path", std::string("sub\0/x", 6)}},
       Error("Invalid path: \"sub")},  // the message ends where the NUL byte was
      {{{"cmd", "download"}, {"repository", "backups"}, {"path", "sub/x.fbk"}},
       Error("Operation \"Download\" not allowed")},
      {{{"cmd", "delete"}, {"repository", "backups"}, {"file", "../x"}}, Error("Invalid path: \"../x\"")},
      {{{"cmd", "rename"}, {"repository", "backups"}, {"oldname", "x"}, {"newname", "a/.."}},
       Error("Invalid path: \"a/..\"")},
      {{{"cmd", "newdir"}, {"repository", "backups"}, {"dir", "a/../../b"}}, Error("Invalid path: \"a/../../b\"")},
      {{{"cmd", "upload"}, {"repository", "backups"}, {"dir", ".."}}, Error("Invalid path: \"..\"")},
  };
  for (const Case& c : cases) {
    Reply r = Serve(c.fields);
    EXPECT_TRUE(r.handled);
    EXPECT_TRUE(r.sent);
    EXPECT_EQ(r.text.rfind("Status: 200 OK\r\nContent-Type: text/html\r\n", 0), 0u) << r.text;
    // The "x.fbk" marker compares only the start of the node, because the date in its tooltip
    // comes from the file's real modification time.
    if (c.body == "x.fbk") {
      EXPECT_EQ(r.body.find("[{ \"id\" : \"x.fbk\", \"text\" : \"x.fbk\", \"leaf\" : true, \"qtip\" : \"Size: 0<BR>Date: "),
                0u)
          << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(FileTreePanelTest, OperationsAndCustomCommands) {
  WriteFile(backups_.Sub("x.fbk"), "data");
  // No "cmd" among the form fields (only in the query): a custom command; without a handler the
  // untouched reply is left for the module to send.
  Reply r = Serve({{"repository", "backups"}});
  // With no "cmd" the request goes to CustomCommand. No handler is set, so the response is left
  // untouched and empty.
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.sent);
  EXPECT_EQ(r.text, "");

  // With only fpoGet allowed, both a custom command and newdir are refused before they act.
  handler_.SetOperations(fpoGet);
  EXPECT_EQ(Serve({{"cmd", "other"}, {"repository", "backups"}}).body, Error("Operation \"Custom\" not allowed"));
  EXPECT_EQ(Serve({{"cmd", "newdir"}, {"repository", "backups"}, {"dir", "d"}}).body,
            Error("Operation \"NewDir\" not allowed"));
  EXPECT_FALSE(Exists(backups_.Sub("d")));

  handler_.SetOperations(fpoCustom | fpoDownload);
  std::string seen;
  handler_.SetOnCustomCommand([&](TFileManagerComponent* sender, const std::string& cmd, weblib::Request&,
                                  weblib::Response& response) {
    EXPECT_EQ(sender, &handler_);
    seen = cmd;
    response.SetContent("custom");
    response.Send();
  });
  // The custom handler receives the command lowercased, "Stats" becoming "stats".
  EXPECT_EQ(Serve({{"cmd", "Stats"}, {"repository", "backups"}}).body, "custom");
  EXPECT_EQ(seen, "stats");
  // Download runs here because fpoDownload is now among the allowed operations.
  EXPECT_EQ(Serve({{"cmd", "download"}, {"repository", "backups"}, {"path", "x.fbk"}}).body, "data");
}

TEST_F(FileTreePanelTest, BaseDirectoryWhenNoRepositoryIsNamed) {
  WriteFile(databases_.Sub("emp.fdb"), "");
  handler_.SetBaseDirectory(databases_.path());
  Reply r = Serve({{"cmd", "get"}});
  EXPECT_EQ(r.body.find("[{ \"id\" : \"emp.fdb\""), 0u) << r.body;
  // The base directory gains a trailing slash once it becomes the current directory.
  EXPECT_EQ(handler_.CurrentDirectory(), databases_.path() + "/");
  // A named repository still wins over the base directory.
  WriteFile(backups_.Sub("x.fbk"), "");
  EXPECT_EQ(Serve({{"cmd", "get"}, {"repository", "backups"}}).body.find("[{ \"id\" : \"x.fbk\""), 0u);
}

TEST_F(FileTreePanelTest, ToolTipsAndFillNodeHook) {
  testutil::MakeDirs(backups_.Sub("old"));
  WriteFile(backups_.Sub("x.fbk"), std::string(1024, 'x'));
  // tm_year counts from 1900 and tm_mon from 0, so this is 2011-03-05 14:07:09 local time.
  // tm_isdst = -1 lets mktime decide on daylight saving time.
  struct tm tm {};
  tm.tm_year = 111;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  time_t t = ::mktime(&tm);
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  // Both access and modification times are set, on the file and on the directory, so both tooltips
  // show the same date.
  ASSERT_EQ(::utimes(backups_.Sub("x.fbk").c_str(), tv), 0);
  ASSERT_EQ(::utimes(backups_.Sub("old").c_str(), tv), 0);
  // A directory's size depends on the file system, so the expected tooltip takes it from stat.
  struct stat dir_status;
  ASSERT_EQ(::stat(backups_.Sub("old").c_str(), &dir_status), 0);

  // Lists the repository root and maps each node's id to its JSON text.
  auto nodes = [&]() {
    std::map<std::string, std::string> out;
    Reply r = Serve({{"cmd", "get"}, {"repository", "backups"}});
    auto parsed = weblib::ParseJson(r.body);
    EXPECT_TRUE(parsed.has_value()) << r.body;
    for (const auto& n : parsed->elements()) out[n.Find("id")->AsString()] = n.ToJson();
    return out;
  };
  auto got = nodes();
  // The options the handler starts with give size and date tooltips to files and directories
  // alike.
  EXPECT_EQ(got["x.fbk"],
            "{ \"id\" : \"x.fbk\", \"text\" : \"x.fbk\", \"leaf\" : true, \"qtip\" : \"Size: 1024<BR>Date: 5-3-11 "
            "14:07:09\" }");
  EXPECT_EQ(got["old"], "{ \"id\" : \"old\", \"text\" : \"old\", \"leaf\" : false, \"qtip\" : \"Size: " +
                            std::to_string(dir_status.st_size) + "<BR>Date: 5-3-11 14:07:09\" }");

  // With only the file-date flag, the file's tip holds just the date and the directory gets no
  // "qtip" at all. The hook's "iconCls" comes after any tooltip, and the directory it receives
  // ends in a slash.
  handler_.SetOptions(ftoQtipFileDate);
  handler_.SetOnFillNode([&](TFileManagerComponent* sender, const std::string& directory, const TSearchRec& info,
                             weblib::JsonValue& node) {
    EXPECT_EQ(sender, &handler_);
    EXPECT_EQ(directory, backups_.path() + "/");
    node.Add("iconCls", weblib::JsonValue::String("file-"));
  });
  got = nodes();
  EXPECT_EQ(got["x.fbk"],
            "{ \"id\" : \"x.fbk\", \"text\" : \"x.fbk\", \"leaf\" : true, \"qtip\" : \"Date: 5-3-11 14:07:09\", "
            "\"iconCls\" : \"file-\" }");
  EXPECT_EQ(got["old"], "{ \"id\" : \"old\", \"text\" : \"old\", \"leaf\" : false, \"iconCls\" : \"file-\" }");

  // A failing decoration becomes the error reply.
  handler_.SetOnFillNode([](TFileManagerComponent*, const std::string&, const TSearchRec&, weblib::JsonValue&) {
    // The exception escapes the listing and becomes the error reply in HandleRequest.
    throw std::runtime_error("Unable to open file \"/etc/backuplist.txt\"");
  });
  EXPECT_EQ(Serve({{"cmd", "get"}, {"repository", "backups"}}).body,
            Error("Unable to open file \"/etc/backuplist.txt\""));
  // The handler's OnAllowFile sees every entry, with the handler as Sender.
  handler_.SetOnFillNode(nullptr);
  // Keeps only the entry named "old", so x.fbk drops out of the listing.
  handler_.SetOnAllowFile([&](TFileManagerComponent* sender, const std::string&, const TSearchRec& info, bool& allow) {
    EXPECT_EQ(sender, &handler_);
    allow = info.name == "old";
  });
  EXPECT_EQ(Serve({{"cmd", "get"}, {"repository", "backups"}}).body,
            "[{ \"id\" : \"old\", \"text\" : \"old\", \"leaf\" : false }]");
}

TEST_F(FileTreePanelTest, NewDirRenameDelete) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Prepends the repository field and returns just the reply body.
  auto run = [&](Fields fields) {
    fields.insert(fields.begin(), {"repository", "backups"});
    return Serve(fields).body;
  };
  EXPECT_EQ(run({{"cmd", "newdir"}, {"dir", "a/b/c"}}), kSuccess);
  EXPECT_TRUE(weblib::DirectoryExists(backups_.Sub("a/b/c")));
  EXPECT_EQ(run({{"cmd", "newdir"}, {"dir", "a/b/c"}}), kSuccess);  // exists: counts as created
  // The leading slash doubles the separator after the current directory. ForceDirectories skips
  // doubled and trailing separators, so "a/d" is made.
  EXPECT_EQ(run({{"cmd", "newdir"}, {"dir", "/a//d/"}}), kSuccess);
  EXPECT_TRUE(weblib::DirectoryExists(backups_.Sub("a/d")));
  WriteFile(backups_.Sub("file"), "f");
  // A regular file in the way makes mkdir fail with EEXIST on a path that is not a directory,
  // whether it is the last component or a parent.
  EXPECT_EQ(run({{"cmd", "newdir"}, {"dir", "file"}}), Error("Failed to create directory: \"file\""));
  EXPECT_EQ(run({{"cmd", "newdir"}, {"dir", "file/sub"}}), Error("Failed to create directory: \"file/sub\""));

  // Rename replaces an existing file, and moves entries between directories.
  WriteFile(backups_.Sub("new"), "old content");
  // rename replaces an existing target file, so "new" now holds "f".
  EXPECT_EQ(run({{"cmd", "rename"}, {"oldname", "file"}, {"newname", "new"}}), kSuccess);
  EXPECT_EQ(ReadFile(backups_.Sub("new")), "f");
  EXPECT_FALSE(Exists(backups_.Sub("file")));
  EXPECT_EQ(run({{"cmd", "rename"}, {"oldname", "new"}, {"newname", "a/b/moved"}}), kSuccess);
  EXPECT_EQ(ReadFile(backups_.Sub("a/b/moved")), "f");
  EXPECT_EQ(run({{"cmd", "rename"}, {"oldname", "a/d"}, {"newname", "e"}}), kSuccess);
  EXPECT_TRUE(weblib::DirectoryExists(backups_.Sub("e")));
  EXPECT_EQ(run({{"cmd", "rename"}, {"oldname", "missing"}, {"newname", "x"}}),
            Error("Failed to rename \"missing\" to \"x\""));

  EXPECT_EQ(run({{"cmd", "delete"}, {"file", "a/b/moved"}}), kSuccess);
  EXPECT_FALSE(Exists(backups_.Sub("a/b/moved")));
  // Delete uses unlink, which refuses a directory, so "e" survives.
  EXPECT_EQ(run({{"cmd", "delete"}, {"file", "e"}}), Error("Failed to delete file \"e\""));
  EXPECT_TRUE(weblib::DirectoryExists(backups_.Sub("e")));
  EXPECT_EQ(run({{"cmd", "delete"}, {"file", "a/b/moved"}}), Error("Failed to delete file \"a/b/moved\""));
}

TEST_F(FileTreePanelTest, UploadsMoveFilesAndReportFailuresPerField) {
  ScopedTempDir uploads;
  // Makes an upload the way the CGI layer leaves it: data in a private 0600 temporary file. The
  // static counter gives every call its own name.
  auto upload = [&](const std::string& field, const std::string& client_name, const std::string& data) {
    static int counter = 0;
    weblib::UploadedFile f;
    f.field_name = field;
    f.file_name = client_name;
    f.local_file_name = uploads.Sub("tmp" + std::to_string(++counter));
    WriteFile(f.local_file_name, data);
    ::chmod(f.local_file_name.c_str(), 0600);
    f.size = static_cast<int64_t>(data.size());
    return f;
  };
  testutil::MakeDirs(backups_.Sub("sub"));
  testutil::MakeDirs(backups_.Sub("sub/taken"));
  // The Windows client path is cut to "a.fbk". "taken" is an existing directory in "sub", so the
  // second file cannot be moved there.
  auto one = upload("file1", "C:\\Users\\me\\a.fbk", "AAA");
  auto two = upload("file2", "taken", "BBB");
  Reply r = Serve({{"cmd", "upload"}, {"repository", "backups"}, {"dir", "sub"}}, {one, two});
  // Only the failed field appears under "errors", and the message names both the temporary file
  // and the target.
  EXPECT_EQ(r.body, "{ \"errors\" : { \"file2\" : " +
                        weblib::JsonQuote("Failed to move file \"" + two.local_file_name + "\" to \"" +
                                          backups_.Sub("sub/taken") + "\".") +
                        " }, \"success\" : false }");
  // The JSON text escapes slashes, so the paths in the message appear as "\/".
  EXPECT_NE(r.body.find("\\/"), std::string::npos);
  EXPECT_EQ(ReadFile(backups_.Sub("sub/a.fbk")), "AAA");
  EXPECT_FALSE(Exists(one.local_file_name));
  struct stat st;
  ASSERT_EQ(::stat(backups_.Sub("sub/a.fbk").c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The 0600 temporary file has been widened to the mode of any new file under the current umask.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // "." is the base directory; no file parts give plain success.
  auto three = upload("f", "/home/me/b.fbk", "CCC");
  // "." is cleared, so the file lands in the repository root.
  EXPECT_EQ(Serve({{"cmd", "upload"}, {"repository", "backups"}, {"dir", "."}}, {three}).body, kSuccess);
  EXPECT_EQ(ReadFile(backups_.Sub("b.fbk")), "CCC");
  // No uploaded files leaves the errors null, which gives plain success.
  EXPECT_EQ(Serve({{"cmd", "upload"}, {"repository", "backups"}}).body, kSuccess);

  // A target directory that does not exist is not created: each file fails, even under one field name.
  auto four = upload("f", "c.fbk", "D");
  auto five = upload("f", "d.fbk", "E");
  r = Serve({{"cmd", "upload"}, {"repository", "backups"}, {"dir", "missing"}}, {four, five});
  auto parsed = weblib::ParseJson(r.body);
  ASSERT_TRUE(parsed.has_value()) << r.body;
  // Both failures are kept as separate members, even though they share the key "f".
  ASSERT_EQ(parsed->Find("errors")->members().size(), 2u);
  EXPECT_EQ(parsed->Find("errors")->members()[1].first, "f");
  EXPECT_FALSE(parsed->Find("success")->AsBoolean());
  EXPECT_FALSE(Exists(backups_.Sub("missing")));
}

// Calls MoveFileIntoPlace directly. other_fs_ lies under /dev/shm, so moving from it into target_
// takes the copy path whenever the two are on different devices.
class MoveFileIntoPlaceTest : public ::testing::Test {
 protected:
  // Entries of a directory other than the given ones: a failed or finished copy leaves no temporary file.
  static std::vector<std::string> Leftovers(const std::string& dir, const std::set<std::string>& expected) {
    std::vector<std::string> out;
    for (const auto& r : FindFiles(dir + "/*", 0xFF)) {
      if (r.name != "." && r.name != ".." && !expected.count(r.name)) out.push_back(r.name);
    }
    return out;
  }
  ScopedTempDir target_;
  ScopedTempDir other_fs_{"/dev/shm"};
};

TEST_F(MoveFileIntoPlaceTest, RenamesOnOneFileSystemAndCopiesAcross) {
  WriteFile(target_.Sub("src"), "same fs");
  WriteFile(target_.Sub("dst"), "replaced");
  EXPECT_TRUE(MoveFileIntoPlace(target_.Sub("src"), target_.Sub("dst")));
  EXPECT_EQ(ReadFile(target_.Sub("dst")), "same fs");
  EXPECT_FALSE(Exists(target_.Sub("src")));
  EXPECT_TRUE(MoveFileIntoPlace(target_.Sub("dst"), target_.Sub("dst")));  // same string: nothing to do
  EXPECT_EQ(ReadFile(target_.Sub("dst")), "same fs");

  // 3 << 20 is 3,145,728 bytes, more than the 1 MiB buffer of the read loop. The pattern varies
  // with position, so misplaced or dropped chunks show up as a mismatch.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  WriteFile(other_fs_.Sub("big"), big);
  EXPECT_TRUE(MoveFileIntoPlace(other_fs_.Sub("big"), target_.Sub("dst")));
  EXPECT_EQ(ReadFile(target_.Sub("dst")), big);
  EXPECT_FALSE(Exists(other_fs_.Sub("big")));
  // The temporary ".velmora-upload-" file has been renamed away, leaving only dst.
  EXPECT_EQ(Leftovers(target_.path(), {"dst"}), std::vector<std::string>{});
}

TEST_F(MoveFileIntoPlaceTest, FailedCopyKeepsTheExistingTargetAndLeavesNothing) {
  WriteFile(target_.Sub("dst"), "previous backup");
  // A source that cannot be copied (a directory on another file system): the copy fails after its
  // temporary file was made.
  testutil::MakeDirs(other_fs_.Sub("dir"));
  // The failure happens before any rename, so dst keeps its old content and the temporary file is
  // unlinked.
  EXPECT_FALSE(MoveFileIntoPlace(other_fs_.Sub("dir"), target_.Sub("dst")));
  EXPECT_EQ(ReadFile(target_.Sub("dst")), "previous backup");
  EXPECT_EQ(Leftovers(target_.path(), {"dst"}), std::vector<std::string>{});
  // A target that is a directory: the finished copy cannot be renamed over it.
  WriteFile(other_fs_.Sub("f"), "x");
  testutil::MakeDirs(target_.Sub("adir/inner"));
  // A rename cannot replace a non-empty directory. The source is unlinked only after a successful
  // rename, so it stays.
  EXPECT_FALSE(MoveFileIntoPlace(other_fs_.Sub("f"), target_.Sub("adir")));
  EXPECT_TRUE(Exists(other_fs_.Sub("f")));
  EXPECT_EQ(Leftovers(target_.path(), {"dst", "adir"}), std::vector<std::string>{});
  // Missing source, missing target directory, and a NUL byte in a name.
  EXPECT_FALSE(MoveFileIntoPlace(other_fs_.Sub("none"), target_.Sub("x")));
  EXPECT_FALSE(MoveFileIntoPlace(other_fs_.Sub("f"), target_.Sub("nodir/x")));
  EXPECT_FALSE(MoveFileIntoPlace(other_fs_.Sub("f"), target_.Sub(std::string("x\0y", 3))));
  EXPECT_FALSE(Exists(target_.Sub("x")));
  EXPECT_TRUE(Exists(other_fs_.Sub("f")));
}

// DownloadName drops one leading slash only and turns backslashes into slashes. That is how
// "..\\secret" becomes "../secret", which CheckPath then refuses. ClientFileName keeps what
// follows the last slash or backslash.
TEST(DownloadNameTest, Conversions) {
  EXPECT_EQ(DownloadName("/x.fbk"), "x.fbk");
  EXPECT_EQ(DownloadName("//x.fbk"), "/x.fbk");
  EXPECT_EQ(DownloadName("..\\secret"), "../secret");
  EXPECT_EQ(ClientFileName("C:\\Users\\me\\a.fbk"), "a.fbk");
  EXPECT_EQ(ClientFileName("/home/me/b.fbk"), "b.fbk");
  EXPECT_EQ(ClientFileName("plain"), "plain");
}

TEST_F(FileTreePanelTest, Downloads) {
  handler_.SetOperations(handler_.Operations() | fpoDownload);
  // The table maps the extension "vpt1" to a test MIME type.
  WriteFile(trace_.Sub("mime.types"), "application/x-velmora-panel-test vpt1\n");
  handler_.SetMimeTypesFile(trace_.Sub("mime.types"));
  WriteFile(backups_.Sub("x.vpt1"), "backup bytes");
  WriteFile(backups_.Sub("noext"), "plain");
  testutil::MakeDirs(backups_.Sub("dir"));
  ASSERT_EQ(::mkfifo(backups_.Sub("fifo").c_str(), 0644), 0);
  auto download = [&](const std::string& path) {
    return Serve({{"cmd", "download"}, {"repository", "backups"}, {"path", path}});
  };

  Reply r = download("/x.vpt1");
  // Content-Length 12 is the size of "backup bytes". The disposition value shows two blanks after
  // the colon.
  EXPECT_EQ(r.text,
            "Status: 200 OK\r\nContent-Type: application/x-velmora-panel-test\r\nContent-Length: 12\r\n"
            "Content-Disposition:  attachment; filename=x.vpt1\r\n\r\nbackup bytes");
  r = download("noext");
  // Without an extension the type stays empty, and the expected text has no Content-Type line.
  EXPECT_EQ(r.text, "Status: 200 OK\r\nContent-Length: 5\r\nContent-Disposition:  attachment; filename=noext\r\n\r\nplain");
  // A missing file and an empty path both give a bare 404 reply with no body.
  for (const char* missing : {"nothing.fbk", ""}) {
    r = download(missing);
    EXPECT_EQ(r.text, "Status: 404 OK\r\nContent-Type: text/html\r\n\r\n") << missing;
  }
  EXPECT_EQ(download("..\\secret").body, Error("Invalid path: \"../secret\""));
  // Neither a directory nor a FIFO has bytes to send; the FIFO must not block the request.
  EXPECT_EQ(download("dir").body, Error("Unable to open file \"" + backups_.Sub("dir") + "\""));
  EXPECT_EQ(download("fifo").body, Error("Unable to open file \"" + backups_.Sub("fifo") + "\""));

  // A name with CR and LF cannot add header lines.
  const std::string evil = "evil\r\nX-Injected: yes.vpt1";
  WriteFile(backups_.Sub(evil), "e");
  r = download(evil);
  EXPECT_EQ(r.text.find("\r\nX-Injected"), std::string::npos) << r.text;
  // CR and LF are each replaced by "_" when the header is written, so the name stays inside a
  // single header line.
  EXPECT_NE(r.text.find("Content-Disposition:  attachment; filename=evil__X-Injected: yes.vpt1\r\n"), std::string::npos)
      << r.text;

  // A table that cannot be read fails the download with its error.
  TFileTreePanelHandler other(trace_.Sub("tree2.log"));
  other.SetOperations(fpoDownload);
  other.Repositories().AddRepository("backups", backups_.path());
  other.SetMimeTypesFile(trace_.Sub("none.types"));
  weblib::Request request(weblib::CgiEnvironment(), "POST", "");
  request.mutable_content_fields().Add("cmd", "download");
  request.mutable_content_fields().Add("repository", "backups");
  request.mutable_content_fields().Add("path", "x.vpt1");
  int fd = ::memfd_create("reply", MFD_CLOEXEC);
  weblib::Response response(fd);
  bool handled = false;
  other.HandleRequest(request, response, handled);
  std::string text(4096, '\0');
  // pread reads from offset 0 whatever the file position, and the string is cut down to the byte
  // count read.
  text.resize(static_cast<size_t>(::pread(fd, text.data(), text.size(), 0)));
  ::close(fd);
  EXPECT_NE(text.find(Error("Unable to open file \"" + trace_.Sub("none.types") + "\"")), std::string::npos) << text;
}

}  // namespace
}  // namespace velmora
