/*
 * Checks how a set-up request turns into staged commands and an acknowledgement. The fixture's
 * helper sends one request and returns the last reply, while the commands stay in the queue shared
 * with the session fixture until a test drains them. Kinds 25 to 29 follow the host, device and
 * MIDI keys that were given, and kind 30, the apply, closes each accepted request. The last test
 * covers refusals and the older config request, which queues nothing.
 */
#include "requests/setup/audio_midi_setup_requests.h"

#include <gtest/gtest.h>

#include "../web_bridge/session_test_fixture.h"

using nlohmann::json;

namespace {

class AudioMidiSetupRequestsTest : public SessionFixture {
protected:
    // Clears earlier replies first, so the reply returned belongs to this request. If none came,
    // the expectation fails and a null json is returned, because back() on an empty vector is
    // undefined.
    json Run(const json& request) {
        view.messages.clear();
        ExecuteSetAudioMidiStateRequest(&view, request);
        EXPECT_FALSE(view.messages.empty());
        return view.messages.empty() ? json() : view.messages.back();
    }
};

TEST_F(AudioMidiSetupRequestsTest, TheStagedCommandsFollowTheKeysGiven) {
    struct Case {
        json request;
        std::vector<int> kinds;
    } cases[] = {
        {json::object(), {30}},
        {{{"host", "JACK Audio Connection Kit"}, {"inputDevice", "system"}, {"sampleRate", 48000}},
         {25, 26, 30}},
        {{{"outputDevice", "system"}, {"midiInput", "a"}, {"midiOutput", "b"}}, {27, 28, 29, 30}},
        {{{"host", "h"},
          {"inputDevice", "i"},
          {"outputDevice", "o"},
          {"midiInput", "a"},
          {"midiOutput", "b"}},
         {25, 26, 27, 28, 29, 30}},
        // Empty names stage nothing.
        {{{"host", ""}, {"outputDevice", ""}}, {30}},
    };
    // Draining inside the loop keeps one case's commands out of the next. With host, inputDevice
    // and sampleRate the kinds are 25, 26, 30: the rate stages no command of its own but travels
    // in the apply.
    for (const Case& c : cases) {
        json ack = Run(c.request);
        EXPECT_EQ(ack["ok"], true) << c.request.dump();
        EXPECT_EQ(ack["queuedCommandCount"], c.kinds.size()) << c.request.dump();
        EXPECT_EQ(Kinds(DrainCommands()), c.kinds) << c.request.dump();
    }
}

TEST_F(AudioMidiSetupRequestsTest, TheApplyCarriesRateBlockSizeAndPairLists) {
    Run(json::object());
    auto cmds = DrainCommands();
    ASSERT_EQ(cmds.size(), 1u);
    // An absent rate or block size is sent as -1, and an absent pair list leaves its flag false.
    EXPECT_EQ(cmds[0].get_if<30>()->sampleRate, -1.0);
    EXPECT_EQ(cmds[0].get_if<30>()->framesPerBuffer, -1);
    EXPECT_FALSE(cmds[0].get_if<30>()->pairs.inputMono);

    // Rate and block size from "audioConfig"; a list at the top level wins over the same list inside.
    Run({{"audioConfig",
          {{"sampleRate", 96000},
           {"framesPerBuffer", 128},
           {"enabledInputMonoPairs", {0}},
           {"enabledOutputStereoPairs", {2}}}},
         {"sampleRate", 22050},
         {"enabledInputMonoPairs", {3, 1, 3, -2, "x"}}});
    // The nested 96000 beats the top-level 22050, the opposite of the pair lists. The list 3, 1,
    // 3, -2, "x" arrives as 1, 3: sorted, without the duplicate, the negative or the text.
    cmds = DrainCommands();
    ASSERT_EQ(cmds.size(), 1u);
    const auto* apply = cmds[0].get_if<30>();
    EXPECT_EQ(apply->sampleRate, 96000.0);
    EXPECT_EQ(apply->framesPerBuffer, 128);
    EXPECT_TRUE(apply->pairs.inputMono);
    EXPECT_EQ(apply->pairs.enabledInputMonoPairs, (std::vector<int32_t>{1, 3}));
    EXPECT_TRUE(apply->pairs.outputStereo);
    EXPECT_EQ(apply->pairs.enabledOutputStereoPairs, (std::vector<int32_t>{2}));
    EXPECT_FALSE(apply->pairs.inputStereo);

    // Only empty lists change nothing.
    Run({{"enabledInputMonoPairs", json::array()}, {"enabledOutputMonoPairs", "none"}});
    cmds = DrainCommands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_FALSE(cmds[0].get_if<30>()->pairs.inputMono);
    EXPECT_FALSE(cmds[0].get_if<30>()->pairs.outputMono);
}

TEST_F(AudioMidiSetupRequestsTest, AFullQueueNamesTheStepAndWhatWasQueued) {
    FillCommandRing();
    // Popping one command leaves a single free slot: the host takes it, the input device fails,
    // and the count is 1.
    UiCommand freed;
    ASSERT_TRUE(TryPopUiCommand(freed));
    json ack = Run({{"host", "h"}, {"inputDevice", "i"}});
    EXPECT_EQ(ack["ok"], false);
    EXPECT_EQ(ack["error"], "queueUnavailableOrFull");
    EXPECT_EQ(ack["failedStep"], "SelectInputDevice");
    EXPECT_EQ(ack["queuedCommandCount"], 1);
    EXPECT_EQ(ack["partialEnqueuePossible"], true);
    EXPECT_TRUE(ack["uiBus"].contains("cmdDropped"));
}

TEST_F(AudioMidiSetupRequestsTest, BadInputAndTheLegacyFormAreRefused) {
    json ack = Run({{"host", 5}});
    EXPECT_EQ(ack["ok"], false);
    // A wrongly typed host is refused before anything is staged, so the reply has no count.
    EXPECT_FALSE(ack.contains("queuedCommandCount"));
    EXPECT_TRUE(DrainCommands().empty());
    ack = Run(json::array({1, 2}));
    EXPECT_EQ(ack["ok"], false);

    for (const json& request :
         {json{{"sampleRate", 48000}, {"framesPerBuffer", 64}}, json{{"sampleRate", "x"}}}) {
        view.messages.clear();
        ExecuteSetAudioConfigRequest(&view, request);
        ASSERT_EQ(view.messages.size(), 1u);
        EXPECT_EQ(view.messages[0]["op"], "setAudioConfig");
        EXPECT_EQ(view.messages[0]["ok"], false);
        EXPECT_EQ(view.messages[0]["reason"], "LEGACY_IGNORED_USE_setAudioMidiState");
    }
    EXPECT_TRUE(DrainCommands().empty());
}

}  // namespace
