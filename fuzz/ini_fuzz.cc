// Fuzzes the INI reader with the configuration's lookups.
#include <cstdint>
#include <string_view>

#include "app/config.h"
#include "weblib/ini.h"

// Any input, even empty or malformed, must leave all three directories non-empty after
// ApplyConfiguration; otherwise the trap makes the fuzzer report that input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  weblib::IniFile ini = weblib::IniFile::FromText(std::string_view(reinterpret_cast<const char*>(data), size));
  velmora::Settings settings;
  velmora::ApplyConfiguration(ini, settings);
  if (settings.backup_dir.empty() || settings.database_dir.empty() || settings.logs_dir.empty()) __builtin_trap();
  return 0;
}
