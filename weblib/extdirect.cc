/*
 * Serves Ext.Direct remoting in two ways. ApiDescription publishes the registered methods as a
 * JavaScript assignment, and Route answers a body holding one call or a batch of calls. Route
 * parses the body and passes each call to HandleCall, which checks the call's members in a fixed
 * order, looks the method up under the single class name, runs its handler and builds either a
 * success reply or a CallError. Failures of the body as a whole go through BodyError instead. The
 * content producer picks one of the two entry points by the next path segment.
 */
#include "weblib/extdirect.h"

#include <exception>

#include "weblib/text.h"

namespace weblib {

namespace {

const char kNotAnObject[] = "JSON-RPC Request must be an object.";

// Both error reply forms nest this object; members are written in the order they are added, so
// "code" always precedes "message" in the compared text.
JsonValue ErrorObject(int code, const std::string& message) {
  JsonValue error = JsonValue::Object();
  error.Add("code", JsonValue::Integer(code));
  error.Add("message", JsonValue::String(message));
  return error;
}

// An error of the body as a whole: there is no call to name.
JsonValue BodyError(int code, const std::string& message) {
  JsonValue reply = JsonValue::Object();
  reply.Add("jsonrpc", JsonValue::String("2.0"));
  reply.Add("error", ErrorObject(code, message));
  reply.Add("tid", JsonValue::Null());
  return reply;
}

// Unlike BodyError, names the call by echoing its "tid" (null when it had none) and adds "type" :
// "rpc".
JsonValue CallError(int code, const std::string& message, const JsonValue& tid) {
  JsonValue reply = JsonValue::Object();
  reply.Add("jsonrpc", JsonValue::String("2.0"));
  reply.Add("error", ErrorObject(code, message));
  reply.Add("tid", tid);
  reply.Add("type", JsonValue::String("rpc"));
  return reply;
}

}  // namespace

// Names are not checked for duplicates. FindMethod returns the earliest match, so a later name
// equal to an earlier one up to letter case is listed in the description but never called.
void ExtDirectDispatcher::AddMethod(std::string name, int param_count, ExtDirectHandler handler) {
  methods_.push_back({std::move(name), param_count, std::move(handler)});
}

// Linear scan in insertion order using SameText, so a call for "echo" finds a method added as
// "Echo".
const ExtDirectMethod* ExtDirectDispatcher::FindMethod(std::string_view name) const {
  for (const ExtDirectMethod& m : methods_) {
    if (SameText(m.name, name)) return &m;
  }
  return nullptr;
}

std::string ExtDirectDispatcher::ApiDescription() const {
  JsonValue list = JsonValue::Array();
  // Reverse iteration lists methods last-added first: added as Echo, Fail, Silent, they appear as
  // Silent, Fail, Echo.
  for (auto it = methods_.rbegin(); it != methods_.rend(); ++it) {
    JsonValue method = JsonValue::Object();
    method.Add("name", JsonValue::String(it->name));
    method.Add("len", JsonValue::Integer(it->param_count));
    list.Add(std::move(method));
  }
  JsonValue actions = JsonValue::Object();
  actions.Add(class_name_, std::move(list));
  JsonValue api = JsonValue::Object();
  api.Add("url", JsonValue::String(url_));
  api.Add("type", JsonValue::String(api_type_));
  api.Add("actions", std::move(actions));
  // name_space_ is written unquoted as the left side of the assignment, giving for example "NS = {
  // ... };".
  return name_space_ + " = " + api.ToJson() + ";";
}

std::string ExtDirectDispatcher::Route(std::string_view body) const {
  std::optional<JsonValue> request;
  try {
    // Malformed text makes ParseJson throw EJSONParser, which becomes a -32700 body error carrying
    // the parser's message.
    request = ParseJson(body);
  } catch (const EJSONParser& e) {
    return BodyError(kJsonRpcParseError, e.what()).ToJson();
  }
  // Each batch element is handled on its own, and answered ones are appended in order. When none
  // needs an answer, or the array is empty, the reply is "[]" rather than empty text.
  if (request && request->IsArray()) {
    JsonValue replies = JsonValue::Array();
    for (const JsonValue& call : request->elements()) {
      std::optional<JsonValue> reply = HandleCall(call);
      if (reply) replies.Add(std::move(*reply));
    }
    return replies.ToJson();
  }
  if (request && request->IsObject()) {
    std::optional<JsonValue> reply = HandleCall(*request);
    return reply ? reply->ToJson() : std::string();
  }
  // Reached by anything that is neither array nor object, such as an empty body or the number 42.
  return BodyError(kJsonRpcInvalidRequest, kNotAnObject).ToJson();
}

std::optional<JsonValue> ExtDirectDispatcher::HandleCall(const JsonValue& call) const {
  // A non-object element, like "junk" inside a batch, is always answered with -32600 and a null
  // "tid", since there is no "tid" to read.
  if (!call.IsObject()) return CallError(kJsonRpcInvalidRequest, kNotAnObject, JsonValue::Null());

  // A call without "tid" is a notification; a call with "tid" null is answered only with errors.
  const JsonValue* tid = call.Find("tid");
  // Copied so that every error reply can echo it; a missing "tid" is answered as null.
  const JsonValue reply_tid = tid ? *tid : JsonValue::Null();
  auto fail = [&reply_tid](int code, const std::string& message) {
    return CallError(code, message, reply_tid);
  };

  const JsonValue* method = call.Find("method");
  // An empty method string counts as missing; a non-string method then fails the type check below.
  if (!method || (method->IsString() && method->AsString().empty())) {
    return fail(kJsonRpcInvalidRequest, Format("Cannot determine method: No \"%s\" property found in request.", "method"));
  }
  if (!method->IsString()) {
    return fail(kJsonRpcInvalidRequest, Format("Type of \"%s\" property in request is not correct.", "method"));
  }
  const JsonValue* action = call.Find("action");
  if (!action) {
    return fail(kJsonRpcInvalidRequest, Format("Cannot determine class: No \"%s\" property found in request.", "action"));
  }
  if (!action->IsString()) {
    return fail(kJsonRpcInvalidRequest, Format("Type of \"%s\" property in request is not correct.", "action"));
  }
  // An empty action is reported as missing, as an empty method is.
  if (action->AsString().empty()) {
    return fail(kJsonRpcInvalidRequest, Format("Cannot determine class: No \"%s\" property found in request.", "action"));
  }
  const JsonValue* data = call.Find("data");
  // A missing "data" is -32602, unlike the other checks; any value, null included, is passed to
  // the handler as sent.
  if (!data) {
    return fail(kJsonRpcInvalidParams,
                Format("Cannot determine parameters: No \"%s\" property found in request.", "data"));
  }

  const std::string& method_name = method->AsString();
  const std::string& action_name = action->AsString();
  // The action must equal class_name_ under SameText before the method is looked up, so a wrong
  // class and an unknown method give the same -32601 reply naming both.
  const ExtDirectMethod* found = SameText(action_name, class_name_) ? FindMethod(method_name) : nullptr;
  if (!found) {
    // A notification naming no method is still told so: silently dropping it would hide a
    // misspelt call from the front end. A "tid" of null asks for no such answer.
    if (tid && tid->IsNull()) return std::nullopt;
    return fail(kJsonRpcMethodNotFound,
                Format("No class \"%s\" with method \"%s\" was found.", action_name, method_name));
  }

  std::optional<JsonValue> result;
  // Any std::exception from the handler is answered with -32603 and its message, even for a
  // notification without "tid"; that reply carries a null "tid".
  try {
    result = found->handler(*data);
  } catch (const std::exception& e) {
    return fail(kJsonRpcInternalError, e.what());
  }
  // Returning nothing is accepted from a notification without "tid"; with a "tid", even a null
  // one, it is a -32603 error.
  if (!result) {
    if (!tid) return std::nullopt;
    return fail(kJsonRpcInternalError,
                Format("No response received from non-notification method \"%s\".", method_name));
  }
  // A success is answered only when "tid" is present and not null.
  if (!tid || tid->IsNull()) return std::nullopt;

  // Member order is fixed as result, error, tid, jsonrpc, type, action, method. "action" and
  // "method" are copied as sent, so a call for "MODULE" and "echo" is answered with those
  // spellings.
  JsonValue reply = JsonValue::Object();
  reply.Add("result", std::move(*result));
  reply.Add("error", JsonValue::Null());
  reply.Add("tid", *tid);
  reply.Add("jsonrpc", JsonValue::String("2.0"));
  reply.Add("type", JsonValue::String("rpc"));
  reply.Add("action", *action);
  reply.Add("method", *method);
  return reply;
}

void ExtDirectContentProducer::HandleRequest(Request& request, Response& response, bool& handled) {
  // Only the exact segment "router" routes; "Router", "api" or none describe the API.
  if (request.GetNextPathInfo() == "router") {
    response.SetContent(dispatcher_->Route(request.content()));
  } else {
    response.SetContent(dispatcher_->ApiDescription());
  }
  handled = true;
}

}  // namespace weblib
