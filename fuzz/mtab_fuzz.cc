// Fuzzes the mount table's line reader (a line of /etc/mtab: device, mount point, type, options,
// two numbers, with octal escapes), and the table that is built from many such lines.
#include <cstdint>
#include <string>
#include <string_view>

#include "fsinfo/fsutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fsinfo::TMTabEntry entry;
  entry.SetLine(text);
  std::string joined = entry.Line();
  // A line the reader wrote is read again without trouble.
  fsinfo::TMTabEntry again;
  again.SetLine(joined);
  fsinfo::TMTab table;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    table.AddLine(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return 0;
}
