// The install step puts both programs into one CGI directory under DESTDIR and the prefix.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/test_util.h"

TEST(InstallTest, BothProgramsInOneCgiDirectoryUnderDestdir) {
  testutil::ScopedTempDir dest;
  std::string out;
  int rc = testutil::RunProgram({"/usr/bin/cmake", "--install", VELMORA_BUILD_DIR, "--prefix", "/opt/velmora"}, "",
                                &out, {{"DESTDIR", dest.path()}});
  ASSERT_EQ(rc, 0) << out;
  for (const char* name : {"velmora.cgi", "tallyrun"}) {
    struct stat st;
    std::string path = dest.path() + "/opt/velmora/lib/cgi-bin/" + name;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(st.st_mode & S_IXUSR) << path;
  }
}
