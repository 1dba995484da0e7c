// GetDatabaseInfo: what the front end shows about one database file, its backups and its last
// backup, in one call.
#include <sys/stat.h>

#include "app/database_info.h"
#include "app/rpc_methods.h"
#include "app/wmmanage.h"
#include "filemanager/fpextfilemanager.h"
#include "fsinfo/fsutils.h"
#include "weblib/files.h"
#include "weblib/text.h"

namespace velmora {

namespace {

const char kBackupExtensions[] = ".fbk.gbk.zip.rar.tar.gz.bz2.tgz.tbz2.tbz";

// What a file listing would show of this one name: a regular file (links followed) whose name is
// not hidden; directories, devices, FIFOs and sockets are not.
std::optional<TSearchRec> ListableFile(const std::string& full_name) {
  struct stat st;
  if (::stat(full_name.c_str(), &st) != 0) return std::nullopt;
  TSearchRec rec;
  rec.name = weblib::ExtractFileName(full_name);
  rec.attr = FileAttributes(rec.name, st.st_mode, false);
  if ((rec.attr & ~(faReadOnly | faArchive)) != 0) return std::nullopt;
  rec.size = static_cast<int64_t>(st.st_size);
  rec.time = static_cast<int64_t>(st.st_mtime);
  return rec;
}

std::string TimeText(int64_t unix_time) { return FormatDateTime("yyyy-mm-dd hh:nn:ss", unix_time); }

bool IsBackupFileName(std::string_view name) {
  const std::string ext = LowerFileExtension(name);
  return !ext.empty() && std::string_view(kBackupExtensions).find(ext) != std::string_view::npos;
}

}  // namespace

std::string LowerFileExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : weblib::LowerAscii(name.substr(dot));
}

std::string BackupKey(std::string_view path) {
  std::string key(path);
  size_t slash = key.rfind('/');
  size_t dot = key.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) key.erase(dot);
  for (char& c : key) {
    if (c == '/') c = '_';
  }
  return key;
}

std::string LastBackupMarker(const Settings& settings, const std::string& key) {
  // With backups side by side in the backup directory the marker lies beside them, named after the
  // database; it is not a backup (its extension is none of theirs) and not hidden, so it is found.
  if (settings.backups_in_subdirs) return settings.backup_dir + key + "/last";
  return settings.backup_dir + key + ".last";
}

std::optional<weblib::JsonValue> TVelmoraModule::GetDatabaseInfoExecute(const weblib::JsonValue& data) {
  using weblib::JsonValue;
  const std::string path = FirstParameterText(data);
  // Also refuses a NUL byte, which would cut the name short at the system call.
  if (path.find("..") != std::string::npos || weblib::HasDotDotSegment(path)) {
    throw ERPCParameterError(weblib::Format("Invalid database path : \"%s\"", path));
  }
  const std::string full_name = settings_.database_dir + path;

  JsonValue info = JsonValue::Object();
  info.Add("fullFileName", JsonValue::String(full_name));
  if (BackupList(false)) info.Add("inBackupList", JsonValue::Boolean(backup_list().Contains(path)));
  if (std::optional<TSearchRec> file = ListableFile(full_name)) {
    info.Add("size", JsonValue::Integer(file->size));
    info.Add("sizeString", JsonValue::String(fsinfo::FileSizeToStr(file->size)));
    info.Add("timestamp", JsonValue::String(TimeText(file->time)));
  }
  struct stat st;
  if (::stat(full_name.c_str(), &st) == 0) {
    info.Add("permissions", JsonValue::String(fsinfo::FileModeToStr(st.st_mode)));
    info.Add("owner", JsonValue::String(fsinfo::UserIDToName(st.st_uid)));
    info.Add("group", JsonValue::String(fsinfo::GroupIDToName(st.st_gid)));
  }

  const std::string key = BackupKey(path);
  std::optional<TSearchRec> marker = ListableFile(LastBackupMarker(settings_, key));
  info.Add("lastbackup", JsonValue::String(marker ? TimeText(marker->time) : "unknown"));

  const std::string base = settings_.backup_dir + key;
  JsonValue backups = JsonValue::Array();
  // Plain files only, in the order the file system returns them.
  for (const TSearchRec& file : FindFiles(settings_.backups_in_subdirs ? base + "/*.*" : base + "*.*", 0)) {
    if (!IsBackupFileName(file.name)) continue;
    JsonValue entry = JsonValue::Array();
    entry.Add(JsonValue::String(file.name));
    entry.Add(JsonValue::Integer(file.size));
    entry.Add(JsonValue::String(fsinfo::FileSizeToStr(file.size)));
    entry.Add(JsonValue::String(TimeText(file.time)));
    backups.Add(std::move(entry));
  }
  info.Add("backups", std::move(backups));
  return info;
}

}  // namespace velmora
