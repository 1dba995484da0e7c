/*
 * Unit tests for request parsing. RequestTest writes each body to a file in a scoped temporary
 * directory and passes its descriptor to Request::Read, with uploads directed into the
 * subdirectory "up", so tests can count any temporary files left behind. The other tests call
 * ParseUrlEncoded, GetNextPathInfo and HeaderParameter directly.
 */
#include "weblib/cgi_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/test_util.h"

using weblib::CgiEnvironment;
using weblib::ECGIError;
using weblib::FieldList;
using weblib::Request;

namespace {

class RequestTest : public ::testing::Test {
 protected:
  // Reads a request whose body comes from a file, as it does under a web server.
  std::unique_ptr<Request> Read(std::map<std::string, std::string> vars, const std::string& body) {
    // The body is a real file, so reads stop at its end and a CONTENT_LENGTH larger than the file
    // cannot block.
    testutil::WriteFile(dir_.Sub("body"), body);
    int fd = ::open(dir_.Sub("body").c_str(), O_RDONLY);
    weblib::RequestLimits limits;
    limits.upload_dir = uploads();
    // The descriptor is closed on both paths, so throwing cases inside loops do not leak it.
    try {
      auto r = Request::Read(CgiEnvironment(vars), fd, limits);
      ::close(fd);
      return r;
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  // Creates the directory on every call, so the iterator in UploadCount has a directory to walk
  // even before any upload.
  std::string uploads() {
    testutil::MakeDirs(dir_.Sub("up"));
    return dir_.Sub("up");
  }
  size_t UploadCount() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_.Sub("up"))) ++n;
    return n;
  }
  testutil::ScopedTempDir dir_;
};

}  // namespace

TEST(UrlEncodedTest, DecodesFields) {
  FieldList f;
  // This yields seven fields: a, b, c, d, e, a again and n. The empty pair between "&&" adds none.
  weblib::ParseUrlEncoded("a=1&b=x+y%2Fz&&c&d=%zz%4&e=%2e%2e%2fx&a=2&n=%00", f);
  EXPECT_EQ(f.Value("a"), "1");
  // Lookup ignores case and returns the first "a", so the result is "1" and not "2".
  EXPECT_EQ(f.Value("A"), "1");
  EXPECT_EQ(f.Value("b"), "x y/z");
  EXPECT_TRUE(f.Has("c"));
  EXPECT_EQ(f.Value("d"), "%zz%4");  // invalid escapes stay as they stand
  EXPECT_EQ(f.Value("e"), "../x");
  // %00 decodes to a real NUL byte.
  EXPECT_EQ(f.Value("n"), std::string(1, '\0'));
  EXPECT_EQ(f.size(), 7u);
}

TEST(PathInfoTest, SegmentBySegment) {
  struct Case {
    const char* path;
    std::vector<std::string> segments;
  } cases[] = {
      {"/manage/RPC/router", {"manage", "RPC", "router", ""}},
      {"/manage/", {"manage", ""}},
      {"", {"", ""}},
      {"/", {"", ""}},
      {"a//b/", {"a", "", "b", ""}},
      {"//x//", {"", "x", ""}},
  };
  // Each case lists the answers of successive calls; the trailing "" checks that an exhausted path
  // keeps answering empty.
  for (const auto& c : cases) {
    Request r(CgiEnvironment(), "GET", c.path);
    for (const auto& s : c.segments) EXPECT_EQ(r.GetNextPathInfo(), s) << c.path;
  }
}

TEST_F(RequestTest, MethodsAndRefusals) {
  // Lower-case and mixed-case methods are normalised to upper case.
  EXPECT_EQ(Read({{"REQUEST_METHOD", "get"}}, "")->method(), "GET");
  EXPECT_EQ(Read({{"REQUEST_METHOD", "Head"}}, "")->method(), "HEAD");
  try {
    Read({}, "");
    FAIL();
  } catch (const ECGIError& e) {
    EXPECT_STREQ(e.what(), "No REQUEST_METHOD passed from server.");
  }
  try {
    Read({{"REQUEST_METHOD", "PUT"}}, "");
    FAIL();
  } catch (const ECGIError& e) {
    EXPECT_STREQ(e.what(), "Invalid REQUEST_METHOD passed from server.");
  }
}

TEST_F(RequestTest, UrlEncodedPostKeepsQueryFieldsApart) {
  // CONTENT_LENGTH 6 covers exactly "x=body", so "&z=IGNORED" stays unread.
  auto r = Read({{"REQUEST_METHOD", "POST"},
                 {"QUERY_STRING", "q=1&x=query"},
                 {"CONTENT_TYPE", "Application/X-WWW-Form-Urlencoded; charset=UTF-8"},
                 {"CONTENT_LENGTH", "6"}},
                "x=body&z=IGNORED");
  EXPECT_EQ(r->query_fields().Value("x"), "query");
  EXPECT_EQ(r->content_fields().Value("x"), "body");
  EXPECT_FALSE(r->content_fields().Has("z"));  // only CONTENT_LENGTH bytes are read
}

TEST_F(RequestTest, ContentLengthLargerThanBodyDoesNotHang) {
  // The file ends after 3 of the 100000 announced bytes; ReadBody takes those 3 instead of waiting
  // for more.
  auto r = Read({{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "text/plain"}, {"CONTENT_LENGTH", "100000"}}, "abc");
  EXPECT_EQ(r->content(), "abc");
}

TEST_F(RequestTest, BadContentLengthRaises) {
  // A negative number, text that is not a number, trailing junk, and a value too large for int64.
  for (const char* cl : {"-1", "abc", "12x", "99999999999999999999999"}) {
    EXPECT_THROW(Read({{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "text/plain"}, {"CONTENT_LENGTH", cl}}, "x"),
                 ECGIError)
        << cl;
  }
}

TEST_F(RequestTest, RawBodyOfOtherTypes) {
  auto r = Read({{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "application/json"}, {"CONTENT_LENGTH", "7"}},
                std::string("{\"a\"\0:1", 7));
  EXPECT_EQ(r->content(), std::string("{\"a\"\0:1", 7));
}

TEST_F(RequestTest, MultipartFieldsAndFilesStreamedToTemporaryFiles) {
  // CR, LF and "-" are the characters a multipart delimiter begins with; placed inside the file
  // data, they must come back as content.
  std::string big(3 * 1024 * 1024 + 17, 'z');
  big[12345] = '\r';
  big[12346] = '\n';
  big[200000] = '-';
  auto [body, type] = testutil::BuildMultipart({
      {"dir", "sub", std::nullopt},
      {"f1", big, "C:\\Users\\me\\db.fbk"},
      {"f2", "", "empty.txt"},
      {"note", "line1\r\nline2", std::nullopt},
  });
  // Set inside the block and checked after it, once the request has been destroyed.
  std::string path_of_f1;
  {
    // The upper-case media type and the quoted boundary check case-insensitive matching and
    // unquoting.
    auto r = Read({{"REQUEST_METHOD", "POST"},
                   {"CONTENT_TYPE", "MULTIPART/FORM-DATA; boundary=\"XxVelmoraBoundaryxX\""},
                   {"CONTENT_LENGTH", std::to_string(body.size())}},
                  body);
    EXPECT_EQ(r->content_fields().Value("dir"), "sub");
    EXPECT_EQ(r->content_fields().Value("note"), "line1\r\nline2");
    // The empty f2 counts as a file because it carries a filename; dir and note, which have none,
    // are fields.
    ASSERT_EQ(r->files().size(), 2u);
    EXPECT_EQ(r->files()[0].field_name, "f1");
    EXPECT_EQ(r->files()[0].file_name, "C:\\Users\\me\\db.fbk");
    EXPECT_EQ(r->files()[0].size, static_cast<int64_t>(big.size()));
    EXPECT_EQ(testutil::ReadFile(r->files()[0].local_file_name), big);
    EXPECT_EQ(r->files()[1].size, 0);
    path_of_f1 = r->files()[0].local_file_name;
    // The temporary copy must lie under the configured upload directory.
    EXPECT_EQ(path_of_f1.rfind(uploads(), 0), 0u);
  }
  // Uploads nobody moved away go with the request.
  EXPECT_FALSE(testutil::Exists(path_of_f1));
  EXPECT_EQ(UploadCount(), 0u);
}

TEST_F(RequestTest, MalformedMultipartRaisesAndLeavesNoTemporaryFile) {
  auto [body, type] = testutil::BuildMultipart({{"f", std::string(100000, 'a'), "x.fbk"}});
  // Cut in the middle of the file data, so the closing delimiter never arrives.
  std::string truncated = body.substr(0, 50000);
  struct Case {
    std::string type;
    std::string body;
  } cases[] = {
      {type, truncated},
      {"multipart/form-data", body},                   // no boundary
      {"multipart/form-data; boundary=other", body},   // boundary never found
      {type, "--XxVelmoraBoundaryxX\r\nContent-Disposition: form-data; name=\"a\"\r\n"},
  };
  // After every failure, no temporary upload may remain in the directory.
  for (const auto& c : cases) {
    EXPECT_THROW(Read({{"REQUEST_METHOD", "POST"},
                       {"CONTENT_TYPE", c.type},
                       {"CONTENT_LENGTH", std::to_string(c.body.size())}},
                      c.body),
                 ECGIError)
        << c.type;
    EXPECT_EQ(UploadCount(), 0u);
  }
}

TEST(HeaderParameterTest, QuotedAndBare) {
  EXPECT_EQ(weblib::HeaderParameter("multipart/form-data; boundary=abc", "boundary"), "abc");
  // The name is matched without case, and the quotes keep a blank and a ";" inside the value.
  EXPECT_EQ(weblib::HeaderParameter("multipart/form-data;BOUNDARY=\"a b;c\"", "boundary"), "a b;c");
  // Backslashes that are not followed by a quote are kept as they are.
  EXPECT_EQ(weblib::HeaderParameter("form-data; name=\"f\"; filename=\"C:\\x\\y.fbk\"", "filename"), "C:\\x\\y.fbk");
  EXPECT_EQ(weblib::HeaderParameter("form-data; name=\"f\"", "filename"), "");
}
