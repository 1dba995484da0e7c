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
    {"Logs", nullptr},
    {"LogFile", nullptr},
    {"DiskStats", nullptr},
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
  DataModuleCreate();
}

TVelmoraModule::~TVelmoraModule() = default;

std::string TVelmoraModule::ExecutableDirectory() const {
  return weblib::ExtractFilePath(environment_.executable_path);
}

void TVelmoraModule::DataModuleCreate() {
  // 1. The router's URL as the front end reaches it.
  rpc_url_ = "server/velmora.cgi/manage/RPC/router";
  // 2. Directory defaults are the initial values of Settings.
  // 3. The configuration file.
  ReadConfiguration(environment_.config_file, settings_);
  // 4. The file tree panel handler with the three repositories. The icon decoration (DoFillNode)
  //    goes on its OnFillNode hook: file_panel_->SetOnFillNode(...).
  file_panel_ = std::make_unique<TFileTreePanelHandler>();
  file_panel_->Repositories().AddRepository("backups", settings_.backup_dir);
  file_panel_->Repositories().AddRepository("databases", settings_.database_dir);
  file_panel_->Repositories().AddRepository("logs", settings_.logs_dir);
  file_panel_->SetMimeTypesFile(mime_types_file_);
  // 6. The producers of the actions.
  ActionByName("Files").producer = file_panel_.get();
}

}  // namespace velmora
