/*
 * Gives the Commands producer its JSON wire form. The Format overrides turn each kind of result
 * (output, error, success, new process ID) into reply text. ReadCommandRequest turns the request's
 * command and Args fields into a name and an argument list, which the producer then runs.
 */
#include "commands/fpjsoncommandoutput.h"

#include "weblib/json.h"

namespace velmora {

std::string TCustomJSONCommandOutputProducer::FormatOutput(bool running, int exit_status, int64_t new_offset,
                                                           const std::string& output) {
  // Written directly rather than as a value tree: the output may be large and is copied only once.
  std::string reply;
  // The reserve is the output size plus an eighth for escapes, plus 96 for the keys and numbers.
  // For example, an 800-byte log reserves 996 bytes; a log with many escaped characters simply
  // grows the string past that.
  reply.reserve(output.size() + output.size() / 8 + 96);
  reply += running ? "{ \"running\" : true" : "{ \"running\" : false";
  // exitStatus is written only when the program has ended, so a running reply has no such member
  // at all.
  if (!running) reply += ", \"exitStatus\" : " + std::to_string(exit_status);
  reply += ", \"newOffset\" : " + std::to_string(new_offset);
  reply += ", \"output\" : ";
  // The output is escaped straight into the reply in place.
  weblib::AppendJsonString(reply, output);
  reply += " }";
  return reply;
}

std::string TCustomJSONCommandOutputProducer::FormatError(const std::string& message) {
  weblib::JsonValue error = weblib::JsonValue::Object();
  error.Add("message", weblib::JsonValue::String(message));
  weblib::JsonValue reply = weblib::JsonValue::Object();
  reply.Add("error", std::move(error));
  return reply.ToJson();
}

std::string TCustomJSONCommandOutputProducer::FormatSuccess(bool success) { return success ? "true" : "false"; }

std::string TCustomJSONCommandOutputProducer::FormatProcessID(const std::string& process_id) {
  weblib::JsonValue reply = weblib::JsonValue::Object();
  reply.Add("processID", weblib::JsonValue::String(process_id));
  return reply.ToJson();
}

void TCustomJSONCommandOutputProducer::ReadCommandRequest(weblib::Request& request, std::string& command,
                                                          std::vector<std::string>& args) {
  command = RequestVariable(request, CmdVar());
  // An empty field, a lone string or a number adds no arguments and is not an error. Only text
  // that fails to parse throws, and that text becomes the error message of the reply.
  std::optional<weblib::JsonValue> value = weblib::ParseJson(RequestVariable(request, ArgsVar()));
  if (!value || !(value->IsArray() || value->IsObject())) return;
  // Elements that have no text form (null, arrays, objects) are refused: nothing is started.
  for (size_t i = 0; i < value->Count(); ++i) args.push_back((*value)[i].AsText());
}

}  // namespace velmora
