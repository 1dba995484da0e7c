/*
 * Parses INI text into sections kept in first-seen order, each holding its key/value pairs in file
 * order, and answers lookups by scanning them. Lines before the first header have no current
 * section and are dropped.
 */
#include "weblib/ini.h"

#include <cerrno>

#include "weblib/files.h"
#include "weblib/text.h"

namespace weblib {

IniFile IniFile::FromText(std::string_view text) {
  IniFile ini;
  Section* current = nullptr;
  for (const std::string& raw : SplitLines(text)) {
    std::string_view line = Trim(raw);
    if (line.empty() || line[0] == ';') continue;
    // The name inside the brackets is not trimmed, so "[ spaced ]" names " spaced ".
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      std::string name(line.substr(1, line.size() - 2));
      current = nullptr;
      for (auto& s : ini.sections_) {
        if (SameText(s.name, name)) current = &s;  // a repeated section adds to the first one
      }
      if (!current) {
        ini.sections_.push_back({name, {}});
        // current points into sections_ but is reassigned right after each push_back, so growth of
        // the vector never leaves it stale.
        current = &ini.sections_.back();
      }
      continue;
    }
    if (!current) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first "=": "eq=a=b" stores key "eq" with value "a=b".
    current->entries.emplace_back(std::string(Trim(line.substr(0, eq))), std::string(Trim(line.substr(eq + 1))));
  }
  return ini;
}

IniFile IniFile::Load(const std::string& file_name) {
  std::optional<std::string> text = ReadWholeFileIfExists(file_name);
  if (!text) return IniFile();
  return FromText(*text);
}

std::optional<std::string> IniFile::Find(std::string_view section, std::string_view key) const {
  for (const auto& s : sections_) {
    if (!SameText(s.name, section)) continue;
    for (const auto& [k, v] : s.entries) {
      if (SameText(k, key)) return v;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key, std::string_view default_value) const {
  std::optional<std::string> v = Find(section, key);
  return v ? *v : std::string(default_value);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool default_value) const {
  std::optional<std::string> v = Find(section, key);
  if (!v || v->empty()) return default_value;
  // Only the first character decides: "10" is true, while "true" and "yes" are false.
  return (*v)[0] == '1';
}

}  // namespace weblib
