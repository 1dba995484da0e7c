// The SQL action. Its parts keep the names the front end's developers know them by: the
// connection DBSQL with its transaction TRSQL, the read-only provider ProviderSQL, the input
// adaptor SQLInput (paging from "rows") and the formatter SQLFormat (the reply's JSON).
//
// The reply is written while rows are fetched, so a large result does not need memory for all its
// rows. Its first 64 KiB are held back: a failure before they are full (every failure of preparing,
// executing and the first fetches) still becomes a whole data error reply, and small replies go out
// with a Content-Length. Once bytes have gone out, a failure can no longer replace them; the reply
// then ends its "rows" array and closes with "success" false and "message", which the data store
// reads as a failed load.
#include "app/sql_action.h"

#include <charconv>
#include <ostream>
#include <streambuf>
#include <vector>

#include "app/wmmanage.h"
#include "weblib/json.h"
#include "weblib/text.h"

namespace velmora {

namespace sql = weblib::sql;

namespace {

constexpr const char* kProviderName = "ProviderSQL";
constexpr size_t kHeldBackBytes = 64 * 1024;
constexpr size_t kWriterBlock = 16 * 1024;

// The response body as a stream: held back until kHeldBackBytes have been written, then streamed.
class ReplyStreamBuf : public std::streambuf {
 public:
  explicit ReplyStreamBuf(weblib::Response& response) : response_(response) {}

  bool streaming() const { return streaming_; }

  // Drops what was held back; later writes are dropped too. Only before streaming started.
  void Discard() {
    held_.clear();
    held_.shrink_to_fit();
    discarded_ = true;
  }

  // Sends what is held back as the whole content, or ends the streamed body.
  void Finish() {
    if (discarded_) return;
    if (streaming_) {
      response_.Finish();
    } else {
      response_.SetContent(std::move(held_));
      response_.Send();
    }
  }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize n) override {
    Put(std::string_view(data, static_cast<size_t>(n)));
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      char ch = traits_type::to_char_type(c);
      Put(std::string_view(&ch, 1));
    }
    return traits_type::not_eof(c);
  }

 private:
  void Put(std::string_view data) {
    if (discarded_) return;
    if (streaming_) {
      response_.WriteBody(data);
      return;
    }
    held_.append(data);
    if (held_.size() >= kHeldBackBytes) {
      streaming_ = true;
      response_.SendHeaders();
      response_.WriteBody(held_);
      held_.clear();
      held_.shrink_to_fit();
    }
  }

  weblib::Response& response_;
  std::string held_;
  bool streaming_ = false;
  bool discarded_ = false;
};

// ProviderSQL: a read-only provider; it refuses every data operation but "read".
void CheckDataOperation(const std::string& operation) {
  static const struct {
    const char* operation;
    const char* refused;
  } kRefused[] = {{"update", "editing"}, {"insert", "inserting"}, {"delete", "deleting"}};
  if (operation == "read") return;
  for (const auto& r : kRefused) {
    if (operation == r.operation) {
      throw ESQLDataError(weblib::Format("Options of provider %s do not allow %s.", kProviderName, r.refused));
    }
  }
  throw ESQLDataError("Cannot determine action from request");
}

int64_t PagingMember(const weblib::JsonValue& rows, const char* name) {
  const weblib::JsonValue* member = rows.Find(name);
  if (!member || !(member->IsInteger() || member->IsString())) return 0;
  return weblib::ParseInt64(member->AsText()).value_or(0);
}

// SQLFormat: the metaData object for the result's columns.
void WriteMetaData(weblib::JsonStreamWriter& out, const std::vector<sql::FieldDef>& fields) {
  out.BeginObject();
  out.Key("fields");
  out.BeginArray();
  for (const auto& f : fields) {
    out.BeginObject();
    out.Key("name");
    out.String(f.name);
    ExtJSFieldType t = ExtJSTypeOf(f);
    if (t.type) {
      out.Key("type");
      out.String(t.type);
    }
    if (t.date_format) {
      out.Key("dateFormat");
      out.String(t.date_format);
    }
    out.EndObject();
  }
  out.EndArray();
  out.Key("sortInfo");
  out.BeginObject();
  out.Key("field");
  out.String(fields.empty() ? std::string() : fields.front().name);
  out.Key("direction");
  out.String("ASC");
  out.EndObject();
  out.Key("idProperty");
  out.String("");
  out.Key("successProperty");
  out.String("success");
  out.Key("root");
  out.String("rows");
  out.Key("totalProperty");
  out.String("total");
  out.EndObject();
}

// SQLFormat: one row object, built whole before it is written, so a failure while reading a value
// (a blob) leaves no half row in the reply.
class RowWriter {
 public:
  explicit RowWriter(const std::vector<sql::FieldDef>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
      std::string prefix = i == 0 ? "{ " : ", ";
      weblib::AppendJsonString(prefix, fields[i].name);
      prefix += " : ";
      prefixes_.push_back(std::move(prefix));
      integer_.push_back(fields[i].kind == sql::FieldKind::kInteger);
    }
  }

  const std::string& Build(sql::Query& query) {
    row_.clear();
    if (prefixes_.empty()) {
      row_ = "{}";
      return row_;
    }
    for (size_t i = 0; i < prefixes_.size(); ++i) {
      row_ += prefixes_[i];
      if (query.IsNull(i)) {
        row_ += "null";
      } else if (integer_[i]) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, query.IntegerValue(i));
        row_.append(buf, r.ptr);
      } else {
        query.TextValue(i, text_);
        weblib::AppendJsonString(row_, text_);
      }
    }
    row_ += " }";
    return row_;
  }

 private:
  std::vector<std::string> prefixes_;
  std::vector<bool> integer_;
  std::string row_;
  std::string text_;
};

// The data production of a read: operation, paging, the query, then the reply as rows arrive.
void ProduceSQLData(weblib::Request& request, weblib::Response& response, sql::Connection& dbsql,
                    sql::Transaction& trsql) {
  ReplyStreamBuf stream_buf(response);
  std::ostream stream(&stream_buf);
  weblib::JsonStreamWriter out(stream, kWriterBlock);
  bool in_rows = false;
  try {
    CheckDataOperation(weblib::LowerAscii(request.GetNextPathInfo()));
    SQLPaging paging = ReadSQLPaging(request);  // SQLInput
    const std::string sql_text = request.content_fields().Value("SQL");
    if (weblib::Trim(sql_text).empty()) {
      throw ESQLDataError(weblib::Format("%s: No select SQL statement provided.", kProviderName));
    }
    sql::Query query(dbsql, trsql);
    query.Prepare(sql_text);
    query.Open();

    out.BeginObject();
    out.Key("rows");
    out.BeginArray();
    in_rows = true;
    int64_t total = 0;
    for (; total < paging.start && query.Next(); ++total) {
    }
    bool more = total >= paging.start;  // false: the result ended while skipping
    RowWriter row(query.fields());
    int64_t sent = 0;
    while (more && (paging.limit == 0 || sent < paging.limit)) {
      more = query.Next();
      if (!more) break;
      out.Raw(row.Build(query));
      ++sent;
      ++total;
    }
    if (paging.limit > 0) {
      while (more && query.Next()) ++total;
    }
    out.EndArray();
    in_rows = false;
    out.Key("metaData");
    WriteMetaData(out, query.fields());
    out.Key("success");
    out.Boolean(true);
    if (paging.limit > 0) {
      out.Key("total");
      out.Integer(total);
    }
    out.EndObject();
    out.Flush();
    stream_buf.Finish();
  } catch (const std::exception& e) {
    if (!stream_buf.streaming()) {
      stream_buf.Discard();
      response.SetContent(SQLDataErrorReply(e.what()));
      response.Send();
      return;
    }
    if (in_rows) {
      out.EndArray();
      out.Key("success");
      out.Boolean(false);
      out.Key("message");
      out.String(e.what());
      out.EndObject();
      out.Flush();
    }
    stream_buf.Finish();
  }
}

}  // namespace

SQLPaging ReadSQLPaging(const weblib::Request& request) {
  const weblib::FieldList& fields = request.method() == "GET" ? request.query_fields() : request.content_fields();
  SQLPaging paging;
  std::optional<weblib::JsonValue> rows;
  try {
    rows = weblib::ParseJson(fields.Value("rows"));
  } catch (const weblib::EJSONParser& e) {
    throw ESQLDataError(e.what());
  }
  if (!rows) return paging;
  const weblib::JsonValue* source = &*rows;
  if (rows->IsArray()) {
    if (rows->Count() == 0) return paging;
    source = &(*rows)[0];
  } else if (!rows->IsObject()) {
    throw ESQLDataError(weblib::Format("Post ROWS data has wrong value type. Expected array or object, got : %s.",
                                       rows->KindName()));
  }
  paging.start = PagingMember(*source, "start");
  paging.limit = PagingMember(*source, "limit");
  return paging;
}

ExtJSFieldType ExtJSTypeOf(const sql::FieldDef& field) {
  switch (field.kind) {
    case sql::FieldKind::kString:
    case sql::FieldKind::kTextBlob: return {"string", nullptr};
    case sql::FieldKind::kInteger: return {"int", nullptr};
    case sql::FieldKind::kFloat: return {"float", nullptr};
    case sql::FieldKind::kDecimal: return {field.scale >= -4 ? "float" : nullptr, nullptr};
    case sql::FieldKind::kDate: return {"date", "Y-m-d"};
    // "H" is ExtJS's 24-hour hour, as the values are written; "h" (12-hour) would not read 14:07:09.
    case sql::FieldKind::kTime: return {"date", "H:i:s"};
    case sql::FieldKind::kTimestamp: return {"date", "Y-m-d H:i:s"};
    default: return {nullptr, nullptr};
  }
}

std::string SQLDataErrorReply(std::string_view message) {
  weblib::JsonValue reply = weblib::JsonValue::Object();
  reply.Add("success", weblib::JsonValue::Boolean(false));
  reply.Add("message", weblib::JsonValue::String(std::string(message)));
  return reply.ToJson();
}

std::string SQLActionErrorReply(std::string_view message) {
  weblib::JsonValue errors = weblib::JsonValue::Object();
  errors.Add("message", weblib::JsonValue::String(std::string(message)));
  weblib::JsonValue reply = weblib::JsonValue::Object();
  reply.Add("success", weblib::JsonValue::String("false"));
  reply.Add("errors", std::move(errors));
  return reply.ToJson();
}

void TVelmoraModule::SQLRequest(weblib::Request& request, weblib::Response& response, bool& handled) {
  handled = true;
  response.SetContentType("text/json");
  sql::Connection dbsql;
  try {
    const std::string path = request.content_fields().Value("databasepath");
    // A NUL byte would cut the name the client library opens: refused like "..".
    if (path.find("..") != std::string::npos || path.find('\0') != std::string::npos) {
      throw std::runtime_error(weblib::Format("The database path \"%s\" must not contain \"..\"", path));
    }
    sql::ConnectionParams params;
    params.database_name = settings_.database_dir + path;
    params.user_name = settings_.database_user;
    params.password = settings_.database_password;
    params.client_library = environment_.sql_client_library;
    dbsql.Open(params);
  } catch (const std::exception& e) {
    response.SetContent(SQLActionErrorReply(e.what()));
    response.Send();
    return;
  }
  sql::Transaction trsql(dbsql);
  try {
    ProduceSQLData(request, response, dbsql, trsql);
  } catch (const std::exception& e) {
    if (!response.headers_sent()) {
      response.SetContent(SQLActionErrorReply(e.what()));
      response.Send();
    }
  }
}

}  // namespace velmora
