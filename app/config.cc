/*
 * Finds the configuration file and copies its [Global] and [Tools] values into Settings. Most
 * reads fall back to the value already in the struct, so the struct's initialisers serve as the
 * defaults. Directory settings, defaults included, always pass through DirectoryValue.
 */
#include "app/config.h"

#include "weblib/files.h"

namespace velmora {

std::string ConfigFileName(const std::string& executable_path, const std::string& velmora_config_env) {
  if (!velmora_config_env.empty()) return velmora_config_env;
  return "/etc/" + weblib::BaseNameWithoutExtension(executable_path) + ".cfg";
}

std::string DirectoryValue(const std::string& value) {
  // Either separator counts: "/srv/backup" becomes "/srv/backup/", "C:\b\" stays as it is, and ""
  // becomes "/".
  if (!value.empty() && (value.back() == '/' || value.back() == '\\')) return value;
  return value + "/";
}

void ApplyConfiguration(const weblib::IniFile& ini, Settings& s) {
  s.backup_dir = DirectoryValue(ini.ReadString("Global", "Backups", s.backup_dir));
  s.database_dir = DirectoryValue(ini.ReadString("Global", "Databases", s.database_dir));
  s.logs_dir = DirectoryValue(ini.ReadString("Global", "Logs", s.logs_dir));
  // Not passed through DirectoryValue, because this setting names a file.
  s.backup_list_file = ini.ReadString("Global", "BackupFileList", s.backup_list_file);
  // These fall back to fixed values, not the struct's current ones, so applying a second file
  // without the keys resets them.
  s.backups_in_subdirs = ini.ReadBool("Global", "BackupsInSubdirs", true);
  s.database_user = ini.ReadString("Global", "DatabaseUser", "");
  s.database_password = ini.ReadString("Global", "DatabasePassword", "");

  ArchiveTools& t = s.tools;
  t.rar = ini.ReadString("Tools", "rar", t.rar);
  t.unrar = ini.ReadString("Tools", "unrar", t.unrar);
  t.tar = ini.ReadString("Tools", "tar", t.tar);
  t.gzip = ini.ReadString("Tools", "gzip", t.gzip);
  t.bzip = ini.ReadString("Tools", "bzip", t.bzip);
  t.zip = ini.ReadString("Tools", "zip", t.zip);
  t.unzip = ini.ReadString("Tools", "unzip", t.unzip);
}

void ReadConfiguration(const std::string& file_name, Settings& settings) {
  ApplyConfiguration(weblib::IniFile::Load(file_name), settings);
}

}  // namespace velmora
