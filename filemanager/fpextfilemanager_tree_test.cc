// Enumeration, repositories and the directory tree, on real directories.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "filemanager/fpextfilemanager.h"
#include "tests/test_util.h"

namespace velmora {
namespace {

using testutil::ScopedTempDir;
using testutil::WriteFile;

// Local time as seconds since the epoch.
int64_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&tm));
}

void SetModificationTime(const std::string& path, int64_t t) {
  struct timeval tv[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

// A directory with one entry of every kind the enumeration tells apart. The socket's descriptor
// is kept open only while it is bound.
class EntryKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_.Sub("a"), "aaaa");
    WriteFile(dir_.Sub(".hidden"), "h");
    WriteFile(dir_.Sub("ro"), "r");
    ASSERT_EQ(::chmod(dir_.Sub("ro").c_str(), 0444), 0);
    ASSERT_EQ(::mkfifo(dir_.Sub("fifo").c_str(), 0644), 0);
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::string sock = dir_.Sub("sock");
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
    ASSERT_EQ(::symlink("nowhere", dir_.Sub("dangling").c_str()), 0);
    ASSERT_EQ(::symlink("a", dir_.Sub("link_to_file").c_str()), 0);
    testutil::MakeDirs(dir_.Sub("s"));
    ASSERT_EQ(::symlink("s", dir_.Sub("link_to_dir").c_str()), 0);
  }

  std::map<std::string, TSearchRec> Find(int32_t attributes, const std::string& mask = "*") {
    std::map<std::string, TSearchRec> out;
    for (const TSearchRec& r : FindFiles(dir_.path() + "/" + mask, attributes)) out[r.name] = r;
    return out;
  }

  static std::set<std::string> Names(const std::map<std::string, TSearchRec>& m) {
    std::set<std::string> out;
    for (const auto& [name, rec] : m) out.insert(name);
    return out;
  }

  ScopedTempDir dir_;
};

TEST_F(EntryKindsTest, SearchAttributesSelectEntryKinds) {
  using Names = std::set<std::string>;
  struct Case {
    int32_t attributes;
    Names expected;
  } cases[] = {
      {0, {"a", "ro", "link_to_file"}},
      {faDirectory, {"a", "ro", "link_to_file", ".", "..", "s", "link_to_dir"}},
      {faHidden, {"a", "ro", "link_to_file", ".hidden"}},
      {faSysFile, {"a", "ro", "link_to_file", "fifo", "sock"}},
      // Links are then examined themselves: a dangling one appears, and a link to a directory is
      // no directory.
      {faSymLink, {"a", "ro", "link_to_file", "dangling", "link_to_dir"}},
      {0xFF, {"a", "ro", "link_to_file", ".", "..", "s", ".hidden", "fifo", "sock", "dangling", "link_to_dir"}},
      // Only the low 8 bits count.
      {0x100 | faHidden, {"a", "ro", "link_to_file", ".hidden"}},
  };
  for (const Case& c : cases) EXPECT_EQ(this->Names(Find(c.attributes)), c.expected) << c.attributes;
}

TEST_F(EntryKindsTest, AttributeBitsSizeAndTime) {
  SetModificationTime(dir_.Sub("a"), 1299334029);
  auto all = Find(0xFF);
  EXPECT_EQ(all["a"].attr, faArchive);
  EXPECT_EQ(all["a"].size, 4);
  EXPECT_EQ(all["a"].time, 1299334029);
  EXPECT_EQ(all["ro"].attr, faArchive | faReadOnly);
  EXPECT_EQ(all[".hidden"].attr, faArchive | faHidden);
  EXPECT_EQ(all["fifo"].attr, faArchive | faSysFile);
  EXPECT_EQ(all["sock"].attr, faArchive | faSysFile);
  EXPECT_EQ(all["s"].attr, faArchive | faDirectory);
  EXPECT_EQ(all["."].attr, faArchive | faDirectory);  // "." and ".." are not hidden
  EXPECT_EQ(all["dangling"].attr, faArchive | faSymLink);
  EXPECT_EQ(all["link_to_dir"].attr, faArchive | faSymLink);
  // Followed, a link takes the attributes of what it leads to.
  EXPECT_EQ(Find(faDirectory)["link_to_dir"].attr, faArchive | faDirectory);
  EXPECT_EQ(Find(0)["link_to_file"].size, 4);
}

TEST_F(EntryKindsTest, MasksNarrowTheEnumeration) {
  EXPECT_EQ(Names(Find(faHidden, "*")).count(".hidden"), 1u);
  EXPECT_EQ(Names(Find(0, "l*")), (std::set<std::string>{"link_to_file"}));
  EXPECT_EQ(Names(Find(0, "?")), (std::set<std::string>{"a"}));
  EXPECT_TRUE(Find(0, "*.*").empty());  // needs a dot
  EXPECT_TRUE(FindFiles(dir_.Sub("missing") + "/*", 0xFF).empty());
  EXPECT_TRUE(FindFiles(dir_.Sub("a") + "/*", 0xFF).empty());  // a file is no directory
}

TEST(MatchesMaskTest, Wildcards) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"x.fbk", "*", true},         {".hidden", "*", true},       {"x.fbk", "*.fbk", true},
      {"x.FBK", "*.fbk", false},    {"x.fbk.gz", "*.fbk", false}, {"abc", "a?c", true},
      {"ac", "a?c", false},         {"emp", "*.*", false},        {"emp.", "*.*", true},
      {"empdb_1.fbk", "emp*.*", true}, {"aXbXc", "a*b*c", true}, {"abcabd", "*abd", true},
      {"", "*", true},              {"abc", "", false},           {"a*c", "a*c", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " " << c.mask;
}

TEST(ExtractRelativePathTest, Cases) {
  struct Case {
    const char* base;
    const char* file;
    const char* expected;
  } cases[] = {
      {"/srv/b/", "/srv/b/x.fbk", "x.fbk"},
      {"/srv/b/", "/srv/b/sub/x.fbk", "sub/x.fbk"},
      {"/srv/B/", "/srv/b/sub/x.fbk", "sub/x.fbk"},  // parts compared without case
      {"/srv/data/", "/srv/backups/x.fdb", "../backups/x.fdb"},
      {"/srv/data/", "/other/a/x.fdb", "../../other/a/x.fdb"},
      {"/srv//b/", "/srv/b//sub/x", "sub/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractRelativePath(c.base, c.file), c.expected) << c.base << " " << c.file;
}

TEST(FormatDateTimeTest, FormatC) {
  EXPECT_EQ(FormatDateTime("c", LocalTime(2011, 3, 5, 14, 7, 9)), "5-3-11 14:07:09");
  EXPECT_EQ(FormatDateTime("c", LocalTime(2011, 3, 5, 0, 0, 0)), "5-3-11");
  EXPECT_EQ(FormatDateTime("c", LocalTime(2005, 12, 25, 0, 0, 1)), "25-12-05 00:00:01");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", LocalTime(2011, 3, 5, 4, 7, 9)), "2011-03-05 04:07:09");
  EXPECT_EQ(FormatDateTime("d/m \"at\" h", LocalTime(2011, 3, 5, 4, 7, 9)), "5/3 at 4");
}

TEST(DirectoryRepositoryTest, NamesDirectoriesAndDuplicates) {
  TDirectoryRepository repos;
  EXPECT_EQ(repos.AddRepository("backups", "/srv/b").Directory(), "/srv/b/");
  EXPECT_EQ(repos.AddRepository("win", "C:\\b\\").Directory(), "C:\\b\\");
  EXPECT_EQ(repos.AddRepository("empty", "").Directory(), "");
  try {
    repos.AddRepository("Backups", "/x");
    FAIL() << "no exception";
  } catch (const EExtDirectoryTree& e) {
    EXPECT_STREQ(e.what(), "Duplicate repository: Backups");
  }
  EXPECT_EQ(repos.Count(), 3u);
  EXPECT_EQ(repos.IndexOfRepository("BACKUPS"), 0);
  EXPECT_EQ(repos.IndexOfRepository("none"), -1);
  EXPECT_EQ(repos.FindRepository("none"), nullptr);
  EXPECT_EQ(repos.RepositoryByName("Win").Name(), "win");
  try {
    repos.RepositoryByName("logs");
    FAIL() << "no exception";
  } catch (const EExtDirectoryTree& e) {
    EXPECT_STREQ(e.what(), "Unknown repository: logs");
  }
  TDirectoryRepository copy(repos);
  copy[0].SetDirectory("/elsewhere");
  EXPECT_EQ(repos[0].Directory(), "/srv/b/");
  EXPECT_EQ(copy.Count(), 3u);
}

class DirectoryTreeTest : public ::testing::Test {
 protected:
  DirectoryTreeTest() : tree_(trace_dir_.Sub("tree.log")) {
    tree_.SetBaseDirectory(dir_.path());
  }
  // The names in the order the file system returns them, as the tree must list them.
  std::vector<std::string> EnumerationOrder(const std::string& directory, int32_t attributes) {
    std::vector<std::string> out;
    for (const auto& r : FindFiles(directory + "/*", attributes)) {
      if (r.name != "." && r.name != "..") out.push_back(r.name);
    }
    return out;
  }
  static std::vector<std::string> Texts(const weblib::JsonValue& nodes, const char* member = "text") {
    std::vector<std::string> out;
    for (const auto& n : nodes.elements()) out.push_back(n.Find(member)->AsString());
    return out;
  }

  ScopedTempDir dir_;
  ScopedTempDir trace_dir_;
  TExtJSDirectoryTree tree_;
};

TEST_F(DirectoryTreeTest, ListsFilesAndDirectoriesInEnumerationOrder) {
  WriteFile(dir_.Sub("a"), "");
  WriteFile(dir_.Sub(".hidden"), "");
  ASSERT_EQ(::mkfifo(dir_.Sub("fifo").c_str(), 0644), 0);
  testutil::MakeDirs(dir_.Sub("s"));
  struct Case {
    TDirectoryTreeOptions options;
    std::vector<std::string> expected;
  } cases[] = {
      {dtoFiles | dtoDirectories, EnumerationOrder(dir_.path(), faDirectory)},
      {dtoFiles, {"a"}},
      {dtoDirectories, {"s"}},
      {0, {}},
  };
  ASSERT_EQ(cases[0].expected.size(), 2u);
  for (const Case& c : cases) {
    tree_.SetOptions(c.options);
    EXPECT_EQ(Texts(tree_.GetDirectory("")), c.expected) << c.options;
  }
}

TEST_F(DirectoryTreeTest, NodeLayoutOfTheFilePanel) {
  testutil::MakeDirs(dir_.Sub("old"));
  WriteFile(dir_.Sub("x.fbk"), "");
  tree_.SetOptions(dtoFiles | dtoDirectories);
  tree_.PropertyNames().FileNode = "leaf";
  std::vector<std::string> order = EnumerationOrder(dir_.path(), faDirectory);
  std::map<std::string, std::string> node = {
      {"old", "{ \"id\" : \"old\", \"text\" : \"old\", \"leaf\" : false }"},
      {"x.fbk", "{ \"id\" : \"x.fbk\", \"text\" : \"x.fbk\", \"leaf\" : true }"}};
  EXPECT_EQ(tree_.GetDirectory("").ToJson(), "[" + node[order[0]] + ", " + node[order[1]] + "]");
  EXPECT_EQ(tree_.GetDirectory("missing").ToJson(), "[]");
  testutil::MakeDirs(dir_.Sub("empty"));
  EXPECT_EQ(tree_.GetDirectory("empty").ToJson(), "[]");
}

TEST_F(DirectoryTreeTest, ExtensionsFilterFilesOnly) {
  for (const char* f : {"x.fbk", "Y.FBK", "x.fdb", "noext", "z.gbk"}) WriteFile(dir_.Sub(f), "");
  testutil::MakeDirs(dir_.Sub("sub.dir"));
  tree_.SetOptions(dtoFiles | dtoDirectories);
  tree_.SetExtensions({"gbk", "fbk", "FBK"});
  EXPECT_EQ(tree_.Extensions(), (std::vector<std::string>{"fbk", "gbk"}));
  auto texts = Texts(tree_.GetDirectory(""));
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()),
            (std::set<std::string>{"x.fbk", "Y.FBK", "z.gbk", "sub.dir"}));
  // An empty entry admits names without extension.
  tree_.AddExtension("");
  texts = Texts(tree_.GetDirectory(""));
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "noext"), 1);
}

TEST_F(DirectoryTreeTest, FileMaskNarrowsTheEnumeration) {
  for (const char* f : {"x.fbk", "y.fdb"}) WriteFile(dir_.Sub(f), "");
  testutil::MakeDirs(dir_.Sub("d"));
  tree_.SetOptions(dtoFiles | dtoDirectories);
  tree_.SetFileMask("*.fbk");
  EXPECT_EQ(Texts(tree_.GetDirectory("")), std::vector<std::string>{"x.fbk"});
  tree_.SetFileMask("");
  EXPECT_EQ(tree_.GetDirectory("").Count(), 3u);
}

TEST_F(DirectoryTreeTest, RootsFromRepositoriesAndBaseDirectory) {
  testutil::MakeDirs(dir_.Sub("sub"));
  WriteFile(dir_.Sub("sub/f"), "");
  tree_.SetOptions(dtoFiles);
  tree_.Repositories().AddRepository("backups", dir_.path());
  // A base directory without trailing slash, and a sub-directory: base + "/" + sub + "/".
  EXPECT_EQ(tree_.BaseDirectory(), dir_.path() + "/");
  EXPECT_EQ(Texts(tree_.GetDirectory("sub"), "id"), std::vector<std::string>{"f"});
  EXPECT_EQ(tree_.CurrentDirectory(), dir_.path() + "/sub/");
  tree_.SetBaseRepository("Backups");
  EXPECT_EQ(tree_.BaseDirectory(), "");
  EXPECT_EQ(Texts(tree_.GetDirectory("/sub"), "id"), std::vector<std::string>{"f"});
  EXPECT_EQ(tree_.CurrentDirectory(), dir_.path() + "//sub/");
  tree_.SetBaseRepository("nosuch");
  try {
    tree_.GetDirectory("");
    FAIL() << "no exception";
  } catch (const EExtDirectoryTree& e) {
    EXPECT_STREQ(e.what(), "Unknown repository: nosuch");
  }
}

TEST(DirectoryTreeBaseTest, BaseDirectoryAndRepositoryExcludeEachOther) {
  TExtJSDirectoryTree tree("");
  tree.SetBaseDirectory("/srv");
  EXPECT_EQ(tree.BaseDirectory(), "/srv/");
  tree.SetBaseRepository("logs");
  EXPECT_EQ(tree.BaseDirectory(), "");
  EXPECT_EQ(tree.BaseRepository(), "logs");
  tree.SetBaseDirectory("");  // clears only itself
  EXPECT_EQ(tree.BaseRepository(), "logs");
  tree.SetBaseDirectory("/data/");
  EXPECT_EQ(tree.BaseRepository(), "");
  tree.SetBaseRepository("");
  EXPECT_EQ(tree.BaseDirectory(), "/data/");
}

TEST_F(DirectoryTreeTest, OptionalMembers) {
  WriteFile(dir_.Sub("a.b.c"), "12345");
  WriteFile(dir_.Sub("noext"), "");
  SetModificationTime(dir_.Sub("a.b.c"), LocalTime(2011, 3, 5, 14, 7, 9));
  SetModificationTime(dir_.Sub("noext"), LocalTime(2011, 3, 5, 0, 0, 0));
  tree_.SetOptions(dtoFiles);
  TNodePropertyNames names;
  names.ID = "path";
  names.Text = "name";
  names.Extension = "ext";
  names.DirectoryNode = "isdir";
  names.FileNode = "leaf";
  names.Size = "size";
  names.TimeStamp = "time";
  tree_.SetPropertyNames(names);
  std::map<std::string, std::string> got;
  weblib::JsonValue nodes = tree_.GetDirectory("");
  for (const auto& n : nodes.elements()) got[n.Find("path")->AsString()] = n.ToJson();
  EXPECT_EQ(got["a.b.c"],
            "{ \"path\" : \"a.b.c\", \"name\" : \"a.b\", \"ext\" : \".c\", \"isdir\" : false, \"leaf\" : true, "
            "\"size\" : 5, \"time\" : \"5-3-11 14:07:09\" }");
  EXPECT_EQ(got["noext"],
            "{ \"path\" : \"noext\", \"name\" : \"noext\", \"ext\" : \"\", \"isdir\" : false, \"leaf\" : true, "
            "\"size\" : 0, \"time\" : \"5-3-11\" }");
  tree_.SetTimeStampFormat("yyyy");
  weblib::JsonValue again = tree_.GetDirectory("");
  EXPECT_EQ(again[0].Find("time")->AsString(), "2011");
}

TEST_F(DirectoryTreeTest, RecursiveListing) {
  testutil::MakeDirs(dir_.Sub("old/deeper"));
  WriteFile(dir_.Sub("old/x.fbk"), "");
  tree_.SetOptions(dtoRecursive | dtoFiles | dtoDirectories);
  weblib::JsonValue nodes = tree_.GetDirectory("");
  ASSERT_EQ(nodes.Count(), 1u);
  const weblib::JsonValue* children = nodes[0].Find("");
  ASSERT_NE(children, nullptr);
  std::map<std::string, std::string> got;
  for (const auto& n : children->elements()) got[n.Find("id")->AsString()] = n.ToJson();
  EXPECT_EQ(got["old/x.fbk"], "{ \"id\" : \"old\\/x.fbk\", \"text\" : \"x.fbk\", \"\" : [] }");
  EXPECT_EQ(got["old/deeper"], "{ \"id\" : \"old\\/deeper\", \"text\" : \"deeper\", \"\" : [] }");
  // Only accepted entries are descended into: without dtoDirectories, "deeper" is neither listed nor read.
  tree_.SetOptions(dtoRecursive | dtoFiles);
  tree_.PropertyNames().Children = "children";
  EXPECT_EQ(tree_.GetDirectory("old").ToJson(), "[{ \"id\" : \"x.fbk\", \"text\" : \"x.fbk\", \"children\" : [] }]");
}

TEST_F(DirectoryTreeTest, EventsVetoAndDecorate) {
  for (const char* f : {"keep", "drop"}) WriteFile(dir_.Sub(f), "");
  tree_.SetOptions(dtoFiles);
  std::string seen_directory;
  tree_.SetOnAllowFile([&](TFileManagerComponent* sender, const std::string& directory, const TSearchRec& info,
                           bool& allow) {
    EXPECT_EQ(sender, &tree_);
    EXPECT_TRUE(allow);
    seen_directory = directory;
    if (info.name == "drop") allow = false;
  });
  tree_.SetOnFillNode([&](TFileManagerComponent* sender, const std::string& directory, const TSearchRec& info,
                          weblib::JsonValue& node) {
    EXPECT_EQ(sender, &tree_);
    node.Add("iconCls", weblib::JsonValue::String("file-" + info.name));
  });
  EXPECT_EQ(tree_.GetDirectory("").ToJson(), "[{ \"id\" : \"keep\", \"text\" : \"keep\", \"iconCls\" : \"file-keep\" }]");
  EXPECT_EQ(seen_directory, dir_.path() + "/");
  tree_.SetOnFillNode([](TFileManagerComponent*, const std::string&, const TSearchRec&, weblib::JsonValue&) {
    throw std::runtime_error("decoration failed");
  });
  EXPECT_THROW(tree_.GetDirectory(""), std::runtime_error);
}

TEST(DirectoryTreeTraceTest, TraceIsWrittenAtDestructionWithoutFollowingLinks) {
  ScopedTempDir dir;
  WriteFile(dir.Sub("x.fbk"), "");
  const std::string log = dir.Sub("tree.log");
  WriteFile(log, "old content that is replaced\n");
  {
    TExtJSDirectoryTree tree(log);
    tree.SetOptions(dtoFiles);
    tree.SetBaseDirectory(dir.path());
    tree.SetFileMask("*.fbk");
    tree.GetDirectory("");
  }
  const std::string d = dir.path() + "/";
  EXPECT_EQ(testutil::ReadFile(log),
            "Getting directory \n"
            "Checking directory : " + d + "\n"
            "Found file : " + d + "x.fbk\n"
            "Allowing file " + d + "/x.fbk ?\n"
            "Options : 2\n"
            "File is regular file : True\n"
            "Allowing file : " + d + "/x.fbk : True\n"
            "Converting file : " + d + "x.fbk\n"
            "ID : x.fbk\n");

  // A link planted at the trace file's name is not followed: its target keeps its content.
  const std::string victim = dir.Sub("victim");
  WriteFile(victim, "precious");
  const std::string planted = dir.Sub("planted.log");
  ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
  {
    TExtJSDirectoryTree tree(planted);
    tree.SetBaseDirectory(dir.path());
    tree.GetDirectory("");
  }
  EXPECT_EQ(testutil::ReadFile(victim), "precious");
}

}  // namespace
}  // namespace velmora
