// The command table and the Commands producer in-process: requests built in memory, real programs.
#include "commands/fpcommandoutput.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "commands/fpjsoncommandoutput.h"
#include "tests/test_util.h"
#include "weblib/files.h"
#include "weblib/json.h"

using testutil::ReadFile;
using testutil::ScopedTempDir;
using testutil::WriteFile;
using velmora::ECustomCommandOutputProducer;
using velmora::TCommandItem;
using velmora::TCommands;
using velmora::TJSONCommandOutputProducer;
using velmora::TProcessCapture;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Pulls error.message out of a reply, for a message whose exact text is known only at run time. A
// reply without that member, or one that does not parse, comes back as a bracketed marker holding
// the whole reply, so the failing expectation prints what was actually sent.
std::string ErrorMessageOf(const std::string& reply) {
  try {
    auto v = weblib::ParseJson(reply);
    const weblib::JsonValue* error = v ? v->Find("error") : nullptr;
    const weblib::JsonValue* message = error ? error->Find("message") : nullptr;
    return message ? message->AsString() : "<no error: " + reply + ">";
  } catch (const std::exception&) {
    return "<not JSON: " + reply + ">";
  }
}

// Builds an error reply in the exact spacing the cases compare against as whole strings. The
// message goes through JsonQuote, so quotes inside it, as in the Unknown action cases, are escaped
// as in a real reply.
std::string ErrorReply(const std::string& message) {
  return "{ \"error\" : { \"message\" : " + weblib::JsonQuote(message) + " } }";
}

// Name lookups ignore letter case but nothing else, so a trailing space gives -1. AddCommand and
// SetName both refuse a name already taken by another command by raising
// ECustomCommandOutputProducer. A rename to the command's own name in other letters is allowed.
TEST(CommandTableTest, NamesAreUniqueWithoutRegardToCase) {
  TCommands commands;
  TCommandItem& backup = commands.AddCommand("backup", "/usr/bin/gbak", {"-V"});
  commands.AddCommand("stats", "/x/tallyrun");
  EXPECT_EQ(backup.Name(), "backup");
  EXPECT_EQ(backup.Arguments(), std::vector<std::string>{"-V"});
  EXPECT_EQ(commands.IndexOfCommand("BACKUP"), 0);
  EXPECT_EQ(commands.IndexOfCommand("Stats"), 1);
  EXPECT_EQ(commands.IndexOfCommand("backup "), -1);
  EXPECT_EQ(commands.FindCommand("STATS"), &commands[1]);
  EXPECT_EQ(commands.FindCommand("none"), nullptr);
  EXPECT_EQ(&commands.CommandByName("Backup"), &backup);

  try {
    commands.AddCommand("BackUp", "/bin/true");
    FAIL() << "duplicate added";
  } catch (const ECustomCommandOutputProducer& e) {
    EXPECT_STREQ(e.what(), "Duplicate command : \"BackUp\"");
  }
  try {
    commands.CommandByName("pack");
    FAIL();
  } catch (const ECustomCommandOutputProducer& e) {
    EXPECT_STREQ(e.what(), "Unknown command : \"pack\"");
  }
  try {
    // The failed rename leaves the old name in place, as the next check shows.
    commands[1].SetName("Backup");
    FAIL() << "rename to a taken name";
  } catch (const ECustomCommandOutputProducer& e) {
    EXPECT_STREQ(e.what(), "Duplicate command : \"Backup\"");
  }
  EXPECT_EQ(commands[1].Name(), "stats");
  backup.SetName("BACKUP");  // its own name in other letters
  EXPECT_EQ(backup.Name(), "BACKUP");
  EXPECT_EQ(commands.Count(), 2u);
}

// Assign replaces whatever the target held: "old" is gone and Count is 1. The copy carries name,
// command, arguments, environment and handler, and its Collection points at the new table, while
// WorkingDir comes back empty.
TEST(CommandTableTest, AssignCopiesEverythingButTheWorkingDir) {
  TCommands source;
  TCommandItem& item = source.AddCommand("run", "/bin/run", {"a", "b"});
  item.SetWorkingDir("/somewhere");
  item.SetEnvironment({{"ISC_USER", "u"}});
  int calls = 0;
  // The handler counts through a captured reference, so calling the copy's handler and seeing
  // calls reach 1 shows the same callable was carried over.
  item.SetOnGetCommandLine([&calls](TCommandItem&, std::string&, std::string&, std::vector<std::string>&) { ++calls; });
  TCommands copy;
  copy.AddCommand("old", "/bin/old");
  copy.Assign(source);
  ASSERT_EQ(copy.Count(), 1u);
  TCommandItem& c = copy[0];
  EXPECT_EQ(c.Name(), "run");
  EXPECT_EQ(c.Command(), "/bin/run");
  EXPECT_EQ(c.Arguments(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.Environment(), item.Environment());
  EXPECT_EQ(c.WorkingDir(), "");
  EXPECT_EQ(c.Collection(), &copy);
  std::string e, w;
  std::vector<std::string> a;
  c.OnGetCommandLine()(c, e, w, a);
  EXPECT_EQ(calls, 1);
}

// Each test gets its own log and script directories, so LogDirEmpty can show whether anything was
// started. The "show" script wraps each argument in angle brackets and is registered with fixed
// arguments a and b, so output such as "<a><b><x>" shows both order and word boundaries.
class CommandProducerTest : public ::testing::Test {
 protected:
  CommandProducerTest() : devnull_(weblib::OpenFile("/dev/null", O_WRONLY)) {
    producer_.SetProcessLogDir(logs_.path());
    std::string show = scripts_.Sub("show");
    WriteFile(show, "#!/bin/sh\nprintf '<%s>' \"$@\"\n");
    ::chmod(show.c_str(), 0755);
    producer_.Commands().AddCommand("show", show, {"a", "b"});
  }

  // One request of the Commands action: form fields in the body, the rest in the query.
  std::string Call(const Fields& content, const Fields& query = {}) {
    // Error replies also arrive as handled 200 text/json responses, with the error only in the
    // body, so these checks hold for every call.
    weblib::Request request(weblib::CgiEnvironment(), "POST", "/manage/Commands");
    for (const auto& [k, v] : content) request.mutable_content_fields().Add(k, v);
    for (const auto& [k, v] : query) request.mutable_query_fields().Add(k, v);
    weblib::Response response(devnull_.get());
    bool handled = false;
    producer_.HandleRequest(request, response, handled);
    EXPECT_TRUE(handled);
    EXPECT_TRUE(response.content_sent());
    EXPECT_EQ(response.content_type(), "text/json");
    EXPECT_EQ(response.code(), 200);
    return response.content();
  }

  // Sends action execute with cmd and Args. It returns the processID, or an empty string together
  // with a recorded failure when the reply has none.
  std::string Execute(const std::string& cmd, const std::string& args) {
    std::string reply = Call({{"action", "execute"}, {"cmd", cmd}, {"Args", args}});
    auto v = weblib::ParseJson(reply);
    const weblib::JsonValue* id = v ? v->Find("processID") : nullptr;
    EXPECT_TRUE(id) << reply;
    return id ? id->AsString() : std::string();
  }

  // Polls "get" until the program has ended; returns the last reply and the joined output.
  weblib::JsonValue PollToEnd(const std::string& id, std::string* joined) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int64_t offset = 0;
    for (;;) {
      std::string reply = Call({{"ProcessID", id}, {"Offset", std::to_string(offset)}});
      weblib::JsonValue v = weblib::ParseJson(reply).value();
      if (v.Find("error")) {
        ADD_FAILURE() << reply;
        return v;
      }
      *joined += v.Find("output")->AsString();
      offset = v.Find("newOffset")->AsInteger();
      if (!v.Find("running")->AsBoolean() || std::chrono::steady_clock::now() > deadline) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Any started program leaves its files in this directory, so emptiness proves nothing was
  // started or written.
  bool LogDirEmpty() { return std::filesystem::is_empty(logs_.path()); }

  ScopedTempDir logs_;
  ScopedTempDir scripts_;
  weblib::UniqueFd devnull_;
  TJSONCommandOutputProducer producer_;
};

// Action names match case-sensitively, unlike command names: "Execute" and "Get" are unknown. A
// missing ID is reported before the action is checked. IDs not made of 36 hex digits or dashes are
// refused before any file name is built; one wrong last character is enough. A well-formed but
// unknown ID reads as still running, because it has no .status file.
TEST_F(CommandProducerTest, ErrorRepliesTouchNoFileAndStartNothing) {
  const std::string unknown_id = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0";
  struct Case {
    Fields fields;
    std::string message;
  } cases[] = {
      {{}, "A process ID is required for this operation. "},
      {{{"action", "get"}}, "A process ID is required for this operation. get"},
      {{{"action", "clean"}}, "A process ID is required for this operation. clean"},
      {{{"action", "Execute"}}, "A process ID is required for this operation. Execute"},
      {{{"action", "Get"}, {"ProcessID", unknown_id}}, "Unknown action: \"Get\"."},
      {{{"action", "stop"}, {"ProcessID", "x"}}, "Unknown action: \"stop\"."},
      {{{"action", "get"}, {"ProcessID", "../../etc/passwd"}}, "Invalid process ID : \"../../etc/passwd\""},
      {{{"ProcessID", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F/"}},
       "Invalid process ID : \"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F/\""},
      {{{"action", "clean"}, {"ProcessID", "../../../../../../tmp/x/0123456789"}},
       "Invalid process ID : \"../../../../../../tmp/x/0123456789\""},
      {{{"action", "clean"}, {"ProcessID", unknown_id}}, "Process is still running."},
      {{{"action", "execute"}}, "A command to execute is needed."},
      {{{"action", "execute"}, {"cmd", "rm"}, {"Args", "[\"-rf\"]"}}, "The command \"rm\" is not allowed."},
      {{{"action", "execute"}, {"cmd", "show"}, {"Args", "[null]"}}, "JSON value of kind null cannot be taken as text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.fields), ErrorReply(c.message)) << c.message;
  }
  // Args that are not JSON: the reader's message.
  std::string parser_message;
  // The parser's own text for the same broken input is taken at run time, so the check does not
  // rest on its wording.
  try {
    weblib::ParseJson("[\"x\"");
  } catch (const weblib::EJSONParser& e) {
    parser_message = e.what();
  }
  // This makes sure the parse really threw, so the comparison below is not against an empty
  // message.
  ASSERT_FALSE(parser_message.empty());
  EXPECT_EQ(ErrorMessageOf(Call({{"action", "execute"}, {"cmd", "show"}, {"Args", "[\"x\""}})), parser_message);
  EXPECT_TRUE(LogDirEmpty());
}

// The handler sees the fixed arguments followed by those from Args, and anything it appends is
// passed to the program. Array elements are taken in order, and so are object member values.
// Numbers and booleans arrive as text, such as "5" and "true".
TEST_F(CommandProducerTest, ArgumentsFollowTheFixedOnesAndTheHandlerSeesThemAll) {
  std::vector<std::string> seen;
  producer_.Commands().CommandByName("show").SetOnGetCommandLine(
      [&seen](TCommandItem& sender, std::string& executable, std::string& working_dir, std::vector<std::string>& args) {
        EXPECT_EQ(sender.Name(), "show");
        seen = args;
        args.push_back("added");
      });
  struct Case {
    std::string args;
    std::vector<std::string> handler_sees;
    std::string output;
  } cases[] = {
      {"[\"x\"]", {"a", "b", "x"}, "<a><b><x><added>"},
      {"[]", {"a", "b"}, "<a><b><added>"},
      {"", {"a", "b"}, "<a><b><added>"},
      {"\"x\"", {"a", "b"}, "<a><b><added>"},  // a single string adds nothing
      {"{ \"k\" : \"v w\", \"n\" : 5 }", {"a", "b", "v w", "5"}, "<a><b><v w><5><added>"},
      {"[\"-o\", \"with \\\"quote\\\"\", true]", {"a", "b", "-o", "with \"quote\"", "true"},
       "<a><b><-o><with \"quote\"><true><added>"},
  };
  for (const auto& c : cases) {
    seen.clear();
    std::string id = Execute("SHOW", c.args);  // the name matches without letter case
    EXPECT_EQ(seen, c.handler_sees) << c.args;
    std::string output;
    weblib::JsonValue last = PollToEnd(id, &output);
    EXPECT_EQ(output, c.output) << c.args;
    // The script itself exits with 0, so the recorded status is 0 for every case.
    EXPECT_EQ(last.Find("exitStatus")->AsInteger(), 0);
  }
}

TEST_F(CommandProducerTest, ExecuteGetAndClean) {
  std::string prog = scripts_.Sub("talk");
  // The script prints a newline, a tab, a quote, a raw control byte and a slash, then a line on
  // stderr, and exits with 4. Both streams go to the same log: 8 bytes, then 10 bytes of
  // "to-stderr\n", for 18 in all.
  WriteFile(prog, "#!/bin/sh\nprintf 'a\\n\\tb\"c\\033/'\necho to-stderr >&2\nexit 4\n");
  ::chmod(prog.c_str(), 0755);
  producer_.Commands().AddCommand("talk", prog);

  // An ID sent with "execute" is ignored: a new one is issued.
  const std::string stale = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0";
  std::string reply = Call({{"action", "execute"}, {"cmd", "talk"}, {"ProcessID", stale}});
  auto v = weblib::ParseJson(reply).value();
  std::string id = v.Find("processID")->AsString();
  EXPECT_NE(id, stale);
  EXPECT_EQ(reply, "{ \"processID\" : \"" + id + "\" }");

  std::string output;
  weblib::JsonValue last = PollToEnd(id, &output);
  const std::string expected = "a\n\tb\"c\033/to-stderr\n";
  EXPECT_EQ(output, expected);
  EXPECT_EQ(last.Find("exitStatus")->AsInteger(), 4);

  // The whole log at once (no offset, or one that is not a number), in the exact wire form.
  const std::string whole = "{ \"running\" : false, \"exitStatus\" : 4, \"newOffset\" : 18, \"output\" : "
                            "\"a\\n\\tb\\\"c\033\\/to-stderr\\n\" }";
  // In the wire form the newline, tab and quote are escaped, the slash appears as \/, and the
  // control byte is passed through raw.
  EXPECT_EQ(Call({{"action", "get"}, {"ProcessID", id}}), whole);
  EXPECT_EQ(Call({}, {{"ProcessID", id}, {"Offset", "12abc"}}), whole);  // from the query string
  // The body's field wins over the query's; an empty body field falls back to the query.
  EXPECT_EQ(Call({{"ProcessID", id}, {"Offset", "18"}}, {{"Offset", "0"}}),
            "{ \"running\" : false, \"exitStatus\" : 4, \"newOffset\" : 18, \"output\" : \"\" }");
  // The empty body field yields to the query's 16. Bytes 16 and 17 of the 18-byte log are "r\n",
  // so only those come back.
  EXPECT_EQ(Call({{"ProcessID", id}, {"Offset", ""}}, {{"Offset", "16"}}),
            "{ \"running\" : false, \"exitStatus\" : 4, \"newOffset\" : 18, \"output\" : \"r\\n\" }");

  // Clean answers true once all three files are gone.
  EXPECT_EQ(Call({{"action", "clean"}, {"ProcessID", id}}), "true");
  EXPECT_TRUE(LogDirEmpty());
  // With the .status file removed, the ID reads as running again, the same as an unknown one.
  EXPECT_EQ(Call({{"action", "clean"}, {"ProcessID", id}}), ErrorReply("Process is still running."));
}

// The script loops until a flag file exists, which holds the program in its running state while
// the checks run. Before the flag, get shows running true, no exitStatus and newOffset 0, and
// clean is refused. After the flag it prints one line and exits with 0.
TEST_F(CommandProducerTest, RunningProgramHasNoExitStatusAndCannotBeCleaned) {
  std::string flag = scripts_.Sub("go");
  std::string prog = scripts_.Sub("wait");
  WriteFile(prog, "#!/bin/sh\nwhile [ ! -e '" + flag + "' ]; do sleep 0.01; done\necho finished\n");
  ::chmod(prog.c_str(), 0755);
  producer_.Commands().AddCommand("wait", prog);
  std::string id = Execute("wait", "");
  std::string reply = Call({{"action", "get"}, {"ProcessID", id}});
  EXPECT_EQ(reply, "{ \"running\" : true, \"newOffset\" : 0, \"output\" : \"\" }");
  EXPECT_EQ(Call({{"action", "clean"}, {"ProcessID", id}}), ErrorReply("Process is still running."));
  WriteFile(flag, "");
  std::string output;
  EXPECT_EQ(PollToEnd(id, &output).Find("exitStatus")->AsInteger(), 0);
  EXPECT_EQ(output, "finished\n");
}

// A registered path with no file behind it still yields an ID. The started child's execve fails
// and it exits with 127, which is recorded as the exit status, with nothing in the log.
TEST_F(CommandProducerTest, MissingProgramReads127AndHandlerErrorsStartNothing) {
  producer_.Commands().AddCommand("ghost", scripts_.Sub("no-such-tool"));
  std::string output;
  EXPECT_EQ(PollToEnd(Execute("ghost", ""), &output).Find("exitStatus")->AsInteger(), 127);
  EXPECT_EQ(output, "");

  ScopedTempDir other_logs;
  // A fresh log directory for this part lets its emptiness show that a request refused by the
  // handler wrote nothing. The earlier run's files stay in the fixture's directory.
  producer_.SetProcessLogDir(other_logs.path());
  producer_.Commands().CommandByName("show").SetOnGetCommandLine(
      [](TCommandItem&, std::string&, std::string&, std::vector<std::string>&) {
        throw ECustomCommandOutputProducer("refused by the handler");
      });
  EXPECT_EQ(Call({{"action", "execute"}, {"cmd", "show"}}), ErrorReply("refused by the handler"));
  EXPECT_TRUE(std::filesystem::is_empty(other_logs.path()));
}

// The handler may replace the executable, the working directory and the arguments. Here /bin/pwd,
// started in the script directory with the "x" argument cleared, prints that directory.
TEST_F(CommandProducerTest, HandlerChoosesExecutableAndWorkingDir) {
  producer_.Commands().CommandByName("show").SetOnGetCommandLine(
      [this](TCommandItem&, std::string& executable, std::string& working_dir, std::vector<std::string>& args) {
        executable = "/bin/pwd";
        working_dir = scripts_.path();
        args.clear();
      });
  std::string output;
  PollToEnd(Execute("show", "[\"x\"]"), &output);
  // Both sides are compared after canonical(), so symbolic links in the temporary path cannot make
  // the texts differ.
  EXPECT_EQ(output, std::filesystem::canonical(scripts_.path()).string() + "\n");
}

// The setters rename the fields read from the request, so only the new names are used from then
// on.
TEST_F(CommandProducerTest, NamingPropertiesRenameTheRequestVariables) {
  producer_.SetActionVar("do");
  producer_.SetCmdVar("what");
  producer_.SetArgsVar("with");
  producer_.SetProcessIDVar("id");
  producer_.SetOffsetVar("from");
  std::string reply = Call({{"do", "execute"}, {"what", "show"}, {"with", "[\"z\"]"}});
  std::string id = weblib::ParseJson(reply).value().Find("processID")->AsString();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The loop waits until the reply no longer says running, or until the deadline passes.
  while (Call({{"id", id}}).find("\"running\" : true") != std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Output from offset 3 skips "<a>". The remaining "<b><z>" ends the 9-byte log, so newOffset is
  // 9.
  EXPECT_EQ(Call({{"id", id}, {"from", "3"}}),
            "{ \"running\" : false, \"exitStatus\" : 0, \"newOffset\" : 9, \"output\" : \"<b><z>\" }");
  // The other renames stay in force, so clean is asked for with "action" and "id".
  producer_.SetActionVar("");  // empty: the default name again
  EXPECT_EQ(Call({{"action", "clean"}, {"id", id}}), "true");
}

// A capture set from outside receives the runs, in its own log directory, while the fixture's
// directory stays empty. After the capture is destroyed the producer reports no capture and runs
// into its own directory again.
TEST_F(CommandProducerTest, AGivenCaptureIsUsedAndForgottenWhenDestroyed) {
  ScopedTempDir given_logs;
  {
    TProcessCapture capture("given");
    capture.SetLogDir(given_logs.path());
    producer_.SetProcessCapture(&capture);
    EXPECT_EQ(producer_.ProcessCapture(), &capture);
    std::string output;
    PollToEnd(Execute("show", ""), &output);
    EXPECT_EQ(output, "<a><b>");
    EXPECT_FALSE(std::filesystem::is_empty(given_logs.path()));
    EXPECT_TRUE(LogDirEmpty());
  }
  EXPECT_EQ(producer_.ProcessCapture(), nullptr);
  std::string output;
  PollToEnd(Execute("show", ""), &output);
  EXPECT_FALSE(LogDirEmpty());  // back to the own capture
}

}  // namespace
