// The master and PFL buses: which tracks each bus takes, return levels, the click's route through the
// master plug-ins, the tone control, volume and soft limiter, the meters, the setters and the plug-in
// slots, and a whole engine block that allocates nothing.
#include <gtest/gtest.h>

#include <cmath>

#include "audio_engine_fixture.h"
#include "foundation/alloc_counter.h"
#include "plugins/vst2_plugin.h"

namespace {

// Runs one block of both buses and returns frame `at` of each.
struct BlockOut {
    std::pair<float, float> master;
    std::pair<float, float> pfl;
};

// Both gather calls come first because process and processPfl only take a frame index; the tracks
// reach them through the gather. The loop runs all kTestBlock frames even when `at` is 0, so
// meters and plug-in state advance by a whole block per call. An `at` outside the block leaves the
// zero-initialised result.
BlockOut RunBlock(Master& master, const std::vector<Track*>& tracks, int at = 0) {
    master.gatherMasterSources(tracks);
    master.gatherPflSources(tracks);
    BlockOut out{};
    for (int i = 0; i < kTestBlock; ++i) {
        const auto m = master.process(i);
        const auto p = master.processPfl(i);
        if (i == at) out = {m, p};
    }
    return out;
}

// Switches the limiter off so bus sums can be compared exactly. The shelf test, for one, expects a
// sample slightly above 1.0, which a limiter with a ceiling of 0.95 would pull down. The two
// numbers are threshold and ceiling, in that order.
void MakeTransparent(Master& master) { master.set_soft_limiter(false, 0.95f, 0.99f); }

}  // namespace

// Puts one track of every routing kind in a session and reads the two sums. A track that wrongly
// joined a bus would shift its sum by that track's own value, so a failure also points at the
// culprit.
TEST(MasterBus, EachBusTakesTheTracksItsRoutingNames) {
    TestSession s;
    MakeTransparent(s.master());
    // Output and pre-fader values are distinct powers of two so each sum shows who took part.
    Track* plain = s.adopt(MakeSourceTrack(1, "master", 1.0f / 1024, 2.0f / 1024, 4.0f / 1024, 4.0f / 1024));
    // Output 8/1024 on both sides, pre-fader 16/1024 and 32/1024. With the PFL flag set, the
    // output value must be missing from the master and the pre-fader pair must appear in the PFL;
    // a master left of 9/1024 would mean the flag had not taken the track out.
    Track* pfl_flagged =
        s.adopt(MakeSourceTrack(2, "master", 8.0f / 1024, 8.0f / 1024, 16.0f / 1024, 32.0f / 1024));
    pfl_flagged->set_pfl(true);
    s.adopt(MakeSourceTrack(3, "pfl", 64.0f / 1024, 128.0f / 1024, 1.0f, 1.0f));
    // A return with the PFL flag set joins neither bus: 0.5 is absent from both expected sums. The
    // flag takes it off the master as it does track 2, and its content type keeps it off the PFL.
    Track* pfl_return = s.adopt(MakeSourceTrack(1000, "master", 0.5f, 0.5f, 0.5f, 0.5f));
    pfl_return->set_content_type(kTrackReturnFx);
    pfl_return->set_pfl(true);
    // Internal input mode 2 leaves the track out of the master although its target is "master".
    // The next two tracks are left out for other reasons: an empty target, and a ready flag that
    // is down.
    Track* fed_from_master = s.adopt(MakeSourceTrack(5, "master", 0.25f, 0.25f));
    fed_from_master->set_internal_input_enabled(2);
    s.adopt(MakeSourceTrack(6, "", 0.125f, 0.125f));
    Track* not_ready = s.adopt(MakeSourceTrack(7, "master", 0.0625f, 0.0625f));
    not_ready->set_ready(false);
    (void)plain;

    // Frame 10 rather than 0 shows that the sums hold inside the block and not just at its first
    // frame.
    const BlockOut out = RunBlock(s.master(), s.song->get_audio_track_snapshot(), 10);
    EXPECT_FLOAT_EQ(out.master.first, 1.0f / 1024);
    EXPECT_FLOAT_EQ(out.master.second, 2.0f / 1024);
    // The PFL-flagged master track is heard pre-fader; the "pfl" track through its output.
    EXPECT_FLOAT_EQ(out.pfl.first, 16.0f / 1024 + 64.0f / 1024);
    // Right side of the PFL: 32/1024 pre-fader from track 2 plus 128/1024 output from track 3.
    // Track 3 has a pre-fader level of 1.0, so taking the wrong buffer would be obvious.
    EXPECT_FLOAT_EQ(out.pfl.second, 32.0f / 1024 + 128.0f / 1024);
}

// The level index is the track id minus 1000: id 1002 uses level 2, so 0.25 enters as 0.25 * 0.5 =
// 0.125. Adding the unscaled 0.125 of id 1004 and the mono 1/64 gives 0.265625 on both sides.
TEST(MasterBus, ReturnTracksEnterAtTheirReturnLevel) {
    TestSession s;
    MakeTransparent(s.master());
    Track* ret2 = s.adopt(MakeSourceTrack(1002, "master", 0.25f, 0.25f));
    ret2->set_content_type(kTrackReturnFx);
    // Id 1004 maps to index 4, which has no level of its own. The track still enters at its full
    // 0.125, although get_return_level(4) reads 0, so a missing level must not be treated as
    // silence.
    Track* beyond = s.adopt(MakeSourceTrack(1004, "master", 0.125f, 0.125f));
    beyond->set_content_type(kTrackReturnFx);
    Track* mono = s.adopt(MakeSourceTrack(8, "master", 1.0f / 64, 0.0f));
    mono->output_buffer.resize(1);  // a mono track feeds both sides
    s.master().set_return_level(2, 0.5f);

    const BlockOut out = RunBlock(s.master(), s.song->get_audio_track_snapshot());
    EXPECT_FLOAT_EQ(out.master.first, 0.125f + 0.125f + 1.0f / 64);
    EXPECT_FLOAT_EQ(out.master.second, 0.125f + 0.125f + 1.0f / 64);
}

// The click at 0.4 * 0.5 = 0.2 is the only signal. On the master route the doubling plug-in makes
// it 0.4; on the PFL route it bypasses the plug-in and is scaled by the PFL level to 0.2 * 0.5 =
// 0.1. The other bus must read exactly 0.
TEST(MasterBus, TheClickFollowsItsRouteThroughTheMasterPluginsOrToThePfl) {
    struct Case {
        bool to_pfl;
        float master_expected;
        float pfl_expected;
    };
    // Click 0.4 at metronome volume 0.5; the master plug-in doubles, the PFL level is 0.5.
    const Case cases[] = {{false, 0.4f, 0.0f}, {true, 0.0f, 0.1f}};
    for (const Case& c : cases) {
        TestSession s;
        MakeTransparent(s.master());
        s.song->routeToPfl = c.to_pfl;
        s.master().set_pfl_level(0.5);
        s.use_click({0.4f, 0.2f});
        s.metro().set_volume(0.5f);
        // Arming the flag by hand starts the click at full gain on the block's first frame without
        // running the transport, so frame 0 carries the click's first sample, 0.4.
        s.metro().click_armed.store(true);
        auto plugin = InstallPlugin(s.master().ensure_slot(3), 2.0f);

        const BlockOut out = RunBlock(s.master(), {});
        EXPECT_FLOAT_EQ(out.master.first, c.master_expected) << c.to_pfl;
        EXPECT_FLOAT_EQ(out.master.second, c.master_expected) << c.to_pfl;
        EXPECT_FLOAT_EQ(out.pfl.first, c.pfl_expected) << c.to_pfl;
        // The count is 1 for a whole block of frames, so the chain works on blocks rather than on
        // single frames. It also runs when the click goes to the PFL and the master has no input
        // at all. With one plug-in loaded, slot 3 has to be the slowest.
        EXPECT_EQ(plugin->process_calls, 1);
        EXPECT_EQ(s.master().chain_slowest_slot(), 3);
    }
}

// Both plug-ins would double the signal, so 0.25 at the output proves that neither ran: one would
// give 0.5 and two 1.0. When no slot ran, the slowest slot reads -1 and the chain time 0, so
// readers of chain_slowest_slot must expect -1.
TEST(MasterBus, BypassedOrStoppedPluginsAreSkipped) {
    TestSession s;
    MakeTransparent(s.master());
    Track* t = s.adopt(MakeSourceTrack(1, "master", 0.25f, 0.25f));
    auto bypassed = InstallPlugin(s.master().ensure_slot(0), 2.0f);
    s.master().get_slot(0)->setBypassed(true);
    auto stopped = InstallPlugin(s.master().ensure_slot(1), 2.0f);
    stopped->playing = false;

    const BlockOut out = RunBlock(s.master(), {t});
    EXPECT_FLOAT_EQ(out.master.first, 0.25f);
    EXPECT_EQ(bypassed->process_calls, 0);
    EXPECT_EQ(stopped->process_calls, 0);
    EXPECT_EQ(s.master().chain_slowest_slot(), -1);
    EXPECT_EQ(s.master().chain_us(), 0);
}

// Covers the region below the knee (unchanged), the knee start, far over the ceiling on either
// side of zero, and the middle of the knee. The arguments arrive in the wrong order of size, and
// the limiter has to move its threshold 0.0005 below the ceiling to keep a knee at all.
TEST(MasterBus, SoftLimiterKeepsItsKneeBelowTheCeiling) {
    // Threshold 0.99 above ceiling 0.95 works as threshold 0.9495 and ceiling 0.95.
    const float t = 0.9495f, ceiling = 0.95f;
    struct Case {
        float in;
        float out;
    };
    // Halfway through the knee is 0.94975, and the expected output t + 0.0005 * 0.5 is that same
    // value. The knee is 0.0005 wide and the tolerance 1e-6, so a curve that bends away from this
    // midpoint would still be caught.
    const float mid = (t + ceiling) / 2;
    const Case cases[] = {
        {0.5f, 0.5f}, {t, t}, {2.0f, ceiling}, {-2.0f, -ceiling}, {mid, t + (ceiling - t) * 0.5f}};
    for (const Case& c : cases) {
        TestSession s;
        s.master().set_soft_limiter(true, 0.99f, 0.95f);
        Track* track = s.adopt(MakeSourceTrack(1, "master", c.in, c.in));
        const BlockOut out = RunBlock(s.master(), {track});
        EXPECT_NEAR(out.master.first, c.out, 1e-6) << c.in;
        EXPECT_NEAR(out.master.second, c.out, 1e-6) << c.in;
    }
}

TEST(MasterBus, HighShelfSplitIsLimitedBelowNyquist) {
    // An impulse through the high shelf at +24 dB: the first output sample reveals the coefficient.
    struct Case {
        double rate;
        float requested_split;
        float effective_split;
    };
    // Both limits are 0.45 times the sample rate: 19845 Hz at 44100 and 3600 Hz at 8000. Each
    // requested split lies within the 1000 to 20000 Hz that the setter accepts, so the reduction
    // has to come from the rate and not from the setter's clamp.
    const Case cases[] = {{44100.0, 20000.0f, 0.45f * 44100.0f}, {8000.0, 5000.0f, 3600.0f}};
    for (const Case& c : cases) {
        TestSession s;
        s.config.sample_rate = c.rate;
        MakeTransparent(s.master());
        // Odd indices belong to the high shelf: 1 switches it on, 3 is its gain in dB, and 5 is
        // its split frequency in Hz.
        s.master().set_filter_param(1, 1.0f);
        s.master().set_filter_param(3, 24.0f);
        s.master().set_filter_param(5, c.requested_split);
        Track* track = s.adopt(MakeSourceTrack(1, "master", 0.0f, 0.0f));
        // Only frame 0 is non-zero. The filter state and the gain still hold their starting values
        // there, which lets the expected output be written in closed form.
        track->output_buffer[0][0] = 1.0f;
        track->output_buffer[1][0] = 1.0f;
        const BlockOut out = RunBlock(s.master(), {track});

        const float sr = static_cast<float>(c.rate);
        // One-pole low-pass coefficient for the limited split. With a split of 0.45 times the
        // rate, a is about 0.941, so roughly 0.059 of the impulse counts as high band.
        const float a = 1.0f - std::exp(-6.28318530717958647692f * c.effective_split / sr);
        // The gain glides instead of jumping: the first sample covers 0.003 of the way from 1 to
        // the target. +24 dB is a factor of about 15.85, so the gain used here is about 1.0445.
        const float gain = 1.0f + (std::pow(10.0f, 24.0f / 20.0f) - 1.0f) * 0.003f;
        const double high = a;
        // `high` holds a, the low-passed part of the unit impulse, so 1 - high is what lies above
        // the split. The result is about 1 + 0.059 * 0.0445 = 1.0026. An unlimited 20000 Hz split
        // would differ in the fifth decimal place, which EXPECT_FLOAT_EQ still notices.
        const float expected = static_cast<float>(1.0f + (1.0f - high) * (gain - 1.0f));
        EXPECT_FLOAT_EQ(out.master.first, expected) << c.rate;
    }
}

TEST(MasterBus, MetersReportFullWindowsOnly) {
    TestSession s;
    MakeTransparent(s.master());
    Track* track = s.adopt(MakeSourceTrack(1, "master", 0.5f, 0.25f));
    Track* cue = s.adopt(MakeSourceTrack(2, "pfl", 0.125f, 0.125f));
    const std::vector<Track*> tracks{track, cue};

    // Three blocks of 256 frames make 768, short of a window, so the readings must keep their
    // starting values: 0 linear and the -90 dB floor, which stands in for the logarithm of zero.
    for (int block = 0; block < 3; ++block) RunBlock(s.master(), tracks);
    EXPECT_FLOAT_EQ(s.master().get_meters().peakL, 0.0f);
    EXPECT_FLOAT_EQ(s.master().get_meters().rmsDbL, -90.0f);

    RunBlock(s.master(), tracks);  // the 1024th frame completes the window
    const MasterMeterReadings m = s.master().get_meters();
    // Constant signals have equal peak and RMS, so the figures follow directly: 20 * log10(0.5) is
    // -6.0206 dB and 20 * log10(0.25) is -12.0412 dB. The PFL meter has its own window and sees
    // only the cue track's 0.125.
    EXPECT_FLOAT_EQ(m.peakL, 0.5f);
    EXPECT_FLOAT_EQ(m.rmsR, 0.25f);
    EXPECT_NEAR(m.peakDbL, -6.0206f, 1e-3);
    EXPECT_NEAR(m.rmsDbR, -12.0412f, 1e-3);
    EXPECT_FLOAT_EQ(s.master().get_pfl_meters().rmsL, 0.125f);

    s.master().reset_meters();
    EXPECT_FLOAT_EQ(s.master().get_meters().peakL, 0.0f);
    EXPECT_FLOAT_EQ(s.master().get_meters().peakDbL, -90.0f);
}

// Once nothing reaches the buses the master may skip its frames, but only when the full block would
// add nothing any more: a boosted low shelf rings on after its input stops. Outputs and meters stay
// exactly those of the full block throughout.
TEST(MasterBus, TheSilentBlockWaitsForTheFiltersToRingOutAndMetersAsTheFullBlock) {
    TestSession full_session, fast_session;
    std::vector<Track*> sources;
    for (TestSession* s : {&full_session, &fast_session}) {
        s->master().set_filter_param(0, 1.0f);   // low shelf on
        s->master().set_filter_param(2, 6.0f);   // +6 dB
        s->master().set_filter_param(4, 20.0f);  // at 20 Hz: the slowest decay
        sources.push_back(s->adopt(MakeSourceTrack(1, "master", 0.5f, -0.25f)));
    }
    Master& full = full_session.master();
    Master& fast = fast_session.master();
    const std::vector<Track*> full_tracks{sources[0]}, fast_tracks{sources[1]};
    // Exact comparison without a tolerance: the short cut has to arrive at the same stored
    // readings as the full block, not just close ones.
    auto same_meters = [](const MasterMeterReadings& a, const MasterMeterReadings& b) {
        return a.peakL == b.peakL && a.peakR == b.peakR && a.rmsL == b.rmsL && a.rmsR == b.rmsR &&
               a.peakDbL == b.peakDbL && a.rmsDbR == b.rmsDbR;
    };
    int first_silent = -1;
    std::vector<std::pair<float, float>> heard(kTestBlock);
    // 700 blocks of 256 frames are about four seconds at 44100 Hz, enough for the tail to die away
    // and for many skipped blocks to follow it. The first 8 blocks carry sound and complete two
    // meter windows.
    for (int b = 0; b < 700; ++b) {
        if (b == 8) {
            // The sources stop; the fast session's track took the idle block.
            for (Track* t : sources)
                for (auto& c : t->output_buffer) std::fill(c.begin(), c.end(), 0.0f);
            // Only the fast session gets the flag. The reference track has zeroed buffers without
            // it, so the two sessions differ in what they are told and not in what they would sum.
            sources[1]->block_silent = true;
        }
        full.gatherMasterSources(full_tracks);
        full.gatherPflSources(full_tracks);
        bool sounded = false;
        for (int i = 0; i < kTestBlock; ++i) {
            heard[static_cast<size_t>(i)] = full.process(i);
            const auto p = full.processPfl(i);
            // A single non-zero sample on either bus counts as sound, however small, since
            // skipping the block would change that output.
            sounded = sounded || heard[static_cast<size_t>(i)].first != 0.0f ||
                      heard[static_cast<size_t>(i)].second != 0.0f || p.first != 0.0f || p.second != 0.0f;
        }
        fast.gatherMasterSources(fast_tracks);
        fast.gatherPflSources(fast_tracks);
        // True means the block is done and process must not be called for it; false means the
        // caller still has to render every frame. The gather calls come first in both cases
        // because they hand the block's tracks to the master.
        if (fast.render_silent_block(kTestBlock)) {
            ASSERT_FALSE(sounded) << "a silent block where the full block sounds, block " << b;
            if (first_silent < 0) first_silent = b;
        } else {
            // With silent input nothing can wake the filters again, so once a block has been
            // skipped, a later return to full rendering would mean that the idle decision was
            // taken too early or is unstable.
            ASSERT_LT(first_silent, 0) << "the full block again at block " << b;
            for (int i = 0; i < kTestBlock; ++i) {
                ASSERT_EQ(fast.process(i), heard[static_cast<size_t>(i)]) << "block " << b << " frame " << i;
                // The result is not compared, but the call is needed: it feeds the PFL meters that
                // are checked after the block.
                fast.processPfl(i);
            }
        }
        // Checked after every block, skipped ones included, because a skipped block must still
        // move the meter windows on. Otherwise the last loud reading would stay on display.
        ASSERT_TRUE(same_meters(fast.get_meters(), full.get_meters())) << "block " << b;
        ASSERT_TRUE(same_meters(fast.get_pfl_meters(), full.get_pfl_meters())) << "block " << b;
    }
    // The shelf rang on for well over a hundred blocks before the master idled.
    EXPECT_GT(first_silent, 100);
    EXPECT_EQ(full.get_meters().peakL, 0.0f);
}

TEST(MasterBus, LevelsRefuseNonFiniteValuesAndClampNegativeOnes) {
    Master master(nullptr);
    struct Case {
        double value;
        double stored;
    };
    // The cases share one master and depend on their order: the first stores 0.7, and the three
    // non-finite values must leave it there. Negative infinity is refused rather than clamped to
    // 0, and 2.5 shows that levels above 1 are kept.
    const Case cases[] = {{0.7, 0.7},       {std::nan(""), 0.7}, {INFINITY, 0.7},
                          {-INFINITY, 0.7}, {-1.0, 0.0},         {2.5, 2.5}};
    for (const Case& c : cases) {
        master.set_volume(c.value);
        master.set_pfl_level(c.value);
        EXPECT_DOUBLE_EQ(master.get_volume(), c.stored) << c.value;
        EXPECT_DOUBLE_EQ(master.get_pfl_level(), c.stored) << c.value;
    }
}

TEST(MasterBus, FilterParametersAndReturnLevelsAreClamped) {
    Master master(nullptr);
    EXPECT_FLOAT_EQ(master.get_filter_param(4), 80.0f);
    EXPECT_FLOAT_EQ(master.get_filter_param(5), 12000.0f);
    struct Case {
        int index;
        float value;
        float stored;
    };
    // Indices 0 and 1 are switches that turn on from 0.5 upwards. Gains stay within -24 to 24 dB,
    // the low split within 20 to 1000 Hz and the high split within 1000 to 20000 Hz.
    const Case cases[] = {{0, 0.49f, 0.0f},     {1, 0.5f, 1.0f},        {2, -30.0f, -24.0f},
                          {3, 30.0f, 24.0f},    {4, 5.0f, 20.0f},       {4, 5000.0f, 1000.0f},
                          {5, 500.0f, 1000.0f}, {5, 30000.0f, 20000.0f}};
    for (const Case& c : cases) {
        master.set_filter_param(c.index, c.value);
        EXPECT_FLOAT_EQ(master.get_filter_param(c.index), c.stored) << c.index << " " << c.value;
    }
    // Storing a known 6.0 first makes a refused NaN or infinity visible as no change. An index
    // outside the table is ignored on writing and reads as 0.
    master.set_filter_param(2, 6.0f);
    master.set_filter_param(2, std::nanf(""));
    master.set_filter_param(2, INFINITY);
    EXPECT_FLOAT_EQ(master.get_filter_param(2), 6.0f);
    master.set_filter_param(9, 1.0f);
    EXPECT_FLOAT_EQ(master.get_filter_param(9), 0.0f);

    master.set_return_level(0, 1.7f);
    master.set_return_level(1, -0.5f);
    // NaN keeps the level that was there, here the starting 1.0. Finite values are clamped to 0 to
    // 1, and index 4 is ignored and reads 0.
    master.set_return_level(2, std::nanf(""));
    master.set_return_level(4, 0.3f);
    EXPECT_FLOAT_EQ(master.get_return_level(0), 1.0f);
    EXPECT_FLOAT_EQ(master.get_return_level(1), 0.0f);
    EXPECT_FLOAT_EQ(master.get_return_level(2), 1.0f);
    EXPECT_FLOAT_EQ(master.get_return_level(4), 0.0f);
}

TEST(MasterBus, OutputChannelsReachTheTracksRoutedToTheMaster) {
    TestSession s;
    Track* to_master = s.adopt(MakeSourceTrack(1, "master", 0.0f, 0.0f));
    Track* hardware = s.adopt(MakeSourceTrack(2, "", 0.0f, 0.0f));
    // Copied before the call so the check proves that the track with an empty target was left
    // alone, whatever channels it started with.
    const std::vector<int> hardware_before = hardware->output_channels;
    s.master().set_output_channels({2, 3});
    EXPECT_EQ(s.master().get_output_channels(), (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(s.master().get_output_pair(), (std::pair<int32_t, int32_t>{2, 3}));
    EXPECT_EQ(to_master->output_channels, (std::vector<int>{2, 3}));
    EXPECT_EQ(to_master->get_output_target(), "master");  // still summed into the master
    EXPECT_EQ(hardware->output_channels, hardware_before);

    // A pair needs two channels. A single one gives -1 for both sides instead of a half-valid
    // pair.
    s.master().set_pfl_channels({4});
    EXPECT_EQ(s.master().get_pfl_pair(), (std::pair<int32_t, int32_t>{-1, -1}));
}

namespace {

struct MasterPluginBuild {
    int type = -1;
    std::wstring path;
    int rate = 0;
    int block = 0;
    int slot = -1;
};
// The hook is a plain function pointer and cannot carry state, so the record lives in a global
// that the test clears before each case.
MasterPluginBuild g_master_build;

bool RecordMasterPluginBuild(PluginFactory&, int type, const std::wstring& path, int rate, int block,
                             int slot) {
    g_master_build = {type, path, rate, block, slot};
    return true;
}

}  // namespace

// Classified paths prepare the master's slot and go to the plug-in host with their kind (a test
// builder or the slot holder's own creation); the rest are refused.
TEST(MasterBus, PluginPathsAreClassifiedAndBuiltByThePluginHost) {
    struct Case {
        std::string path;
        int slot;
        bool classified;
        int type;
    };
    // Types seen by the host are 2 for native effects, 1 for VST3 and 0 for VST2. Matching ignores
    // letter case ("native:EQ", "Verb.VST3"), a ".so" path depends on whether VST2 support is
    // built in, and slot 32 is refused even for a known effect.
    const Case cases[] = {{"native:EQ", 0, true, 2},
                          {"native:compressor", 1, true, 2},
                          {"/plugins/Verb.VST3", 2, true, 1},
                          {"/plugins/verb.so", 3, Vst2SupportEnabled(), Vst2SupportEnabled() ? 0 : -1},
                          {"/plugins/verb.dll", 3, false, -1},
                          {"native:unknown", 4, false, -1},
                          {"native:eq", 32, false, -1},
                          {"", 5, false, -1}};
    for (bool host : {false, true}) {
        SetTrackPluginCreateHook(host ? &RecordMasterPluginBuild : nullptr);
        Master master(nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path + (host ? " with a host" : " without a host"));
            // Puts the slot back to -1, so a refused path can be told apart from one that reached
            // the host. Without the reset, the previous case's slot would still be there.
            g_master_build = {};
            EXPECT_EQ(master.loadVSTPlugin(c.path, c.slot), c.classified);
            if (!c.classified) {
                EXPECT_EQ(g_master_build.slot, -1);
                continue;
            }
            ASSERT_NE(master.get_slot(c.slot), nullptr);
            // Owner id -2 marks a slot as belonging to the master rather than to a track. Rate and
            // block size must be at least 1 even though this master has no session to ask.
            EXPECT_EQ(master.get_slot(c.slot)->owner_track_id(), -2);
            if (!host) continue;
            EXPECT_EQ(g_master_build.type, c.type);
            EXPECT_EQ(g_master_build.path, WideFromUtf8(c.path));
            EXPECT_EQ(g_master_build.slot, c.slot);
            EXPECT_GE(g_master_build.rate, 1);
            EXPECT_GE(g_master_build.block, 1);
        }
    }
    // The hook is global to the process, so leaving it set would send plug-in creation in later
    // tests to the recorder function.
    SetTrackPluginCreateHook(nullptr);
}

// Reset removes the plug-in and runs its cleanup once, but the slot object stays, so get_slot(7)
// can still be dereferenced afterwards.
TEST(MasterBus, ResetUnloadsSlotPlugins) {
    Master master(nullptr);
    auto plugin = InstallPlugin(master.ensure_slot(7), 1.0f);
    master.reset();
    EXPECT_FALSE(master.get_slot(7)->hasPlugin());
    EXPECT_EQ(plugin->cleanups, 1);
}

// 64 tracks and 4 returns into the master with a running plug-in, the click, the PFL, the recorder
// and the metronome's tick across a bar line: the block allocates nothing.
TEST(MasterBusRealTime, AWholeMasterBlockAllocatesNothing) {
    TestSession s;
    // Every eighth id goes to the PFL, which gives 8 PFL tracks and 56 master tracks, so both
    // gather lists are filled.
    for (int id = 0; id < 64; ++id)
        s.adopt(MakeSourceTrack(id, id % 8 == 0 ? "pfl" : "master", 0.001f, 0.001f));
    for (int id = 1000; id < 1004; ++id)
        s.adopt(MakeSourceTrack(id, "master", 0.001f, 0.001f))->set_content_type(3);
    s.song->routeToPfl = false;
    // 300 samples are longer than a 256-frame block, so a click voice is carried over from one
    // block to the next.
    s.use_click(std::vector<float>(300, 0.1f));
    auto plugin = InstallPlugin(s.master().ensure_slot(0), 1.0f);
    const auto folder = s.app_data.base() / "rec";
    ASSERT_TRUE(s.master().start_recording((folder / "Master_alloc.wav").string(), 44100));
    s.metro().start();
    std::vector<float> interleaved(2 * kTestBlock);
    const std::vector<Track*>& tracks = s.song->get_audio_track_snapshot();
    RunBlock(s.master(), tracks);  // first use of every path outside the measured scope

    AllocationScope scope;
    // 400 blocks of 256 frames are 102400, past the 88200 frames of one bar at 120 BPM and 44100
    // Hz, so the bar line handling falls inside the measured part.
    for (int block = 0; block < 400; ++block) {
        s.master().gatherMasterSources(tracks);
        s.master().gatherPflSources(tracks);
        for (int i = 0; i < kTestBlock; ++i) {
            const auto m = s.master().process(i);
            s.master().processPfl(i);
            interleaved[2 * static_cast<size_t>(i)] = m.first;
            interleaved[2 * static_cast<size_t>(i) + 1] = m.second;
        }
        s.master().pushRecordBlock(interleaved.data(), kTestBlock);
        s.metro().tick(kTestBlock);
    }
    // Read before stop_recording, so that closing the file cannot add to the count. The plug-in
    // ran 400 times here and once in the warm-up, which is why more than 400 is expected.
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_GT(plugin->process_calls, 400);
    EXPECT_GT(s.metro().bar_count.load(), 0);
    s.master().stop_recording();
}
