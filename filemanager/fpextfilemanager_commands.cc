// The file tree panel commands that change or transfer files, and the file moves and downloads
// they share with the module's own Download and Upload actions.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "filemanager/fpextfilemanager.h"
#include "weblib/mime_types.h"
#include "weblib/text.h"

namespace velmora {

namespace {

// Copies all of in to out from their current positions; false on any failure.
bool CopyFileData(int in, int out) {
  // sendfile keeps the bytes in the kernel; a plain loop covers file systems that refuse it.
  for (;;) {
    ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS) break;
    return false;
  }
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!weblib::WriteAll(out, std::string_view(buffer.data(), static_cast<size_t>(n)))) return false;
  }
}

// Creates the directory and its missing parents; existing directories count as created.
bool ForceDirectories(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;  // doubled or trailing separator
    const std::string prefix = path.substr(0, i);
    if (weblib::DirectoryExists(prefix)) continue;
    if (::mkdir(prefix.c_str(), 0777) != 0 && !(errno == EEXIST && weblib::DirectoryExists(prefix))) return false;
  }
  return weblib::DirectoryExists(path.empty() ? "." : path);
}

mode_t CurrentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

bool MoveFileIntoPlace(const std::string& source, const std::string& target) {
  if (source == target) return true;
  // The kernel would cut a name at a NUL byte and act on another file than the one named.
  if (source.find('\0') != std::string::npos || target.find('\0') != std::string::npos) return false;
  std::string directory = weblib::ExtractFilePath(target);
  if (directory.size() > 1) directory.pop_back();
  if (directory.empty()) directory = ".";
  struct stat source_status, directory_status;
  if (::stat(source.c_str(), &source_status) == 0 && ::stat(directory.c_str(), &directory_status) == 0 &&
      source_status.st_dev == directory_status.st_dev) {
    return ::rename(source.c_str(), target.c_str()) == 0;
  }

  // Across file systems: the copy gets a temporary name beside the target and is renamed into
  // place only when complete, so the target never holds half a file.
  weblib::UniqueFd in = weblib::OpenFile(source, O_RDONLY);
  if (!in.valid()) return false;
  std::string temp = weblib::IncludeTrailingSlash(directory) + ".velmora-upload-XXXXXX";
  weblib::UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out.valid()) return false;
  bool ok = ::fchmod(out.get(), 0666 & ~CurrentUmask()) == 0 && CopyFileData(in.get(), out.get()) &&
            ::fsync(out.get()) == 0;
  ok = ::close(out.Release()) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return ::unlink(source.c_str()) == 0;
}

std::string ClientFileName(std::string_view file_name) {
  size_t cut = file_name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? file_name : file_name.substr(cut + 1));
}

weblib::JsonValue UploadReply(weblib::JsonValue errors) {
  weblib::JsonValue reply = weblib::JsonValue::Object();
  if (!errors.IsNull()) {
    reply.Add("errors", std::move(errors));
    reply.Add("success", weblib::JsonValue::Boolean(false));
  } else {
    reply.Add("success", weblib::JsonValue::Boolean(true));
  }
  return reply;
}

std::string DownloadName(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out.front() == '/') out.erase(0, 1);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

weblib::UniqueFd OpenDownloadFile(const std::string& full_name, int64_t& size) {
  // Non-blocking, so that opening a FIFO returns at once instead of waiting for a writer.
  weblib::UniqueFd fd = weblib::OpenFile(full_name, O_RDONLY | O_NONBLOCK);
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw weblib::EInOutError(weblib::UnableToOpenMessage(full_name));
  }
  ::fcntl(fd.get(), F_SETFL, 0);
  size = static_cast<int64_t>(st.st_size);
  return fd;
}

void SendDownload(weblib::Response& response, weblib::UniqueFd file, int64_t size, const std::string& name) {
  const std::string last_part = weblib::ExtractFileName(name);
  size_t dot = last_part.rfind('.');
  std::string type;
  if (dot != std::string::npos && dot + 1 < last_part.size()) {
    type = weblib::ProcessMimeTypes().GetMimeType(last_part.substr(dot + 1));
  }
  response.SetContentType(type);
  response.SetContentFile(std::move(file), size);
  // The value keeps its leading blank (clients see two after the colon). Response writes values
  // with control characters replaced, so a name with CR or LF cannot add a header line.
  response.SetHeader("Content-Disposition", " attachment; filename=" + last_part);
  response.Send();
}

// ---------------------------------------------------------------------------------------------
// Commands

void TCustomFileTreePanelHandler::MoveUploadedFile(const std::string& source, const std::string& target) {
  if (!MoveFileIntoPlace(source, target)) {
    throw EFileTreePanelHandler(weblib::Format("Failed to move file \"%s\" to \"%s\".", source, target));
  }
}

void TCustomFileTreePanelHandler::CreateDirectory(weblib::Request& request, weblib::Response& response) {
  const std::string dir = request.content_fields().Value("dir");
  CheckPath(dir);
  if (!ForceDirectories(current_directory_ + dir)) {
    throw EFileTreePanelHandler(weblib::Format("Failed to create directory: \"%s\"", dir));
  }
  SendSuccess(response);
}

void TCustomFileTreePanelHandler::RenameEntry(weblib::Request& request, weblib::Response& response) {
  const std::string new_name = request.content_fields().Value("newname");
  const std::string old_name = request.content_fields().Value("oldname");
  CheckPath(new_name);
  CheckPath(old_name);
  if (::rename((current_directory_ + old_name).c_str(), (current_directory_ + new_name).c_str()) != 0) {
    throw EFileTreePanelHandler(weblib::Format("Failed to rename \"%s\" to \"%s\"", old_name, new_name));
  }
  SendSuccess(response);
}

void TCustomFileTreePanelHandler::DeleteEntry(weblib::Request& request, weblib::Response& response) {
  const std::string name = request.content_fields().Value("file");
  CheckPath(name);
  if (::unlink((current_directory_ + name).c_str()) != 0) {
    throw EFileTreePanelHandler(weblib::Format("Failed to delete file \"%s\"", name));
  }
  SendSuccess(response);
}

void TCustomFileTreePanelHandler::UploadFiles(weblib::Request& request, weblib::Response& response) {
  std::string dir = request.content_fields().Value("dir");
  CheckPath(dir);
  if (dir == ".") dir.clear();
  const std::string target_directory = weblib::IncludeTrailingSlash(current_directory_ + dir);
  const mode_t new_file_mode = 0666 & ~CurrentUmask();
  weblib::JsonValue errors;
  for (const weblib::UploadedFile& file : request.files()) {
    try {
      // The CGI layer keeps its temporary copies private; a stored upload gets the permissions
      // of any new file, whether it is renamed or copied into place.
      ::chmod(file.local_file_name.c_str(), new_file_mode);
      MoveUploadedFile(file.local_file_name, target_directory + ClientFileName(file.file_name));
    } catch (const std::exception& e) {
      if (errors.IsNull()) errors = weblib::JsonValue::Object();
      errors.Add(file.field_name, weblib::JsonValue::String(e.what()));
    }
  }
  response.SetContent(UploadReply(std::move(errors)).ToJson());
  response.Send();
}

void TCustomFileTreePanelHandler::DownloadFile(weblib::Request& request, weblib::Response& response) {
  const std::string name = DownloadName(request.content_fields().Value("path"));
  CheckPath(name);
  const std::string full_name = current_directory_ + name;
  if (name.empty() || !weblib::FileExists(full_name)) {
    response.set_code(404);
    response.Send();
    return;
  }
  int64_t size = 0;
  weblib::UniqueFd file = OpenDownloadFile(full_name, size);
  LoadMimeTypes();
  SendDownload(response, std::move(file), size, name);
}

}  // namespace velmora
