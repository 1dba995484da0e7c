// Fuzzes the Ext.Direct router with a body as the browser would post it: single calls, batches,
// JSON-RPC 1.0 and 2.0 forms, notifications. Every reply that is not empty must be JSON that
// reads back.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "weblib/extdirect.h"
#include "weblib/json.h"

namespace {

const weblib::ExtDirectDispatcher& Dispatcher() {
  static const weblib::ExtDirectDispatcher dispatcher = [] {
    weblib::ExtDirectDispatcher d;
    d.set_name_space("FPWeb.Velmora");
    d.set_url("server/velmora.cgi/manage/RPC/router");
    d.set_class_name("VelmoraModule");
    // Answers with what it was given, fails, or answers nothing: the three ways a handler ends.
    d.AddMethod("Echo", 1, [](const weblib::JsonValue& data) -> std::optional<weblib::JsonValue> { return data; });
    d.AddMethod("Fail", 1, [](const weblib::JsonValue&) -> std::optional<weblib::JsonValue> {
      throw std::runtime_error("failed \"on purpose\"");
    });
    d.AddMethod("Nothing", 0, [](const weblib::JsonValue&) -> std::optional<weblib::JsonValue> { return std::nullopt; });
    return d;
  }();
  return dispatcher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string reply = Dispatcher().Route(body);
  if (reply.empty()) return 0;
  try {
    if (!weblib::ParseJson(reply)) abort();
  } catch (const weblib::EJSONParser&) {
    abort();
  }
  return 0;
}
