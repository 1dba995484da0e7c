// The configuration file: where it is, and reading it into the module's settings.
#pragma once

#include <string>

#include "weblib/ini.h"

namespace velmora {

// Paths of the archive programs (section "Tools").
struct ArchiveTools {
  std::string rar = "/usr/bin/rar";
  std::string unrar = "/usr/bin/unrar";
  std::string tar = "/bin/tar";
  std::string gzip = "/bin/gzip";
  std::string bzip = "/bin/bzip2";
  std::string zip = "/usr/bin/zip";
  std::string unzip = "/usr/bin/unzip";
};

// Section "Global" and the tools; the values before reading are the defaults.
struct Settings {
  std::string backup_dir = "/home/backup/backups";
  std::string logs_dir = "/home/backup/logs";
  std::string database_dir = "/home/firebird/data";
  std::string backup_list_file = "/etc/backuplist.txt";
  bool backups_in_subdirs = true;
  std::string database_user;
  std::string database_password;
  ArchiveTools tools;
};

// VELMORA_CONFIG when set (non-empty), otherwise "/etc/" + the executable's base name + ".cfg".
std::string ConfigFileName(const std::string& executable_path, const std::string& velmora_config_env);

// A directory setting always ends with a separator; an empty value becomes "/".
std::string DirectoryValue(const std::string& value);

// Reads the configuration into settings whose current values are the defaults. A missing file
// leaves every default; a file that cannot be read raises weblib::EInOutError.
void ReadConfiguration(const std::string& file_name, Settings& settings);
void ApplyConfiguration(const weblib::IniFile& ini, Settings& settings);

}  // namespace velmora
