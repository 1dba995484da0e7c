// Background programs whose output, process id and end are kept in three files named by a random
// process ID, so that later requests (new processes) can follow a program started by an earlier one.
//
//   <ID>.log     the program's standard output and error, as written
//   <ID>.pid     the program's process id ("-1" when it could not be created)
//   <ID>.status  "Status : <exit code>" or "Signal : <signal>", written once the program has ended
//
// A watcher process started for each program redirects the standard streams, starts the program,
// waits for it and writes the two small files. The .pid and .status texts go to temporary names
// first and are renamed into place, so a reader sees each file whole or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// Environment entries given to a started program in addition to (or in place of) the inherited ones.
using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

// A fresh random GUID in upper-case hex, 8-4-4-4-12, from the kernel's random source; empty when
// no random bytes could be had.
std::string NewProcessID();
// The form NewProcessID issues, as far as file names are concerned: 36 hex digits or "-".
bool IsProcessIDForm(std::string_view id);
// "Status : <code>" for an exit, "Signal : <number>" for a signal, empty for anything else.
std::string WaitStatusText(int wait_status);

class TProcessCapture {
 public:
  explicit TProcessCapture(std::string name = std::string());
  ~TProcessCapture();
  TProcessCapture(const TProcessCapture&) = delete;
  TProcessCapture& operator=(const TProcessCapture&) = delete;

  const std::string& Name() const { return name_; }

  // Published properties.
  const std::string& LogDir() const { return log_dir_; }
  void SetLogDir(std::string dir) { log_dir_ = std::move(dir); }
  const std::string& InputFile() const { return input_file_; }
  void SetInputFile(std::string file) { input_file_ = std::move(file); }
  const std::string& WorkingDir() const { return working_dir_; }
  void SetWorkingDir(std::string dir) { working_dir_ = std::move(dir); }

  // Variables set in the started program's environment only (e.g. credentials that must not
  // appear on its command line). Entries with an empty value are left out.
  const EnvironmentList& Environment() const { return environment_; }
  void SetEnvironment(EnvironmentList environment) { environment_ = std::move(environment); }

  // Starts executable (exactly this path, no PATH search) with args, in the background; returns
  // the process ID at once, or an empty ID when no process could be created. Never throws.
  std::string Execute(const std::string& executable, const std::vector<std::string>& args);

  // The log's bytes from offset to its current end; offset becomes that end. A missing log or a
  // negative offset gives nothing and leaves offset alone.
  std::string GetOutput(const std::string& id, int64_t& offset);
  bool IsRunning(const std::string& id);  // true while there is no .status file
  int GetExitStatus(const std::string& id);  // the exit code, or -1 (signal, missing, unreadable)
  int GetPID(const std::string& id);  // from the .pid file, or -1
  bool Clean(const std::string& id);  // true when none of the three files remains

  std::string LogFileName(const std::string& id) { return EffectiveLogDir() + id + ".log"; }
  std::string PIDFileName(const std::string& id) { return EffectiveLogDir() + id + ".pid"; }
  std::string StatusFileName(const std::string& id) { return EffectiveLogDir() + id + ".status"; }

  // LogDir, or the temporary directory + "proc-output" (created when missing; the temporary
  // directory itself when it cannot be). Ends with "/".
  std::string EffectiveLogDir();

  // Callbacks run when this capture is destroyed, for holders of a reference to it.
  void AddFreeNotification(const void* key, std::function<void()> notify);
  void RemoveFreeNotification(const void* key);

 private:
  std::string name_;
  std::string log_dir_;
  std::string input_file_;
  std::string working_dir_;
  EnvironmentList environment_;
  std::vector<std::pair<const void*, std::function<void()>>> free_notifications_;
};

}  // namespace velmora
