// The metronome's bar clock, its transport calls, the click voice handover between threads and the
// Sampler voices it plays.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "audio_engine_fixture.h"

namespace {

// The bar handlers are plain function pointers without room for state, so they report through
// globals. CountingSession clears these, because they outlive a single test.
int g_song_bars = 0;
std::vector<int> g_track_bars;

void CountSongBar(TrackSession&) { ++g_song_bars; }
void CountTrackBar(Track& track) { g_track_bars.push_back(track.id); }

// Renders the click of one block of `frames` frames the way a bus does (block start, then one sample
// per frame) and advances the clock after it; returns {absolute frame, gain} of every click onset.
std::vector<std::pair<int64_t, float>> RenderClickBlock(Metro& metro, int64_t first_frame, int frames) {
    // An onset is recognised by a non-zero sample together with a read position of 1. Clicks used
    // with this helper therefore need a non-zero first sample, or their onsets go unseen.
    std::vector<std::pair<int64_t, float>> onsets;
    metro.swap_pending_sampler();
    for (int i = 0; i < frames; ++i) {
        // A voice that has just read its first sample was triggered on this frame.
        if (metro.next_click_sample() != 0.0f && metro.sampler->position == 1)
            onsets.emplace_back(first_frame + i, metro.sampler->gain);
    }
    // The clock moves only after the frames have been read, so during the loop its position still
    // belongs to the start of the block and quarter lines fall on the right frame.
    metro.tick(static_cast<uint64_t>(frames));
    return onsets;
}

struct CountingSession : TestSession {
    CountingSession() {
        g_song_bars = 0;
        g_track_bars.clear();
        metro().set_bar_handlers({&CountSongBar, &CountTrackBar});
    }
};

}  // namespace

TEST(MetroClock, TempoSetsTheBarLengthAndNeverDropsBelowOneBpm) {
    struct Case {
        float bpm;
        float stored;
        float samples_per_bar;
    };
    // A bar is 240 / bpm seconds long, four beats of 60 / bpm: 240 * 44100 / 120 = 88200 samples.
    // Zero, negative and NaN tempos become 1, which keeps the division finite.
    const Case cases[] = {{120.0f, 120.0f, 88200.0f},
                          {1.0f, 1.0f, 240.0f * 44100.0f},
                          {0.0f, 1.0f, 240.0f * 44100.0f},
                          {-30.0f, 1.0f, 240.0f * 44100.0f},
                          {std::nanf(""), 1.0f, 240.0f * 44100.0f}};
    Metro metro(nullptr, 120.0f, false);
    for (const Case& c : cases) {
        // A speed argument of 999 means "leave the speed ratio alone": below, 1.5 is stored and
        // survives a second call with 999.
        metro.set_bpm(c.bpm, 999.0f);
        EXPECT_FLOAT_EQ(metro.bpm, c.stored) << c.bpm;
        EXPECT_FLOAT_EQ(metro.get_samples_per_bar(), c.samples_per_bar) << c.bpm;
    }
    metro.set_bpm(120.0f, 1.5f);
    EXPECT_FLOAT_EQ(metro.speed_ratio, 1.5f);
    metro.set_bpm(120.0f, 999.0f);
    EXPECT_FLOAT_EQ(metro.speed_ratio, 1.5f);
    metro.set_sample_rate(48000.0f);
    EXPECT_FLOAT_EQ(metro.get_samples_per_bar(), 96000.0f);
}

TEST(MetroClock, ABlockCrossingTwoBarLinesRunsTheHandlersTwice) {
    CountingSession s;
    s.adopt(new Track(4, 0, 0));
    s.adopt(new Track(9, 0, 0));
    s.use_click({0.5f, 0.25f});
    s.metro().start();
    EXPECT_EQ(s.metro().bar_number, 1);

    // The block is 176500 frames long. It passes the bar lines at 88200 and 176400 and ends 100
    // frames into the third bar, hence bar_count 2, bar_number 3 and position 100.
    const auto onsets = RenderClickBlock(s.metro(), 0, 2 * 88200 + 100);
    EXPECT_EQ(g_song_bars, 2);
    // The track handler visits tracks 4 and 9 for the first bar line before it starts on the
    // second. Handling both lines in one go would give 4, 4, 9, 9 or a single pair.
    EXPECT_EQ(g_track_bars, (std::vector<int>{4, 9, 4, 9}));
    EXPECT_EQ(s.metro().bar_count.load(), 2);
    EXPECT_EQ(s.metro().bar_number, 3);
    EXPECT_FLOAT_EQ(s.metro().position_in_bar, 100.0f);
    EXPECT_NEAR(s.metro().get_phase(), 100.0 / 88200.0, 1e-9);
    // Every quarter line clicked at its own frame, the bar lines accented.
    const std::vector<std::pair<int64_t, float>> expected = {{0, 1.0f},      {22050, 0.5f},  {44100, 0.5f},
                                                             {66150, 0.5f},  {88200, 1.0f},  {110250, 0.5f},
                                                             {132300, 0.5f}, {154350, 0.5f}, {176400, 1.0f}};
    EXPECT_EQ(onsets, expected);
}

TEST(MetroClock, BeatsClickAtHalfGainAndTheClockOnlyRunsWithTheTransport) {
    CountingSession s;
    s.use_click({1.0f});
    s.metro().tick(100000);  // transport stopped: nothing moves
    EXPECT_EQ(s.metro().position_in_bar, 0.0f);

    s.metro().start();
    std::vector<std::pair<int64_t, float>> onsets;
    for (int block = 0; block < 100; ++block) {  // 25600 frames: past the first quarter of the bar
        for (const auto& onset : RenderClickBlock(s.metro(), int64_t{block} * 256, 256))
            onsets.push_back(onset);
        // Block 86 covers frames 22016 to 22271 and so contains the quarter line at 22050. After
        // its tick the position is 22272, the first block end at which the beat reads 1.
        if (block == 86) EXPECT_EQ(s.metro().get_beat(), 1) << "the beat counter follows the position";
    }
    const std::vector<std::pair<int64_t, float>> expected = {{0, 1.0f}, {22050, 0.5f}};
    EXPECT_EQ(onsets, expected);
    EXPECT_EQ(g_song_bars, 0);
}

// Mute silences the click but not the clock: start leaves the click unarmed, and three bars of
// ticking still run the song handler three times.
TEST(MetroClock, MutedClockStillRunsTheHandlersButNeverTriggers) {
    CountingSession s;
    s.use_click({1.0f});
    s.metro().set_is_muted(true);
    s.metro().start();
    EXPECT_FALSE(s.metro().click_armed.load());
    s.metro().tick(88200 * 3);
    EXPECT_EQ(g_song_bars, 3);
    EXPECT_FALSE(s.metro().sampler->playing);
}

// Halving the tempo doubles the bar from 88200 to 176400 samples, so position 44100 has to become
// 88200 to stay at phase 0.5. Keeping the raw position would jump back to a quarter of the bar.
TEST(MetroClock, ATempoChangeKeepsTheBarPhase) {
    CountingSession s;
    s.metro().start();
    s.metro().tick(44100);
    EXPECT_DOUBLE_EQ(s.metro().get_phase(), 0.5);
    s.metro().set_bpm(60.0f, 999.0f);
    EXPECT_FLOAT_EQ(s.metro().get_samples_per_bar(), 176400.0f);
    EXPECT_FLOAT_EQ(s.metro().position_in_bar, 88200.0f);
    EXPECT_DOUBLE_EQ(s.metro().get_phase(), 0.5);
    // 88200 samples remain in the stretched bar. Stopping one short and then adding a single
    // sample pins the bar line to the exact frame.
    s.metro().tick(88199);
    EXPECT_EQ(g_song_bars, 0);
    s.metro().tick(1);
    EXPECT_EQ(g_song_bars, 1);
}

TEST(MetroClock, PositionJumpsSetEveryCounter) {
    struct Case {
        double bars;
        int bar_count;
        int bar_number;
        int beat;
        int eighth;
        float position;
    };
    // The fraction splits into quarters and then eighths within the beat: 0.375 of a bar is three
    // eighths, so beat 1 with eighth 1, at 0.375 * 88200 = 33075 samples. Negative and non-finite
    // positions go to the start of the first bar.
    const Case cases[] = {{2.5, 2, 3, 2, 0, 44100.0f},  {0.375, 0, 1, 1, 1, 33075.0f},
                          {-1.0, 0, 1, 0, 0, 0.0f},     {std::nan(""), 0, 1, 0, 0, 0.0f},
                          {INFINITY, 0, 1, 0, 0, 0.0f}, {7.0, 7, 8, 0, 0, 0.0f}};
    // One metronome serves all cases, so a refused value that merely left the counters alone would
    // show the previous case's numbers and fail.
    Metro metro(nullptr, 120.0f, false);
    for (const Case& c : cases) {
        metro.set_position(c.bars);
        EXPECT_EQ(metro.bar_count.load(), c.bar_count) << c.bars;
        EXPECT_EQ(metro.bar_number, c.bar_number) << c.bars;
        EXPECT_EQ(metro.get_beat(), c.beat) << c.bars;
        EXPECT_EQ(metro.get_eighth(), c.eighth) << c.bars;
        EXPECT_FLOAT_EQ(metro.position_in_bar, c.position) << c.bars;
    }
}

TEST(MetroTransport, StartResetsTheSpeedRatioOnlyForAFreshSession) {
    struct Case {
        int clips;
        float speed_after;
    };
    // Fresh means fewer than two audio clips: with none or one, start puts the ratio back to 1.0,
    // and with two the 0.5 set beforehand survives.
    for (const Case& c : {Case{0, 1.0f}, Case{1, 1.0f}, Case{2, 0.5f}}) {
        TestSession s;
        for (int i = 0; i < c.clips; ++i) s.song->create_audio_clip(1, -1);
        s.metro().set_bpm(120.0f, 0.5f);
        s.metro().start();
        EXPECT_FLOAT_EQ(s.metro().speed_ratio, c.speed_after) << c.clips;
        EXPECT_TRUE(s.metro().is_playing);
        EXPECT_TRUE(s.song->transport_running.load());
        EXPECT_EQ(s.song->transport_run_state.load(), 1);
    }
}

// After the pause, set_is_playing continues from position 1000, so another 1000 frames give 2000.
// stop_and_rewind differs in two ways: it clears the run state to 0 and puts the position back to
// the start of bar 1.
TEST(MetroTransport, PauseKeepsThePositionAndStopRewinds) {
    TestSession s;
    s.metro().start();
    s.metro().tick(1000);
    s.metro().set_stopped();
    EXPECT_FALSE(s.song->transport_running.load());
    EXPECT_EQ(s.song->transport_run_state.load(), 1);  // a pause leaves the transport state alone
    s.metro().set_is_playing(true);
    s.metro().tick(1000);
    EXPECT_FLOAT_EQ(s.metro().position_in_bar, 2000.0f);

    s.metro().stop_and_rewind();
    EXPECT_EQ(s.song->transport_run_state.load(), 0);
    EXPECT_FLOAT_EQ(s.metro().position_in_bar, 0.0f);
    EXPECT_EQ(s.metro().bar_number, 1);
}

// Tempo changes reach the plug-ins of tracks and master alike, while transport start and stop
// reach the track plug-ins only. The master chain skips a plug-in whose playing flag is down, so a
// stop that cleared it there would take that effect out of the master sound.
TEST(MetroTransport, PluginsHearTheTempoAndTheTransport) {
    TestSession s;
    Track* track = s.adopt(new Track(1, 0, 0));
    track->plugin_slots[2] = new PluginFactory();
    auto track_plugin = InstallPlugin(track->plugin_slots[2], 1.0f);
    auto master_plugin = InstallPlugin(s.master().ensure_slot(5), 1.0f);

    s.metro().set_bpm(93.0f, 999.0f);
    EXPECT_DOUBLE_EQ(track_plugin->last_tempo, 93.0);
    EXPECT_DOUBLE_EQ(master_plugin->last_tempo, 93.0);
    s.metro().start();
    EXPECT_EQ(track_plugin->transport_starts, 1);
    EXPECT_EQ(master_plugin->transport_starts, 0);
    s.metro().stop_transport();
    EXPECT_FALSE(track_plugin->playing);
    EXPECT_TRUE(master_plugin->playing);
}

TEST(MetroTransport, VolumeRefusesNonFiniteValuesAndClampsOutOfRangeOnes) {
    Metro metro(nullptr, 120.0f, false);
    EXPECT_DOUBLE_EQ(metro.volume, 0.5);
    // The values build on each other: 0.8 must survive NaN and infinity. 3e38 is huge but finite,
    // so it is clamped to 16 instead of being refused. The tolerance covers the widening of 0.8f
    // to double.
    for (const auto& [value, stored] :
         {std::pair{0.8f, 0.8}, std::pair{std::nanf(""), 0.8}, std::pair{INFINITY, 0.8},
          std::pair{-0.2f, 0.0}, std::pair{3e38f, 16.0}}) {
        metro.set_volume(value);
        EXPECT_NEAR(metro.volume, stored, 1e-7) << value;
    }
}

TEST(MetroClickVoice, StartArmsAnAccentThatTheNextBlockPlays) {
    TestSession s;
    s.use_click({0.75f, 0.5f});
    s.metro().start();
    EXPECT_TRUE(s.metro().click_armed.load());
    s.metro().swap_pending_sampler();
    EXPECT_FALSE(s.metro().click_armed.load());
    EXPECT_FLOAT_EQ(s.metro().sampler->nextSample(), 0.75f);
    // Both buses take up the click state in the same block. The first call consumed the armed
    // flag, so the second must not trigger again: the next sample is 0.5, not 0.75 once more.
    s.metro().swap_pending_sampler();  // the second bus of the block finds nothing to do
    EXPECT_FLOAT_EQ(s.metro().sampler->nextSample(), 0.5f);
    EXPECT_FALSE(s.metro().sampler->playing);
}

// Follows a voice through its three places: pending after a reload, in use after the block's swap,
// retired once replaced. The swap only moves pointers and the freeing is left to the next reload,
// which keeps it off the thread that renders audio.
TEST(MetroClickVoice, ReloadsHandTheVoiceOverAndFreeEveryReplacedOne) {
    TestSession s;
    Metro& metro = s.metro();
    Sampler* original = metro.sampler;
    ASSERT_NE(original, nullptr);
    EXPECT_GT(original->sampleCount, 0);  // the prepared preset

    // Two reloads before a block: the first voice is freed by the second reload and never heard.
    std::string error = "stale";
    // The string starts as "stale" to show that a successful reload clears it. The call without an
    // argument shows that the error pointer may be null.
    ASSERT_TRUE(metro.reload_sampler(&error));
    EXPECT_EQ(error, "");
    ASSERT_TRUE(metro.reload_sampler());
    Sampler* second = metro.pending_sampler.load();
    ASSERT_NE(second, nullptr);

    metro.swap_pending_sampler();
    EXPECT_EQ(metro.sampler, second);
    EXPECT_EQ(metro.retired_sampler.load(), original);
    EXPECT_EQ(metro.pending_sampler.load(), nullptr);

    ASSERT_TRUE(metro.reload_sampler());  // frees the original from the retired slot
    EXPECT_EQ(metro.retired_sampler.load(), nullptr);

    Metro orphan_metro(nullptr, 120.0f, false);
    // Without a session there is nothing to load a click from, so the reload fails and names the
    // reason in the error text.
    EXPECT_FALSE(orphan_metro.reload_sampler(&error));
    EXPECT_EQ(error, "songNull");
}

TEST(MetroClickVoice, AVoiceOrphanedByOverlappingTakeoversIsFreedByTheNextReload) {
    TestSession s;
    Metro& metro = s.metro();
    // The state an overlap leaves: a reload emptied the retired slot, a block then took its pending
    // voice (retiring the one in use), and the reload published its own voice afterwards.
    Sampler* in_use = metro.sampler;
    // Building the state by hand makes the overlap repeatable. Both voices are on the heap because
    // the metronome takes them over and deletes them later.
    Sampler* stranded = new Sampler({0.1f}, 44100, 1);
    Sampler* incoming = new Sampler({0.2f}, 44100, 1);
    metro.retired_sampler.store(stranded);
    metro.pending_sampler.store(incoming);

    // The retired slot has room for one voice and is already occupied. The swap stores the voice
    // it replaces there and puts the displaced one on the orphan list, since overwriting the
    // pointer would leak it.
    metro.swap_pending_sampler();
    EXPECT_EQ(metro.sampler, incoming);
    EXPECT_EQ(metro.retired_sampler.load(), in_use);
    EXPECT_EQ(metro.orphaned_voice_count(), 1u);

    ASSERT_TRUE(metro.reload_sampler());
    EXPECT_EQ(metro.orphaned_voice_count(), 0u);
    EXPECT_EQ(metro.retired_sampler.load(), nullptr);
    // Leak checking of the test run shows that the stranded and the retired voice were freed.
}

TEST(SamplerVoice, PlaysOnceRestartsOnTriggerAndLoopsWhenAsked) {
    // A rate of 0 becomes 44100, and a third argument of 0 still gives a frame with one entry, so
    // neither can be left at an unusable zero.
    Sampler voice({0.5f, 0.25f, 0.125f}, 0, 0);
    EXPECT_EQ(voice.sampleRate, 44100);
    EXPECT_EQ(voice.frame.size(), 1u);
    EXPECT_FLOAT_EQ(voice.nextSample(), 0.0f);  // silent until triggered
    // The gain multiplies every sample: 0.5 and 0.25 come out as 1.0 and 0.5.
    voice.trigger(2.0f);
    EXPECT_FLOAT_EQ(voice.nextSample(), 1.0f);
    EXPECT_FLOAT_EQ(voice.nextSample(), 0.5f);
    voice.trigger(1.0f);  // a retrigger restarts, no overlap
    EXPECT_FLOAT_EQ(voice.nextSample(), 0.5f);
    EXPECT_FLOAT_EQ(voice.nextSample(), 0.25f);
    EXPECT_FLOAT_EQ(voice.nextSample(), 0.125f);
    EXPECT_FALSE(voice.playing);
    EXPECT_FLOAT_EQ(voice.nextSample(), 0.0f);

    voice.loopMode = 1;
    voice.trigger(1.0f);
    // Three reads use up the three samples. With looping on, the voice stays active and the fourth
    // read starts over at 0.5, where the one-shot case above had stopped.
    for (int i = 0; i < 3; ++i) voice.nextSample();
    EXPECT_TRUE(voice.playing);
    EXPECT_FLOAT_EQ(voice.nextSample(), 0.5f);

    Sampler empty(0);
    // Triggering a voice without samples stores the gain but does not start it, so nothing is read
    // from an empty buffer.
    empty.trigger(0.7f);
    EXPECT_FALSE(empty.playing);
    EXPECT_FLOAT_EQ(empty.gain, 0.7f);
}

TEST(SamplerVoice, ChannelCountFollowsUnlessAMonoSampleIsLoaded) {
    Sampler empty(0);
    EXPECT_EQ(empty.getNumChannels(), 1);
    empty.setNumChannels(2, 512);
    EXPECT_EQ(empty.getNumChannels(), 2);
    EXPECT_EQ(empty.getCapacityFrames(), 512);

    Sampler loaded({0.1f, 0.2f}, 44100, 4);
    loaded.position = 7;
    // A loaded mono sample keeps its single channel, yet the call still resizes the frame to 8
    // entries and rewinds the position from 7 to 0.
    loaded.setNumChannels(2, 8);
    EXPECT_EQ(loaded.getNumChannels(), 1);
    EXPECT_EQ(loaded.frame.size(), 8u);
    EXPECT_EQ(loaded.position, 0);
}

TEST(SamplerVoice, MixingDropsFinishedVoicesAndKeepsTheOrder) {
    Sampler a({1.0f}, 44100, 1), b({0.5f, 0.5f, 0.5f}, 44100, 1), c({0.25f, 0.25f, 0.25f}, 44100, 1);
    for (Sampler* v : {&a, &b, &c}) v->trigger(1.0f);
    std::vector<Sampler*> voices{&a, &b, &c};
    voices.reserve(8);
    // The call returns one sum over both frames and all voices: a gives 1.0 and ends, b gives 0.5
    // + 0.5, c gives 0.25 + 0.25. The second call collects the last sample of b and c, 0.5 + 0.25,
    // and empties the list.
    EXPECT_FLOAT_EQ(MixSamplerVoices(voices, 2), 1.0f + 1.0f + 0.5f);
    EXPECT_EQ(voices, (std::vector<Sampler*>{&b, &c}));
    EXPECT_FLOAT_EQ(MixSamplerVoices(voices, 2), 0.75f);
    EXPECT_TRUE(voices.empty());
}

// Reloads on one thread while another plays the click block by block: every voice the audio side
// holds stays alive while it is used, and every replaced one is freed (the sanitizers of the test run
// watch both).
TEST(MetroClickVoiceConcurrency, ReloadsRaceBlocksWithoutLocks) {
    TestSession s;
    Metro& metro = s.metro();
    std::atomic<bool> done{false};
    std::thread audio([&] {
        // Adding up the samples and checking the sum afterwards gives the reads a visible use, so
        // they are not optimised away.
        float sink = 0.0f;
        while (!done.load(std::memory_order_acquire)) {
            metro.click_armed.store(true);
            metro.swap_pending_sampler();
            for (int i = 0; i < 64; ++i) sink += metro.sampler->nextSample();
        }
        // A last swap after the loop picks up a voice that was published between the final block
        // and the done flag.
        metro.swap_pending_sampler();
        EXPECT_TRUE(std::isfinite(sink));
    });
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(metro.reload_sampler());
    done.store(true, std::memory_order_release);
    audio.join();
    // With the audio thread joined, no swap can overlap this reload, so it can clear whatever the
    // race left retired or orphaned and the count has to reach 0.
    ASSERT_TRUE(metro.reload_sampler());
    EXPECT_EQ(metro.orphaned_voice_count(), 0u);
}
