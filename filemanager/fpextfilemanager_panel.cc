// The file tree panel handler: request protocol, command dispatch, listing and node decoration.
#include "filemanager/fpextfilemanager.h"
#include "weblib/mime_types.h"
#include "weblib/text.h"

namespace velmora {

namespace {

using Step = void (TCustomFileTreePanelHandler::*)(weblib::Request&, weblib::Response&);

const char* OperationName(TFileTreePanelOperation operation) {
  switch (operation) {
    case fpoGet: return "Get";
    case fpoDelete: return "Delete";
    case fpoRename: return "Rename";
    case fpoNewDir: return "NewDir";
    case fpoUpload: return "Upload";
    case fpoDownload: return "Download";
    case fpoCustom: return "Custom";
  }
  return "";
}

}  // namespace

// Builds a directory tree that lists both files and directories and marks file nodes with a "leaf"
// property. The tree's fill-node and allow-file events pass through TreeFillNode and
// TreeAllowFile, so the handler's own hooks receive the handler as sender rather than the tree.
TCustomFileTreePanelHandler::TCustomFileTreePanelHandler(std::string trace_file)
    : tree_(std::make_unique<TExtJSDirectoryTree>(std::move(trace_file))) {
  tree_->SetOptions(dtoFiles | dtoDirectories);
  tree_->PropertyNames().FileNode = "leaf";
  tree_->SetOnFillNode([this](TFileManagerComponent* sender, const std::string& directory, const TSearchRec& info,
                              weblib::JsonValue& node) { TreeFillNode(sender, directory, info, node); });
  tree_->SetOnAllowFile([this](TFileManagerComponent* sender, const std::string& directory, const TSearchRec& info,
                               bool& allow) { TreeAllowFile(sender, directory, info, allow); });
}

TCustomFileTreePanelHandler::~TCustomFileTreePanelHandler() = default;

// An unchanged directory is skipped. Any other value is stored and also handed to the tree, which
// uses it when no repository is named.
void TCustomFileTreePanelHandler::SetBaseDirectory(const std::string& directory) {
  if (directory == base_directory_) return;
  base_directory_ = directory;
  tree_->SetBaseDirectory(directory);
}

// handled is set before anything can throw, so every request counts as handled. Any exception
// becomes a JSON error reply through SendError. Repository names are lowercased before lookup, so
// "Backups" finds "backups".
void TCustomFileTreePanelHandler::HandleRequest(weblib::Request& request, weblib::Response& response,
                                                bool& handled) {
  handled = true;
  try {
    const weblib::FieldList& fields = request.content_fields();
    const std::string cmd = weblib::LowerAscii(fields.Value("cmd"));
    const std::string repository = weblib::LowerAscii(fields.Value("repository"));
    // With no repository named, the base directory serves. The tree's base repository is reset to
    // empty so that it lists that directory. With no base directory either, the reply is "Unknown
    // repository: " with nothing after the colon.
    if (repository.empty()) {
      if (base_directory_.empty()) throw EExtDirectoryTree(weblib::Format("Unknown repository: %s", ""));
      current_directory_ = base_directory_;
      tree_->SetBaseRepository("");
      tree_->SetBaseDirectory(base_directory_);
    } else {
      tree_->SetBaseRepository(repository);
      current_directory_ = tree_->Repositories().RepositoryByName(repository).Directory();
    }
    // The trailing slash lets each command form a full path as current_directory_ + name.
    current_directory_ = weblib::IncludeTrailingSlash(current_directory_);
    DispatchCommand(cmd, request, response);
  } catch (const std::exception& e) {
    SendError(response, e.what());
  }
}

// Looks up the lowercased command by exact name. Each built-in command is checked against the
// allowed operations before its step runs. Any other name, the empty one included, is a custom
// command and needs fpoCustom.
void TCustomFileTreePanelHandler::DispatchCommand(const std::string& cmd, weblib::Request& request,
                                                  weblib::Response& response) {
  struct Command {
    const char* name;
    TFileTreePanelOperation operation;
    Step step;
  };
  static const Command kCommands[] = {
      {"get", fpoGet, &TCustomFileTreePanelHandler::ListDirectory},
      {"newdir", fpoNewDir, &TCustomFileTreePanelHandler::CreateDirectory},
      {"rename", fpoRename, &TCustomFileTreePanelHandler::RenameEntry},
      {"delete", fpoDelete, &TCustomFileTreePanelHandler::DeleteEntry},
      {"upload", fpoUpload, &TCustomFileTreePanelHandler::UploadFiles},
      {"download", fpoDownload, &TCustomFileTreePanelHandler::DownloadFile},
  };
  for (const Command& c : kCommands) {
    if (cmd == c.name) {
      // The check comes before the step, so a refused command changes nothing on disk.
      CheckOperation(c.operation);
      (this->*c.step)(request, response);
      return;
    }
  }
  CheckOperation(fpoCustom);
  CustomCommand(cmd, request, response);
}

// operations_ is a bit mask of TFileTreePanelOperation flags. A missing bit throws with the
// operation's name, e.g. "Operation \"Download\" not allowed".
void TCustomFileTreePanelHandler::CheckOperation(TFileTreePanelOperation operation) const {
  if ((operations_ & operation) == 0) {
    throw EFileTreePanelHandler(weblib::Format("Operation \"%s\" not allowed", OperationName(operation)));
  }
}

// Only names with a dot-dot segment are refused: "sub/../.." and "a/.." fail, while "a..b" and a
// leading slash pass.
void TCustomFileTreePanelHandler::CheckPath(const std::string& name) {
  if (weblib::HasDotDotSegment(name)) throw EFileTreePanelHandler(weblib::Format("Invalid path: \"%s\"", name));
}

void TCustomFileTreePanelHandler::SendSuccess(weblib::Response& response) {
  weblib::JsonValue reply = weblib::JsonValue::Object();
  reply.Add("success", weblib::JsonValue::Boolean(true));
  response.SetContent(reply.ToJson());
  response.Send();
}

// If content already went out, nothing is added, so an exception raised after a reply was sent
// cannot append a second body.
void TCustomFileTreePanelHandler::SendError(weblib::Response& response, const std::string& message) {
  if (response.content_sent()) return;
  weblib::JsonValue reply = weblib::JsonValue::Object();
  reply.Add("success", weblib::JsonValue::Boolean(false));
  reply.Add("error", weblib::JsonValue::String(message));
  response.SetContent(reply.ToJson());
  response.Send();
}

// Loads the table at most once per handler, and not at all when no file is set. If LoadFromFile
// throws, the flag stays unset, so the next download tries again and fails with the same error.
void TCustomFileTreePanelHandler::LoadMimeTypes() {
  if (mime_types_loaded_ || mime_types_file_.empty()) return;
  weblib::ProcessMimeTypes().LoadFromFile(mime_types_file_);
  mime_types_loaded_ = true;
}

void TCustomFileTreePanelHandler::ListDirectory(weblib::Request& request, weblib::Response& response) {
  const std::string path = request.content_fields().Value("path");
  CheckPath(path);
  weblib::JsonValue nodes = tree_->GetDirectory(path);
  response.SetContent(nodes.ToJson());
  response.Send();
}

// Builds the tooltip from options_, using the directory flags for directories and the file flags
// for files. Size and date are joined by "<BR>", e.g. "Size: 1024<BR>Date: 5-3-11 14:07:09". An
// empty tip adds no "qtip" member. The user's hook runs afterwards and can add to the node.
void TCustomFileTreePanelHandler::TreeFillNode(TFileManagerComponent* sender, const std::string& directory,
                                               const TSearchRec& info, weblib::JsonValue& node) {
  const bool is_directory = (info.attr & faDirectory) != 0;
  std::string tip;
  if (options_ & (is_directory ? ftoQtipDirectorySize : ftoQtipFileSize)) tip = "Size: " + std::to_string(info.size);
  if (options_ & (is_directory ? ftoQtipDirectoryDate : ftoQtipFileDate)) {
    if (!tip.empty()) tip += "<BR>";
    tip += "Date: " + FormatDateTime("c", info.time);
  }
  if (!tip.empty()) node.Add("qtip", weblib::JsonValue::String(std::move(tip)));
  if (on_fill_node_) on_fill_node_(this, directory, info, node);
}

// Without a hook, allow keeps the value the tree passed in.
void TCustomFileTreePanelHandler::TreeAllowFile(TFileManagerComponent* sender, const std::string& directory,
                                                const TSearchRec& info, bool& allow) {
  if (on_allow_file_) on_allow_file_(this, directory, info, allow);
}

void TCustomFileTreePanelHandler::CustomCommand(const std::string& cmd, weblib::Request& request,
                                                weblib::Response& response) {
  // Without a handler the untouched reply goes out after the action: 200, no content.
  if (on_custom_command_) on_custom_command_(this, cmd, request, response);
}

}  // namespace velmora
