// DoFillNode: the icon of every listed entry, telling databases, their backups and other files
// apart, and marking databases that are on the backup list.
#include <string_view>

#include "app/database_info.h"
#include "app/wmmanage.h"

namespace velmora {

namespace {

// Tested as parts of a text, not as whole words: ".f", ".gd" and "." count as database
// extensions, as they always have for the front end.
const char kDatabaseExtensions[] = ".fb.fdb.gdb";
const char kBackupExtensions[] = ".fbk.gbk";

bool OccursIn(const std::string& extension, std::string_view text) {
  return !extension.empty() && text.find(extension) != std::string_view::npos;
}

}  // namespace

void TVelmoraModule::DoFillNode(TFileManagerComponent* sender, const std::string& directory, const TSearchRec& info,
                                weblib::JsonValue& node) {
  const std::string extension = LowerFileExtension(info.name);
  std::string icon;
  if (OccursIn(extension, kDatabaseExtensions)) {
    icon = "mime-firebird";
    // Never creates the list: a listing must not make a backup list file appear.
    if (BackupList(false) && backup_list().Contains(ExtractRelativePath(settings_.database_dir, directory + info.name))) {
      icon += "-safe";
    }
  } else if (OccursIn(extension, kBackupExtensions)) {
    icon = "mime-firebird-backup";
  } else {
    icon = "file-" + (extension.empty() ? std::string() : extension.substr(1));
  }
  node.Add("iconCls", weblib::JsonValue::String(icon));
}

}  // namespace velmora
