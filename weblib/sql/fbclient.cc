/*
 * A read-only Firebird data layer that loads the client library at run time, attaches through the
 * local server, runs one select or procedure call inside a transaction that is only ever rolled
 * back, and turns each fetched column into text. Connection owns the status object, the provider
 * and the attachment. Transaction and Query reach into those through friendship, so a Connection
 * must be opened before Start or Prepare and must outlive both. Query keeps one raw output message
 * buffer that Next overwrites row by row, and IsNull, IntegerValue and TextValue read from it at
 * the offsets that Prepare recorded. Every client call goes through a Status wrapper, which turns
 * an error status into EDatabaseError.
 */
#include "weblib/sql/fbclient.h"

#include <dlfcn.h>
#include <firebird/Interface.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace weblib::sql {

namespace fb = Firebird;

// What the loaded library gives; the library stays loaded for the life of the process (unloading
// a client library that may have started threads is not safe).
struct ClientApi {
  // Filled by LoadClientApi from fb_get_master_interface; util supplies the parameter-block
  // builders and the error text formatting.
  fb::IMaster* master = nullptr;
  fb::IUtil* util = nullptr;
};

namespace {

using GetMasterInterface = fb::IMaster* (*)();

// Resolves the single exported entry point and derives everything else from the master interface
// it returns. Throws EDatabaseError when the library cannot be opened or lacks that symbol.
ClientApi* LoadClientApi(const std::string& library) {
  // RTLD_NOW resolves every symbol up front, so a broken library fails here rather than in a later
  // call. RTLD_LOCAL keeps its symbols out of the global namespace.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror is read straight away because the next dl call would replace its message.
    const char* why = ::dlerror();
    throw EDatabaseError("Cannot load the Firebird client library \"" + library + "\": " +
                         (why ? why : "unknown error"));
  }
  auto get_master = reinterpret_cast<GetMasterInterface>(::dlsym(handle, "fb_get_master_interface"));
  if (!get_master) {
    throw EDatabaseError("The library \"" + library +
                         "\" is not a Firebird 3 client library: it has no fb_get_master_interface");
  }
  // One per process and library; dlopen hands back the same library for the same name.
  static ClientApi api;
  // Re-running this on a later Open overwrites the same static with the same interfaces, so every
  // Connection shares one ClientApi.
  api.master = get_master();
  api.util = api.master->getUtilInterface();
  return &api;
}

// Turns an error status into EDatabaseError carrying the client's message text.
class Status : public fb::BaseStatusWrapper<Status> {
 public:
  // Wraps the connection's shared status object. util_ is kept only to format the message when an
  // error is raised.
  Status(fb::IStatus* wrapped, fb::IUtil* util) : BaseStatusWrapper(wrapped), util_(util) {}

  // Called by the wrapper after each client call it is passed to. It throws only when the status
  // was touched and holds errors, so warnings pass through silently.
  static void checkException(Status* s) {
    if (s->dirty && (s->getState() & fb::IStatus::STATE_ERRORS)) throw EDatabaseError(s->Text());
  }

 private:
  // formatStatus writes at most the buffer's size. Capping at size-1 and cutting at the first NUL
  // keeps the text inside the buffer even when the reported length is larger, and the trailing
  // newlines and blanks are then dropped.
  std::string Text() {
    char buffer[2048];
    unsigned n = util_->formatStatus(buffer, sizeof buffer, status);
    std::string text(buffer, std::min<unsigned>(n, sizeof buffer - 1));
    text.resize(std::strlen(text.c_str()));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "Unknown Firebird error" : text;
  }
  fb::IUtil* util_;
};

// The extra % 10 keeps a single digit even when v is 100 or more, so exactly two characters are
// always written.
void AppendTwoDigits(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// 24 bytes hold the longest int64 text, which is 20 characters with the sign.
void AppendInteger(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Lower-case hex with no prefix and no padding, at most 8 digits for a uint32_t.
void AppendHex(std::string& out, uint32_t v) {
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

// Shared by the float and double forms so that each is printed at its own precision. to_chars with
// fixed format and no precision gives the shortest digits that read back to the same value, never
// in exponent form.
template <typename T>
void AppendFloating(std::string& out, T value) {
  // NaN and infinities are caught first so that they get these exact spellings rather than the
  // ones to_chars would write.
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "Inf" : "-Inf";
    return;
  }
  char buf[400];  // fixed form of the largest double has 309 digits
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Integer columns with a negative scale are NUMERIC/DECIMAL values stored as scaled integers, so
// they become kDecimal. For example an INTEGER with scale -2 holding 250 means 2.50.
FieldKind KindOf(unsigned sql_type, int sub_type, int scale) {
  switch (sql_type) {
    case SQL_TEXT:
    case SQL_VARYING: return FieldKind::kString;
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64: return scale < 0 ? FieldKind::kDecimal : FieldKind::kInteger;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return FieldKind::kFloat;
    case SQL_TYPE_DATE: return FieldKind::kDate;
    case SQL_TYPE_TIME: return FieldKind::kTime;
    case SQL_TIMESTAMP: return FieldKind::kTimestamp;
    case SQL_BLOB: return sub_type == isc_blob_text ? FieldKind::kTextBlob : FieldKind::kBinaryBlob;
    case SQL_BOOLEAN: return FieldKind::kBoolean;
    case SQL_ARRAY: return FieldKind::kArray;
    default: return FieldKind::kOther;
  }
}

// memcpy reads a value of any alignment from the byte message, which avoids dereferencing a
// misaligned pointer.
template <typename T>
T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// ---- text forms ----

void AppendDateText(std::string& out, int32_t firebird_date) {
  // Day 0 is 1858-11-17, 40587 days before 1970-01-01; then the civil calendar from a day count.
  int64_t z = static_cast<int64_t>(firebird_date) - 40587 + 719468;
  // Days-from-civil inverse over 400-year eras of 146097 days; the shift makes negative z round
  // toward minus infinity. Trace for date 40587: z is 719468, era 4, doe 135080, yoe 369, doy 306,
  // mp 10, day 1, month 1, year 369+1600+1 = 1970.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, year);
  // Left-pads the year to four characters, so year 1 prints as "0001".
  for (ptrdiff_t i = r.ptr - buf; i < 4; ++i) out.push_back('0');
  out.append(buf, r.ptr);
  out.push_back('-');
  AppendTwoDigits(out, month);
  out.push_back('-');
  AppendTwoDigits(out, day);
}

void AppendTimeText(std::string& out, uint32_t firebird_time) {
  // Integer division drops the ten-thousandths, so 9999 more units never round up to the next
  // second.
  uint32_t seconds = firebird_time / 10000;
  AppendTwoDigits(out, seconds / 3600 % 24);
  out.push_back(':');
  AppendTwoDigits(out, seconds / 60 % 60);
  out.push_back(':');
  AppendTwoDigits(out, seconds % 60);
}

void AppendScaledText(std::string& out, int64_t value, int scale) {
  // Negates in unsigned arithmetic, so INT64_MIN becomes 9223372036854775808 without signed
  // overflow.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude);
  std::string digits(buf, r.ptr);
  if (scale >= 0) {
    if (value < 0) out.push_back('-');
    out += digits;
    // A positive scale appends zeros: (12, 2) gives "1200". Zero itself stays "0".
    if (magnitude != 0) out.append(static_cast<size_t>(scale), '0');
    return;
  }
  size_t places = static_cast<size_t>(-scale);
  // Pads so that at least one digit is left before the point. (-5, -3): "5" becomes "0005", whole
  // is "0", fraction is "005", and the text is "-0.005".
  if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
  std::string_view whole(digits.data(), digits.size() - places);
  std::string_view fraction(digits.data() + whole.size(), places);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  if (value < 0) out.push_back('-');
  out.append(whole);
  if (!fraction.empty()) {
    out.push_back('.');
    out.append(fraction);
  }
}

void AppendDoubleText(std::string& out, double value) { AppendFloating(out, value); }
void AppendFloatText(std::string& out, float value) { AppendFloating(out, value); }

// ---- connection ----

Connection::Connection() = default;

// Close is safe to call when nothing was opened, since it checks each handle.
Connection::~Connection() { Close(); }

void Connection::Open(const ConnectionParams& params) {
  // Releases any earlier attachment first, so Open can be called again on the same object.
  Close();
  api_ = LoadClientApi(params.client_library);
  // The status object belongs to this connection and is wrapped again by every later call made
  // through it. It is disposed last in Close.
  status_ = api_->master->getStatus();
  Status st(status_, api_->util);
  dispatcher_ = api_->master->getDispatcher();
  // A database parameter block. Empty credentials are left out of it entirely rather than sent as
  // empty strings.
  fb::IXpbBuilder* dpb = api_->util->getXpbBuilder(&st, fb::IXpbBuilder::DPB, nullptr, 0);
  try {
    if (!params.user_name.empty()) dpb->insertString(&st, isc_dpb_user_name, params.user_name.c_str());
    if (!params.password.empty()) dpb->insertString(&st, isc_dpb_password, params.password.c_str());
    dpb->insertString(&st, isc_dpb_config, "Providers=Loopback");
    attachment_ = dispatcher_->attachDatabase(&st, params.database_name.c_str(), dpb->getBufferLength(&st),
                                              dpb->getBuffer(&st));
  } catch (...) {
    dpb->dispose();
    Close();
    throw;
  }
  dpb->dispose();
}

// Tears down in the reverse order of Open. The Status built for detach wraps status_, so status_
// has to survive until after the attachment is gone.
void Connection::Close() {
  if (attachment_) {
    Status st(status_, api_->util);
    try {
      attachment_->detach(&st);  // releases on success
    } catch (const EDatabaseError&) {
      // A failed detach leaves the interface unreleased, so it is released here and the error is
      // swallowed. Close also runs from the destructor.
      attachment_->release();
    }
    attachment_ = nullptr;
  }
  if (dispatcher_) {
    dispatcher_->release();
    dispatcher_ = nullptr;
  }
  if (status_) {
    status_->dispose();
    status_ = nullptr;
  }
}

// ---- transaction ----

Transaction::~Transaction() { Rollback(); }

// Does nothing when already active, which lets Query::Prepare call it before every statement.
void Transaction::Start() {
  if (transaction_) return;
  if (!connection_.connected()) throw EDatabaseError("The database connection is not open");
  // Read-only read committed: sees committed data, holds back no garbage collection, and every
  // attempt to change data is refused by the server.
  static const unsigned char kTpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version,
                                       isc_tpb_nowait};
  // Needs an open connection; the check above turns a missing attachment into a clear error
  // instead of a null dereference.
  Status st(connection_.status_, connection_.api_->util);
  transaction_ = connection_.attachment_->startTransaction(&st, sizeof kTpb, kTpb);
}

// The only way a transaction ends. When the rollback fails, the interface is still released and
// the handle cleared, so the destructor never throws from here.
void Transaction::Rollback() {
  if (!transaction_) return;
  Status st(connection_.status_, connection_.api_->util);
  try {
    transaction_->rollback(&st);  // releases on success
  } catch (const EDatabaseError&) {
    transaction_->release();
  }
  transaction_ = nullptr;
}

// ---- query ----

Query::Query(Connection& connection, Transaction& transaction)
    : connection_(connection), transaction_(transaction) {}

Query::~Query() { Close(); }

// Releases in the reverse order of creation: the cursor first, then the metadata, then the
// statement it belongs to. This resets the query for the next Prepare.
void Query::Close() {
  if (cursor_) {
    cursor_->release();  // closes it
    cursor_ = nullptr;
  }
  if (output_) {
    output_->release();
    output_ = nullptr;
  }
  if (statement_) {
    statement_->release();  // frees it
    statement_ = nullptr;
  }
  fields_.clear();
  single_row_pending_ = false;
}

void Query::Prepare(std::string_view sql) {
  // Dropping the previous statement and its cursor first keeps their handles from leaking when a
  // Query is reused.
  Close();
  transaction_.Start();
  Status st(connection_.status_, connection_.api_->util);
  // The statement is prepared within the query's transaction, and PREPARE_PREFETCH_METADATA
  // fetches the output description in the same round trip.
  statement_ = connection_.attachment_->prepare(&st, transaction_.transaction_, static_cast<unsigned>(sql.size()),
                                                sql.data(), SQL_DIALECT_V6, fb::IStatement::PREPARE_PREFETCH_METADATA);
  output_ = statement_->getOutputMetadata(&st);
  unsigned count = output_->getCount(&st);
  fields_.resize(count);
  for (unsigned i = 0; i < count; ++i) {
    FieldDef& f = fields_[i];
    const char* alias = output_->getAlias(&st, i);
    // An expression column with no alias can have an empty alias; the underlying field name is
    // used then.
    f.name = alias && *alias ? alias : output_->getField(&st, i);
    f.sql_type = output_->getType(&st, i);
    f.sub_type = output_->getSubType(&st, i);
    f.scale = output_->getScale(&st, i);
    f.length = output_->getLength(&st, i);
    f.offset = output_->getOffset(&st, i);
    f.null_offset = output_->getNullOffset(&st, i);
    f.kind = KindOf(f.sql_type, f.sub_type, f.scale);
  }
  unsigned length = output_->getMessageLength(&st);
  // Rounded up to whole uint64_t words, so the buffer is at least length bytes and 8-byte aligned.
  // A 20-byte message gets 3 words, which is 24 bytes.
  message_ = std::make_unique<uint64_t[]>(length / 8 + 1);
}

void Query::Open() {
  if (!statement_) throw EDatabaseError("No statement has been prepared");
  Status st(connection_.status_, connection_.api_->util);
  // Only the statement type reported by the server decides how to run it; any other type throws
  // before anything executes.
  unsigned type = statement_->getType(&st);
  switch (type) {
    case isc_info_sql_stmt_select:
    case isc_info_sql_stmt_select_for_upd:
      // Rows are fetched later by Next into message_, in the output_ layout Prepare read.
      cursor_ = statement_->openCursor(&st, transaction_.transaction_, nullptr, nullptr, output_, 0);
      break;
    case isc_info_sql_stmt_exec_procedure:
      // A procedure call answers with one row of output parameters, or with none.
      statement_->execute(&st, transaction_.transaction_, nullptr, nullptr, output_, message_.get());
      // A procedure with no output columns has no row to return, so Next gives false at once.
      single_row_pending_ = !fields_.empty();
      break;
    default: throw EDatabaseError("Cannot open a non-select statement");
  }
}

// For a cursor, true only on RESULT_OK; the end of data gives another result code and so false.
// For a procedure call the pending row is reported exactly once.
bool Query::Next() {
  if (cursor_) {
    Status st(connection_.status_, connection_.api_->util);
    return cursor_->fetchNext(&st, message_.get()) == fb::IStatus::RESULT_OK;
  }
  bool pending = single_row_pending_;
  single_row_pending_ = false;
  return pending;
}

// Each column has a 16-bit null indicator at null_offset, and any nonzero value means NULL. Rows
// must have been fetched by Next, since message_ holds the current row only.
bool Query::IsNull(size_t field) const {
  const auto* message = reinterpret_cast<const unsigned char*>(message_.get());
  return Load<int16_t>(message + fields_[field].null_offset) != 0;
}

// Returns the raw stored integer without applying the scale; a DECIMAL 2.50 at scale -2 comes back
// as 250. Any non-integer column gives 0.
int64_t Query::IntegerValue(size_t field) const {
  const FieldDef& f = fields_[field];
  const auto* p = reinterpret_cast<const unsigned char*>(message_.get()) + f.offset;
  switch (f.sql_type) {
    case SQL_SHORT: return Load<int16_t>(p);
    case SQL_LONG: return Load<int32_t>(p);
    case SQL_INT64: return Load<int64_t>(p);
    default: return 0;
  }
}

// Dispatches on the wire type rather than on kind; the text forms used here are the ones exposed
// in the header.
void Query::TextValue(size_t field, std::string& out) {
  out.clear();
  const FieldDef& f = fields_[field];
  const auto* p = reinterpret_cast<const unsigned char*>(message_.get()) + f.offset;
  switch (f.sql_type) {
    case SQL_TEXT: {
      // CHAR comes padded with blanks to its full byte length; the blanks are not part of the value.
      size_t n = f.length;
      while (n > 0 && p[n - 1] == ' ') --n;
      out.assign(reinterpret_cast<const char*>(p), n);
      break;
    }
    case SQL_VARYING: {
      // VARCHAR is a 2-byte length followed by the bytes. The length is capped at the declared
      // size so a bad prefix cannot read past the field.
      uint16_t n = Load<uint16_t>(p);
      out.assign(reinterpret_cast<const char*>(p + 2), std::min<unsigned>(n, f.length));
      break;
    }
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64:
      // A positive scale also goes through AppendScaledText, which appends zeros.
      if (f.scale == 0) {
        AppendInteger(out, IntegerValue(field));
      } else {
        AppendScaledText(out, IntegerValue(field), f.scale);
      }
      break;
    case SQL_FLOAT: AppendFloatText(out, Load<float>(p)); break;
    case SQL_DOUBLE:
    case SQL_D_FLOAT: AppendDoubleText(out, Load<double>(p)); break;
    case SQL_TYPE_DATE: AppendDateText(out, Load<ISC_DATE>(p)); break;
    case SQL_TYPE_TIME: AppendTimeText(out, Load<ISC_TIME>(p)); break;
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP ts = Load<ISC_TIMESTAMP>(p);
      AppendDateText(out, ts.timestamp_date);
      out.push_back(' ');
      AppendTimeText(out, ts.timestamp_time);
      break;
    }
    case SQL_BOOLEAN: out += *p ? "true" : "false"; break;
    case SQL_BLOB: {
      ISC_QUAD id = Load<ISC_QUAD>(p);
      Status st(connection_.status_, connection_.api_->util);
      // A blob column holds only an id; its content is read from the server within the same
      // transaction.
      fb::IBlob* blob = connection_.attachment_->openBlob(&st, transaction_.transaction_, &id, 0, nullptr);
      try {
        char buffer[32768];
        for (;;) {
          unsigned got = 0;
          int rc = blob->getSegment(&st, sizeof buffer, buffer, &got);
          // RESULT_SEGMENT means the buffer held only part of a segment and more follows, so the
          // loop keeps reading. Any other result, such as end of data, ends it.
          if (rc != fb::IStatus::RESULT_OK && rc != fb::IStatus::RESULT_SEGMENT) break;
          out.append(buffer, got);
        }
        blob->close(&st);  // releases on success
      } catch (...) {
        // The blob is released before the error propagates, so a failed read does not leak the
        // handle.
        blob->release();
        throw;
      }
      break;
    }
    case SQL_ARRAY: {
      ISC_QUAD id = Load<ISC_QUAD>(p);
      // Arrays are not read; the id's two halves are printed as hex, "high:low".
      AppendHex(out, static_cast<uint32_t>(id.gds_quad_high));
      out.push_back(':');
      AppendHex(out, id.gds_quad_low);
      break;
    }
    default: break;
  }
}

}  // namespace weblib::sql
