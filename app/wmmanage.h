// The web module "Manage": its actions, its state (directories, backup list) and its creation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/backup_list.h"
#include "app/config.h"
#include "commands/fpjsoncommandoutput.h"
#include "filemanager/fpextfilemanager.h"
#include "weblib/cgi_request.h"
#include "weblib/cgi_response.h"
#include "weblib/extdirect.h"
#include "weblib/json.h"
#include "weblib/web_module.h"

namespace velmora {

// What the module needs to know about the process it runs in.
struct ModuleEnvironment {
  std::string config_file;      // the configuration file to read (it may not exist)
  std::string executable_path;  // the running velmora; tallyrun lies beside it
  std::string sql_client_library = "libfbclient.so.2";  // loaded by the SQL action when it connects
};

class TVelmoraModule : public weblib::WebModule {
 public:
  // Builds the action table and runs DataModuleCreate; errors of creation propagate.
  explicit TVelmoraModule(ModuleEnvironment environment);
  ~TVelmoraModule() override;

  const ModuleEnvironment& environment() const { return environment_; }
  // After creation the three directories end with "/".
  const Settings& settings() const { return settings_; }
  const std::string& rpc_url() const { return rpc_url_; }
  // The directory of the running executable, ending with "/".
  std::string ExecutableDirectory() const;
  // The producer of the Files action.
  TFileTreePanelHandler& file_panel() { return *file_panel_; }

  // Actions (one file each).
  void DownloadRequest(weblib::Request& request, weblib::Response& response, bool& handled);
  void UploadRequest(weblib::Request& request, weblib::Response& response, bool& handled);

  // Action handlers.
  void SQLRequest(weblib::Request& request, weblib::Response& response, bool& handled);
  void DiskStatsRequest(weblib::Request& request, weblib::Response& response, bool& handled);
  void LogsRequest(weblib::Request& request, weblib::Response& response, bool& handled);
  void LogFileRequest(weblib::Request& request, weblib::Response& response, bool& handled);

  // The icon of a listed entry (app/node_icons.cc): the OnFillNode of the Files handler and of the
  // logs tree.
  void DoFillNode(TFileManagerComponent* sender, const std::string& directory, const TSearchRec& info,
                  weblib::JsonValue& node);

  // Whether the backup list is present, loading it from its file on first use. With create false
  // a missing file leaves the list absent; with create true the list then starts empty. A file that
  // exists but cannot be read raises weblib::EInOutError.
  bool BackupList(bool create);
  // The list; only valid after BackupList returned true.
  const BackupListEntries& backup_list() const { return *backup_list_; }

  const weblib::ExtDirectDispatcher& rpc_dispatcher() const { return rpc_dispatch_; }

  // Remote methods (app/rpc_methods.cc, app/database_info.cc): each gets the call's "data" as sent.
  std::optional<weblib::JsonValue> AddToBackupListExecute(const weblib::JsonValue& data);
  std::optional<weblib::JsonValue> RemoveFromBackupListExecute(const weblib::JsonValue& data);
  std::optional<weblib::JsonValue> GetDatabaseInfoExecute(const weblib::JsonValue& data);
  std::optional<weblib::JsonValue> GetBackupListExecute(const weblib::JsonValue& data);
  std::optional<weblib::JsonValue> SetBackupListExecute(const weblib::JsonValue& data);

  // The producer of the Commands action, with the five commands the browser may start.
  TJSONCommandOutputProducer& command_producer() { return *command_producer_; }

 private:
  void DataModuleCreate();
  // The process MIME-type table, loaded from mime_types_file_ at most once by this module.
  void LoadMimeTypes();
  // The remote method handlers, in creation order (app/rpc_methods.cc).
  void CreateRpcMethods();
  // Applies one change to the list file under its lock and keeps the result as this request's list.
  bool ChangeBackupList(const std::function<bool(BackupListEntries&)>& change);

  // Module creation: the command producer and its commands (app/command_lines.cc).
  void CreateCommandProducer();
  // OnGetCommandLine handlers: turn the browser's names into paths below the configured directories.
  void BackupGetCommandLine(TCommandItem& sender, std::string& executable, std::string& working_dir,
                            std::vector<std::string>& args);
  void StatsGetCommandLine(TCommandItem& sender, std::string& executable, std::string& working_dir,
                           std::vector<std::string>& args);
  void RestoreGetCommandLine(TCommandItem& sender, std::string& executable, std::string& working_dir,
                             std::vector<std::string>& args);
  void UnpackGetCommandLine(TCommandItem& sender, std::string& executable, std::string& working_dir,
                            std::vector<std::string>& args);
  void PackGetCommandLine(TCommandItem& sender, std::string& executable, std::string& working_dir,
                          std::vector<std::string>& args);

  ModuleEnvironment environment_;
  Settings settings_;
  std::string rpc_url_;
  std::unique_ptr<TFileTreePanelHandler> file_panel_;
  std::string mime_types_file_ = "/etc/mime.types";
  bool mime_types_loaded_ = false;
  weblib::ExtDirectDispatcher rpc_dispatch_;
  weblib::ExtDirectContentProducer rpc_content_{&rpc_dispatch_};
  std::optional<BackupListEntries> backup_list_;
  std::unique_ptr<TJSONCommandOutputProducer> command_producer_;
};

}  // namespace velmora
