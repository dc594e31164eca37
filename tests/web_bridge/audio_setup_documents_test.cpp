/*
 * Checks the memory text and the JSON documents that describe the audio setup, using a server on
 * which no device has been opened. The second test depends on its order: the state is built with
 * nothing selected, then again after the silent output is chosen, and the config is read last.
 */
#include "web_bridge/audio_setup_documents.h"

#include <gtest/gtest.h>

#include "audio/audio_server.h"

using nlohmann::json;

namespace {

TEST(AudioSetupDocuments, TotalMemoryReadsInGigabytes) {
    // Units are 1024-based: 8589934592 is 8 * 2^30. The 16 GB case carries no decimal.
    EXPECT_EQ(FormatTotalRam(8589934592ull), "8.0 GB");
    EXPECT_EQ(FormatTotalRam(17179869184ull), "16 GB");
    EXPECT_EQ(FormatTotalRam(8482560000ull), "7.9 GB");
}

TEST(AudioSetupDocuments, AServerWithoutDevicesLeavesTheSelectionOut) {
    AudioServer server;
    json document;
    BuildAudioMidiStateJson(document, server);
    EXPECT_EQ(document["type"], "audioMidiState");
    EXPECT_TRUE(document["hosts"].empty());
    // Without a selection the keys are absent, not null or empty.
    EXPECT_FALSE(document.contains("selectedOutputDevice"));
    EXPECT_FALSE(document.contains("selectedInputDevice"));
    EXPECT_FALSE(document.contains("selectedMidiOutput"));
    EXPECT_TRUE(document["midiTrackInputs"].empty());

    server.selectSilentOutput();
    BuildAudioMidiStateJson(document, server);
    EXPECT_EQ(document["selectedOutputDevice"], kSilentOutputDeviceName);

    const json config = BuildAudioConfigJson(&server);
    EXPECT_EQ(config["type"], "audioConfig");
    EXPECT_EQ(config["programName"], "Quillvar");
    EXPECT_EQ(config["maxOutputChannels"], 2);
    EXPECT_EQ(config["maxInputChannels"], 0);
    EXPECT_EQ(config["minBpm"], 1.0);
    EXPECT_EQ(config["maxBpm"], 999.0);
}

}  // namespace
