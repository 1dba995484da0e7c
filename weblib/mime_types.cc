/*
 * Fills an extension-to-type map from mime.types text and answers lookups by lower-cased
 * extension; one process-wide table is kept for downloads.
 */
#include "weblib/mime_types.h"

#include "weblib/files.h"
#include "weblib/text.h"

namespace weblib {

void MimeTypes::LoadFromFile(const std::string& path) { LoadFromText(ReadWholeFile(path)); }

void MimeTypes::LoadFromText(std::string_view text) {
  for (const std::string& raw : SplitLines(text)) {
    std::string_view line = Trim(raw);
    // A "#" counts only as the first non-blank character of a line.
    if (line.empty() || line.front() == '#') continue;
    std::string type;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      std::string_view word = line.substr(start, i - start);
      if (word.empty()) break;
      if (type.empty()) {
        type = std::string(word);
        continue;
      }
      if (word.front() == '.') word.remove_prefix(1);
      // A leading dot is dropped and emplace leaves an existing entry, so an extension keeps the
      // type from its first line.
      if (!word.empty()) types_.emplace(LowerAscii(word), type);
    }
  }
}

std::string MimeTypes::GetMimeType(std::string_view extension) const {
  auto it = types_.find(LowerAscii(extension));
  return it == types_.end() ? std::string() : it->second;
}

MimeTypes& ProcessMimeTypes() {
  static MimeTypes table;
  return table;
}

}  // namespace weblib
