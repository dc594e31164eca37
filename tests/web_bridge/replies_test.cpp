/*
 * Checks the JSON replies that reach the web view by posting each one to a FakeWebView, which
 * exposes every message both as a JSON value and as raw text. The ack and receipt tests rebuild
 * the expected object and compare its serialised form with the text, so key order, escaping and
 * number formatting count as well as content. The ack tests set the current request id before the
 * send and clear it afterwards. The uiStateSeq counter carries on from one send to the next, so
 * expected stamps are taken from a posted message, not written as fixed numbers.
 */
#include "web_bridge/replies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "fake_web_view.h"
#include "foundation/ui_bus.h"

using nlohmann::json;

namespace {

// An empty request_id means the expected reply has no _hostBridgeRequestId. The expected object
// holds uiStateSeq only where the payload supplies its own, and the loop fills in the rest.
struct AckCase {
    const char* name;
    json payload;
    std::string request_id;
    json expected_without_seq;
};

// Object payloads are merged into the top level, and their keys win over type, op, the request id
// and the stamp. Null, an empty object and an empty array add nothing, while other values, even an
// empty string, go under "payload".
TEST(SendAckToWebView, MergesPayloadAndRequestIdAtTopLevelAsTheSerialiserWould) {
    const AckCase cases[] = {
        {"object with id",
         {{"ok", true}, {"trackId", 3}},
         "42",
         {{"type", "ack"},
          {"op", "setTrackVolume"},
          {"ok", true},
          {"trackId", 3},
          {"_hostBridgeRequestId", "42"}}},
        {"null adds nothing", nullptr, "", {{"type", "ack"}, {"op", "setTrackVolume"}}},
        {"empty object adds nothing", json::object(), "", {{"type", "ack"}, {"op", "setTrackVolume"}}},
        {"empty array adds nothing", json::array(), "", {{"type", "ack"}, {"op", "setTrackVolume"}}},
        {"array goes under payload",
         json::array({1, 2}),
         "",
         {{"type", "ack"}, {"op", "setTrackVolume"}, {"payload", {1, 2}}}},
        {"empty string goes under payload",
         "",
         "",
         {{"type", "ack"}, {"op", "setTrackVolume"}, {"payload", ""}}},
        {"payload type wins", {{"type", "custom"}}, "", {{"type", "custom"}, {"op", "setTrackVolume"}}},
        {"payload id wins",
         {{"_hostBridgeRequestId", "mine"}},
         "7",
         {{"type", "ack"}, {"op", "setTrackVolume"}, {"_hostBridgeRequestId", "mine"}}},
        {"payload keeps its own stamp and op",
         {{"op", "other"}, {"uiStateSeq", 5}},
         "9",
         {{"type", "ack"}, {"op", "other"}, {"uiStateSeq", 5}, {"_hostBridgeRequestId", "9"}}},
        {"keys before, between and after the reply's",
         {{"A", 1}, {"ratio", 0.550000011920929}, {"zeta", {{"b", {1, 2}}, {"a", nullptr}}}},
         "b17",
         {{"type", "ack"},
          {"op", "setTrackVolume"},
          {"A", 1},
          {"ratio", 0.550000011920929},
          {"zeta", {{"b", {1, 2}}, {"a", nullptr}}},
          {"_hostBridgeRequestId", "b17"}}},
        {"scalars of every kind",
         {{"f", false}, {"i", -7}, {"n", nullptr}, {"s", "plain"}, {"u", UINT64_MAX}, {"x", 0.1}},
         "",
         {{"type", "ack"},
          {"op", "setTrackVolume"},
          {"f", false},
          {"i", -7},
          {"n", nullptr},
          {"s", "plain"},
          {"u", UINT64_MAX},
          {"x", 0.1}}},
        {"ill-formed UTF-8 is replaced",
         {{"name", std::string("Bass\xff")}},
         "",
         {{"type", "ack"}, {"op", "setTrackVolume"}, {"name", "Bass\xEF\xBF\xBD"}}},
        {"keys and values needing escapes",
         {{"\x01", "a\"b\\c"}, {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC"}},
         "i\"d",
         {{"type", "ack"},
          {"op", "setTrackVolume"},
          {"\x01", "a\"b\\c"},
          {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC"},
          {"_hostBridgeRequestId", "i\"d"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWebView view;
        SetCurrentHostBridgeRequestId(c.request_id);
        SendAckToWebView(&view, "setTrackVolume", c.payload);
        // Cleared before the assertions because a failing ASSERT returns from the test at once,
        // which would leave the id set for later tests.
        ClearCurrentHostBridgeRequestId();
        ASSERT_EQ(view.messages.size(), 1u);
        // Must come before the lookups below: operator[] on a mutable json inserts null for a
        // missing key, so an absent stamp would otherwise be copied into the expected object.
        ASSERT_TRUE(view.messages[0].contains("uiStateSeq"));
        // The reply is written without building the merged document: its text must be exactly what
        // serialising the expected object gives (which also tells an unsigned number from a signed one).
        json expected = c.expected_without_seq;
        // emplace leaves an existing key alone. For the payload carrying uiStateSeq 5 the expected
        // value stays 5, so a reply that overwrote it would fail the comparison.
        expected.emplace("uiStateSeq", view.messages[0]["uiStateSeq"]);
        // The arguments ask for compact output with non-ASCII left as UTF-8. The replace handler
        // turns ill-formed bytes into U+FFFD, where the default handler would throw.
        EXPECT_EQ(view.texts[0], expected.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

TEST(SendAckToWebView, KeysAreWrittenInByteOrder) {
    FakeWebView view;
    SetCurrentHostBridgeRequestId("42");
    SendAckToWebView(&view, "setTrackVolume", {{"ok", true}, {"trackId", 3}, {"value", 0.5}});
    ClearCurrentHostBridgeRequestId();
    const std::string& text = view.texts.at(0);
    std::vector<std::size_t> at;
    // Listed in the expected order: '_' (0x5F) sorts before the lowercase letters, and "ok" before
    // "op" because k precedes p. Searching with the quotes included keeps a key from matching
    // inside a longer word.
    for (const char* key : {"\"_hostBridgeRequestId\"", "\"ok\"", "\"op\"", "\"trackId\"", "\"type\"",
                            "\"uiStateSeq\"", "\"value\""}) {
        at.push_back(text.find(key));
        ASSERT_NE(at.back(), std::string::npos) << key;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
    // No key or value sent here contains a space, so one could only come from formatting.
    EXPECT_EQ(text.find(' '), std::string::npos) << "compact";
}

// Only a post that needs a stamp uses up a number. If "a" gets n, the null view takes none, "b"
// gets n+1, "c" keeps its own 5, the array goes out unchanged, and "d" gets n+2.
TEST(PostJsonToWebView, StampsConsecutiveNumbersOnlyWhenPosted) {
    FakeWebView view;
    PostJsonToWebView(&view, {{"type", "a"}});
    PostJsonToWebView(nullptr, {{"type", "lost"}});
    PostJsonToWebView(&view, {{"type", "b"}});
    PostJsonToWebView(&view, {{"type", "c"}, {"uiStateSeq", 5}});
    PostJsonToWebView(&view, json::array({1}));
    PostJsonToWebView(&view, {{"type", "d"}});
    ASSERT_EQ(view.messages.size(), 5u);
    uint64_t first = view.messages[0]["uiStateSeq"];
    EXPECT_EQ(view.messages[1]["uiStateSeq"], first + 1);
    EXPECT_EQ(view.messages[2]["uiStateSeq"], 5);
    EXPECT_EQ(view.messages[3], json::array({1}));
    EXPECT_EQ(view.messages[4]["uiStateSeq"], first + 2);
}

TEST(PostJsonToWebView, ReplacesInvalidUtf8InsteadOfThrowing) {
    FakeWebView view;
    json message = {{"type", "trackName"}, {"name", std::string("Bass\xff\xfe")}};
    PostJsonToWebView(&view, message);
    ASSERT_EQ(view.messages.size(), 1u);
    // Neither 0xFF nor 0xFE can occur in UTF-8, so each becomes its own U+FFFD, giving two
    // replacements.
    EXPECT_EQ(view.messages[0]["name"], "Bass\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Four calls give two messages: an empty request id suppresses the receipt, and a null view
// receives nothing.
TEST(SendCommandAckToWebView, ReceiptFieldsAndSuppression) {
    FakeWebView view;
    SendCommandAckToWebView(&view, "42", "setTrackVolume", true);
    SendCommandAckToWebView(&view, "", "setTrackVolume", true);
    SendCommandAckToWebView(nullptr, "42", "setTrackVolume", true);
    SendCommandAckToWebView(&view, "43", "bogus", false, "unhandled", "unhandledMessageType");
    ASSERT_EQ(view.messages.size(), 2u);
    json received = view.messages[0];
    received.erase("uiStateSeq");
    // Comparing the whole object also proves that a successful receipt has no "error" key. The
    // outer parentheses are needed because the macro would otherwise split its arguments at the
    // commas inside the braces.
    EXPECT_EQ(received, (json{{"type", "commandAck"},
                              {"_hostBridgeRequestId", "42"},
                              {"requestId", "42"},
                              {"commandType", "setTrackVolume"},
                              {"ok", true},
                              {"phase", "received"}}));
    EXPECT_EQ(view.messages[1]["ok"], false);
    EXPECT_EQ(view.messages[1]["phase"], "unhandled");
    EXPECT_EQ(view.messages[1]["error"], "unhandledMessageType");
}

// The receipt is written without a document; its text must be exactly what serialising the object
// gives, whatever the id and type hold.
TEST(SendCommandAckToWebView, TextIsTheSerialisedObject) {
    // An empty phase stands for the default "received", and an empty error means the key is left
    // out altogether.
    struct Case {
        const char* name;
        std::string request_id, command_type;
        bool ok;
        const char* phase;
        const char* error;
    } cases[] = {
        {"plain", "b17", "globalMidiSwing:set", true, "", ""},
        {"error", "43", "bogus", false, "unhandled", "unhandledMessageType"},
        {"quote and backslash", "a\"b\\c", "x/y", true, "", ""},
        {"control characters", std::string("t\x01\n\t", 4), "del\x7f", true, "", ""},
        {"non-ASCII", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC", true, "", ""},
        {"ill-formed UTF-8", "id\xff", "type\xC3", true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWebView view;
        SendCommandAckToWebView(&view, c.request_id, c.command_type, c.ok, c.phase, c.error);
        ASSERT_EQ(view.texts.size(), 1u);
        // The id is expected under two keys, so each awkward id is checked for escaping in both
        // places.
        json expected{{"type", "commandAck"},
                      {"_hostBridgeRequestId", c.request_id},
                      {"requestId", c.request_id},
                      {"commandType", c.command_type},
                      {"ok", c.ok},
                      {"phase", *c.phase ? c.phase : "received"},
                      {"uiStateSeq", view.messages[0]["uiStateSeq"]}};
        if (*c.error) expected["error"] = c.error;
        EXPECT_EQ(view.texts[0], expected.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

TEST(AttachUiBusStats, NullReplyBecomesObjectWithCounters) {
    json reply;
    AttachUiBusStats(reply);
    ASSERT_TRUE(reply.is_object());
    // A counter that was not attached would be created here as null by operator[], and so fail the
    // unsigned check.
    EXPECT_TRUE(reply["uiBus"]["cmdDropped"].is_number_unsigned());
    EXPECT_TRUE(reply["uiBus"]["evtDropped"].is_number_unsigned());
}

TEST(RequestIdAndClock, PerThreadIdAndMonotonicClock) {
    SetCurrentHostBridgeRequestId("abc");
    EXPECT_EQ(GetCurrentHostBridgeRequestId(), "abc");
    ClearCurrentHostBridgeRequestId();
    EXPECT_EQ(GetCurrentHostBridgeRequestId(), "");
    int64_t a = MonotonicMsSinceStart();
    int64_t b = MonotonicMsSinceStart();
    EXPECT_GE(a, 0);
    // Equality is allowed because both reads can fall within the same millisecond.
    EXPECT_GE(b, a);
}

}  // namespace
