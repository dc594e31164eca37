/*
 * Exercises the path of a web message through DispatchWebMessage: the text is read, a receipt goes
 * to the sending view, routers may claim the request, and otherwise the handler bound to its type
 * runs and replies. The fixture supplies the binding table, a fake main view that keeps what it is
 * sent, and an acking handler, so tests compare what handlers saw with what the page received. A
 * request with a readable id normally yields two messages, receipt first and answer second, and
 * many assertions rely on that order. The id of the current request is shared state outside the
 * fixture, so tests also check that it is empty once dispatch returns. The last test needs no
 * fixture and checks the table of recognised types itself.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "fake_web_view.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "same_json_document.h"
#include "web_bridge/message_dispatcher.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"

using nlohmann::json;

namespace {

// The uiStateSeq stamp rises from one message to the next, so whole-message comparisons have to
// leave it out. The parameter is a copy, so the message recorded in the view keeps its stamp for
// order checks.
json WithoutSeq(json m) {
    m.erase("uiStateSeq");
    return m;
}

// GoogleTest builds a new fixture for each test, so bindings, recorded messages and seen requests
// start out empty and do not leak between tests.
class DispatcherTest : public ::testing::Test {
protected:
    // The fixture's view is passed as the main view in each call. Giving another sender therefore
    // simulates a request from a secondary view.
    void Dispatch(const std::string& text, WebView* sender = nullptr) {
        DispatchWebMessage(table, &view, sender ? sender : &view, text);
    }
    // Binds a handler that answers {"ok": true} and records the request it saw.
    void BindAcking(const std::string& type) {
        // ASSERT_TRUE returns only from this helper, so after a refused binding the test carries
        // on with a recorded failure and no handler for the type.
        ASSERT_TRUE(table.BindHandler(type, [this](const WebRequest& r) {
            seen.push_back(r.type);
            paths.push_back(r.file_path);
            SendAckToWebView(r.sender, r.type, {{"ok", true}});
        }));
    }

    WebRequestTable table;
    FakeWebView view;
    std::vector<std::string> seen;
    std::vector<std::string> paths;
};

TEST_F(DispatcherTest, DropsWhatIsNotAJsonObjectWithoutAnyMessage) {
    BindAcking("getSession");
    // A thousand opening brackets that are never closed: the text is malformed as well as deeply
    // nested.
    std::string deep(1000, '[');
    // None of these texts carries a request id, so there is nobody to answer and the view must
    // stay empty. The last one names a bound type, which shows that a recognisable type alone does
    // not get a broken text to its handler.
    for (const std::string& text : {std::string("[1,2]"), std::string("not json"), std::string("\"text\""),
                                    std::string(""), "{\"type\":\"getSession\",\"x\":" + deep + "}"}) {
        Dispatch(text);
    }
    EXPECT_TRUE(view.messages.empty());
    EXPECT_TRUE(seen.empty());
}

// A message that cannot be handled is still answered when its id can be read: the page waits for it.
// Reading stops at the first bound crossed, before anything is built; the page writes its id last.
TEST_F(DispatcherTest, WhatCannotBeHandledIsRefusedWithItsId) {
    BindAcking("getSession");
    // The enclosing object counts as a level too: 63 arrays make 64 levels and are handled, 64
    // arrays make 65 and are refused.
    const auto nested = [](int arrays) {
        return R"({"type":"getSession","requestId":"n","x":)" + std::string(arrays, '[') +
               std::string(arrays, ']') + "}";
    };
    // The id stands behind all the numbered members, so a refusal carrying "m" shows that the id
    // is found even when it lies beyond the point where reading stopped. The cases place the limit
    // between 200,000 and 300,000 members without pinning it down.
    const auto members = [](int count) {
        std::string text = R"({"type":"getSession")";
        for (int i = 0; i < count; ++i) text += ",\"k" + std::to_string(i) + "\":0";
        return text + R"(,"_hostBridgeRequestId":"m"})";
    };
    // Two equally long texts, so one of them always counts beside the other. With 4 MiB each the
    // message passes, with 9 MiB each it is refused, although a single text of 20 MiB is accepted
    // below.
    const auto texts = [](std::size_t each) {
        const std::string t(each, 'x');
        return R"({"type":"getSession","a":")" + t + R"(","b":")" + t + R"(","_hostBridgeRequestId":"t"})";
    };
    const std::size_t mib = std::size_t{1} << 20;
    const struct {
        std::string text;
        const char* refused_id;  // nullptr: handled
    } cases[] = {
        {nested(63), nullptr},
        {nested(64), "n"},
        {members(200'000), nullptr},
        {members(300'000), "m"},
        {texts(4 * mib), nullptr},
        {texts(9 * mib), "t"},
        // One long text, as an upload carries, with no more than the bound beside it.
        {R"({"type":"getSession","data":")" + std::string(20 * mib, 'A') + R"(","requestId":"u"})", nullptr},
        {R"({"type":"getSession","x":tru,"_hostBridgeRequestId":"b"})", "b"},
        {R"({"type":"getSession","x":tru , "a" : "1", "requestId" : "r" } )", "r"},
        {R"({"requestId":"early","type":"getSession","x":})", "early"},
    };
    for (const auto& c : cases) {
        // Some texts are many megabytes long; the first 80 characters are enough to tell the cases
        // apart in a failure report.
        SCOPED_TRACE(c.text.substr(0, 80));
        view.messages.clear();
        seen.clear();
        Dispatch(c.text);
        // A handled case checks only that the handler ran once. Its messages are not compared, as
        // the receipt and reply have tests of their own.
        if (c.refused_id == nullptr) {
            EXPECT_EQ(seen.size(), 1u);
            continue;
        }
        EXPECT_TRUE(seen.empty());
        // A refusal is the only message: no "received" receipt goes before it.
        ASSERT_EQ(view.messages.size(), 1u);
        // The id is sent back under both names whichever key it came from: the nested case
        // supplies only requestId "n", yet both fields must hold "n".
        EXPECT_EQ(WithoutSeq(view.messages[0]), (json{{"type", "commandAck"},
                                                      {"_hostBridgeRequestId", c.refused_id},
                                                      {"requestId", c.refused_id},
                                                      {"commandType", "getSession"},
                                                      {"ok", false},
                                                      {"phase", "refused"},
                                                      {"error", "invalidRequest"}}));
    }
}

// Common requests are read by a quicker reader than the general parser; whichever reads a text, the
// handler must see what the general parser makes of it, and a text it refuses must be dropped.
TEST_F(DispatcherTest, HandlersSeeEveryMessageAsTheGeneralParserReadsIt) {
    std::vector<json> messages;
    ASSERT_TRUE(table.BindHandler("getSession", [&](const WebRequest& r) { messages.push_back(r.message); }));
    const std::string head = R"({"type":"getSession","requestId":"r1")";
    // Each entry is spliced between the head and a tail, which is why it begins with its own
    // comma. The list holds no verdicts, because the general parser decides each one at run time.
    // The large numbers sit at the edges of 64 bits: 18446744073709551616 is one more than an
    // unsigned value can hold, and -9223372036854775809 one less than a signed value can.
    const std::vector<std::string> members = {
        "",
        R"(,"ratio":0.55,"resolution":1,"on":true,"off":false,"none":null,"name":"Bass 2")",
        " ,\t\"a\" :\n 1 \r",
        R"(,"n":0,"m":-0,"i":-12,"u":123456789012345678,"v":-123456789012345678)",
        R"(,"big":1234567890123456789,"bigger":18446744073709551616,"neg":-9223372036854775809)",
        R"(,"f":0.5,"g":-1.5e-3,"h":1E5,"k":2e+2,"z":-0.0,"tiny":1e-400,"w":10.25)",
        R"(,"huge":1e400)",
        R"(,"dup":1,"dup":"two","":"empty key")",
        R"(,"esc":"a\"b\\c\u00e9\n")",
        ",\"utf8\":\"caf\xC3\xA9\",\"k\xC3\xA9y\":1",
        ",\"bad\":\"\xff\"",
        ",\"ctl\":\"a\tb\"",
        R"(,"nested":{"a":[1,{"b":null}]},"list":[])",
        R"(,"lead":01)",
        R"(,"dot":1.)",
        R"(,"frac":.5)",
        R"(,"minus":-)",
        R"(,"word":tru)",
        R"(,"word":truex)",
        R"(,"exp":1e)",
        R"(,"plus":+1)",
        R"(,"open":"abc)",
        R"(,)",
    };
    for (const std::string& m : members) {
        // The first two tails end the object properly, the second with trailing white space. The
        // other two leave a stray character after it, so a reader that stops at the closing brace
        // would wrongly accept them.
        for (const std::string& tail :
             {std::string("}"), std::string("} "), std::string("}x"), std::string("},")}) {
            const std::string text = head + m + tail;
            SCOPED_TRACE(text);
            messages.clear();
            Dispatch(text);
            // No callback, no exceptions, and comments not accepted: a malformed text comes back
            // as a discarded value instead of throwing.
            const json expected = json::parse(text, nullptr, false, false);
            if (expected.is_discarded()) {
                // This looks at what the handler received, not at view.messages: the head holds a
                // readable id, so the page may still be sent a refusal.
                EXPECT_TRUE(messages.empty());
            } else {
                ASSERT_EQ(messages.size(), 1u);
                EXPECT_TRUE(SameJsonDocument(messages[0], expected)) << messages[0].dump();
            }
        }
    }
    // A UTF-8 byte order mark in front of a valid message. The expected count again follows the
    // general parser instead of being fixed here.
    const std::string bom = "\xEF\xBB\xBF" + head + "}";
    messages.clear();
    Dispatch(bom);
    EXPECT_EQ(messages.size(), json::parse(bom, nullptr, false, false).is_discarded() ? 0u : 1u);
}

TEST_F(DispatcherTest, ReceiptPrecedesTheReplyAndBothCarryTheId) {
    BindAcking("setTrackVolume");
    Dispatch(R"({"type":"setTrackVolume","trackId":1,"value":0.5,"requestId":"42"})");
    ASSERT_EQ(view.messages.size(), 2u);
    EXPECT_EQ(WithoutSeq(view.messages[0]), (json{{"type", "commandAck"},
                                                  {"_hostBridgeRequestId", "42"},
                                                  {"requestId", "42"},
                                                  {"commandType", "setTrackVolume"},
                                                  {"ok", true},
                                                  {"phase", "received"}}));
    EXPECT_EQ(view.messages[1]["type"], "ack");
    EXPECT_EQ(view.messages[1]["_hostBridgeRequestId"], "42");
    EXPECT_LT(view.messages[0]["uiStateSeq"], view.messages[1]["uiStateSeq"]);
    // The handler passes no id to SendAckToWebView, yet its reply carries 42. An id left set after
    // routing could end up on a later message that answers nothing.
    EXPECT_EQ(GetCurrentHostBridgeRequestId(), "") << "cleared after routing";
}

TEST_F(DispatcherTest, RequestIdComesFromTheFirstStringKey) {
    BindAcking("getSession");
    // A key whose value is not a string is skipped, not treated as an error: with
    // _hostBridgeRequestId 7 and requestId "b" the id is "b", and with 7 and 8 there is none.
    struct Case {
        const char* text;
        const char* expected_id;  // nullptr: no receipt, no id on the reply
    } cases[] = {
        {R"({"type":"getSession","_hostBridgeRequestId":"a","requestId":"b"})", "a"},
        {R"({"type":"getSession","requestId":"b"})", "b"},
        {R"({"type":"getSession","_hostBridgeRequestId":7,"requestId":"b"})", "b"},
        {R"({"type":"getSession","_hostBridgeRequestId":7,"requestId":8})", nullptr},
        {R"({"type":"getSession"})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        view.messages.clear();
        Dispatch(c.text);
        if (c.expected_id == nullptr) {
            // Without an id the receipt is left out, so the handler's reply is the only message
            // and stands at index 0.
            ASSERT_EQ(view.messages.size(), 1u);
            EXPECT_FALSE(view.messages[0].contains("_hostBridgeRequestId"));
        } else {
            ASSERT_EQ(view.messages.size(), 2u);
            EXPECT_EQ(view.messages[0]["requestId"], c.expected_id);
            EXPECT_EQ(view.messages[1]["_hostBridgeRequestId"], c.expected_id);
        }
    }
}

TEST_F(DispatcherTest, UnknownTypesGetTheUnhandledReceipt) {
    // Bound so that the "SetTrackVolume" case would reach a handler, and show up in seen, if types
    // were matched without regard to case.
    BindAcking("setTrackVolume");
    const char* cases[] = {
        R"({"type":"noSuchThing","requestId":"9"})",
        R"({"type":"SetTrackVolume","requestId":"9"})",  // case matters
        R"({"type":42,"requestId":"9"})",                // not a string
        R"({"requestId":"9"})",                          // missing
        R"({"type":"addTrack","requestId":"9"})",        // recognised, nobody bound it
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        view.messages.clear();
        Dispatch(text);
        ASSERT_EQ(view.messages.size(), 2u);
        EXPECT_EQ(view.messages[0]["phase"], "received");
        EXPECT_EQ(view.messages[1]["type"], "commandAck");
        EXPECT_EQ(view.messages[1]["ok"], false);
        EXPECT_EQ(view.messages[1]["phase"], "unhandled");
        EXPECT_EQ(view.messages[1]["error"], "unhandledMessageType");
        // The two messages are compared with each other because some cases have a missing or
        // non-string type, for which no literal value is expected here.
        EXPECT_EQ(view.messages[1]["commandType"], view.messages[0]["commandType"]);
    }
    EXPECT_TRUE(seen.empty());
}

TEST_F(DispatcherTest, HandlerFailureEndsOnlyThatRequest) {
    // Counts the runs of the second handler, to show that it was entered once and not retried
    // after throwing.
    int replied_then_threw = 0;
    table.BindHandler("getSession", [](const WebRequest& r) { throw std::runtime_error("boom"); });
    table.BindHandler("rebuildSession", [&](const WebRequest& r) {
        ++replied_then_threw;
        SendAckToWebView(r.sender, r.type, {{"ok", true}});
        // An int does not derive from std::exception, so a dispatcher catching only that type
        // would let this escape into the test.
        throw 7;
    });
    BindAcking("setTrackVolume");

    Dispatch(R"({"type":"getSession","requestId":"1"})");
    ASSERT_EQ(view.messages.size(), 2u);
    // The handler threw before replying, so the dispatcher answers in its place. The page gets the
    // fixed code requestFailed and not the exception's text "boom".
    EXPECT_EQ(WithoutSeq(view.messages[1]), (json{{"type", "ack"},
                                                  {"op", "getSession"},
                                                  {"ok", false},
                                                  {"error", "requestFailed"},
                                                  {"_hostBridgeRequestId", "1"}}));
    // The id must also be cleared when the handler leaves by an exception, not just on a normal
    // return.
    EXPECT_EQ(GetCurrentHostBridgeRequestId(), "");

    view.messages.clear();
    Dispatch(R"({"type":"rebuildSession","requestId":"2"})");
    EXPECT_EQ(replied_then_threw, 1);
    // Receipt plus the handler's own reply make two; a failure reply on top would make three and
    // answer the page twice.
    ASSERT_EQ(view.messages.size(), 2u) << "no second reply after the handler's own";
    EXPECT_EQ(view.messages[1]["ok"], true);

    view.messages.clear();
    Dispatch(R"({"type":"setTrackVolume","requestId":"3"})");
    ASSERT_EQ(view.messages.size(), 2u);
    EXPECT_EQ(view.messages[1]["ok"], true);
}

TEST_F(DispatcherTest, HandlerFailureIsLoggedWithTheRequestType) {
    namespace fs = std::filesystem;
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string.
    std::string pattern = (fs::temp_directory_path() / "qv_dispatch_log_XXXXXX").string();
    const fs::path folder = mkdtemp(pattern.data());
    const char* old = std::getenv("LOCALAPPDATA");
    // Copied at once, since the later setenv may invalidate the text that getenv points to.
    // Afterwards old serves only to tell an unset variable from one that was set.
    const std::string old_value = old ? old : "";
    setenv("LOCALAPPDATA", folder.c_str(), 1);
    SongSettings logging_on;
    logging_on.diagnosticLoggingEnabled = true;
    PublishPreferencesSnapshot(logging_on);

    table.BindHandler("getSession", [](const WebRequest&) { throw std::runtime_error("bad field"); });
    // Sent without an id, so the log line does not depend on the page waiting for an answer.
    Dispatch(R"({"type":"getSession"})");

    PublishPreferencesSnapshot(SongSettings{});
    // The read below expects the line to be in the file once the writer has stopped, so this call
    // has to come before it and before the folder is removed.
    StopDiagnosticLogWriter();
    old ? setenv("LOCALAPPDATA", old_value.c_str(), 1) : unsetenv("LOCALAPPDATA");
    std::ifstream in(folder / "Quillvar" / "quillvar_log.txt");
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Removed before the check, so a failing expectation leaves no folder behind; the text is
    // already held in log.
    fs::remove_all(folder);
    EXPECT_NE(log.find("[DIAG] WebRequestError request=getSession message=bad field"), std::string::npos)
        << log;
}

TEST_F(DispatcherTest, RoutersClaimBeforeTheMainChain) {
    std::vector<std::string> routed;
    // A router claims a request by returning true, which ends its routing; false passes it on to
    // the following stages.
    table.BindRouter(WebRequestStage::kTransportRouter, [&](const WebRequest& r) {
        if (r.type != "transportPlay" && r.type != "getMetronomeState") return false;
        routed.push_back("transport:" + r.type);
        return true;
    });
    table.BindRouter(WebRequestStage::kMidiMapRouter, [&](const WebRequest& r) {
        // rfind with position 0 can match only at the start, so this tests for a prefix:
        // "midiMap:add" gives 0 and is claimed.
        if (r.type.rfind("midiMap:", 0) != 0 && r.type != "midiPedal:subscribe") return false;
        routed.push_back("midi:" + r.type);
        return true;
    });
    table.BindRouter(WebRequestStage::kChromeCommand, [](const WebRequest&) { return false; });  // no window
    BindAcking("setTrackVolume");

    // windowMinimize comes last so that view.messages.back() below is its answer. The chrome
    // router declines it and no handler takes it, so it ends as unhandled.
    for (const char* type : {"transportPlay", "getMetronomeState", "midiPedal:subscribe", "midiMap:add",
                             "setTrackVolume", "windowMinimize"}) {
        Dispatch(json{{"type", type}, {"requestId", "1"}}.dump());
    }
    EXPECT_EQ(routed, (std::vector<std::string>{"transport:transportPlay", "transport:getMetronomeState",
                                                "midi:midiPedal:subscribe", "midi:midiMap:add"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"setTrackVolume"}));
    EXPECT_EQ(view.messages.back()["phase"], "unhandled") << "windowMinimize without a main window";
}

TEST_F(DispatcherTest, MainViewOnlyRequestsFromAnotherViewGetOnlyTheReceipt) {
    BindAcking("youtubeLive:status");
    FakeWebView other;
    Dispatch(R"({"type":"youtubeLive:status","requestId":"5"})", &other);
    EXPECT_TRUE(seen.empty());
    // The request is received but gets neither a reply nor an "unhandled" message, so a secondary
    // view learns nothing more about it.
    ASSERT_EQ(other.messages.size(), 1u);
    EXPECT_EQ(other.messages[0]["phase"], "received");
    // The same type from the main view does reach the handler, which shows that the sender, and
    // not the binding, stopped the first one.
    Dispatch(R"({"type":"youtubeLive:status","requestId":"6"})");
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(DispatcherTest, FilePathPrefersFilepath) {
    BindAcking("projectLoad");
    Dispatch(R"({"type":"projectLoad","filepath":"/a.qvp","path":"/b.qvp"})");
    Dispatch(R"({"type":"projectLoad","filepath":"","path":"/b.qvp"})");
    Dispatch(R"({"type":"projectLoad","filepath":3,"path":["x"]})");
    // An empty filepath falls back to path, and values that are not strings count as absent: 3 and
    // ["x"] leave an empty path, but the handler is still called.
    EXPECT_EQ(paths, (std::vector<std::string>{"/a.qvp", "/b.qvp", ""}));
}

TEST(RequestTypeTable, HoldsEveryTypeOnceInItsStage) {
    const auto& types = RecognisedWebRequestTypes();
    EXPECT_EQ(types.size(), 218u);
    std::set<std::string_view> unique;
    // Indexed by the numeric value of the stage. The five counts below add up to 5 + 17 + 16 + 20
    // + 160 = 218, the whole table, so no type may be left in stage 0. Adding a type means
    // changing both the total and its stage's count.
    int per_stage[6] = {};
    for (const auto& t : types) {
        // insert reports false in second when the type is already in the set, so a duplicate is
        // named in the failure.
        EXPECT_TRUE(unique.insert(t.type).second) << t.type;
        ++per_stage[static_cast<int>(t.stage)];
    }
    EXPECT_EQ(per_stage[1], 5);
    EXPECT_EQ(per_stage[2], 17);  // with "windowPlacement" and the page's "dialog:answer"
    EXPECT_EQ(per_stage[3], 16);
    EXPECT_EQ(per_stage[4], 20);
    // With "shellCommand", "pluginCandidates:list" (the page's list of installed plug-ins) and the
    // library's "pluginLibrary:rescan" and "pluginLibrary:scanState".
    EXPECT_EQ(per_stage[5], 160);

    WebRequestTable table;
    // BindHandler reports a refusal through its result, so a misspelt type or one that belongs to
    // a router shows up at binding time, provided the caller checks it.
    EXPECT_TRUE(table.BindHandler("exportMidi:pool", [](const WebRequest&) {}));
    EXPECT_FALSE(table.BindHandler("transportPlay", [](const WebRequest&) {})) << "a router's type";
    EXPECT_FALSE(table.BindHandler("noSuchType", [](const WebRequest&) {}));
}

}  // namespace
