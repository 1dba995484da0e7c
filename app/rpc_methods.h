// Reading the parameters of remote method calls: the Ext.Direct client sends "data" as an array
// with one element per declared parameter.
#pragma once

#include <stdexcept>
#include <string>

#include "weblib/json.h"

namespace velmora {

// A call whose parameters a method cannot use; the router answers it with -32603 and the message.
class ERPCParameterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first element of "data"; raises ERPCParameterError when "data" is no array or is empty.
const weblib::JsonValue& FirstParameter(const weblib::JsonValue& data);
// The first element as text (a string as it stands, a number or boolean in its JSON form); null,
// arrays and objects raise ERPCParameterError.
std::string FirstParameterText(const weblib::JsonValue& data);

}  // namespace velmora
