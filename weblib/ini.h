// INI file reader with the configuration file's rules: lines trimmed, ";" comments only, sections
// and keys compared without ASCII case, the first occurrence of a section or key wins, values taken
// exactly as written (quotes included, no line continuation).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace weblib {

class IniFile {
 public:
  IniFile() = default;
  static IniFile FromText(std::string_view text);
  // Loads the file; a missing file gives an empty IniFile, an unreadable one raises EInOutError.
  static IniFile Load(const std::string& file_name);

  // The value of Key in Section, or nothing when either is missing.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key, std::string_view default_value) const;
  // True only when the value begins with "1"; an empty value or a missing key gives the default.
  bool ReadBool(std::string_view section, std::string_view key, bool default_value) const;

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  std::vector<Section> sections_;
};

}  // namespace weblib
