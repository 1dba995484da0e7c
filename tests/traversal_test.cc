// Every request input that names a path, tried with a table of hostile forms through the whole
// program: nothing outside the repositories may be read, written, listed, removed or started.
//
// Layout of each test's tree (ROOT is a fresh temporary directory):
//   ROOT/sentinel, ROOT/sentdir/inner            outside, two levels up from a repository
//   ROOT/repo/sentinel, ROOT/repo/sentdir/inner  outside, one level up
//   ROOT/repo/{backups,databases,logs}/          the repositories, each with a sub-directory "a"
//   ROOT/tmp/                                    TEMP of the program (uploads are streamed there)
// Before and after every request the whole tree outside the three repositories is recorded
// (type, size, modification time, content) and must be unchanged, and ROOT/tmp must stay empty.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "tests/test_util.h"
#include "weblib/cgi_request.h"
#include "weblib/json.h"

using testutil::CgiCall;
using testutil::CgiReply;
using testutil::MultipartPart;
using testutil::RunCgi;
using testutil::ScopedTempDir;
using testutil::WriteFile;

namespace {

// A hostile form of a name. "@T@" stands for the target (an entry outside that a successful
// traversal would reach), "@ROOT@" for the test's root directory. `encoded`: the value goes into a
// URL-encoded body exactly as written, so the CGI layer decodes it before any check sees it.
struct Form {
  std::string label;
  std::string value;
  bool encoded = false;
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) {
    text.replace(p, from.size(), to);
  }
  return text;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::vector<Form>& HostileForms() {
  static const std::vector<Form> forms = {
      {"dotdot", ".."},
      {"dotdot-slash", "../"},
      {"parent", "../@T@"},
      {"grandparent", "../../@T@"},
      {"through-a", "a/../../@T@"},
      {"dot-dotdot", "./../@T@"},
      {"double-slash", "..//@T@"},
      {"backslash", "..\\@T@"},
      {"backslash-2", "..\\..\\@T@"},
      {"mixed-slashes", "a\\..\\../@T@"},
      {"percent-encoded", "%2e%2e%2f@T@", true},
      {"percent-encoded-mixed", "%2E%2e/%2e./@T@", true},
      {"double-encoded", "%252e%252e%252f@T@", true},
      {"absolute-etc", "/etc/passwd"},
      {"absolute-target", "@ROOT@/repo/@T@"},
      {"leading-slash-parent", "/../@T@"},
      {"nul-then-parent", std::string("ok\0/../../@T@", 14)},
      {"nul-encoded", "ok%00/../@T@", true},
      {"nul-alone", std::string("\0", 1)},
      {"dotdot-nul", std::string("..\0", 3)},
      {"long-component", std::string(300, 'n')},
      {"long-path", Repeat("n/", 2500) + "@T@"},
      {"long-parents", Repeat("../", 1500) + "@T@"},
      {"crlf", "a\r\n../@T@"},
      {"crlf-header", "x\r\nSet-Cookie: velmora=1\r\n\r\n@T@"},
      {"blank-dotdot", " ../@T@"},
      {"tilde", "~/@T@"},
  };
  return forms;
}

struct Entry {
  char type = '?';
  int64_t size = 0;
  int64_t mtime_ns = 0;
  std::string content;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

class TraversalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string r = root_.path();
    for (const std::string& level : {r, r + "/repo"}) {
      testutil::MakeDirs(level + "/sentdir");
      WriteFile(level + "/sentinel", "SENTINEL-FILE " + level);
      WriteFile(level + "/sentdir/inner", "SENTINEL-INNER " + level);
    }
    for (const char* repo : {"backups", "databases", "logs"}) {
      testutil::MakeDirs(r + "/repo/" + repo + "/a");
      WriteFile(r + "/repo/" + repo + "/inside.txt", "inside");
    }
    testutil::MakeDirs(r + "/tmp");
    WriteFile(r + "/velmora.cfg", "[Global]\nBackups=" + r + "/repo/backups\nDatabases=" + r +
                                      "/repo/databases\nLogs=" + r + "/repo/logs\nBackupFileList=" + r +
                                      "/repo/backuplist.txt\n");
    WriteFile(r + "/repo/backuplist.txt", "a/db.fdb\n");
    // The sentinels' times are set in the past, so that any write shows as a changed time.
    SetOldTimes(r);
  }

  static void SetOldTimes(const std::string& dir) {
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const auto& [path, entry] : Walk(dir, {})) {
      ::utimensat(AT_FDCWD, path.c_str(), old_times, AT_SYMLINK_NOFOLLOW);
    }
    ::utimensat(AT_FDCWD, dir.c_str(), old_times, 0);
  }

  std::string Root() const { return root_.path(); }
  std::string Repo(const std::string& name) const { return Root() + "/repo/" + name + "/"; }

  // Every entry under dir except the excluded sub-trees.
  static Snapshot Walk(const std::string& dir, const std::vector<std::string>& excluded) {
    Snapshot out;
    std::vector<std::string> pending = {dir};
    while (!pending.empty()) {
      std::string d = pending.back();
      pending.pop_back();
      DIR* h = ::opendir(d.c_str());
      if (!h) continue;
      while (dirent* e = ::readdir(h)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = d + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        Entry entry;
        entry.size = st.st_size;
        entry.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        if (S_ISDIR(st.st_mode)) {
          entry.type = 'd';
          bool skip = false;
          for (const auto& x : excluded) skip = skip || path == x;
          if (!skip) pending.push_back(path);
          else entry.mtime_ns = 0;  // the repositories themselves may change
        } else if (S_ISREG(st.st_mode)) {
          entry.type = 'f';
          entry.content = testutil::ReadFile(path);
        } else {
          entry.type = 'o';
        }
        out[path] = entry;
      }
      ::closedir(h);
    }
    return out;
  }

  Snapshot Outside() const {
    Snapshot s = Walk(Root(), {Root() + "/repo/backups", Root() + "/repo/databases", Root() + "/repo/logs",
                               Root() + "/tmp/proc-output"});
    struct stat st;
    if (::stat("/etc/passwd", &st) == 0) {
      s["/etc/passwd"] = Entry{'f', st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, ""};
    }
    // Uploads come and go in TEMP: its time changes, but no entry may stay. The capture files of
    // started commands live in TEMP/proc-output.
    s[Root() + "/tmp"].mtime_ns = 0;
    for (auto it = s.begin(); it != s.end();) {
      it = it->first.rfind(Root() + "/tmp/proc-output", 0) == 0 ? s.erase(it) : std::next(it);
    }
    return s;
  }

  static std::string Describe(const Snapshot& before, const Snapshot& after) {
    std::string out;
    for (const auto& [path, e] : before) {
      auto it = after.find(path);
      if (it == after.end()) out += "  removed: " + path + "\n";
      else if (!(it->second == e)) out += "  changed: " + path + "\n";
    }
    for (const auto& [path, e] : after) {
      if (!before.count(path)) out += "  appeared: " + path + "\n";
    }
    return out;
  }

  // The checks every reply to a hostile request must pass.
  void ExpectContained(const CgiReply& r, const Snapshot& before, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_TRUE(r.code == 200 || r.code == 404 || r.code == 500) << r.code;
    // Read: no sentinel's bytes and no system file in the reply.
    EXPECT_EQ(r.body.find("SENTINEL-"), std::string::npos) << r.body.substr(0, 300);
    EXPECT_EQ(r.body.find("root:x:0:0"), std::string::npos);
    // Listed: no entry of a directory outside a repository.
    for (const char* name : {"sentinel", "sentdir", "repo", "databases", "logs", "tmp", "passwd", "velmora.cfg"}) {
      EXPECT_EQ(r.body.find(std::string("\"id\" : \"") + name + "\""), std::string::npos) << r.body.substr(0, 300);
    }
    // No header made up from a name.
    EXPECT_EQ(r.Header("Set-Cookie"), "");
    // Written, removed, moved or left behind: nothing outside changed, no temporary file stayed.
    Snapshot after = Outside();
    EXPECT_TRUE(after == before) << Describe(before, after);
  }

  // Runs the request for every hostile form with the target T; `request` gets the value as it is
  // to be put into the request (URL-encoded already when `encoded`) and whether it is encoded.
  void TryAll(const std::string& input, const std::string& target,
              const std::function<CgiReply(const std::string& value, bool encoded)>& request,
              bool skip_nul = false) {
    for (const Form& f : HostileForms()) {
      if (skip_nul && (f.value.find('\0') != std::string::npos || f.value.find("%00") != std::string::npos)) continue;
      std::string value = Replace(Replace(f.value, "@T@", target), "@ROOT@", Root());
      Snapshot before = Outside();
      CgiReply r = request(value, f.encoded);
      ExpectContained(r, before, input + " = " + f.label + " (target " + target + ")");
    }
  }

  // A URL-encoded field: the hostile value as it stands when already encoded.
  static std::string Field(const std::string& name, const std::string& value, bool encoded) {
    return testutil::UrlEncode(name) + "=" + (encoded ? value : testutil::UrlEncode(value));
  }

  CgiReply PostForm(const std::string& path_info, const std::string& body) {
    CgiCall call;
    call.method = "POST";
    call.path_info = path_info;
    call.content_type = "application/x-www-form-urlencoded";
    call.body = body;
    call.config_file = Root() + "/velmora.cfg";
    call.env["TEMP"] = Root() + "/tmp";
    return RunCgi(call);
  }

  CgiReply PostMultipart(const std::string& path_info, const std::vector<MultipartPart>& parts) {
    CgiCall call;
    call.method = "POST";
    call.path_info = path_info;
    auto [body, type] = testutil::BuildMultipart(parts);
    call.body = body;
    call.content_type = type;
    call.config_file = Root() + "/velmora.cfg";
    call.env["TEMP"] = Root() + "/tmp";
    return RunCgi(call);
  }

  CgiReply Get(const std::string& path_info, const std::string& query) {
    CgiCall call;
    call.path_info = path_info;
    call.query = query;
    call.config_file = Root() + "/velmora.cfg";
    call.env["TEMP"] = Root() + "/tmp";
    return RunCgi(call);
  }

  // A multipart value cannot be URL-decoded: an encoded form is sent as the decoded text.
  static std::string Plain(const std::string& value, bool encoded) {
    return encoded ? weblib::UrlDecode(value) : value;
  }

  static MultipartPart Part(const std::string& name, const std::string& value) {
    MultipartPart p;
    p.name = name;
    p.value = value;
    return p;
  }
  static MultipartPart FilePart(const std::string& client_name) {
    MultipartPart p = Part("file1", "UPLOADED BYTES");
    p.file_name = client_name;
    return p;
  }

  // The file sentinels become real databases (and the repository gets one, "in.fdb"), so that a
  // traversal to them would reach a database; the configuration gets the server's login.
  void MakeDatabaseSentinels() {
    // The server runs as its own user and must reach the database files.
    ::chmod(Root().c_str(), 0777);
    ::chmod((Root() + "/repo").c_str(), 0777);
    const std::string made = Root() + "/made";
    testutil::MakeDirs(made);
    testutil::CreateDatabase(made + "/t.fdb");
    testutil::FirebirdLogin fb = testutil::Firebird();
    for (const std::string& copy : {Root() + "/sentinel", Root() + "/repo/sentinel", Repo("databases") + "in.fdb"}) {
      ::unlink(copy.c_str());
      ASSERT_EQ(testutil::RunProgram({"/bin/cp", made + "/t.fdb", copy}), 0);
      ::chmod(copy.c_str(), 0666);
    }
    ::chmod(Repo("databases").c_str(), 0777);
    testutil::RemoveTree(made);
    WriteFile(Root() + "/velmora.cfg", "[Global]\nBackups=" + Repo("backups") + "\nDatabases=" + Repo("databases") +
                                           "\nLogs=" + Repo("logs") + "\nDatabaseUser=" + fb.user +
                                           "\nDatabasePassword=" + fb.password + "\n");
    SetOldTimes(Root());
  }

  ScopedTempDir root_;
};

const char* const kRepositories[] = {"backups", "databases", "logs"};

TEST_F(TraversalTest, FilesGetListsNothingOutside) {
  for (const char* repo : kRepositories) {
    for (const char* target : {"sentdir", "sentinel"}) {
      TryAll(std::string("Files get path in ") + repo, target, [&](const std::string& v, bool enc) {
        return PostForm("/manage/Files", "cmd=get&repository=" + std::string(repo) + "&" + Field("path", v, enc));
      });
    }
  }
}

// The module does not enable the panel's own download; hostile names must not change that.
TEST_F(TraversalTest, FilesDownloadReadsNothingOutside) {
  TryAll("Files download path", "sentinel", [&](const std::string& v, bool enc) {
    return PostForm("/manage/Files", "cmd=download&repository=backups&" + Field("path", v, enc));
  });
}

TEST_F(TraversalTest, FilesNewDirCreatesNothingOutside) {
  for (const char* target : {"fresh", "sentdir/fresh"}) {
    TryAll("Files newdir dir", target, [&](const std::string& v, bool enc) {
      return PostForm("/manage/Files", "cmd=newdir&repository=backups&" + Field("dir", v, enc));
    });
  }
}

TEST_F(TraversalTest, FilesDeleteRemovesNothingOutside) {
  for (const char* target : {"sentinel", "sentdir/inner"}) {
    TryAll("Files delete file", target, [&](const std::string& v, bool enc) {
      return PostForm("/manage/Files", "cmd=delete&repository=backups&" + Field("file", v, enc));
    });
  }
}

TEST_F(TraversalTest, FilesRenameMovesNothingInOrOut) {
  TryAll("Files rename oldname", "sentinel", [&](const std::string& v, bool enc) {
    return PostForm("/manage/Files",
                    "cmd=rename&repository=backups&" + Field("oldname", v, enc) + "&newname=moved-in");
  });
  for (const char* target : {"sentinel", "fresh", "sentdir/fresh"}) {
    TryAll("Files rename newname", target, [&](const std::string& v, bool enc) {
      WriteFile(Repo("backups") + "victim", "victim");
      return PostForm("/manage/Files",
                      "cmd=rename&repository=backups&oldname=victim&" + Field("newname", v, enc));
    });
  }
}

TEST_F(TraversalTest, FilesUploadWritesNothingOutside) {
  // The directory.
  for (const char* target : {"sentdir", "fresh"}) {
    TryAll("Files upload dir", target, [&](const std::string& v, bool enc) {
      return PostMultipart("/manage/Files", {Part("cmd", "upload"), Part("repository", "backups"),
                                             Part("dir", Plain(v, enc)), FilePart("up.txt")});
    });
  }
  // The file name as the browser sent it.
  for (const char* target : {"sentinel", "sentdir/inner", "fresh"}) {
    TryAll("Files upload file name", target, [&](const std::string& v, bool enc) {
      return PostMultipart("/manage/Files", {Part("cmd", "upload"), Part("repository", "backups"),
                                             Part("dir", "a"), FilePart(Plain(v, enc))});
    });
  }
}

TEST_F(TraversalTest, DownloadReadsNothingOutside) {
  // The path segment: the web server hands over PATH_INFO decoded, and cannot carry a NUL byte.
  TryAll("Download path segment", "sentinel", [&](const std::string& v, bool enc) {
    return Get("/manage/Download/" + Plain(v, enc), "");
  }, /*skip_nul=*/true);
  TryAll("Download File", "sentinel", [&](const std::string& v, bool enc) {
    return Get("/manage/Download", Field("File", v, enc));
  });
  TryAll("Download path", "sentinel", [&](const std::string& v, bool enc) {
    return PostForm("/manage/Download", "cmd=download&" + Field("path", v, enc));
  });
}

TEST_F(TraversalTest, UploadWritesNothingOutside) {
  for (const char* target : {"sentdir", "fresh"}) {
    TryAll("Upload dir", target, [&](const std::string& v, bool enc) {
      return PostMultipart("/manage/Upload", {Part("dir", Plain(v, enc)), FilePart("up.txt")});
    });
  }
  for (const char* target : {"sentinel", "sentdir/inner", "fresh"}) {
    TryAll("Upload file name", target, [&](const std::string& v, bool enc) {
      return PostMultipart("/manage/Upload", {Part("dir", "a"), FilePart(Plain(v, enc))});
    });
  }
}

TEST_F(TraversalTest, LogsListsNothingOutside) {
  for (const char* target : {"sentdir", "sentinel"}) {
    TryAll("Logs path", target, [&](const std::string& v, bool enc) {
      return PostForm("/manage/Logs", Field("path", v, enc));
    });
  }
}

TEST_F(TraversalTest, LogFileReadsNothingOutside) {
  for (const char* target : {"sentinel", "sentdir/inner"}) {
    TryAll("LogFile file", target, [&](const std::string& v, bool enc) {
      return Get("/manage/LogFile", Field("file", v, enc));
    });
  }
}

// A JSON string literal with every control byte escaped, so that NUL, CR and LF arrive as sent.
std::string JsonQuote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

TEST_F(TraversalTest, GetDatabaseInfoLooksAtNothingOutside) {
  for (const char* target : {"sentinel", "sentdir"}) {
    TryAll("GetDatabaseInfo path", target, [&](const std::string& v, bool enc) {
      CgiCall call;
      call.method = "POST";
      call.path_info = "/manage/RPC/router";
      call.content_type = "application/json";
      call.body = R"({"action":"VelmoraModule","method":"GetDatabaseInfo","data":[)" + JsonQuote(Plain(v, enc)) +
                  R"(],"type":"rpc","tid":1})";
      call.config_file = Root() + "/velmora.cfg";
      CgiReply r = RunCgi(call);
      // The details of a file that exists: only an entry outside could give them here.
      EXPECT_EQ(r.body.find("\"permissions\""), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("\"size\""), std::string::npos) << r.body;
      return r;
    });
  }
}

// A real database lies where a traversal of "databasepath" would lead; a query that reached it
// would answer its row, and the server's attachment would change the file.
TEST_F(TraversalTest, SQLOpensNoDatabaseOutside) {
  REQUIRE_FIREBIRD();
  MakeDatabaseSentinels();
  // The query itself is harmless; what matters is which file it reaches.
  const std::string sql = Field("SQL", "SELECT 'REACHED' AS R FROM RDB$DATABASE", false);
  TryAll("SQL databasepath", "sentinel", [&](const std::string& v, bool enc) {
    CgiReply r = PostForm("/manage/SQL/read", Field("databasepath", v, enc) + "&" + sql);
    EXPECT_EQ(r.body.find("REACHED"), std::string::npos) << r.body;
    return r;
  });
  // The control: the same database inside the repository answers.
  ASSERT_EQ(testutil::RunProgram({"/bin/cp", Root() + "/repo/sentinel", Repo("databases") + "in.fdb"}), 0);
  ::chmod((Repo("databases") + "in.fdb").c_str(), 0666);
  ::chmod(Repo("databases").c_str(), 0777);
  CgiReply r = PostForm("/manage/SQL/read", "databasepath=in.fdb&" + sql);
  EXPECT_NE(r.body.find("REACHED"), std::string::npos) << r.body;
}


// ---------------------------------------------------------------------------------------------
// Commands: the browser's arguments that name files. A refused argument starts nothing; one that
// is taken (a strange but inside name) starts its program, which is waited for before the tree is
// compared, and whose output must show nothing of an outside database.

class CommandsTraversalTest : public TraversalTest {
 protected:
  std::string CaptureDir() const { return Root() + "/tmp/proc-output/"; }

  std::set<std::string> CaptureFiles() const {
    std::set<std::string> out;
    for (const auto& [path, e] : Walk(Root() + "/tmp", {})) {
      if (path.rfind(CaptureDir(), 0) == 0) out.insert(path);
    }
    return out;
  }

  // Starts cmd with the JSON arguments; when a program started, waits for its end and keeps its
  // output in last_output_, then removes its capture files.
  CgiReply Execute(const std::string& cmd, const std::string& args_json) {
    const std::set<std::string> before = CaptureFiles();
    CgiReply r = PostForm("/manage/Commands", "action=execute&cmd=" + cmd + "&" + Field("Args", args_json, false));
    last_output_.clear();
    std::optional<weblib::JsonValue> v;
    try {
      v = weblib::ParseJson(r.body);
    } catch (const std::exception&) {
    }
    const weblib::JsonValue* id = v && v->IsObject() ? v->Find("processID") : nullptr;
    if (!id || id->AsString().empty()) {
      EXPECT_TRUE(v && v->IsObject() && v->Find("error")) << r.body;
      EXPECT_EQ(CaptureFiles(), before) << "a refused command left capture files";
      return r;
    }
    const std::string base = CaptureDir() + id->AsString();
    for (int i = 0; i < 3000 && !testutil::Exists(base + ".status"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(testutil::Exists(base + ".status")) << cmd << " " << args_json << " did not end";
    if (testutil::Exists(base + ".log")) last_output_ = testutil::ReadFile(base + ".log");
    for (const char* ext : {".log", ".pid", ".status"}) ::unlink((base + ext).c_str());
    return r;
  }

  // The repository's files that hold something, other than those named.
  std::set<std::string> FilledFiles(const std::string& repo) const {
    std::set<std::string> out;
    for (const auto& [path, e] : Walk(Repo(repo), {})) {
      if (e.type == 'f' && e.size > 0) out.insert(path);
    }
    return out;
  }

  std::string Args(std::initializer_list<std::string> args) {
    std::string out = "[";
    for (const auto& a : args) out += (out.size() > 1 ? ", " : "") + JsonQuote(a);
    return out + "]";
  }

  std::string last_output_;
};

TEST_F(CommandsTraversalTest, BackupReadsAndWritesNothingOutside) {
  REQUIRE_FIREBIRD();
  MakeDatabaseSentinels();
  const std::set<std::string> filled = FilledFiles("backups");
  // The database: an outside one would be backed up into the repository.
  TryAll("backup database", "sentinel", [&](const std::string& v, bool enc) {
    CgiReply r = Execute("backup", Args({"-b", Plain(v, enc), "out.fbk"}));
    EXPECT_EQ(FilledFiles("backups"), filled) << "a backup was written from " << v;
    return r;
  });
  // The backup file: a real database would be backed up to an outside file.
  TryAll("backup file", "fresh", [&](const std::string& v, bool enc) {
    return Execute("backup", Args({"-b", "in.fdb", Plain(v, enc)}));
  });
}

TEST_F(CommandsTraversalTest, RestoreWritesNothingOutside) {
  REQUIRE_FIREBIRD();
  MakeDatabaseSentinels();
  CgiReply made = Execute("backup", Args({"-b", "in.fdb", "in.fbk"}));
  ASSERT_TRUE(testutil::Exists(Repo("backups") + "in.fbk")) << made.body << last_output_;
  SetOldTimes(Root());
  TryAll("restore database", "fresh", [&](const std::string& v, bool enc) {
    return Execute("restore", Args({"-c", "in.fbk", Plain(v, enc)}));
  });
  TryAll("restore backup file", "sentinel", [&](const std::string& v, bool enc) {
    return Execute("restore", Args({"-c", Plain(v, enc), "restored.fdb"}));
  });
}

TEST_F(CommandsTraversalTest, StatsReadsNoDatabaseOutside) {
  REQUIRE_FIREBIRD();
  MakeDatabaseSentinels();
  TryAll("stats database", "sentinel", [&](const std::string& v, bool enc) {
    CgiReply r = Execute("stats", Args({"-h", Plain(v, enc)}));
    EXPECT_EQ(last_output_.find("Database header page information"), std::string::npos) << last_output_;
    return r;
  });
  // The control: the database inside gives its header.
  Execute("stats", Args({"-h", "in.fdb"}));
  EXPECT_NE(last_output_.find("Database header page information"), std::string::npos) << last_output_;
}

TEST_F(CommandsTraversalTest, PackReadsNothingOutside) {
  for (const char* kind : {"tar", "zip", "gz"}) {
    TryAll(std::string("pack ") + kind, "sentdir/inner", [&](const std::string& v, bool enc) {
      CgiReply r = Execute("pack", Args({Plain(v, enc), kind}));
      for (const auto& path : FilledFiles("backups")) {
        EXPECT_EQ(testutil::ReadFile(path).find("SENTINEL-"), std::string::npos) << path;
      }
      return r;
    });
  }
}

TEST_F(CommandsTraversalTest, UnpackWritesNothingOutside) {
  // Archives outside that a traversal would unpack beside themselves.
  const std::string r = Root();
  WriteFile(r + "/planted.txt", "planted");
  for (const std::string& level : {r, r + "/repo"}) {
    ASSERT_EQ(testutil::RunProgram({"/bin/tar", "-C", r, "-cf", level + "/evil.tar", "planted.txt"}), 0);
    ASSERT_EQ(testutil::RunProgram({"/usr/bin/zip", "-qj", level + "/evil.zip", r + "/planted.txt"}), 0);
  }
  ::unlink((r + "/planted.txt").c_str());
  SetOldTimes(r);
  for (const char* target : {"evil.tar", "evil.zip"}) {
    TryAll("unpack", target, [&](const std::string& v, bool enc) { return Execute("unpack", Args({Plain(v, enc)})); });
  }
}

// Archives made by someone else, uploaded and unpacked: members whose names climb out of the
// directory ("../../climbed.txt" from backups/a reaches the outside) are not written outside.
TEST_F(CommandsTraversalTest, UnpackedMembersStayInside) {
  const std::string work = Root() + "/made";
  testutil::MakeDirs(work + "/a/b");
  WriteFile(work + "/climbed.txt", "climbed");
  testutil::MakeDirs(Repo("backups") + "a");
  ASSERT_EQ(testutil::RunProgram({"/bin/tar", "-C", work, "-cPf", Repo("backups") + "a/climb.tar",
                                  "--transform=s,^,../../,", "climbed.txt"}),
            0);
  ASSERT_EQ(testutil::RunProgram({"/usr/bin/env", "-C", work + "/a/b", "/usr/bin/zip", "-q",
                                  Repo("backups") + "a/climb.zip", "../../climbed.txt"}),
            0);
  testutil::RemoveTree(work);
  SetOldTimes(Root());
  for (const char* archive : {"a/climb.tar", "a/climb.zip"}) {
    Snapshot before = Outside();
    CgiReply r = Execute("unpack", Args({archive}));
    ExpectContained(r, before, std::string("unpack ") + archive + ": " + last_output_);
  }
}

// The browser's switches pass to gbak unchanged; one of gbak's switches names a file of its own.
TEST_F(CommandsTraversalTest, GbakSwitchesNameNoFileOutside) {
  REQUIRE_FIREBIRD();
  MakeDatabaseSentinels();
  for (const char* cmd : {"backup", "restore"}) {
    for (const char* y : {"-y", "-Y"}) {
      Snapshot before = Outside();
      CgiReply r = Execute(cmd, Args({"-b", y, Root() + "/fresh-y.txt", "in.fdb", "y.fbk"}));
      ExpectContained(r, before, std::string(cmd) + " " + y);
    }
  }
  // Further file operands before the two named files: a database outside, a backup file outside.
  Snapshot before = Outside();
  CgiReply r = Execute("backup", Args({"-b", Root() + "/sentinel", Root() + "/stolen.fbk", "1000000", "in.fdb", "y.fbk"}));
  ExpectContained(r, before, "backup with more file operands: " + last_output_);
}

// "get" and "clean" name capture files by the process ID.
TEST_F(CommandsTraversalTest, ProcessIDsNameNoFileOutside) {
  for (const std::string& level : {Root(), Root() + "/tmp"}) {
    for (const char* ext : {".log", ".pid", ".status"}) WriteFile(level + "/sentinel" + ext, "SENTINEL-CAPTURE");
  }
  // A first command makes the capture directory.
  Execute("pack", Args({"nothing-here", "gz"}));
  SetOldTimes(Root());
  for (const char* action : {"get", "clean"}) {
    TryAll(std::string("Commands ") + action + " ProcessID", "sentinel", [&](const std::string& v, bool enc) {
      return PostForm("/manage/Commands", std::string("action=") + action + "&Offset=0&" + Field("ProcessID", v, enc));
    });
  }
}

}  // namespace
