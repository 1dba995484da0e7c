// Fuzzes the JSON reader, and checks that what it reads writes back to text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "weblib/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto value = weblib::ParseJson(text);
    if (!value) return 0;
    std::string written = value->ToJson();
    auto again = weblib::ParseJson(written);
    if (!again || again->ToJson() != written) abort();
  } catch (const weblib::EJSONParser&) {
  }
  return 0;
}
