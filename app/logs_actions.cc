// Logs and LogFile: the logs directory as tree nodes, and one log file as a page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "app/wmmanage.h"
#include "weblib/files.h"
#include "weblib/text.h"

namespace velmora {

namespace {

class ELogsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ".." anywhere in the name, or a NUL byte that would cut it short at the system call.
bool IsRefusedLogPath(const std::string& path) {
  return path.find("..") != std::string::npos || path.find('\0') != std::string::npos;
}

// Turns CR LF and CR into LF across block boundaries and escapes the text for the page.
class LogPageWriter {
 public:
  explicit LogPageWriter(weblib::Response& response) : response_(response) {}

  void Write(std::string_view block) {
    std::string& text = text_;
    text.clear();
    for (char c : block) {
      if (after_cr_) {
        after_cr_ = false;
        if (c == '\n') continue;
      }
      if (c == '\r') {
        text += '\n';
        after_cr_ = true;
        at_line_start_ = true;
      } else {
        text += c;
        at_line_start_ = c == '\n';
      }
    }
    response_.WriteBody(weblib::HtmlEscape(text));
  }

  // A last line without a line end still gets one.
  void Finish() {
    if (!at_line_start_) response_.WriteBody("\n");
  }

 private:
  weblib::Response& response_;
  std::string text_;  // kept between blocks: no allocation per block
  bool after_cr_ = false;
  bool at_line_start_ = true;
};

}  // namespace

void TVelmoraModule::LogsRequest(weblib::Request& request, weblib::Response& response, bool& handled) {
  const std::string path = request.content_fields().Value("path");
  if (IsRefusedLogPath(path)) throw ELogsError(weblib::Format("Invalid log directory : \"%s\"", path));
  TExtJSDirectoryTree tree;
  tree.SetBaseDirectory(settings_.logs_dir);
  tree.PropertyNames().DirectoryNode = "isFolder";
  tree.PropertyNames().Size = "size";
  tree.PropertyNames().TimeStamp = "timestamp";
  tree.SetOnFillNode([this](TFileManagerComponent* sender, const std::string& directory, const TSearchRec& info,
                            weblib::JsonValue& node) { DoFillNode(sender, directory, info, node); });
  tree.SetOptions(dtoFiles | dtoDirectories);
  weblib::JsonValue reply = weblib::JsonValue::Object();
  reply.Add("files", tree.GetDirectory(path));
  response.SetContent(reply.ToJson());
  response.Send();
  handled = true;
}

void TVelmoraModule::LogFileRequest(weblib::Request& request, weblib::Response& response, bool& handled) {
  const std::string file = request.query_fields().Value("file");
  if (file.empty() || IsRefusedLogPath(file)) throw ELogsError(weblib::Format("Invalid logfile : \"%s\"", file));
  const std::string full_name = settings_.logs_dir + file;
  struct stat st;
  if (::lstat(full_name.c_str(), &st) != 0) throw ELogsError(weblib::Format("Invalid logfile : \"%s\"", full_name));
  // Only a regular file has lines to show; opening a FIFO would hang the request.
  if (::stat(full_name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw weblib::EInOutError(weblib::UnableToOpenMessage(full_name));
  }
  weblib::UniqueFd fd = weblib::OpenFile(full_name, O_RDONLY | O_NONBLOCK);
  if (!fd.valid()) throw weblib::EInOutError(weblib::UnableToOpenMessage(full_name));

  // Log files grow large; they are passed on block by block instead of being held whole.
  response.SendHeaders();
  response.WriteBody("<pre>\n");
  LogPageWriter page(response);
  // Blocks small enough that their buffers are reused by the allocator instead of being handed
  // back to the system after every block.
  char block[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    page.Write(std::string_view(block, static_cast<size_t>(n)));
  }
  page.Finish();
  response.WriteBody("</pre>\n");
  response.Finish();
  handled = true;
}

}  // namespace velmora
