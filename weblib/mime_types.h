// The MIME-type table: file extensions to MIME types, read from a file in the mime.types layout
// ("type ext ext ..." per line, "#" comments).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace weblib {

class MimeTypes {
 public:
  // Adds the entries of the file; raises EInOutError ("Unable to open file ...") when it cannot be
  // read, leaving the table as it was.
  void LoadFromFile(const std::string& path);
  // Adds the entries of mime.types text. An extension already known keeps its first type.
  void LoadFromText(std::string_view text);
  // The type of an extension (without dot, any letter case); empty when unknown.
  std::string GetMimeType(std::string_view extension) const;
  size_t size() const { return types_.size(); }

 private:
  std::unordered_map<std::string, std::string> types_;  // lower-case extension -> type
};

// The process-wide table that downloads use.
MimeTypes& ProcessMimeTypes();

}  // namespace weblib
