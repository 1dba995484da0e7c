/*
 * Implements the command table and the base producer that answers a commands request. The action
 * and process ID come from the body's form fields, else the query; HandleRequest refuses a missing
 * ID except for "execute", and Dispatch checks the ID's form and routes to get, clean, execute or
 * a custom action. Every outcome, exceptions included, becomes one text/json reply built by the
 * descendant's Format methods. A capture set through SetProcessCapture is used when present;
 * otherwise one is created on demand and dropped after each reply.
 */
#include "commands/fpcommandoutput.h"

#include "weblib/text.h"

namespace velmora {

// Duplicates are checked with IndexOfCommand, so case is ignored; an item finding itself passes,
// which lets a rename change only the case of its own name. An empty name, or an item outside any
// table, skips the check.
void TCommandItem::SetName(const std::string& name) {
  if (name == name_) return;
  if (!name.empty() && collection_) {
    int index = collection_->IndexOfCommand(name);
    if (index >= 0 && &(*collection_)[static_cast<size_t>(index)] != this) {
      throw ECustomCommandOutputProducer(weblib::Format("Duplicate command : \"%s\"", name));
    }
  }
  name_ = name;
}

void TCommandItem::Assign(const TCommandItem& source) {
  // SetName runs first, so a duplicate name throws before any other field is copied.
  SetName(source.name_);
  command_ = source.command_;
  arguments_ = source.arguments_;
  on_get_command_line_ = source.on_get_command_line_;
  environment_ = source.environment_;
}

TCommandItem& TCommands::AddCommand(const std::string& name, const std::string& command,
                                    const std::vector<std::string>& arguments) {
  // Checked here because the new item is not yet in items_, so its own SetName cannot see the
  // clash.
  if (IndexOfCommand(name) >= 0) throw ECustomCommandOutputProducer(weblib::Format("Duplicate command : \"%s\"", name));
  auto item = std::make_unique<TCommandItem>(this);
  item->SetName(name);
  item->SetCommand(command);
  item->Arguments() = arguments;
  items_.push_back(std::move(item));
  return *items_.back();
}

int TCommands::IndexOfCommand(const std::string& name) const {
  // Counts down from the last item; on an empty table the loop never runs and -1 is returned.
  for (size_t i = items_.size(); i-- > 0;) {
    if (weblib::SameText(items_[i]->Name(), name)) return static_cast<int>(i);
  }
  return -1;
}

TCommandItem* TCommands::FindCommand(const std::string& name) {
  int index = IndexOfCommand(name);
  return index < 0 ? nullptr : items_[static_cast<size_t>(index)].get();
}

TCommandItem& TCommands::CommandByName(const std::string& name) {
  TCommandItem* item = FindCommand(name);
  if (!item) throw ECustomCommandOutputProducer(weblib::Format("Unknown command : \"%s\"", name));
  return *item;
}

void TCommands::Assign(const TCommands& source) {
  if (&source == this) return;
  items_.clear();
  for (const auto& from : source.items_) {
    // New items point at this table, so each copied name is checked against the items already
    // copied.
    items_.push_back(std::make_unique<TCommandItem>(this));
    items_.back()->Assign(*from);
  }
}

TCustomCommandOutputProducer::TCustomCommandOutputProducer() = default;

TCustomCommandOutputProducer::~TCustomCommandOutputProducer() {
  // Unregisters so the capture does not later call back into a destroyed producer.
  if (process_capture_) process_capture_->RemoveFreeNotification(this);
}

void TCustomCommandOutputProducer::SetProcessCapture(TProcessCapture* capture) {
  if (capture == process_capture_) return;
  if (process_capture_) process_capture_->RemoveFreeNotification(this);
  process_capture_ = capture;
  // The callback clears the pointer, so after that capture is destroyed GetProcessCapture falls
  // back to an own one.
  if (capture) capture->AddFreeNotification(this, [this]() { process_capture_ = nullptr; });
}

std::string TCustomCommandOutputProducer::RequestVariable(const weblib::Request& request, const std::string& name) {
  std::string value = request.content_fields().Value(name);
  // An empty body value counts as absent: body ProcessID empty and query ProcessID=7 gives "7".
  if (value.empty()) value = request.query_fields().Value(name);
  return value;
}

TProcessCapture& TCustomCommandOutputProducer::GetProcessCapture() {
  if (process_capture_) return *process_capture_;
  if (!own_capture_) {
    own_capture_ = std::make_unique<TProcessCapture>();
    // The log directory is taken when the capture is created; a later SetProcessLogDir reaches
    // only the next created capture.
    own_capture_->SetLogDir(process_log_dir_);
  }
  return *own_capture_;
}

void TCustomCommandOutputProducer::HandleRequest(weblib::Request& request, weblib::Response& response,
                                                 bool& handled) {
  const std::string process_id = RequestVariable(request, ProcessIDVar());
  const std::string action = RequestVariable(request, ActionVar());
  response.SetContentType("text/json");
  std::string reply;
  if (process_id.empty() && action != "execute") {
    reply = FormatError("A process ID is required for this operation. " + action);
  } else {
    try {
      reply = Dispatch(request, process_id, action);
    } catch (const std::exception& e) {
      reply = FormatError(e.what());
    }
  }
  response.SetContent(std::move(reply));
  response.Send();
  // Runs after the reply is sent; the next request creates a fresh capture.
  own_capture_.reset();
  handled = true;
}

std::string TCustomCommandOutputProducer::Dispatch(weblib::Request& request, const std::string& process_id,
                                                   const std::string& action) {
  // An empty action means "get", so it needs an ID too.
  const bool uses_id = action.empty() || action == "get" || action == "clean";
  // The ID becomes part of file names: anything but the issued form is refused before a file is touched.
  if (uses_id && !IsProcessIDForm(process_id)) {
    return FormatError(weblib::Format("Invalid process ID : \"%s\"", process_id));
  }
  if (action.empty() || action == "get") return HandleGet(request, process_id);
  if (action == "clean") return HandleClean(process_id);
  if (action == "execute") return ExecuteCommand(request);
  return HandleCustomAction(request, action);
}

std::string TCustomCommandOutputProducer::HandleGet(weblib::Request& request, const std::string& process_id) {
  // A missing or non-integer Offset reads from 0.
  int64_t offset = weblib::ParseInt64(RequestVariable(request, OffsetVar())).value_or(0);
  TProcessCapture& capture = GetProcessCapture();
  // Running is read before the output: a reply that reports the end carries all of the output.
  const bool running = capture.IsRunning(process_id);
  // -1 stands for the exit status while the process still runs.
  const int exit_status = running ? -1 : capture.GetExitStatus(process_id);
  std::string output = capture.GetOutput(process_id, offset);
  return FormatOutput(running, exit_status, offset, output);
}

std::string TCustomCommandOutputProducer::HandleClean(const std::string& process_id) {
  TProcessCapture& capture = GetProcessCapture();
  if (capture.IsRunning(process_id)) return FormatError("Process is still running.");
  capture.Clean(process_id);
  return FormatSuccess(true);
}

std::string TCustomCommandOutputProducer::ExecuteCommand(weblib::Request& request) {
  std::string name;
  std::vector<std::string> args;
  ReadCommandRequest(request, name, args);
  if (name.empty()) return FormatError("A command to execute is needed.");
  int index = commands_.IndexOfCommand(name);
  if (index < 0) return FormatError(weblib::Format("The command \"%s\" is not allowed.", name));
  TCommandItem& item = commands_[static_cast<size_t>(index)];
  // The table's fixed arguments come before the browser's, e.g. table ["-v"] and request ["a"]
  // give ["-v", "a"].
  args.insert(args.begin(), item.Arguments().begin(), item.Arguments().end());
  TProcessCapture& capture = GetProcessCapture();
  std::string executable = item.Command();
  std::string working_dir = item.WorkingDir();
  // The handler may rewrite executable, directory and arguments before the capture is configured
  // with them.
  if (item.OnGetCommandLine()) item.OnGetCommandLine()(item, executable, working_dir, args);
  capture.SetWorkingDir(working_dir);
  capture.SetEnvironment(item.Environment());
  return FormatProcessID(capture.Execute(executable, args));
}

std::string TCustomCommandOutputProducer::HandleCustomAction(weblib::Request& request, const std::string& action) {
  // The base refuses every other action; descendants override this to add their own.
  return FormatError(weblib::Format("Unknown action: \"%s\".", action));
}

}  // namespace velmora
