// A small data layer on Firebird's object-oriented client API: a connection, a read-only
// transaction and a query with its column descriptions and the text forms of its values.
//
// The client library is loaded with dlopen when a connection is opened, so the program starts and
// serves everything else on a machine without it. The Firebird headers are needed only to build
// this file's implementation; nothing here is linked against libfbclient.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Firebird {
class IAttachment;
class IMessageMetadata;
class IProvider;
class IResultSet;
class IStatement;
class IStatus;
class ITransaction;
class IUtil;
}  // namespace Firebird

namespace weblib::sql {

inline constexpr const char* kClientLibrary = "libfbclient.so.2";

// A failure of the client library or the server; the message is the client's own text.
class EDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The kinds of column value the callers tell apart.
enum class FieldKind {
  kString,      // CHAR, VARCHAR
  kInteger,     // SMALLINT, INTEGER, BIGINT without a decimal scale
  kDecimal,     // NUMERIC, DECIMAL (an integer with a negative scale)
  kFloat,       // FLOAT, DOUBLE PRECISION
  kDate,        // "yyyy-mm-dd"
  kTime,        // "hh:nn:ss", 24-hour clock
  kTimestamp,   // "yyyy-mm-dd hh:nn:ss"
  kTextBlob,    // BLOB SUB_TYPE TEXT
  kBinaryBlob,  // any other BLOB
  kBoolean,     // "true" or "false"
  kArray,       // the array's identifier, "high:low" in hexadecimal; elements are not read
  kOther,       // a kind this layer does not know: empty text
};

struct FieldDef {
  std::string name;  // the column's alias as the result names it
  FieldKind kind = FieldKind::kOther;
  int scale = 0;     // decimal places as a negative number (kDecimal)
  // Where the value lies in the fetched message.
  unsigned sql_type = 0;
  int sub_type = 0;
  unsigned length = 0;
  unsigned offset = 0;
  unsigned null_offset = 0;
};

struct ConnectionParams {
  std::string database_name;
  std::string user_name;
  std::string password;
  std::string client_library = kClientLibrary;
};

struct ClientApi;

class Connection {
 public:
  Connection();
  ~Connection();  // detaches
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Loads the client library if needed and attaches. The attachment always goes through the local
  // server ("Providers=Loopback"), which checks user name and password; without it a name without a
  // host would be opened by the embedded engine wherever the process can read the file.
  void Open(const ConnectionParams& params);
  bool connected() const { return attachment_ != nullptr; }
  void Close();

 private:
  friend class Transaction;
  friend class Query;
  ClientApi* api_ = nullptr;
  Firebird::IStatus* status_ = nullptr;
  Firebird::IProvider* dispatcher_ = nullptr;
  Firebird::IAttachment* attachment_ = nullptr;
};

// A read-only transaction. It is never committed: it ends with a rollback, so no statement run in it
// (a procedure, a selectable procedure, UPDATE ... RETURNING) can change the database.
class Transaction {
 public:
  explicit Transaction(Connection& connection) : connection_(connection) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void Start();
  bool active() const { return transaction_ != nullptr; }
  void Rollback();

 private:
  friend class Query;
  Connection& connection_;
  Firebird::ITransaction* transaction_ = nullptr;
};

// One statement: prepared, opened when it is a select or a procedure call, then read row by row.
class Query {
 public:
  Query(Connection& connection, Transaction& transaction);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Prepares the text (starting the transaction if it is not active).
  void Prepare(std::string_view sql);
  // Runs a select or procedure call. Anything else is not executed and raises EDatabaseError
  // "Cannot open a non-select statement".
  void Open();
  const std::vector<FieldDef>& fields() const { return fields_; }

  // Fetches the next row into the current row; false when there is none.
  bool Next();
  bool IsNull(size_t field) const;
  // A kInteger value.
  int64_t IntegerValue(size_t field) const;
  // The value's text (any kind; blobs are read from the server). Replaces out's content.
  void TextValue(size_t field, std::string& out);

 private:
  void Close();
  Connection& connection_;
  Transaction& transaction_;
  Firebird::IStatement* statement_ = nullptr;
  Firebird::IMessageMetadata* output_ = nullptr;
  Firebird::IResultSet* cursor_ = nullptr;
  std::vector<FieldDef> fields_;
  std::unique_ptr<uint64_t[]> message_;  // 8-byte aligned, as the message offsets expect
  bool single_row_pending_ = false;      // a procedure call's output row, not yet read
};

// Text forms of the value kinds, exposed for tests.
// Days since 1858-11-17 (Firebird's day zero) as "yyyy-mm-dd".
void AppendDateText(std::string& out, int32_t firebird_date);
// Ten-thousandths of a second since midnight as "hh:nn:ss" (fractions dropped).
void AppendTimeText(std::string& out, uint32_t firebird_time);
// An integer with a decimal scale in plain decimal form, trailing zeros of the fraction dropped:
// (250, -2) -> "2.5", (-5, -3) -> "-0.005", (300, -2) -> "3".
void AppendScaledText(std::string& out, int64_t value, int scale);
// The shortest plain decimal text that reads back as the same number: 2.5 -> "2.5".
void AppendDoubleText(std::string& out, double value);
void AppendFloatText(std::string& out, float value);

}  // namespace weblib::sql
