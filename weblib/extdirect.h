// Ext.Direct remoting: the API description that tells the browser which methods it may call, and
// the router that runs single or batched calls (JSON-RPC 1.0 and 2.0 forms) and answers them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "weblib/cgi_request.h"
#include "weblib/cgi_response.h"
#include "weblib/json.h"
#include "weblib/web_module.h"

namespace weblib {

// Runs one call with its "data" value exactly as sent. Returns the result, or nothing; an exception
// becomes the call's -32603 error reply with the exception's message.
using ExtDirectHandler = std::function<std::optional<JsonValue>(const JsonValue& data)>;

struct ExtDirectMethod {
  std::string name;
  int param_count = 0;  // only for the API description; parameters are not checked
  ExtDirectHandler handler;
};

// JSON-RPC error codes.
enum ExtDirectErrorCode {
  kJsonRpcParseError = -32700,
  kJsonRpcInvalidRequest = -32600,
  kJsonRpcMethodNotFound = -32601,
  kJsonRpcInvalidParams = -32602,
  kJsonRpcInternalError = -32603,
};

class ExtDirectDispatcher {
 public:
  void set_name_space(std::string ns) { name_space_ = std::move(ns); }
  const std::string& name_space() const { return name_space_; }
  void set_url(std::string url) { url_ = std::move(url); }
  const std::string& url() const { return url_; }
  void set_api_type(std::string type) { api_type_ = std::move(type); }
  // The Ext.Direct "action" (class) under which every method is published and looked up.
  void set_class_name(std::string name) { class_name_ = std::move(name); }
  const std::string& class_name() const { return class_name_; }

  // Methods are added in creation order; the API description lists them last-added first.
  void AddMethod(std::string name, int param_count, ExtDirectHandler handler);
  const std::vector<ExtDirectMethod>& methods() const { return methods_; }
  // The method of that name (ASCII case-insensitive), or nullptr.
  const ExtDirectMethod* FindMethod(std::string_view name) const;

  // namespace + " = " + description object + ";"
  std::string ApiDescription() const;
  // The reply text to a router body; empty when nothing is to be answered.
  std::string Route(std::string_view body) const;

 private:
  // The reply to one call, or nothing (a notification that succeeded).
  std::optional<JsonValue> HandleCall(const JsonValue& call) const;

  std::string name_space_;
  std::string url_;
  std::string api_type_ = "remoting";
  std::string class_name_;
  std::vector<ExtDirectMethod> methods_;
};

// The action's content: "router" as the next path segment routes the body; anything else gets the
// API description. Both replies carry their Content-Length.
class ExtDirectContentProducer : public ContentProducer {
 public:
  explicit ExtDirectContentProducer(const ExtDirectDispatcher* dispatcher) : dispatcher_(dispatcher) {}
  void HandleRequest(Request& request, Response& response, bool& handled) override;

 private:
  const ExtDirectDispatcher* dispatcher_;
};

}  // namespace weblib
