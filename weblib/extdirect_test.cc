/*
 * Checks ExtDirectDispatcher against the exact text it produces. The tests cover the description
 * order, every single-call outcome from success through each validation error, the parse-error
 * body, and how a batch orders and skips replies. Each test gets a fresh fixture whose dispatcher
 * publishes three methods under the class "Module".
 */
#include "weblib/extdirect.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace weblib {
namespace {

// A dispatcher with three methods: one that answers, one that fails, one that answers nothing.
class ExtDirectTest : public ::testing::Test {
 protected:
  // The order of the AddMethod calls decides the description order that the first test expects.
  void SetUp() override {
    d_.set_name_space("NS");
    d_.set_url("a/b");
    d_.set_class_name("Module");
    // Returns its data unchanged, so a reply's "result" equals what was sent. It also counts its
    // runs, so the batch test can see that unanswered notifications still execute.
    d_.AddMethod("Echo", 1, [this](const JsonValue& data) -> std::optional<JsonValue> {
      ++echo_calls_;
      return data;
    });
    // The text "it failed" becomes the error message of every Fail reply.
    d_.AddMethod("Fail", 2, [](const JsonValue&) -> std::optional<JsonValue> {
      throw std::runtime_error("it failed");
    });
    // Returning nothing is accepted only from a notification without "tid".
    d_.AddMethod("Silent", 0, [](const JsonValue&) -> std::optional<JsonValue> { return std::nullopt; });
  }
  ExtDirectDispatcher d_;
  int echo_calls_ = 0;
};

// The url "a/b" shows as "a\/b" because string writing escapes "/". "type" is "remoting" although
// it was never set, which is the dispatcher's default.
TEST_F(ExtDirectTest, ApiDescriptionListsMethodsLastAddedFirst) {
  EXPECT_EQ(d_.ApiDescription(),
            "NS = { \"url\" : \"a\\/b\", \"type\" : \"remoting\", \"actions\" : { \"Module\" : ["
            "{ \"name\" : \"Silent\", \"len\" : 0 }, { \"name\" : \"Fail\", \"len\" : 2 }, "
            "{ \"name\" : \"Echo\", \"len\" : 1 }] } };");
}

TEST_F(ExtDirectTest, SingleCallReplies) {
  // The shared start of every call error reply; its members follow as jsonrpc, error, tid, type.
  const std::string err = "{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : ";
  // Pairs each body with the exact text Route must return, where "" means no answer. Validation
  // errors are answered whatever the "tid". With no "tid", the remaining errors are answered but
  // neither success nor an empty result. A null "tid" answers handler exceptions and empty results
  // but neither success nor an unknown method: "silent" gets -32603 while "Nope" gets nothing. Any
  // other "tid" answers everything.
  struct Case {
    std::string body;
    std::string reply;
  } cases[] = {
      // Success echoes "action" and "method" as sent; lookups ignore letter case.
      {R"({"action":"MODULE","method":"echo","data":[1],"tid":7})",
       "{ \"result\" : [1], \"error\" : null, \"tid\" : 7, \"jsonrpc\" : \"2.0\", \"type\" : \"rpc\", "
       "\"action\" : \"MODULE\", \"method\" : \"echo\" }"},
      {R"({"action":"Module","method":"Echo","data":null,"tid":"s"})",
       "{ \"result\" : null, \"error\" : null, \"tid\" : \"s\", \"jsonrpc\" : \"2.0\", \"type\" : \"rpc\", "
       "\"action\" : \"Module\", \"method\" : \"Echo\" }"},
      // Notifications that succeed, and a null "tid", are not answered.
      {R"({"action":"Module","method":"Echo","data":[]})", ""},
      {R"({"action":"Module","method":"Echo","data":[],"tid":null})", ""},
      {R"({"action":"Module","method":"Silent","data":[]})", ""},
      // Errors of the method.
      {R"({"action":"Module","method":"Fail","data":[],"tid":1})",
       err + "-32603, \"message\" : \"it failed\" }, \"tid\" : 1, \"type\" : \"rpc\" }"},
      {R"({"action":"Module","method":"Fail","data":[]})",
       err + "-32603, \"message\" : \"it failed\" }, \"tid\" : null, \"type\" : \"rpc\" }"},
      {R"({"action":"Module","method":"Silent","data":[],"tid":2})",
       err + "-32603, \"message\" : \"No response received from non-notification method \\\"Silent\\\".\" }, "
             "\"tid\" : 2, \"type\" : \"rpc\" }"},
      {R"({"action":"Module","method":"silent","data":[],"tid":null})",
       err + "-32603, \"message\" : \"No response received from non-notification method \\\"silent\\\".\" }, "
             "\"tid\" : null, \"type\" : \"rpc\" }"},
      // Checks of the call, in their order.
      {R"({"action":"Module","data":[],"tid":3})",
       err + "-32600, \"message\" : \"Cannot determine method: No \\\"method\\\" property found in request.\" }, "
             "\"tid\" : 3, \"type\" : \"rpc\" }"},
      {R"({"action":"Module","method":"","data":[],"tid":3})",
       err + "-32600, \"message\" : \"Cannot determine method: No \\\"method\\\" property found in request.\" }, "
             "\"tid\" : 3, \"type\" : \"rpc\" }"},
      {R"({"action":"Module","method":4,"data":[],"tid":3})",
       err + "-32600, \"message\" : \"Type of \\\"method\\\" property in request is not correct.\" }, "
             "\"tid\" : 3, \"type\" : \"rpc\" }"},
      {R"({"method":"Echo","data":[]})",
       err + "-32600, \"message\" : \"Cannot determine class: No \\\"action\\\" property found in request.\" }, "
             "\"tid\" : null, \"type\" : \"rpc\" }"},
      {R"({"action":"","method":"Echo","data":[],"tid":3})",
       err + "-32600, \"message\" : \"Cannot determine class: No \\\"action\\\" property found in request.\" }, "
             "\"tid\" : 3, \"type\" : \"rpc\" }"},
      {R"({"action":["Module"],"method":"Echo","data":[],"tid":3})",
       err + "-32600, \"message\" : \"Type of \\\"action\\\" property in request is not correct.\" }, "
             "\"tid\" : 3, \"type\" : \"rpc\" }"},
      {R"({"action":"Module","method":"Echo","tid":3})",
       err + "-32602, \"message\" : \"Cannot determine parameters: No \\\"data\\\" property found in request.\" }, "
             "\"tid\" : 3, \"type\" : \"rpc\" }"},
      // No such method or class.
      {R"({"action":"Other","method":"Echo","data":[],"tid":3})",
       err + "-32601, \"message\" : \"No class \\\"Other\\\" with method \\\"Echo\\\" was found.\" }, "
             "\"tid\" : 3, \"type\" : \"rpc\" }"},
      {R"({"action":"Module","method":"Nope","data":[]})",
       err + "-32601, \"message\" : \"No class \\\"Module\\\" with method \\\"Nope\\\" was found.\" }, "
             "\"tid\" : null, \"type\" : \"rpc\" }"},
      {R"({"action":"Module","method":"Nope","data":[],"tid":null})", ""},
      // Bodies that are no call at all.
      {"", "{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : -32600, \"message\" : "
           "\"JSON-RPC Request must be an object.\" }, \"tid\" : null }"},
      {"42", "{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : -32600, \"message\" : "
             "\"JSON-RPC Request must be an object.\" }, \"tid\" : null }"},
      {"[]", "[]"},
  };
  // Streaming the body into the failure message shows which case broke.
  for (const Case& c : cases) EXPECT_EQ(d_.Route(c.body), c.reply) << c.body;
}

// The parser's message text is not fixed here, so only its presence is checked. The absent "type"
// is what marks a body error as opposed to a call error.
TEST_F(ExtDirectTest, ParseErrorIsABodyError) {
  // Route's output is parsed back so that members can be checked one by one.
  std::optional<JsonValue> reply = ParseJson(d_.Route("{\"action\": "));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Find("jsonrpc")->AsString(), "2.0");
  EXPECT_EQ(reply->Find("error")->Find("code")->AsInteger(), -32700);
  EXPECT_FALSE(reply->Find("error")->Find("message")->AsString().empty());
  EXPECT_TRUE(reply->Find("tid")->IsNull());
  EXPECT_EQ(reply->Find("type"), nullptr);
}

// Four elements give three replies. Fail with tid 1 gives -32603, the Echo notification for "x"
// runs unanswered, "junk" gives -32600 with a null tid, and Echo with tid 2 returns ["y"].
TEST_F(ExtDirectTest, BatchKeepsOrderAndRunsEveryCall) {
  std::string reply = d_.Route(R"([{"action":"Module","method":"Fail","data":[],"tid":1},
      {"action":"Module","method":"Echo","data":["x"]},
      "junk",
      {"action":"Module","method":"Echo","data":["y"],"tid":2}])");
  std::optional<JsonValue> v = ParseJson(reply);
  ASSERT_TRUE(v && v->IsArray()) << reply;
  ASSERT_EQ(v->Count(), 3u) << reply;
  EXPECT_EQ((*v)[0].Find("error")->Find("code")->AsInteger(), -32603);
  EXPECT_EQ((*v)[0].Find("tid")->AsInteger(), 1);
  EXPECT_EQ((*v)[1].Find("error")->Find("code")->AsInteger(), -32600);
  EXPECT_TRUE((*v)[1].Find("tid")->IsNull());
  // A one-element array is written without padding, hence "[\"y\"]".
  EXPECT_EQ((*v)[2].Find("result")->ToJson(), "[\"y\"]");
  // The count is two because the unanswered notification ran as well.
  EXPECT_EQ(echo_calls_, 2);
  // A batch whose only call needs no answer still gives "[]", not empty text.
  EXPECT_EQ(d_.Route(R"([{"action":"Module","method":"Echo","data":[]}])"), "[]");
}

}  // namespace
}  // namespace weblib
