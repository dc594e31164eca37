#include "web_bridge/replies.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_web_view.h"
#include "foundation/ui_bus.h"

using nlohmann::json;

namespace {

struct AckCase {
    const char* name;
    json payload;
    const char* request_id;
    json expected_without_seq;
};

TEST(SendAckToWebView, MergesPayloadAndRequestIdAtTopLevel) {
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWebView view;
        SetCurrentHostBridgeRequestId(c.request_id);
        SendAckToWebView(&view, "setTrackVolume", c.payload);
        ClearCurrentHostBridgeRequestId();
        ASSERT_EQ(view.messages.size(), 1u);
        json got = view.messages[0];
        ASSERT_TRUE(got.contains("uiStateSeq"));
        got.erase("uiStateSeq");
        EXPECT_EQ(got, c.expected_without_seq);
    }
}

TEST(SendAckToWebView, KeysAreWrittenInByteOrder) {
    FakeWebView view;
    SetCurrentHostBridgeRequestId("42");
    SendAckToWebView(&view, "setTrackVolume", {{"ok", true}, {"trackId", 3}, {"value", 0.5}});
    ClearCurrentHostBridgeRequestId();
    const std::string& text = view.texts.at(0);
    std::vector<std::size_t> at;
    for (const char* key : {"\"_hostBridgeRequestId\"", "\"ok\"", "\"op\"", "\"trackId\"", "\"type\"",
                            "\"uiStateSeq\"", "\"value\""}) {
        at.push_back(text.find(key));
        ASSERT_NE(at.back(), std::string::npos) << key;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
    EXPECT_EQ(text.find(' '), std::string::npos) << "compact";
}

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
    EXPECT_EQ(view.messages[0]["name"], "Bass\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(SendCommandAckToWebView, ReceiptFieldsAndSuppression) {
    FakeWebView view;
    SendCommandAckToWebView(&view, "42", "setTrackVolume", true);
    SendCommandAckToWebView(&view, "", "setTrackVolume", true);
    SendCommandAckToWebView(nullptr, "42", "setTrackVolume", true);
    SendCommandAckToWebView(&view, "43", "bogus", false, "unhandled", "unhandledMessageType");
    ASSERT_EQ(view.messages.size(), 2u);
    json received = view.messages[0];
    received.erase("uiStateSeq");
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

TEST(AttachUiBusStats, NullReplyBecomesObjectWithCounters) {
    json reply;
    AttachUiBusStats(reply);
    ASSERT_TRUE(reply.is_object());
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
    EXPECT_GE(b, a);
}

}  // namespace
