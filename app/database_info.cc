// GetDatabaseInfo: what the front end shows about one database file, its backups and its last
// backup, in one call.
#include <dirent.h>
#include <sys/stat.h>

#include <ctime>

#include "app/database_info.h"
#include "app/rpc_methods.h"
#include "app/wmmanage.h"
#include "fsinfo/fsutils.h"
#include "weblib/files.h"
#include "weblib/text.h"

namespace velmora {

namespace {

const char kBackupExtensions[] = ".fbk.gbk.zip.rar.tar.gz.bz2.tgz.tbz2.tbz";

struct ListedFile {
  std::string name;
  int64_t size = 0;
  time_t modified = 0;
};

bool IsHiddenName(std::string_view name) { return name.size() >= 2 && name[0] == '.' && name[1] != '.'; }

// "*" any run of characters, "?" one character, anything else itself.
bool MatchesMask(std::string_view name, std::string_view mask) {
  size_t n = 0, m = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      star = m++;
      resume = n;
    } else if (star != std::string_view::npos) {
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

// A regular file (links followed) whose name is not hidden: what a file listing shows.
std::optional<ListedFile> ListableFile(const std::string& full_name) {
  ListedFile file;
  file.name = weblib::ExtractFileName(full_name);
  if (IsHiddenName(file.name)) return std::nullopt;
  struct stat st;
  if (::stat(full_name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  file.size = st.st_size;
  file.modified = st.st_mtime;
  return file;
}

// The listable files that match directory + mask, in the order the file system returns them.
std::vector<ListedFile> ListFiles(const std::string& pattern) {
  const std::string directory = weblib::ExtractFilePath(pattern);
  const std::string mask = weblib::ExtractFileName(pattern);
  std::vector<ListedFile> files;
  DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
  if (!dir) return files;
  while (const dirent* entry = ::readdir(dir)) {
    if (!MatchesMask(entry->d_name, mask)) continue;
    if (std::optional<ListedFile> file = ListableFile(directory + entry->d_name)) files.push_back(std::move(*file));
  }
  ::closedir(dir);
  return files;
}

std::string TimeText(time_t t) {
  struct tm local;
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string LowerExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : weblib::LowerAscii(name.substr(dot));
}

bool IsBackupFileName(std::string_view name) {
  const std::string ext = LowerExtension(name);
  return !ext.empty() && std::string_view(kBackupExtensions).find(ext) != std::string_view::npos;
}

}  // namespace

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
  if (std::optional<ListedFile> file = ListableFile(full_name)) {
    info.Add("size", JsonValue::Integer(file->size));
    info.Add("sizeString", JsonValue::String(fsinfo::FileSizeToStr(file->size)));
    info.Add("timestamp", JsonValue::String(TimeText(file->modified)));
  }
  struct stat st;
  if (::stat(full_name.c_str(), &st) == 0) {
    info.Add("permissions", JsonValue::String(fsinfo::FileModeToStr(st.st_mode)));
    info.Add("owner", JsonValue::String(fsinfo::UserIDToName(st.st_uid)));
    info.Add("group", JsonValue::String(fsinfo::GroupIDToName(st.st_gid)));
  }

  const std::string key = BackupKey(path);
  std::optional<ListedFile> marker = ListableFile(LastBackupMarker(settings_, key));
  info.Add("lastbackup", JsonValue::String(marker ? TimeText(marker->modified) : "unknown"));

  const std::string base = settings_.backup_dir + key;
  JsonValue backups = JsonValue::Array();
  for (const ListedFile& file : ListFiles(settings_.backups_in_subdirs ? base + "/*.*" : base + "*.*")) {
    if (!IsBackupFileName(file.name)) continue;
    JsonValue entry = JsonValue::Array();
    entry.Add(JsonValue::String(file.name));
    entry.Add(JsonValue::Integer(file.size));
    entry.Add(JsonValue::String(fsinfo::FileSizeToStr(file.size)));
    entry.Add(JsonValue::String(TimeText(file.modified)));
    backups.Add(std::move(entry));
  }
  info.Add("backups", std::move(backups));
  return info;
}

}  // namespace velmora
