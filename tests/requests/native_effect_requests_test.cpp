// The built-in effects' parameter requests: the checks, the queued payloads and the replies.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "../web_bridge/session_test_fixture.h"
#include "requests/session/native_effect_requests.h"

using nlohmann::json;

namespace {

// One row per effect. The handler is a plain function pointer, so a test calls it directly on its
// own view. `parameters` is a count, so accepted indices run from 0 to one less: the filter's 4
// means 0 to 3.
struct Member {
    const char* type;
    void (*handler)(WebView*, const json&);
    int kind;
    int parameters;
    const char* error;
};

// Some tests pick rows by position: index 0 has to stay the kind 134 row, because its payload is
// read with get_if<134>. A new row also needs its own case in the switch below, since unlisted
// kinds fall to the 142 branch.
const Member kMembers[] = {
    {"trackSetNativeFilterParameter", ExecuteTrackSetNativeFilterParameterRequest, 134, 4,
     "invalidNativeFilterParameter"},
    {"trackSetNativeReverbParameter", ExecuteTrackSetNativeReverbParameterRequest, 135, 9,
     "invalidNativeReverbParameter"},
    {"trackSetNativeDelayParameter", ExecuteTrackSetNativeDelayParameterRequest, 136, 9,
     "invalidNativeDelayParameter"},
    {"trackSetNativeEqParameter", ExecuteTrackSetNativeEqParameterRequest, 137, 8, "invalidNativeEqParameter"},
    {"trackSetNativePhaserParameter", ExecuteTrackSetNativePhaserParameterRequest, 138, 6,
     "invalidNativePhaserParameter"},
    {"trackSetNativeChorusParameter", ExecuteTrackSetNativeChorusParameterRequest, 139, 6,
     "invalidNativeChorusParameter"},
    {"trackSetNativeFlangerParameter", ExecuteTrackSetNativeFlangerParameterRequest, 140, 6,
     "invalidNativeFlangerParameter"},
    {"trackSetNativeGainParameter", ExecuteTrackSetNativeGainParameterRequest, 141, 1,
     "invalidNativeGainParameter"},
    {"trackSetNativeCompressorParameter", ExecuteTrackSetNativeCompressorParameterRequest, 142, 7,
     "invalidNativeCompressorParameter"},
};

class NativeEffectRequestsTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        MakeSong(2, 1);
    }
    // Old messages are dropped first, so the count covers this call alone. The sequence number,
    // the type and the checked op are then removed, leaving callers to compare just `ok` and
    // `error`. Without a reply the expectation has already failed, and the null return keeps
    // back() off an empty list.
    json Run(const Member& member, const json& request) {
        view.messages.clear();
        member.handler(&view, request);
        EXPECT_EQ(view.messages.size(), 1u);
        if (view.messages.empty()) return nullptr;
        json m = view.messages.back();
        m.erase("uiStateSeq");
        m.erase("type");
        EXPECT_EQ(m["op"], member.type);
        m.erase("op");
        return m;
    }
    // Accepted by each row as long as `parameter` is below its count; 0 suits them all, even the
    // row with a single parameter.
    static json Valid(int parameter) {
        return {{"trackId", 10}, {"slot", 3}, {"parameter", parameter}, {"instanceId", 7}, {"value", 0.25}};
    }
};

}  // namespace

TEST_F(NativeEffectRequestsTest, EachMemberQueuesItsKindWithTheFieldsAsReceived) {
    for (const Member& m : kMembers) {
        SCOPED_TRACE(m.type);
        json request = Valid(m.parameters - 1);
        request["value"] = 1e9;  // passed on unclamped: the effect clamps it
        EXPECT_EQ(Run(m, request), (json{{"ok", true}}));
        auto cmds = DrainCommands();
        ASSERT_EQ(cmds.size(), 1u);
        // get_if takes the kind as a template argument, which has to be a compile-time constant,
        // so the switch turns the row's runtime number into separate calls. This assertion comes
        // first because the default branch takes whatever is left as 142.
        ASSERT_EQ(cmds[0].kind(), m.kind);
        const ui_cmd::NativeEffectParameterPayload* payload = nullptr;
        switch (m.kind) {
            case 134: payload = cmds[0].get_if<134>(); break;
            case 135: payload = cmds[0].get_if<135>(); break;
            case 136: payload = cmds[0].get_if<136>(); break;
            case 137: payload = cmds[0].get_if<137>(); break;
            case 138: payload = cmds[0].get_if<138>(); break;
            case 139: payload = cmds[0].get_if<139>(); break;
            case 140: payload = cmds[0].get_if<140>(); break;
            case 141: payload = cmds[0].get_if<141>(); break;
            default: payload = cmds[0].get_if<142>(); break;
        }
        ASSERT_NE(payload, nullptr);
        EXPECT_EQ(payload->trackId, 10);
        EXPECT_EQ(payload->slot, 3);
        EXPECT_EQ(payload->instanceId, 7u);
        EXPECT_EQ(payload->parameter, m.parameters - 1);
        // 1e9 is exact even as a float, so plain equality is enough.
        EXPECT_EQ(payload->value, 1e9);
    }
}

TEST_F(NativeEffectRequestsTest, ChecksAnswerTheMembersErrorCodeAndQueueNothing) {
    struct Case {
        const char* what;
        json change;  // merged into a valid request; null values remove the key
        bool queued;
    };
    // 4294967299 is 2^32 + 3: cut to 32 bits it would become the valid slot 3, so the range has to
    // be tested before narrowing. Slots end at 31. The parameter 0.7 is cut to 0, which even the
    // one-parameter row accepts.
    const Case cases[] = {
        {"no track", {{"trackId", nullptr}}, false},
        {"track -1", {{"trackId", -1}}, false},
        {"master", {{"trackId", "master"}, {"slot", 31}}, true},
        {"slot 32", {{"slot", 32}}, false},
        {"slot far out", {{"slot", 4294967299.0}}, false},
        {"no slot", {{"slot", nullptr}}, false},
        {"slot true", {{"slot", true}}, true},
        {"parameter -1", {{"parameter", -1}}, false},
        {"parameter 0.7", {{"parameter", 0.7}}, true},
        {"no value", {{"value", nullptr}}, false},
        {"no instance", {{"instanceId", nullptr}}, false},
        {"instance 0", {{"instanceId", 0}}, false},
        {"instance negative", {{"instanceId", -4}}, false},
    };
    for (const Member& m : kMembers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << m.type << " " << c.what);
            json request = Valid(0);
            for (auto it = c.change.begin(); it != c.change.end(); ++it) {
                if (it.value().is_null()) {
                    request.erase(it.key());
                } else {
                    request[it.key()] = it.value();
                }
            }
            const json expected = c.queued ? json{{"ok", true}} : json{{"ok", false}, {"error", m.error}};
            EXPECT_EQ(Run(m, request), expected);
            // Draining also empties the queue, so the next case counts from zero.
            EXPECT_EQ(DrainCommands().size(), c.queued ? 1u : 0u);
        }
        // One past the member's last parameter.
        EXPECT_EQ(Run(m, Valid(m.parameters)), (json{{"ok", false}, {"error", m.error}}));
        EXPECT_TRUE(DrainCommands().empty());
    }
}

TEST_F(NativeEffectRequestsTest, MasterAndFractionsReachThePayload) {
    json request = Valid(0);
    request["trackId"] = "master";
    request["slot"] = 31;
    // Cut toward zero to 2. Rounding would give 3, which the filter also accepts, so the reply
    // alone would not show the difference.
    request["parameter"] = 2.7;
    Run(kMembers[0], request);
    auto cmds = DrainCommands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].get_if<134>()->trackId, -2);
    EXPECT_EQ(cmds[0].get_if<134>()->slot, 31);
    EXPECT_EQ(cmds[0].get_if<134>()->parameter, 2);
}

TEST_F(NativeEffectRequestsTest, WronglyTypedKeysEndTheRequestWithoutACode) {
    // A missing value or instance gets the member's error code in the test above, while one of the
    // wrong type gets a bare refusal. `true` is refused as an instance id although it is accepted
    // as a slot.
    const json changes[] = {{{"value", "0.5"}}, {{"instanceId", true}}, {{"slot", "3"}}, {{"parameter", json::array()}},
                            {{"value", false}}};
    for (const json& change : changes) {
        json request = Valid(0);
        request.update(change);
        EXPECT_EQ(Run(kMembers[7], request), (json{{"ok", false}})) << change.dump();
        EXPECT_TRUE(DrainCommands().empty());
    }
}

TEST_F(NativeEffectRequestsTest, AFullQueueAnswersNotOkWithoutACode) {
    // The request itself is valid, so the refusal comes from the full queue.
    FillCommandRing();
    EXPECT_EQ(Run(kMembers[1], Valid(0)), (json{{"ok", false}}));
}
