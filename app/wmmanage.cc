#include "app/wmmanage.h"

#include "weblib/files.h"

namespace velmora {

namespace {

using Handler = void (TVelmoraModule::*)(weblib::Request&, weblib::Response&, bool&);

struct ActionEntry {
  const char* name;
  Handler handler;  // null: served by the content producer set at creation, or not yet served
};

// The action table, in the order the front end knows it.
const ActionEntry kActions[] = {
    {"Files", nullptr},
    {"Commands", nullptr},
    {"Download", &TVelmoraModule::DownloadRequest},
    {"Upload", &TVelmoraModule::UploadRequest},
    {"SQL", &TVelmoraModule::SQLRequest},
    {"RPC", nullptr},
    {"Logs", &TVelmoraModule::LogsRequest},
    {"LogFile", &TVelmoraModule::LogFileRequest},
    {"DiskStats", &TVelmoraModule::DiskStatsRequest},
};

}  // namespace

TVelmoraModule::TVelmoraModule(ModuleEnvironment environment) : environment_(std::move(environment)) {
  for (const ActionEntry& a : kActions) {
    weblib::ActionHandler handler;
    if (a.handler) {
      Handler h = a.handler;
      handler = [this, h](weblib::Request& rq, weblib::Response& rs, bool& handled) { (this->*h)(rq, rs, handled); };
    }
    AddAction(a.name, std::move(handler));
  }
  CreateRpcMethods();
  DataModuleCreate();
}

TVelmoraModule::~TVelmoraModule() = default;

std::string TVelmoraModule::ExecutableDirectory() const {
  return weblib::ExtractFilePath(environment_.executable_path);
}

void TVelmoraModule::DataModuleCreate() {
  // 1. The router's URL as the front end reaches it.
  rpc_url_ = "server/velmora.cgi/manage/RPC/router";
  rpc_dispatch_.set_url(rpc_url_);
  // 2. Directory defaults are the initial values of Settings.
  // 3. The configuration file.
  ReadConfiguration(environment_.config_file, settings_);
  // 4. The file tree panel handler with the three repositories and the icon decoration.
  file_panel_ = std::make_unique<TFileTreePanelHandler>();
  file_panel_->Repositories().AddRepository("backups", settings_.backup_dir);
  file_panel_->Repositories().AddRepository("databases", settings_.database_dir);
  file_panel_->Repositories().AddRepository("logs", settings_.logs_dir);
  file_panel_->SetOnFillNode([this](TFileManagerComponent* sender, const std::string& directory,
                                    const TSearchRec& info, weblib::JsonValue& node) {
    DoFillNode(sender, directory, info, node);
  });
  file_panel_->SetMimeTypesFile(mime_types_file_);
  // 5. The command output producer with its five commands.
  CreateCommandProducer();
  // 6. The producers of the actions.
  ActionByName("Files").producer = file_panel_.get();
  ActionByName("Commands").producer = command_producer_.get();
  ActionByName("RPC").producer = &rpc_content_;
}

bool TVelmoraModule::BackupList(bool create) {
  if (backup_list_) return true;
  std::optional<BackupListEntries> read = ReadBackupListFile(settings_.backup_list_file);
  if (!read && !create) return false;
  backup_list_ = read ? std::move(*read) : BackupListEntries();
  return true;
}

bool TVelmoraModule::ChangeBackupList(const std::function<bool(BackupListEntries&)>& change) {
  BackupListEntries list = backup_list_.value_or(BackupListEntries());
  try {
    bool changed = ChangeBackupListFile(settings_.backup_list_file, change, list);
    backup_list_ = std::move(list);
    return changed;
  } catch (...) {
    // A list that could not be written still holds the change for the rest of the request.
    backup_list_ = std::move(list);
    throw;
  }
}

}  // namespace velmora
