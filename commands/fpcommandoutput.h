// The table of commands the browser may start, and the content producer that starts them and
// reports their output: the request names an action ("execute", "get", "clean" or a custom one),
// the base class decides what happens and a descendant decides how replies are written.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/fpprocesscapture.h"
#include "weblib/cgi_request.h"
#include "weblib/cgi_response.h"
#include "weblib/web_module.h"

namespace velmora {

class ECustomCommandOutputProducer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TCommandItem;
class TCommands;

// Completes or rewrites a command line just before the start; may change all three.
using TOnGetCommandLineEvent = std::function<void(TCommandItem& sender, std::string& executable,
                                                  std::string& working_dir, std::vector<std::string>& args)>;

class TCommandItem {
 public:
  explicit TCommandItem(TCommands* collection = nullptr) : collection_(collection) {}
  TCommandItem(const TCommandItem&) = delete;
  TCommandItem& operator=(const TCommandItem&) = delete;

  const std::string& Name() const { return name_; }
  // Raises "Duplicate command : \"%s\"" when another item of the table has this name.
  void SetName(const std::string& name);
  const std::string& Command() const { return command_; }
  void SetCommand(std::string command) { command_ = std::move(command); }
  const std::string& WorkingDir() const { return working_dir_; }
  void SetWorkingDir(std::string dir) { working_dir_ = std::move(dir); }
  std::vector<std::string>& Arguments() { return arguments_; }
  const std::vector<std::string>& Arguments() const { return arguments_; }
  const TOnGetCommandLineEvent& OnGetCommandLine() const { return on_get_command_line_; }
  void SetOnGetCommandLine(TOnGetCommandLineEvent handler) { on_get_command_line_ = std::move(handler); }

  // Variables for the started program's environment only, never its command line (credentials).
  const EnvironmentList& Environment() const { return environment_; }
  void SetEnvironment(EnvironmentList environment) { environment_ = std::move(environment); }

  // Copies everything but WorkingDir, which stays as it was.
  void Assign(const TCommandItem& source);

  TCommands* Collection() const { return collection_; }

 private:
  TCommands* collection_;
  std::string name_;
  std::string command_;
  std::string working_dir_;
  std::vector<std::string> arguments_;
  TOnGetCommandLineEvent on_get_command_line_;
  EnvironmentList environment_;
};

class TCommands {
 public:
  TCommands() = default;
  TCommands(const TCommands&) = delete;
  TCommands& operator=(const TCommands&) = delete;

  // Raises "Duplicate command : \"%s\"" when the name is taken (ignoring ASCII case).
  TCommandItem& AddCommand(const std::string& name, const std::string& command,
                           const std::vector<std::string>& arguments = {});
  // Searched from the last item to the first, ignoring ASCII case; -1 when absent.
  int IndexOfCommand(const std::string& name) const;
  TCommandItem* FindCommand(const std::string& name);
  // Raises "Unknown command : \"%s\"" when absent.
  TCommandItem& CommandByName(const std::string& name);

  size_t Count() const { return items_.size(); }
  TCommandItem& operator[](size_t index) { return *items_.at(index); }
  const TCommandItem& operator[](size_t index) const { return *items_.at(index); }

  // Replaces this table by a copy of source.
  void Assign(const TCommands& source);

 private:
  std::vector<std::unique_ptr<TCommandItem>> items_;  // items keep their address
};

class TCustomCommandOutputProducer : public weblib::ContentProducer {
 public:
  TCustomCommandOutputProducer();
  ~TCustomCommandOutputProducer() override;

  // Answers every request of its action itself: the reply is the whole content, sent at once.
  void HandleRequest(weblib::Request& request, weblib::Response& response, bool& handled) override;

  TCommands& Commands() { return commands_; }

 protected:
  virtual std::string ExecuteCommand(weblib::Request& request);
  virtual std::string HandleCustomAction(weblib::Request& request, const std::string& action);
  virtual TProcessCapture& GetProcessCapture();
  virtual std::string FormatOutput(bool running, int exit_status, int64_t new_offset, const std::string& output) = 0;
  virtual std::string FormatError(const std::string& message) = 0;
  virtual std::string FormatSuccess(bool success) = 0;
  virtual std::string FormatProcessID(const std::string& process_id) = 0;
  virtual void ReadCommandRequest(weblib::Request& request, std::string& command,
                                  std::vector<std::string>& args) = 0;

  std::string HandleGet(weblib::Request& request, const std::string& process_id);
  std::string HandleClean(const std::string& process_id);

  // A request variable: the body's form field, else the query's.
  static std::string RequestVariable(const weblib::Request& request, const std::string& name);

  // Properties that a published descendant makes public. The variable names fall back to their
  // defaults while empty.
  std::string ProcessIDVar() const { return process_id_var_.empty() ? "ProcessID" : process_id_var_; }
  void SetProcessIDVar(std::string name) { process_id_var_ = std::move(name); }
  std::string OffsetVar() const { return offset_var_.empty() ? "Offset" : offset_var_; }
  void SetOffsetVar(std::string name) { offset_var_ = std::move(name); }
  std::string CmdVar() const { return cmd_var_.empty() ? "cmd" : cmd_var_; }
  void SetCmdVar(std::string name) { cmd_var_ = std::move(name); }
  std::string ActionVar() const { return action_var_.empty() ? "action" : action_var_; }
  void SetActionVar(std::string name) { action_var_ = std::move(name); }
  std::string ArgsVar() const { return args_var_.empty() ? "Args" : args_var_; }
  void SetArgsVar(std::string name) { args_var_ = std::move(name); }
  const std::string& ProcessLogDir() const { return process_log_dir_; }
  void SetProcessLogDir(std::string dir) { process_log_dir_ = std::move(dir); }
  void SetCommands(const TCommands& commands) { commands_.Assign(commands); }
  TProcessCapture* ProcessCapture() const { return process_capture_; }
  // Not owned; forgotten automatically when that capture is destroyed.
  void SetProcessCapture(TProcessCapture* capture);

 private:
  std::string Dispatch(weblib::Request& request, const std::string& process_id, const std::string& action);

  TCommands commands_;
  TProcessCapture* process_capture_ = nullptr;
  std::unique_ptr<TProcessCapture> own_capture_;
  std::string process_log_dir_;
  std::string process_id_var_;
  std::string action_var_;
  std::string offset_var_;
  std::string cmd_var_;
  std::string args_var_;
};

}  // namespace velmora
