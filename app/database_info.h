// Where the backups of a database and its last-backup marker are found.
#pragma once

#include <string>
#include <string_view>

#include "app/config.h"

namespace velmora {

// The extension of a name from its last ".", dot included, in ASCII lower case ("" without one).
std::string LowerFileExtension(std::string_view name);

// The path without the extension of its last part, every "/" replaced by "_":
// "sales/2011.fdb" gives "sales_2011".
std::string BackupKey(std::string_view path);

// The file whose modification time is the last backup of the database with this key: the backup
// job touches it after each backup. In the key's subdirectory ("<key>/last") when backups lie in
// subdirectories, otherwise beside the backups ("<key>.last").
std::string LastBackupMarker(const Settings& settings, const std::string& key);

}  // namespace velmora
