// Load through a real lighttpd: parallel clients send a mix of every action and check each reply;
// afterwards the files the requests changed are checked as a whole (no lost backup-list entry, no
// lost or mixed-up upload).
//
// Quick form (the test suite): 500 requests from 16 clients. Fuller form: scripts/load.sh, which
// sets VELMORA_LOAD_REQUESTS and VELMORA_LOAD_CLIENTS. The figures go to standard output.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/lighttpd_server.h"
#include "tests/load_client.h"
#include "tests/test_util.h"
#include "weblib/json.h"
#include "weblib/text.h"

using testutil::LoadReply;
using testutil::ScopedTempDir;
using weblib::JsonValue;

namespace {

// Treats an unset or empty variable as absent and returns the fallback; any other text goes
// through atoi, so a non-numeric value such as "abc" yields 0, not the fallback.
int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Builds n deterministic bytes from the seed, with byte i equal to (seed*131 + i*7) mod 256, so
// seed 7 starts 0x95, 0x9C, 0xA3. Different seeds give different contents, which lets the final
// check tell one client's upload from another's.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed * 131 + i * 7) & 0xFF);
  return s;
}

// Turns a parse failure into an empty optional, so a malformed reply becomes a failed expectation
// in Run instead of an exception escaping a worker thread.
std::optional<JsonValue> Json(const std::string& text) {
  try {
    return weblib::ParseJson(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The method name and the data are spliced in unescaped, so data must already be JSON text such as
// "[]" or "[\"x.fdb\"]".
std::string RpcCall(const std::string& method, const std::string& data) {
  return R"({"action":"VelmoraModule","method":")" + method + R"(","data":)" + data + R"(,"type":"rpc","tid":1})";
}

// "result" of a single RPC reply, or nothing.
std::optional<JsonValue> RpcResult(const LoadReply& r) {
  // A reply counts only when it is an object that has a "result" member and an "error" member that
  // is present and JSON null; a reply without "error" is rejected too.
  std::optional<JsonValue> v = Json(r.body);
  if (!v || !v->IsObject() || !v->Find("result") || !v->Find("error") || !v->Find("error")->IsNull()) return std::nullopt;
  return *v->Find("result");
}

// Starts one lighttpd serving the program against a fresh temporary tree, and Run issues requests
// of every kind through it. Run records acknowledged uploads and backup-list entries in uploads_
// and added_ under mutex_, and the test compares them with the files once all threads have joined.
class LighttpdLoadTest : public ::testing::Test {
 protected:
  // Skips unless lighttpd and Firebird are available. The data directories and the backup list are
  // handed to www-data so the server-run program can write them, and the list starts with one
  // entry, existing.fdb, which later checks rely on.
  void SetUp() override {
    REQUIRE_LIGHTTPD();
    REQUIRE_FIREBIRD();
    www_ = ::getpwnam("www-data");
    ASSERT_NE(www_, nullptr);
    ::chmod(root_.path().c_str(), 0755);
    for (const char* d : {"backups", "databases", "logs", "lists"}) {
      testutil::MakeDirs(root_.Sub(d));
      ASSERT_EQ(::chown(root_.Sub(d).c_str(), www_->pw_uid, www_->pw_gid), 0);
    }
    // A 200 KiB backup that every Download request must return byte for byte.
    shared_ = Bytes(200 * 1024, 7);
    testutil::WriteFile(root_.Sub("backups/shared.fbk"), shared_);
    // The angle brackets and the ampersand make the LogFile request check HTML escaping.
    log_ = "line one\nline <two> & three\n";
    testutil::WriteFile(root_.Sub("logs/app.log"), log_);
    testutil::WriteFile(root_.Sub("lists/backuplist.txt"), "existing.fdb\n");
    ::chown(root_.Sub("lists/backuplist.txt").c_str(), www_->pw_uid, www_->pw_gid);
    testutil::CreateDatabase(root_.Sub("databases/test.fdb"),
                             "CREATE TABLE T (ID INTEGER, NAME VARCHAR(10));"
                             "INSERT INTO T VALUES (1, 'one'); INSERT INTO T VALUES (2, 'two');");
    testutil::FirebirdLogin fb = testutil::Firebird();
    // Points each repository at the temporary tree and carries the Firebird login, so the SQL,
    // database-info and backup actions can open test.fdb.
    testutil::WriteFile(root_.Sub("velmora.cfg"),
                        "[Global]\nBackups=" + root_.Sub("backups") + "\nDatabases=" + root_.Sub("databases") +
                            "\nLogs=" + root_.Sub("logs") + "\nBackupFileList=" + root_.Sub("lists/backuplist.txt") +
                            "\nDatabaseUser=" + fb.user + "\nDatabasePassword=" + fb.password + "\n");
    ::chmod(root_.Sub("velmora.cfg").c_str(), 0644);
    // Constructed last, after the configuration file exists, since the server is given its path.
    server_ = std::make_unique<testutil::LighttpdServer>(root_.Sub("velmora.cfg"));
  }

  // Every path goes under /velmora.cgi, so "/manage/Files" becomes "/velmora.cgi/manage/Files".
  LoadReply Post(const std::string& path, const std::string& type, const std::string& body) {
    return testutil::LoadRequest(server_->port(), "POST", "/velmora.cgi" + path, type, body);
  }
  LoadReply Get(const std::string& path) {
    return testutil::LoadRequest(server_->port(), "GET", "/velmora.cgi" + path, "", "");
  }
  LoadReply Form(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    return Post(path, "application/x-www-form-urlencoded", testutil::FormBody(fields));
  }

  // One request of kind `op` by client c as its j-th request; "" when the reply is right,
  // otherwise what is wrong with it.
  std::string Run(int op, int c, int j) {
    // Names built from mine and j are unique per client and per request, so parallel requests
    // never touch the same directory, upload or list entry.
    const std::string mine = "c" + std::to_string(c);
    LoadReply r;
    std::string what;
    // Keeps only the first failed check, so a later check in the same case cannot hide the
    // original reason.
    auto expect = [&](bool ok, const std::string& text) {
      if (!ok && what.empty()) what = text;
    };
    switch (op) {
      case 0: {  // Files: list
        r = Form("/manage/Files", {{"cmd", "get"}, {"repository", "backups"}});
        std::optional<JsonValue> v = Json(r.body);
        expect(v && v->IsArray() && r.body.find("\"id\" : \"shared.fbk\"") != std::string::npos, "Files get");
        break;
      }
      case 1: {  // Files: new directory of its own
        // Each newdir creates a nested path under the client's own directory, such as c3/d7.
        r = Form("/manage/Files", {{"cmd", "newdir"}, {"repository", "backups"}, {"dir", mine + "/d" + std::to_string(j)}});
        expect(r.body == "{ \"success\" : true }", "Files newdir");
        break;
      }
      case 2: {  // Download
        r = Get("/manage/Download/shared.fbk");
        expect(r.body == shared_, "Download bytes");
        break;
      }
      case 3: {  // Upload a file of its own
        const std::string name = "u" + std::to_string(j) + ".bin";
        // A length of 16 KiB plus j makes each of a client's uploads differ in size as well as
        // content, and the seed c*1000+j keeps clients apart (client 2's request 5 uses seed
        // 2005).
        const std::string data = Bytes(16 * 1024 + static_cast<size_t>(j), static_cast<unsigned>(c * 1000 + j));
        testutil::MultipartPart dir, file;
        dir.name = "dir";
        dir.value = "";
        file.name = "file1";
        file.value = data;
        file.file_name = mine + "-" + name;
        // With an empty "dir" the upload lands at the top of the backups repository, where the
        // final check reads it back.
        auto [body, type] = testutil::BuildMultipart({dir, file});
        r = Post("/manage/Upload", type, body);
        expect(r.body == "{ \"success\" : true }", "Upload");
        // Only an acknowledged upload is recorded, so a failed one is not expected in the files
        // afterwards.
        if (what.empty()) {
          std::lock_guard<std::mutex> lock(mutex_);
          uploads_[mine + "-" + name] = data;
        }
        break;
      }
      case 4: {  // RPC: a backup-list entry of its own
        const std::string entry = "load/" + mine + "_" + std::to_string(j) + ".fdb";
        r = Post("/manage/RPC/router", "application/json", RpcCall("AddToBackupList", "[\"" + entry + "\"]"));
        std::optional<JsonValue> result = RpcResult(r);
        expect(result && result->ToJson() == "true", "AddToBackupList");
        // The entry joins added_ only after the server answered true, so the final check asks for
        // exactly the acknowledged entries.
        if (what.empty()) {
          std::lock_guard<std::mutex> lock(mutex_);
          added_.insert(entry);
        }
        break;
      }
      case 5: {  // RPC: the list, which holds at least the entry that was there at the start
        r = Post("/manage/RPC/router", "application/json", RpcCall("GetBackupList", "[]"));
        std::optional<JsonValue> result = RpcResult(r);
        // Other clients are adding entries at the same time, so only the entry present from the
        // start can be required.
        expect(result && result->IsArray() && r.body.find("\"existing.fdb\"") != std::string::npos, "GetBackupList");
        break;
      }
      case 6: {  // RPC: database details
        r = Post("/manage/RPC/router", "application/json", RpcCall("GetDatabaseInfo", "[\"test.fdb\"]"));
        std::optional<JsonValue> result = RpcResult(r);
        expect(result && result->Find("fullFileName") && result->Find("size"), "GetDatabaseInfo");
        break;
      }
      case 7: {  // Logs
        r = Form("/manage/Logs", {});
        // rfind with position 0 tests that the body starts with the files array.
        expect(r.body.rfind("{ \"files\" : [", 0) == 0 && r.body.find("\"app.log\"") != std::string::npos, "Logs");
        break;
      }
      case 8: {  // LogFile
        r = Get("/manage/LogFile?file=app.log");
        // The expected text is log_ with <, > and & escaped and wrapped in a pre element.
        expect(r.body == "<pre>\nline one\nline &lt;two&gt; &amp; three\n</pre>\n", "LogFile");
        break;
      }
      case 9: {  // DiskStats
        r = Get("/manage/DiskStats");
        std::optional<JsonValue> v = Json(r.body);
        expect(v.has_value() && r.body.find("\"freepercent\"") != std::string::npos, "DiskStats");
        break;
      }
      case 10: {  // SQL
        r = Form("/manage/SQL/read", {{"databasepath", "test.fdb"}, {"SQL", "SELECT ID, NAME FROM T ORDER BY ID"}});
        expect(r.body.find("\"NAME\" : \"one\"") != std::string::npos && r.body.find("\"NAME\" : \"two\"") != std::string::npos &&
                   r.body.find("\"success\" : true") != std::string::npos,
               "SQL");
        break;
      }
      case 11: {  // Commands: a verbose backup, its output polled in pieces, then cleaned up
        r = Form("/manage/Commands", {{"action", "execute"},
                                      {"cmd", "backup"},
                                      {"Args", "[\"-b\", \"test.fdb\", \"" + mine + "_" + std::to_string(j) + ".fbk\"]"}});
        std::optional<JsonValue> v = Json(r.body);
        // id is null when the body is not a JSON object or lacks processID; the expect below then
        // fails and the following break skips the polling.
        const JsonValue* id = v && v->IsObject() ? v->Find("processID") : nullptr;
        expect(id && !id->AsString().empty(), "Commands execute");
        if (!what.empty()) break;
        const std::string pid = id->AsString();
        std::string joined;
        int64_t offset = 0;
        int polls = 0;
        // Polls with the offset from the previous reply. Each reply must advance the offset by
        // exactly the length of its piece. The loop ends when the process stops running, when a
        // reply lacks a member, or after 3000 polls, which is about 30 seconds of 10 ms pauses
        // plus request time.
        for (;;) {
          r = Form("/manage/Commands", {{"action", "get"}, {"ProcessID", pid}, {"Offset", std::to_string(offset)}});
          v = Json(r.body);
          if (!v || !v->IsObject() || !v->Find("newOffset") || !v->Find("output") || !v->Find("running")) {
            expect(false, "Commands get");
            break;
          }
          const std::string piece = v->Find("output")->AsString();
          const int64_t next = v->Find("newOffset")->AsInteger();
          // Had the server resent or dropped bytes, newOffset would differ from offset plus the
          // piece length.
          expect(next == offset + static_cast<int64_t>(piece.size()), "Commands get: offsets do not add up");
          joined += piece;
          offset = next;
          if (!v->Find("running")->AsBoolean()) {
            expect(v->Find("exitStatus") && v->Find("exitStatus")->AsInteger() == 0, "Commands exit status");
            break;
          }
          if (++polls > 3000) {
            expect(false, "Commands: still running");
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!what.empty()) break;
        // No byte read twice, none skipped: the pieces make up the log exactly.
        const std::string log = testutil::ReadFile(server_->TempDir() + "proc-output/" + pid + ".log");
        // Requiring "gbak:" shows the verbose backup really wrote output, so an empty log matching
        // an empty join does not pass.
        expect(joined == log && log.find("gbak:") != std::string::npos, "Commands: joined output differs from the log");
        if (!what.empty()) break;
        // Cleaning the capture is what lets the final TEMP check find nothing.
        r = Form("/manage/Commands", {{"action", "clean"}, {"ProcessID", pid}});
        expect(r.body == "true", "Commands clean");
        break;
      }
      // Reached by op 12, since kOps is 13 and the cases above stop at 11. Each such request makes
      // a fresh directory x<j> and renames it to y<j>.
      default: {  // Files: rename and delete an upload of its own
        r = Form("/manage/Files", {{"cmd", "newdir"}, {"repository", "backups"}, {"dir", mine + "/x" + std::to_string(j)}});
        expect(r.body == "{ \"success\" : true }", "Files newdir for rename");
        if (!what.empty()) break;
        r = Form("/manage/Files", {{"cmd", "rename"},
                                   {"repository", "backups"},
                                   {"oldname", mine + "/x" + std::to_string(j)},
                                   {"newname", mine + "/y" + std::to_string(j)}});
        expect(r.body == "{ \"success\" : true }", "Files rename");
        break;
      }
    }
    // Checked in this order: no reply at all, then a non-200 status, then the first failed content
    // check. r is the last reply the case received, so for the command case it is the clean reply
    // or the last poll.
    if (!r.ok) return "no reply: " + r.error;
    if (r.status != 200) return "status " + std::to_string(r.status) + ": " + r.body.substr(0, 300);
    if (!what.empty()) return what + ": " + r.body.substr(0, 300);
    return "";
  }

  // Kinds are chosen as n % kOps, so among 500 requests kinds 0 to 5 occur 39 times and the rest
  // 38.
  static constexpr int kOps = 13;

  ScopedTempDir root_{"/tmp"};
  // Filled by getpwnam, and SetUp asserts it is non-null before using it.
  const passwd* www_ = nullptr;
  std::unique_ptr<testutil::LighttpdServer> server_;
  std::string shared_;
  std::string log_;
  std::mutex mutex_;
  // Maps a file name to the expected contents of each acknowledged upload. Worker threads write it
  // under mutex_, and it is read only after they join.
  std::map<std::string, std::string> uploads_;
  // Every backup-list entry the server acknowledged.
  std::set<std::string> added_;
};

TEST_F(LighttpdLoadTest, ParallelClientsAcrossEveryAction) {
  // The defaults give the quick form, and the environment variables raise them for the fuller run;
  // clients is at least 1.
  const int total = EnvInt("VELMORA_LOAD_REQUESTS", 500);
  const int clients = std::max(1, EnvInt("VELMORA_LOAD_CLIENTS", 16));
  // Shared counter handing out request numbers, so all clients together issue exactly total
  // requests, whatever their speed.
  std::atomic<int> next{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  // Pre-sized so each thread writes only the slot of its own request number n; the slots never
  // overlap, so this vector needs no lock.
  std::vector<double> latencies_ms(static_cast<size_t>(total));
  std::vector<int> per_op(kOps);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int j = 0;; ++j) {
        const int n = next++;
        if (n >= total) return;
        // The request number picks the kind round-robin, while j counts this client's requests and
        // feeds the unique names in Run.
        const int op = n % kOps;
        const auto t0 = std::chrono::steady_clock::now();
        std::string failure = Run(op, c, j);
        latencies_ms[static_cast<size_t>(n)] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // The lock guards per_op and failures, which every thread updates.
        std::lock_guard<std::mutex> lock(failures_mutex);
        ++per_op[static_cast<size_t>(op)];
        if (!failure.empty()) failures.push_back("request " + std::to_string(n) + ": " + failure);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Replies are checked first, and the server's error log is attached to help when any reply
  // failed.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed replies, first: " << failures.front()
                                << "\nerror log:\n" << server_->ErrorLog();
  // No lost backup-list entry: every acknowledged one is in the file, once.
  std::string list = testutil::ReadFile(root_.Sub("lists/backuplist.txt"));
  std::vector<std::string> lines = weblib::SplitLines(list);
  std::set<std::string> in_file(lines.begin(), lines.end());
  // The set drops duplicates, so a size below the line count means some entry was written twice.
  EXPECT_EQ(in_file.size(), lines.size()) << "an entry is in the list twice";
  // The extra one is existing.fdb from SetUp; any extra or missing line changes the count.
  EXPECT_EQ(in_file.size(), added_.size() + 1);
  for (const auto& e : added_) EXPECT_TRUE(in_file.count(e)) << "lost backup-list entry " << e;
  // No lost or mixed-up upload, and no temporary file left over.
  for (const auto& [name, data] : uploads_) {
    // Each upload must hold exactly the bytes its own client sent, so a swap between clients or a
    // short write shows up here.
    EXPECT_EQ(testutil::ReadFile(root_.Sub("backups/" + name)), data) << name;
  }
  std::string left;
  // The capture directory stays; the captures in it were cleaned.
  testutil::RunProgram({"/usr/bin/find", server_->TempDir(), "-mindepth", "1", "!", "-path",
                        server_->TempDir() + "proc-output"},
                       "", &left);
  EXPECT_EQ(left, "") << "temporary files left in TEMP";

  std::sort(latencies_ms.begin(), latencies_ms.end());
  // Nearest rank on the sorted latencies: with 500 entries, p 0.95 gives index 474 (0.95*499
  // truncated), and p 1.0 gives the last entry, the maximum.
  auto pct = [&](double p) { return latencies_ms[static_cast<size_t>(p * (latencies_ms.size() - 1))]; };
  std::printf("LOAD %d requests, %d clients, %zu failed: %.1f s, %.0f requests/s, latency ms p50 %.0f p95 %.0f max %.0f; "
              "%zu backup-list entries added, %zu uploads\n",
              total, clients, failures.size(), seconds, total / seconds, pct(0.5), pct(0.95), pct(1.0), added_.size(),
              uploads_.size());
}

}  // namespace
