// The SQL action: one read-only query against a database of the database directory, answered in
// the JSON layout of an ExtJS data store ("rows", "metaData", "success", "total").
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "weblib/cgi_request.h"
#include "weblib/sql/fbclient.h"

namespace velmora {

// A failure while the data operation is handled or the query is prepared and read: the data error
// reply { "success" : false, "message" : ... }.
class ESQLDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Paging taken from the "rows" request variable (the input adaptor's part of the request).
struct SQLPaging {
  int64_t start = 0;
  int64_t limit = 0;  // 0: no paging
};

// "rows" from the query string of a GET request, from the form fields otherwise. Raises ESQLDataError
// for a value that is JSON but neither object nor array, and for text that is not JSON.
SQLPaging ReadSQLPaging(const weblib::Request& request);

// The "type" and "dateFormat" of a column kind in "metaData"; nullptr where the field has none.
struct ExtJSFieldType {
  const char* type;
  const char* date_format;
};
ExtJSFieldType ExtJSTypeOf(const weblib::sql::FieldDef& field);

std::string SQLDataErrorReply(std::string_view message);
// The reply for failures before the data production: "success" is the string "false" here.
std::string SQLActionErrorReply(std::string_view message);

}  // namespace velmora
