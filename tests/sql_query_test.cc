// The SQL action as a web server runs it, against a real Firebird server and a database made here.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>

#include "tests/lighttpd_server.h"
#include "tests/test_util.h"
#include "weblib/json.h"

using testutil::CgiCall;
using testutil::CgiReply;
using testutil::RunCgi;
using weblib::JsonValue;

namespace {

// T has two rows, one with a NULL name. KINDS has one column of each type: row 1 fills them all
// and row 2 only ID. N holds 1 to 23, filled by a loop. The two procedures insert rows, which
// later checks show never persist. SET TERM switches the statement terminator so the bodies can
// contain semicolons.
const char* const kSchema = R"(
CREATE TABLE T (ID INTEGER NOT NULL, NAME VARCHAR(10));
INSERT INTO T VALUES (1, 'a');
INSERT INTO T VALUES (2, NULL);
CREATE TABLE KINDS (
  ID INTEGER NOT NULL,
  C_CHAR CHAR(5), C_VARCHAR VARCHAR(20), C_SMALLINT SMALLINT, C_INTEGER INTEGER, C_BIGINT BIGINT,
  C_FLOAT FLOAT, C_DOUBLE DOUBLE PRECISION, C_NUMERIC NUMERIC(9,2), C_DECIMAL DECIMAL(18,4),
  C_NUMERIC6 NUMERIC(18,6), C_DATE DATE, C_TIME TIME, C_TIMESTAMP TIMESTAMP,
  C_TEXTBLOB BLOB SUB_TYPE TEXT, C_BINBLOB BLOB SUB_TYPE BINARY, C_BOOLEAN BOOLEAN, C_ARRAY INTEGER[3]);
INSERT INTO KINDS (ID, C_CHAR, C_VARCHAR, C_SMALLINT, C_INTEGER, C_BIGINT, C_FLOAT, C_DOUBLE, C_NUMERIC,
  C_DECIMAL, C_NUMERIC6, C_DATE, C_TIME, C_TIMESTAMP, C_TEXTBLOB, C_BINBLOB, C_BOOLEAN)
  VALUES (1, 'ab', 'q"/\x', -32768, 2147483647, 9223372036854775807, 0.5, 2.5, -1234.50,
  0.0001, 123.456789, '2024-02-29', '14:07:09', '1999-12-31 00:30:00.1234', 'line one
line two', x'41FF0A', TRUE);
INSERT INTO KINDS (ID) VALUES (2);
CREATE TABLE N (ID INTEGER NOT NULL);
SET TERM ^ ;
EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= 23) DO BEGIN INSERT INTO N VALUES (:I); I = I + 1; END END^
CREATE PROCEDURE ADD_ROW AS BEGIN INSERT INTO T VALUES (99, 'proc'); END^
CREATE PROCEDURE SELECT_ADDING RETURNS (X INTEGER) AS BEGIN INSERT INTO T VALUES (98, 'sel'); X = 1; SUSPEND; END^
SET TERM ; ^
)";

// One database for the whole suite: creating one takes the server a noticeable moment.
class SQLQueryTest : public ::testing::Test {
 protected:
  // With no Firebird server this returns without creating dir_, and every test then stops in
  // SetUp.
  static void SetUpTestSuite() {
    if (!testutil::FirebirdRunning()) return;
    dir_ = std::make_unique<testutil::ScopedTempDir>();
    // The unprivileged test needs to reach the configuration file, not the database file.
    ::chmod(dir_->path().c_str(), 0755);
    testutil::MakeDirs(dir_->Sub("data"));
    testutil::CreateDatabase(dir_->Sub("data/test.fdb"), kSchema);
    testutil::FirebirdLogin fb = testutil::Firebird();
    // The second configuration differs only by a wrong password, which ActionErrorReplies uses.
    WriteConfig("velmora.cfg", fb.password);
    WriteConfig("wrong.cfg", fb.password + "-wrong");
  }
  // Dropping the ScopedTempDir removes the database and the configurations after the last test.
  static void TearDownTestSuite() { dir_.reset(); }

  // Databases names the data directory, so the form's databasepath "test.fdb" is resolved inside
  // it. Mode 0644 lets the unprivileged run read the file.
  static void WriteConfig(const std::string& name, const std::string& password) {
    testutil::WriteFile(dir_->Sub(name), "[Global]\nDatabases=" + dir_->Sub("data") + "\nDatabaseUser=" +
                                             testutil::Firebird().user + "\nDatabasePassword=" + password + "\n");
    ::chmod(dir_->Sub(name).c_str(), 0644);
  }

  void SetUp() override {
    REQUIRE_FIREBIRD();
    // REQUIRE_FIREBIRD runs first. The assertion catches a server that is up but whose suite setup
    // produced no directory.
    ASSERT_TRUE(dir_) << "the test database was not made";
  }

  // The form always carries databasepath=test.fdb and SQL, and the extra fields follow them. The
  // path selects the data operation, and config selects which password is used.
  static CgiReply Query(const std::string& sql, const std::string& path_info = "/manage/SQL/read",
                        std::vector<std::pair<std::string, std::string>> more = {},
                        const std::string& config = "velmora.cfg") {
    std::vector<std::pair<std::string, std::string>> fields = {{"databasepath", "test.fdb"}, {"SQL", sql}};
    fields.insert(fields.end(), more.begin(), more.end());
    CgiCall call;
    call.method = "POST";
    call.path_info = path_info;
    call.content_type = "application/x-www-form-urlencoded";
    call.body = testutil::FormBody(fields);
    call.config_file = dir_->Sub(config);
    return RunCgi(call);
  }

  // Every reply, data errors included, is expected as 200 with text/json. When parsing fails, an
  // empty JsonValue is returned so later lookups find nothing instead of crashing.
  static JsonValue Parse(const CgiReply& r) {
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/json");
    std::optional<JsonValue> v = weblib::ParseJson(r.body);
    EXPECT_TRUE(v.has_value()) << r.raw;
    return v.value_or(JsonValue());
  }

  // A member's text, or "<none>" when it is missing, so a wrong reply fails the test instead of crashing it.
  static std::string Member(const JsonValue& reply, const char* name) {
    const JsonValue* v = reply.Find(name);
    return v ? v->ToJson() : "<none>";
  }
  static std::string Message(const JsonValue& reply) {
    const JsonValue* v = reply.Find("message");
    return v && v->IsString() ? v->AsString() : "<none>";
  }

  // Returns {-1} when there is no rows member, which keeps that case apart from an empty result. A
  // row without an ID contributes -1.
  static std::vector<int64_t> Ids(const JsonValue& reply) {
    std::vector<int64_t> ids;
    const JsonValue* rows = reply.Find("rows");
    if (!rows) return {-1};
    for (const auto& row : rows->elements()) ids.push_back(row.Find("ID") ? row.Find("ID")->AsInteger() : -1);
    return ids;
  }

  // Counts rows through the action itself, so the count sees what a new transaction would see.
  // Returns -1 when the reply is not the expected single-row shape.
  static int64_t CountRows(const std::string& where) {
    JsonValue v = Parse(Query("SELECT COUNT(*) AS C FROM T WHERE " + where));
    const JsonValue* rows = v.Find("rows");
    if (!rows || rows->Count() != 1 || !(*rows)[0].Find("C")) return -1;
    return (*rows)[0].Find("C")->AsInteger();
  }

  // Static so that one database serves every test in the suite.
  static std::unique_ptr<testutil::ScopedTempDir> dir_;
};

std::unique_ptr<testutil::ScopedTempDir> SQLQueryTest::dir_;

// Member order is fixed: rows, metaData, success. This reply has no total member because no paging
// fields were sent.
const std::string kExampleReply =
    R"({ "rows" : [{ "ID" : 1, "NAME" : "a" }, { "ID" : 2, "NAME" : null }], "metaData" : { "fields" : )"
    R"([{ "name" : "ID", "type" : "int" }, { "name" : "NAME", "type" : "string" }], "sortInfo" : )"
    R"({ "field" : "ID", "direction" : "ASC" }, "idProperty" : "", "successProperty" : "success", "root" : "rows", )"
    R"("totalProperty" : "total" }, "success" : true })";

TEST_F(SQLQueryTest, ExampleReplyByteForByte) {
  CgiReply r = Query("SELECT ID, NAME FROM T ORDER BY ID");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.Header("Content-Type"), "text/json");
  // A reply this small is sent whole with a Content-Length, unlike the streamed replies later in
  // this file.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(kExampleReply.size()));
  EXPECT_EQ(r.body, kExampleReply);
}

TEST_F(SQLQueryTest, EveryColumnKindWithItsTypeFormatAndValue) {
  // The expected values include these rules: floating and NUMERIC values are JSON strings, and
  // -1234.50 loses its trailing zero. CHAR(5) 'ab' comes back without padding. The timestamp drops
  // its fraction. NUMERIC(18,6), the binary blob, BOOLEAN and the array carry no type. Binary blob
  // bytes are copied as they are, and the array value is null.
  JsonValue reply = Parse(Query("SELECT * FROM KINDS ORDER BY ID"));
  ASSERT_TRUE(reply.IsObject()) << reply.ToJson();
  struct Case {
    const char* name;
    const char* type;         // nullptr: no "type"
    const char* date_format;  // nullptr: no "dateFormat"
    std::string value;        // the first row's value as JSON text
  } cases[] = {
      {"ID", "int", nullptr, "1"},
      {"C_CHAR", "string", nullptr, R"("ab")"},
      {"C_VARCHAR", "string", nullptr, R"("q\"\/\\x")"},
      {"C_SMALLINT", "int", nullptr, "-32768"},
      {"C_INTEGER", "int", nullptr, "2147483647"},
      {"C_BIGINT", "int", nullptr, "9223372036854775807"},
      {"C_FLOAT", "float", nullptr, R"("0.5")"},
      {"C_DOUBLE", "float", nullptr, R"("2.5")"},
      {"C_NUMERIC", "float", nullptr, R"("-1234.5")"},
      {"C_DECIMAL", "float", nullptr, R"("0.0001")"},
      {"C_NUMERIC6", nullptr, nullptr, R"("123.456789")"},
      {"C_DATE", "date", "Y-m-d", R"("2024-02-29")"},
      {"C_TIME", "date", "H:i:s", R"("14:07:09")"},
      {"C_TIMESTAMP", "date", "Y-m-d H:i:s", R"("1999-12-31 00:30:00")"},
      {"C_TEXTBLOB", "string", nullptr, R"("line one\nline two")"},
      {"C_BINBLOB", nullptr, nullptr, "\"A\xFF\\n\""},
      {"C_BOOLEAN", nullptr, nullptr, R"("true")"},
      {"C_ARRAY", nullptr, nullptr, "null"},
  };
  ASSERT_TRUE(reply.Find("metaData") && reply.Find("metaData")->Find("fields") && reply.Find("rows")) << reply.ToJson();
  const auto& fields = reply.Find("metaData")->Find("fields")->elements();
  const auto& rows = reply.Find("rows")->elements();
  // There is one field per selected column, in SELECT * order. Row 1 holds every column, and row 2
  // exists only for the null checks.
  ASSERT_EQ(fields.size(), std::size(cases));
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const JsonValue& f = fields[i];
    EXPECT_EQ(f.Find("name")->AsString(), c.name);
    EXPECT_EQ(f.Find("type") ? f.Find("type")->AsString() : "<none>", c.type ? c.type : "<none>") << c.name;
    EXPECT_EQ(f.Find("dateFormat") ? f.Find("dateFormat")->AsString() : "<none>",
              c.date_format ? c.date_format : "<none>")
        << c.name;
    // Members appear in column order, named by the column.
    EXPECT_EQ(rows[0].members().at(i).first, c.name);
    EXPECT_EQ(rows[0].members().at(i).second.ToJson(), c.value) << c.name;
    // Row 2 set only ID, so every other column must come back as null. Index 0 is skipped for that
    // reason.
    if (i > 0) {
      EXPECT_TRUE(rows[1].members().at(i).second.IsNull()) << c.name;
    }
  }
  // The metaData's member order and fixed values.
  const JsonValue& meta = *reply.Find("metaData");
  std::vector<std::string> names;
  for (const auto& m : meta.members()) names.push_back(m.first);
  // The metaData members must appear in this order, after fields.
  EXPECT_EQ(names, (std::vector<std::string>{"fields", "sortInfo", "idProperty", "successProperty", "root",
                                             "totalProperty"}));
  EXPECT_EQ(meta.Find("sortInfo")->ToJson(), R"({ "field" : "ID", "direction" : "ASC" })");
}

// rows may hold an object or a one-element array, with numbers given as JSON numbers or strings.
// start is a zero-based offset: start 10 with limit 5 returns IDs 11 to 15. total appears only
// when a limit is given. start and limit sent as plain form fields are ignored.
TEST_F(SQLQueryTest, Paging) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<int64_t> ids;
    int64_t total;  // -1: no "total"
  } cases[] = {
      {"object of strings", {{"rows", R"({"start":"10","limit":"5"})"}}, {11, 12, 13, 14, 15}, 23},
      {"array", {{"rows", R"([{"start":20,"limit":5}])"}}, {21, 22, 23}, 23},
      {"start beyond the end", {{"rows", R"({"start":50,"limit":5})"}}, {}, 23},
      {"start without limit", {{"rows", R"({"start":21})"}}, {22, 23}, -1},
      {"limit outside rows", {{"limit", "5"}, {"start", "3"}}, {}, -1},
  };
  std::vector<int64_t> all;
  for (int64_t i = 1; i <= 23; ++i) all.push_back(i);
  // The last case expects all 23 IDs, which is filled in here instead of in the initializer.
  cases[4].ids = all;
  for (const auto& c : cases) {
    JsonValue reply = Parse(Query("SELECT ID FROM N ORDER BY ID", "/manage/SQL/read", c.fields));
    EXPECT_EQ(Ids(reply), c.ids) << c.what;
    const JsonValue* total = reply.Find("total");
    EXPECT_EQ(total ? total->AsInteger() : -1, c.total) << c.what;
    // When total is present it is the last member. Otherwise success is last.
    EXPECT_EQ(reply.members().back().first, c.total >= 0 ? "total" : "success") << c.what;
  }
}

TEST_F(SQLQueryTest, EmptyResultHasCompleteMetaData) {
  // Even with no rows, metaData must still describe both selected columns.
  JsonValue reply = Parse(Query("SELECT ID, NAME FROM T WHERE ID < 0"));
  EXPECT_EQ(Member(reply, "rows"), "[]");
  ASSERT_TRUE(reply.Find("metaData") && reply.Find("metaData")->Find("fields")) << reply.ToJson();
  EXPECT_EQ(reply.Find("metaData")->Find("fields")->Count(), 2u);
  EXPECT_EQ(Member(reply, "success"), "true");
}

// The last path segment picks the operation, ignoring case. read is served, a missing or unknown
// segment is refused, and update, insert and delete get their own refusals.
TEST_F(SQLQueryTest, DataOperations) {
  struct Case {
    std::string path;
    std::string message;  // empty: served
  } cases[] = {
      {"/manage/SQL/READ", ""},
      {"/manage/sql/Read", ""},
      {"/manage/SQL", "Cannot determine action from request"},
      {"/manage/SQL/select", "Cannot determine action from request"},
      {"/manage/SQL/update", "Options of provider ProviderSQL do not allow editing."},
      {"/manage/SQL/insert", "Options of provider ProviderSQL do not allow inserting."},
      {"/manage/SQL/delete", "Options of provider ProviderSQL do not allow deleting."},
  };
  for (const auto& c : cases) {
    CgiReply r = Query("SELECT ID, NAME FROM T ORDER BY ID", c.path);
    if (c.message.empty()) {
      EXPECT_EQ(r.body, kExampleReply) << c.path;
    } else {
      EXPECT_EQ(r.body, R"({ "success" : false, "message" : ")" + c.message + "\" }") << c.path;
    }
  }
  // None of the refused operations may have touched T's two rows.
  EXPECT_EQ(CountRows("1 = 1"), 2);
}

// Failures while the data operation is handled or the query is prepared and read.
TEST_F(SQLQueryTest, DataErrorReplies) {
  // Every case must yield exactly success false then message, with message starting with the given
  // prefix. An empty prefix only requires a non-empty message. The arithmetic case fails at the
  // row where ID is 2, since 1 / (2 - 2) divides by zero.
  struct Case {
    std::string sql;
    std::vector<std::pair<std::string, std::string>> more;
    std::string message_start;
  } cases[] = {
      {"  ", {}, "ProviderSQL: No select SQL statement provided."},
      {"SELEC ID FROM T", {}, "Dynamic SQL Error\n-SQL error code = -104\n-Token unknown"},
      {"SELECT * FROM NO_SUCH_TABLE", {}, "Dynamic SQL Error\n-SQL error code = -204\n-Table unknown\n-NO_SUCH_TABLE"},
      {"SELECT ID FROM T", {{"rows", "7"}}, "Post ROWS data has wrong value type. Expected array or object, got : integer."},
      {"SELECT ID FROM T", {{"rows", "{\"start\":"}}, ""},  // the JSON reader's own message
      {"DELETE FROM T", {}, "Cannot open a non-select statement"},
      {"CREATE TABLE X (I INTEGER)", {}, "Cannot open a non-select statement"},
      {"COMMIT", {}, "Cannot open a non-select statement"},
      {"SELECT 1 / (ID - 2) AS Q FROM N ORDER BY ID", {}, "arithmetic exception"},
  };
  for (const auto& c : cases) {
    JsonValue reply = Parse(Query(c.sql, "/manage/SQL/read", c.more));
    ASSERT_TRUE(reply.IsObject()) << c.sql;
    std::vector<std::string> names;
    for (const auto& m : reply.members()) names.push_back(m.first);
    EXPECT_EQ(names, (std::vector<std::string>{"success", "message"})) << c.sql;
    EXPECT_EQ(Member(reply, "success"), "false") << c.sql;
    const std::string message = Message(reply);
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.sql << ": " << message;
    EXPECT_FALSE(message.empty()) << c.sql;
  }
  // DELETE was refused as a non-select statement, so both rows remain.
  EXPECT_EQ(CountRows("1 = 1"), 2) << "DELETE ran";
}

// The transaction is read-only and never committed: statements the server runs as procedure
// calls or selects cannot change data.
TEST_F(SQLQueryTest, NothingTheActionRunsChangesTheDatabase) {
  // Each statement writes only through a procedure, a RETURNING clause or a block. Each must fail
  // with the server's read-only transaction message.
  const char* statements[] = {
      "EXECUTE PROCEDURE ADD_ROW",
      "SELECT X FROM SELECT_ADDING",
      "UPDATE T SET NAME = 'changed' WHERE ID = 1 RETURNING ID",
      "INSERT INTO T (ID, NAME) VALUES (97, 'ins') RETURNING ID",
      "EXECUTE BLOCK AS BEGIN DELETE FROM T; END",
  };
  for (const char* sql : statements) {
    JsonValue reply = Parse(Query(sql));
    EXPECT_EQ(Member(reply, "success"), "false") << sql;
    EXPECT_NE(Message(reply).find("read-only transaction"), std::string::npos) << sql << ": " << Message(reply);
  }
  // No row from the procedures or the INSERT, and no changed name, may be visible afterwards.
  EXPECT_EQ(CountRows("ID IN (97, 98, 99) OR NAME = 'changed'"), 0);
  EXPECT_EQ(CountRows("1 = 1"), 2);
}

// Failures before any query runs have another shape: success is the string "false", and errors is
// an object holding only message. The GET case sends its fields in the query string, which is not
// read as form data.
TEST_F(SQLQueryTest, ActionErrorReplies) {
  struct Case {
    const char* what;
    std::string method;
    std::string databasepath;
    std::string config;
    std::string message_start;
  } cases[] = {
      {"wrong password", "POST", "test.fdb", "wrong.cfg", "Your user name and password are not defined."},
      {"missing database file", "POST", "missing.fdb", "velmora.cfg", "I/O error during \"open\" operation for file"},
      {"dot-dot in databasepath", "POST", "../data/test.fdb", "velmora.cfg", "The database path \"../data/test.fdb\""},
      {"NUL byte in databasepath", "POST", std::string("test.fdb\0x", 10), "velmora.cfg", "The database path \"test.fdb"},
      {"GET without form fields", "GET", "", "velmora.cfg", "I/O error during"},
  };
  for (const auto& c : cases) {
    CgiCall call;
    call.method = c.method;
    call.path_info = "/manage/SQL/read";
    call.config_file = dir_->Sub(c.config);
    if (c.method == "POST") {
      call.content_type = "application/x-www-form-urlencoded";
      call.body = testutil::FormBody({{"databasepath", c.databasepath}, {"SQL", "SELECT ID FROM T"}});
    } else {
      call.query = "databasepath=test.fdb&SQL=SELECT+ID+FROM+T";  // query fields are not form fields
    }
    JsonValue reply = Parse(RunCgi(call));
    ASSERT_TRUE(reply.IsObject()) << c.what;
    EXPECT_EQ(reply.members().size(), 2u) << c.what;
    EXPECT_EQ(reply.Find("success")->ToJson(), R"("false")") << c.what;
    const JsonValue* errors = reply.Find("errors");
    ASSERT_TRUE(errors && errors->Find("message")) << c.what << ": " << reply.ToJson();
    EXPECT_EQ(errors->members().size(), 1u);
    EXPECT_EQ(Message(*errors).rfind(c.message_start, 0), 0u) << c.what << ": " << Message(*errors);
  }
}

// The web server's user cannot read the database file (it belongs to firebird, mode 0660), so the
// query has to reach the server to work at all.
TEST_F(SQLQueryTest, WorksForAUserThatCannotReadTheDatabaseFile) {
  // The database file is mode 0660, so uid 65534 cannot open it directly. A correct reply proves
  // the query went through the server.
  struct stat st;
  ASSERT_EQ(::stat(dir_->Sub("data/test.fdb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  CgiCall call;
  call.method = "POST";
  call.path_info = "/manage/SQL/read";
  call.content_type = "application/x-www-form-urlencoded";
  call.body = testutil::FormBody({{"databasepath", "test.fdb"}, {"SQL", "SELECT ID, NAME FROM T ORDER BY ID"}});
  call.config_file = dir_->Sub("velmora.cfg");
  call.run_as = std::make_pair(65534u, 65534u);
  CgiReply r = RunCgi(call);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.body, kExampleReply);
}

// A reply larger than what is held back goes out while rows are fetched; a failure after that can
// no longer become a data error reply, so the reply ends its rows and closes with success false.
TEST_F(SQLQueryTest, LargeRepliesAreStreamed) {
  // N has 23 rows, so the three-way join yields 23 × 23 × 23 = 12167 rows.
  const std::string join = " FROM N A, N B, N C";  // 12167 rows in scan order
  CgiReply whole = Query("SELECT A.ID * 10000 + B.ID * 100 + C.ID AS ID" + join);
  // An empty Content-Length header marks the reply as streamed rather than held back whole.
  EXPECT_EQ(whole.Header("Content-Length"), "");
  JsonValue reply = Parse(whole);
  ASSERT_TRUE(reply.IsObject() && reply.Find("rows"));
  EXPECT_EQ(reply.Find("rows")->Count(), 12167u);
  EXPECT_EQ(Member(reply, "success"), "true");

  // Division by zero once A.ID reaches 20, after 19 * 529 rows went out.
  JsonValue failed = Parse(Query("SELECT A.ID * 10000 + B.ID * 100 + C.ID AS ID, 1 / (A.ID - 20) AS Q" + join));
  ASSERT_TRUE(failed.IsObject());
  std::vector<std::string> names;
  for (const auto& m : failed.members()) names.push_back(m.first);
  // After streaming starts, the failure is reported by closing rows and then adding success and
  // message, instead of the usual two-member error reply.
  EXPECT_EQ(names, (std::vector<std::string>{"rows", "success", "message"}));
  ASSERT_TRUE(failed.Find("rows"));
  EXPECT_GE(failed.Find("rows")->Count(), 1000u);
  EXPECT_LT(failed.Find("rows")->Count(), 19u * 529u + 1);
  EXPECT_EQ(Member(failed, "success"), "false");
  EXPECT_EQ(Message(failed).rfind("arithmetic exception", 0), 0u) << Message(failed);
}

// Behind a real web server, the program running as www-data; the streamed reply passes through.
TEST_F(SQLQueryTest, ThroughLighttpd) {
  REQUIRE_LIGHTTPD();
  // The server runs the program with the suite's configuration, so the same database and password
  // are used.
  testutil::LighttpdServer server(dir_->Sub("velmora.cfg"));
  std::string out;
  ASSERT_EQ(testutil::Curl({"--include", "--data-urlencode", "databasepath=test.fdb", "--data-urlencode",
                            "SQL=SELECT ID, NAME FROM T ORDER BY ID", server.Url("/manage/SQL/read")},
                           &out),
            0)
      << server.ErrorLog();
  // --include puts the headers into out. The body starts after the first blank line and must match
  // the example byte for byte.
  EXPECT_EQ(out.rfind("HTTP/1.1 200 ", 0), 0u) << out;
  EXPECT_NE(out.find("Content-Type: text/json\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), kExampleReply);

  std::string large;
  // Without --include the output is only the body. Parsing it whole checks that the streamed reply
  // reaches the client as complete JSON with all 12167 rows.
  ASSERT_EQ(testutil::Curl({"--data-urlencode", "databasepath=test.fdb", "--data-urlencode",
                            "SQL=SELECT A.ID * 100 + B.ID AS ID, C.ID AS C FROM N A, N B, N C",
                            server.Url("/manage/SQL/read")},
                           &large),
            0);
  std::optional<JsonValue> reply = weblib::ParseJson(large);
  ASSERT_TRUE(reply && reply->Find("rows")) << large.substr(0, 300);
  EXPECT_EQ(reply->Find("rows")->Count(), 12167u);
  EXPECT_EQ(Member(*reply, "success"), "true");
}

}  // namespace
