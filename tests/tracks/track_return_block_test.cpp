// The steps of a return FX track's block before its plug-in chain.
#include <gtest/gtest.h>

#include <memory>

#include "foundation/preferences_snapshot.h"
#include "plugins/fake_plugin.h"
#include "tracks/track.h"

namespace {

// The track starts as a return with a one-channel input bus of two samples and two silent output
// channels. The first four meters start at 0.7, so a test can tell a cleared meter from one that
// was not touched.
class ReturnTrackTest : public ::testing::Test {
protected:
    ReturnTrackTest() : track(1000, 1, 0) {
        track.set_content_type(kTrackReturnFx);
        track.input_buffer.assign(1, std::vector<float>{0.25f, -0.5f});
        track.output_buffer.assign(2, std::vector<float>(2, 0.0f));
        for (int i = 0; i < 4; ++i) track.meters[static_cast<size_t>(i)] = 0.7f;
    }
    // The published snapshot outlives the fixture, so default settings go back here; otherwise a
    // preference set by one test would still hold in the next.
    ~ReturnTrackTest() override { PublishPreferencesSnapshot(SongSettings{}); }

    void RequireFx(bool require) {
        SongSettings settings;
        settings.returnTracksRequireFxToPassAudio = require;
        PublishPreferencesSnapshot(settings);
    }

    Track track;
    std::shared_ptr<IPlugin> plugins[kTrackPluginSlots];
    bool bypassed[kTrackPluginSlots] = {};
};

}  // namespace

TEST_F(ReturnTrackTest, WithoutPluginsAndThePreferenceSetItStaysSilent) {
    RequireFx(true);
    // Starting from true shows that the call itself turns the flag off.
    bool run = true;
    EXPECT_FALSE(track.prepare_return_block_(2, plugins, bypassed, run));
    EXPECT_FALSE(run);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(track.meters[static_cast<size_t>(i)], 0.0f);
    EXPECT_EQ(track.output_buffer[0], std::vector<float>(2, 0.0f));
    EXPECT_EQ(track.block_stats.slowest_plugin_slot.load(), -1);
}

TEST_F(ReturnTrackTest, PassesItsMonoBusToBothSidesWhenAllowed) {
    RequireFx(false);
    bool run = true;
    EXPECT_TRUE(track.prepare_return_block_(2, plugins, bypassed, run));
    EXPECT_FALSE(run);
    EXPECT_EQ(track.output_buffer[0], (std::vector<float>{0.25f, -0.5f}));
    EXPECT_EQ(track.output_buffer[1], (std::vector<float>{0.25f, -0.5f}));
}

TEST_F(ReturnTrackTest, ABypassedPluginPassesTheInputWithoutRunningTheChain) {
    RequireFx(true);
    auto plugin = std::make_shared<FakePlugin>();
    plugin->loaded = true;
    plugin->playing = true;
    // Slot 3 holds a loaded, playing plug-in, which satisfies the preference even while bypassed:
    // the input reaches both sides, but the chain is not asked to run. Clearing the bypass changes
    // just the run flag.
    plugins[3] = plugin;
    bypassed[3] = true;
    bool run = true;
    EXPECT_TRUE(track.prepare_return_block_(2, plugins, bypassed, run));
    EXPECT_FALSE(run);
    EXPECT_EQ(track.output_buffer[1], (std::vector<float>{0.25f, -0.5f}));
    bypassed[3] = false;
    EXPECT_TRUE(track.prepare_return_block_(2, plugins, bypassed, run));
    EXPECT_TRUE(run);
}
