// The module's remote methods as the RPC action publishes them, and the four methods that read and
// change the backup list.
#include "app/rpc_methods.h"

#include "app/wmmanage.h"
#include "weblib/text.h"

namespace velmora {

// Checks before indexing, so data[0] is only reached on an array with at least one element; the
// returned reference points into data and lives only as long as it does.
const weblib::JsonValue& FirstParameter(const weblib::JsonValue& data) {
  if (!data.IsArray() || data.Count() == 0) {
    throw ERPCParameterError("Missing parameter: the call's \"data\" has no first element");
  }
  return data[0];
}

std::string FirstParameterText(const weblib::JsonValue& data) {
  const weblib::JsonValue& value = FirstParameter(data);
  if (!value.IsString() && !value.IsNumber() && !value.IsBoolean()) {
    throw ERPCParameterError(weblib::Format("Invalid parameter: a JSON %s cannot be taken as text", value.KindName()));
  }
  return value.AsText();
}

// Fills rpc_dispatch_ with every method of the table below under one name space, API type and
// class name; each method declares one parameter.
void TVelmoraModule::CreateRpcMethods() {
  using Execute = std::optional<weblib::JsonValue> (TVelmoraModule::*)(const weblib::JsonValue&);
  struct RpcMethod {
    const char* name;
    int param_count;
    Execute execute;
  };
  // Creation order; the API description lists them the other way round.
  static const RpcMethod kRpcMethods[] = {
      {"AddToBackupList", 1, &TVelmoraModule::AddToBackupListExecute},
      {"RemoveFromBackupList", 1, &TVelmoraModule::RemoveFromBackupListExecute},
      {"GetDatabaseInfo", 1, &TVelmoraModule::GetDatabaseInfoExecute},
      {"GetBackupList", 1, &TVelmoraModule::GetBackupListExecute},
      {"SetBackupList", 1, &TVelmoraModule::SetBackupListExecute},
  };
  rpc_dispatch_.set_name_space("FPWeb.Velmora");
  rpc_dispatch_.set_api_type("remoting");
  rpc_dispatch_.set_class_name("VelmoraModule");
  for (const RpcMethod& m : kRpcMethods) {
    // Copied out of the table entry so the lambda holds the member pointer by value; the lambda
    // also holds this, so the module must outlive any call through rpc_dispatch_.
    Execute execute = m.execute;
    rpc_dispatch_.AddMethod(m.name, m.param_count,
                            [this, execute](const weblib::JsonValue& data) { return (this->*execute)(data); });
  }
}

std::optional<weblib::JsonValue> TVelmoraModule::AddToBackupListExecute(const weblib::JsonValue& data) {
  const std::string entry = FirstParameterText(data);
  // Called with true here, while the methods that only read or remove pass false and stop when it
  // gives false.
  BackupList(true);
  const bool added = ChangeBackupList([&entry](BackupListEntries& list) { return list.Add(entry); });
  return weblib::JsonValue::Boolean(added);
}

std::optional<weblib::JsonValue> TVelmoraModule::RemoveFromBackupListExecute(const weblib::JsonValue& data) {
  const std::string entry = FirstParameterText(data);
  if (!BackupList(false)) return weblib::JsonValue::Boolean(false);
  // Removing from a list whose file went away meanwhile finds nothing and writes nothing.
  const bool removed = ChangeBackupList([&entry](BackupListEntries& list) { return list.Remove(entry); });
  return weblib::JsonValue::Boolean(removed);
}

std::optional<weblib::JsonValue> TVelmoraModule::GetBackupListExecute(const weblib::JsonValue& data) {
  // Unlike the other methods it never throws on missing data: text is chosen only when the first
  // element is the boolean true, and anything else gives index pairs.
  const bool as_text = data.IsArray() && data.Count() > 0 && data[0].IsBoolean() && data[0].AsBoolean();
  // No list gives no result value at all rather than an empty array.
  if (!BackupList(false)) return std::nullopt;
  const std::vector<std::string>& entries = backup_list().entries();
  if (as_text) return weblib::JsonValue::String(backup_list().ToText());
  weblib::JsonValue pairs = weblib::JsonValue::Array();
  // Entries "a.fdb" and "b.fdb" give [[0, "a.fdb"], [1, "b.fdb"]].
  for (size_t i = 0; i < entries.size(); ++i) {
    weblib::JsonValue pair = weblib::JsonValue::Array();
    pair.Add(weblib::JsonValue::Integer(static_cast<int64_t>(i)));
    pair.Add(weblib::JsonValue::String(entries[i]));
    pairs.Add(std::move(pair));
  }
  return pairs;
}

std::optional<weblib::JsonValue> TVelmoraModule::SetBackupListExecute(const weblib::JsonValue& data) {
  const std::string text = FirstParameterText(data);
  BackupList(true);
  // Replaces the whole list with one entry per line of text; the change callback always reports
  // true, so the reply is true unless something throws.
  ChangeBackupList([&text](BackupListEntries& list) {
    list.Clear();
    for (const std::string& line : weblib::SplitLines(text)) list.Add(line);
    return true;
  });
  return weblib::JsonValue::Boolean(true);
}

}  // namespace velmora
