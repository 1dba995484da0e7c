// The wire format of the Commands action: arguments as a JSON array in "Args", replies as JSON.
#pragma once

#include <string>
#include <vector>

#include "commands/fpcommandoutput.h"

namespace velmora {

class TCustomJSONCommandOutputProducer : public TCustomCommandOutputProducer {
 protected:
  // { "running" : b[, "exitStatus" : n], "newOffset" : n, "output" : "..." }
  std::string FormatOutput(bool running, int exit_status, int64_t new_offset, const std::string& output) override;
  // { "error" : { "message" : "..." } }
  std::string FormatError(const std::string& message) override;
  // true or false
  std::string FormatSuccess(bool success) override;
  // { "processID" : "..." }
  std::string FormatProcessID(const std::string& process_id) override;
  // The command from CmdVar; the arguments from ArgsVar: an array's elements, or an object's member
  // values, as text. Raises weblib::EJSONParser when the text is not JSON.
  void ReadCommandRequest(weblib::Request& request, std::string& command, std::vector<std::string>& args) override;
};

// The class the web module creates: the same behaviour, with its settings public.
class TJSONCommandOutputProducer : public TCustomJSONCommandOutputProducer {
 public:
  using TCustomCommandOutputProducer::ProcessIDVar;
  using TCustomCommandOutputProducer::SetProcessIDVar;
  using TCustomCommandOutputProducer::OffsetVar;
  using TCustomCommandOutputProducer::SetOffsetVar;
  using TCustomCommandOutputProducer::CmdVar;
  using TCustomCommandOutputProducer::SetCmdVar;
  using TCustomCommandOutputProducer::ActionVar;
  using TCustomCommandOutputProducer::SetActionVar;
  using TCustomCommandOutputProducer::ArgsVar;
  using TCustomCommandOutputProducer::SetArgsVar;
  using TCustomCommandOutputProducer::ProcessLogDir;
  using TCustomCommandOutputProducer::SetProcessLogDir;
  using TCustomCommandOutputProducer::SetCommands;
  using TCustomCommandOutputProducer::ProcessCapture;
  using TCustomCommandOutputProducer::SetProcessCapture;
};

}  // namespace velmora
