// Fuzzes request reading: query string, content type and body (URL-encoded, multipart, raw), then
// walks the path segments. Input: "<query>\n<content type>\n<path info>\n<body>".
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "weblib/cgi_request.h"

namespace {
// The static makes mkdtemp run only on the first call, so every input in the process shares one
// fresh upload directory under /tmp.
std::string UploadDir() {
  static std::string dir = [] {
    char templ[] = "/tmp/velmora-fuzz-XXXXXX";
    return std::string(mkdtemp(templ));
  }();
  return dir;
}

// Cuts off the text before the first newline and moves `in` past that newline; with no newline the
// whole rest is the line and `in` becomes empty, so "a\nb" gives "a" and leaves "b".
std::string_view NextLine(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string query(NextLine(in));
  std::string type(NextLine(in));
  std::string path(NextLine(in));
  // The body goes into an in-memory file so Request::Read gets a real descriptor; the lseek
  // rewinds it, otherwise reading would start after the written bytes.
  int fd = memfd_create("body", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (!in.empty() && write(fd, in.data(), in.size()) != static_cast<ssize_t>(in.size())) abort();
  lseek(fd, 0, SEEK_SET);
  // CONTENT_LENGTH is the body size plus size % 3, so it can claim up to two bytes more than
  // exist: a 10-byte input with a 4-byte body claims 4 + 1 = 5.
  weblib::CgiEnvironment env({{"REQUEST_METHOD", "POST"},
                              {"QUERY_STRING", query},
                              {"CONTENT_TYPE", type},
                              {"PATH_INFO", path},
                              {"CONTENT_LENGTH", std::to_string(in.size() + (size % 3))}});
  weblib::RequestLimits limits;
  limits.upload_dir = UploadDir();
  try {
    auto request = weblib::Request::Read(env, fd, limits);
    // At most eight segments are taken, stopping at the first empty one, so a long PATH_INFO
    // cannot make this loop long.
    for (int i = 0; i < 8 && !request->GetNextPathInfo().empty(); ++i) {
    }
    for (const auto& f : request->files()) {
      if (f.local_file_name.empty()) abort();
    }
  } catch (const weblib::ECGIError&) {
  }
  close(fd);
  return 0;
}
