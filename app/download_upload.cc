// The module's own Download and Upload actions: files of the backup directory to and from the
// browser, outside the file tree panel.
#include <sys/stat.h>

#include "app/wmmanage.h"
#include "filemanager/fpextfilemanager.h"
#include "weblib/files.h"
#include "weblib/mime_types.h"
#include "weblib/text.h"

namespace velmora {

void TVelmoraModule::LoadMimeTypes() {
  if (mime_types_loaded_) return;
  weblib::ProcessMimeTypes().LoadFromFile(mime_types_file_);
  mime_types_loaded_ = true;
}

void TVelmoraModule::DownloadRequest(weblib::Request& request, weblib::Response& response, bool& handled) {
  std::string name = request.GetNextPathInfo();
  if (name.empty()) name = request.query_fields().Value("File");
  if (name.empty() && request.content_fields().Value("cmd") == "download") {
    name = request.content_fields().Value("path");
  }
  name = DownloadName(name);
  const std::string full_name = settings_.backup_dir + name;
  // A ".." part makes the name count as missing: nothing outside the backup directory is read.
  if (name.empty() || weblib::HasDotDotSegment(name) || !weblib::FileExists(full_name)) {
    response.set_code(404);
    response.Send();
    handled = true;
    return;
  }
  int64_t size = 0;
  weblib::UniqueFd file = OpenDownloadFile(full_name, size);
  LoadMimeTypes();
  SendDownload(response, std::move(file), size, name);
  handled = true;
}

void TVelmoraModule::UploadRequest(weblib::Request& request, weblib::Response& response, bool& handled) {
  std::string dir = request.content_fields().Value("dir");
  if (dir == ".") dir.clear();
  TCustomFileTreePanelHandler::CheckPath(dir);
  const std::string target_directory = weblib::IncludeTrailingSlash(settings_.backup_dir + dir);
  weblib::JsonValue errors;
  for (const weblib::UploadedFile& file : request.files()) {
    const std::string target = target_directory + ClientFileName(file.file_name);
    if (MoveFileIntoPlace(file.local_file_name, target)) {
      ::chmod(target.c_str(), 0644);  // a failure here is not reported
    } else {
      if (errors.IsNull()) errors = weblib::JsonValue::Object();
      errors.Add(file.field_name, weblib::JsonValue::String(weblib::Format(
                                      "Could not move file from \"%s\" to \"%s\"", file.local_file_name, target)));
    }
  }
  // The module sends the reply after the action.
  response.SetContent(UploadReply(std::move(errors)).ToJson());
  handled = true;
}

}  // namespace velmora
