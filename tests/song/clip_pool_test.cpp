// The Song's clip pool: ids, creation, import, references and users, removal of unused clips, the
// purge, emptying the pool while a user still reads a clip, and the project paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "audio/fake_audio_config.h"
#include "audio/session_engine_impl.h"
#include "media_files/wav_writer.h"
#include "song/session_history_probe.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

// Builds a new song with one track for each case and checks the pool through the song's own lists
// and counters. AddClip fills the pool, Slot finds the layer a clip is placed in, and the checks
// then read pool, references and master_clip_id back. Clips and layers are held as raw pointers,
// so once a clip has been removed its pointer may only be compared, as InPool does. The history
// probe is set through a free function and outlives a case, so it has to be cleared after each
// one.
class ClipPool : public ::testing::Test {
protected:
    void SetUp() override {
        // Linked by hand in both directions, track to song and song to track. The fixture never
        // deletes the track itself.
        track = new Track(0, 2, 1);
        track->song = &song;
        song.tracks.push_back(track);
    }
    // The purge case installs a lambda that refers to one of its local variables. Left in place,
    // it would be called after that variable is gone.
    void TearDown() override { SetSessionHistoryProbe(nullptr); }

    // 20 samples are 10 frames of 2 channels, all 0.25 so that a later read can be recognised. An
    // id of -1 asks the song for the next one; an id already in the pool is accepted again.
    AudioClip* AddClip(int32_t id) {
        std::vector<float> samples(20, 0.25f);
        return song.create_audio_clip_from_buffer(std::move(samples), 2, 10, 48000, id);
    }
    // The slot at that place of the cell's pool, built with those before it.
    Layer* Slot(size_t scene, size_t index) {
        Scene* cell = track->scenes[scene];
        // The condition does the building. A null from build_free_slot ends the loop early, so
        // index must be a place the cell can reach: the access below is not checked.
        while (cell->layers.size() <= index && cell->build_free_slot() != nullptr) {
        }
        return cell->layers[index];
    }
    bool InPool(const AudioClip* clip) const {
        for (const AudioClip* c : song.audio_clip_pool) {
            if (c == clip) return true;
        }
        return false;
    }

    Song song{ProcessSessionEngine()};
    Track* track = nullptr;
};

// Only composes a path and creates nothing, which the missing-file check relies on. The process id
// keeps test processes running side by side from sharing a file.
std::string ScratchWav(const char* leaf) {
    return (std::filesystem::temp_directory_path() /
            (std::string("qv_clip_pool_") + std::to_string(::getpid()) + "_" + leaf))
        .string();
}

}  // namespace

TEST_F(ClipPool, SuggestedIdsFollowTheLargestId) {
    EXPECT_EQ(song.suggest_new_audioclip_id(), 0);
    AddClip(3);
    AddClip(7);
    // Largest plus one, 7 + 1, although 0 to 2 and 4 to 6 are free: gaps are not filled.
    EXPECT_EQ(song.suggest_new_audioclip_id(), 8);
    AudioClip* next = AddClip(-1);
    EXPECT_EQ(next->id, 8);
    EXPECT_EQ(next->name, "Clip_8");
    EXPECT_EQ(song.find_audio_clip(7)->id, 7);
    EXPECT_EQ(song.find_audio_clip(5), nullptr);
}

TEST_F(ClipPool, NewRecordingClipsTakeTheDeviceRate) {
    // No audio_config is set yet, so the rate falls back to 44100.
    AudioClip* without_device = song.create_audio_clip(1, -1);
    EXPECT_DOUBLE_EQ(without_device->sample_rate, 44100.0);
    EXPECT_EQ(without_device->id, 0);
    EXPECT_TRUE(without_device->samples.empty());

    FakeAudioConfig config(96000.0, 64, 2, 2);
    song.audio_config = &config;
    AudioClip* with_device = song.create_audio_clip(2, 12);
    EXPECT_DOUBLE_EQ(with_device->sample_rate, 96000.0);
    EXPECT_EQ(with_device->id, 12);
    EXPECT_EQ(with_device->channels, 2);
    EXPECT_EQ(GetAudioClipPoolSnapshot(&song).size(), 2u);
    EXPECT_TRUE(GetAudioClipPoolSnapshot(nullptr).empty());
}

TEST_F(ClipPool, ImportNamesTheClipByThePathAndRecordsTheSource) {
    const std::string path = ScratchWav("import.wav");
    const std::vector<float> samples = {0.0f, 0.5f, -0.5f, 0.25f, 1.0f, -1.0f};
    // Six samples over 2 channels make the 3 frames expected as length below.
    ASSERT_TRUE(WriteWavFile(path.c_str(), 22050, samples.data(), 6, 2, kWavSampleFormatPcm16));
    AddClip(4);

    AudioClip* clip = ImportAudioClipFromPath(&song, path);
    // The clip holds its samples in memory, so the file can go before the checks, and a failing
    // ASSERT leaves nothing behind.
    std::filesystem::remove(path);
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->id, 5);
    EXPECT_EQ(clip->name, path);
    EXPECT_EQ(clip->full_path, path);
    EXPECT_EQ(clip->stem, std::string("qv_clip_pool_") + std::to_string(::getpid()) + "_import");
    EXPECT_EQ(clip->channels, 2);
    EXPECT_EQ(clip->length, 3);
    EXPECT_DOUBLE_EQ(clip->sample_rate, 22050.0);
    EXPECT_EQ(clip->source_format, "WAV");
    EXPECT_EQ(clip->source_bits_per_sample, 16);
    EXPECT_EQ(clip->source_bit_rate_kbps, 0);
    ASSERT_EQ(clip->samples.size(), 6u);
    // 16-bit storage rounds by at most about 1/32768, or 0.00003, which is inside the tolerance.
    EXPECT_NEAR(clip->samples[1], 0.5f, 1e-4);
    EXPECT_TRUE(InPool(clip));
}

TEST_F(ClipPool, FailedImportLeavesThePoolUnchanged) {
    AddClip(0);
    EXPECT_EQ(song.import_AudioClip(ScratchWav("missing.wav"), -1), nullptr);
    const std::string garbage = ScratchWav("garbage.wav");
    {
        std::FILE* f = std::fopen(garbage.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("not a wave file at all", f);
        // Closing flushes the text to disk, so the import finds a file that opens but cannot be
        // parsed, unlike the missing one above.
        std::fclose(f);
    }
    EXPECT_EQ(song.import_AudioClip(garbage, 9), nullptr);
    std::filesystem::remove(garbage);
    EXPECT_EQ(song.audio_clip_pool.size(), 1u);
    EXPECT_EQ(ImportAudioClipFromPath(nullptr, garbage), nullptr);
}

TEST_F(ClipPool, ReferencesCountLayersByPointerOrIdAndTakeLists) {
    AudioClip* clip = AddClip(2);
    AudioClip* twin = AddClip(2);  // a second clip that happens to carry the same id
    Slot(0, 0)->clip = clip;
    Slot(0, 5)->clip = twin;
    Slot(1, 1)->clip = clip;
    // Two layers match by pointer, and the twin's layer matches because its id is also 2.
    EXPECT_EQ(song.count_clip_references(clip), 3);
    track->rm_take_clip_ids = {9, 2};
    // The 2 in the take list adds one more reference; the 9 matches nothing.
    EXPECT_EQ(song.count_clip_references(clip), 4);

    const std::vector<Layer*> users = song.where_is_clip_used(clip);
    EXPECT_EQ(users, std::vector<Layer*>({Slot(0, 0), Slot(0, 5), Slot(1, 1)}));
    // Still 3 with the take list set: this count and the list of users cover layers only.
    EXPECT_EQ(CountAudioClipUses(&song, clip), 3);
    EXPECT_EQ(CountAudioClipUses(nullptr, clip), 0);
    EXPECT_EQ(song.count_clip_references(nullptr), 0);
    EXPECT_TRUE(song.where_is_clip_used(nullptr).empty());
}

// Each protected clip has exactly one reason to stay: a layer, an open use, or its id in a take
// list.
TEST_F(ClipPool, OnlyAClipNobodyReferencesOrUsesIsRemoved) {
    AudioClip* played = AddClip(0);
    AudioClip* in_use = AddClip(1);
    AudioClip* taken = AddClip(2);
    AudioClip* unused = AddClip(3);
    Slot(1, 3)->clip = played;
    in_use->add_use();
    track->rm_take_clip_ids = {2};

    EXPECT_FALSE(TryRemoveUnusedAudioClip(&song, played));
    EXPECT_FALSE(TryRemoveUnusedAudioClip(&song, in_use));
    EXPECT_FALSE(TryRemoveUnusedAudioClip(&song, taken));
    EXPECT_TRUE(TryRemoveUnusedAudioClip(&song, unused));
    EXPECT_EQ(song.audio_clip_pool, std::vector<AudioClip*>({played, in_use, taken}));
    EXPECT_FALSE(TryRemoveUnusedAudioClip(nullptr, played));
    EXPECT_FALSE(TryRemoveUnusedAudioClip(&song, nullptr));
    // Gives the use back, since emptying a pool waits for open uses.
    in_use->release_use();

    // A clip that is not in this pool is never destroyed by it.
    AudioClip foreign(1);
    EXPECT_FALSE(TryRemoveUnusedAudioClip(&song, &foreign));
}

TEST_F(ClipPool, PurgeKeepsWhatIsKeptUsedOrTaken) {
    AudioClip* keep = AddClip(0);
    keep->KeepInPool = true;
    AudioClip* in_use = AddClip(1);
    in_use->add_use();
    AudioClip* taken = AddClip(2);
    track->rm_take_clip_ids = {2};
    // No layer points to this clip. It survives because the twin placed in a slot has the same id,
    // 3.
    AudioClip* played_by_id = AddClip(3);
    AudioClip* twin = AddClip(3);
    Slot(0, 7)->clip = twin;
    AudioClip* unused = AddClip(4);
    // Names the clip in use, which the purge keeps, so the id must come through unchanged.
    song.master_clip_id = 1;

    song.purge_unused_audio_clips();
    EXPECT_EQ(song.audio_clip_pool, std::vector<AudioClip*>({keep, in_use, taken, played_by_id, twin}));
    EXPECT_FALSE(InPool(unused));
    EXPECT_EQ(song.master_clip_id, 1);
    in_use->release_use();
}

TEST_F(ClipPool, PurgingTheMasterClipClearsTheMasterClipId) {
    AddClip(0)->KeepInPool = true;
    AddClip(6);
    // Being the master clip does not protect a clip: 6 is purged and the id falls back to -1.
    song.master_clip_id = 6;
    song.purge_unused_audio_clips();
    EXPECT_EQ(song.audio_clip_pool.size(), 1u);
    EXPECT_EQ(song.master_clip_id, -1);
}

TEST_F(ClipPool, PurgeWaitsWhileTheSessionHistoryHoldsEntries) {
    AudioClip* unused = AddClip(0);
    bool history_has_entries = true;
    // The flag is captured by reference, so changing it below changes the next answer. While the
    // probe says true, the purge removes nothing.
    SetSessionHistoryProbe([&](const Song* s) { return s == &song && history_has_entries; });
    song.purge_unused_audio_clips();
    EXPECT_TRUE(InPool(unused));
    history_has_entries = false;
    song.purge_unused_audio_clips();
    EXPECT_TRUE(song.audio_clip_pool.empty());
}

TEST_F(ClipPool, EmptyingThePoolWaitsForAUserToLetGo) {
    AudioClip* clip = AddClip(0);
    song.master_clip_id = 0;
    clip->add_use();
    std::atomic<bool> pool_taken{false};
    float read_while_emptying = 0.0f;

    std::thread user([&] {
        for (;;) {
            // The lock is dropped at the end of each pass, which gives the emptying thread its
            // turn. That thread must take the clips out of the pool and let go of song_mutex
            // before it waits for uses; if it waited with the lock held, this loop would never see
            // an empty pool and both would hang.
            std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
            if (song.audio_clip_pool.empty()) break;
        }
        pool_taken = true;
        read_while_emptying = clip->samples[3];  // still alive: the pool waits for this use
        clip->release_use();
    });
    song.clear_audio_clip_pool();
    // The join also makes the plain float written by the thread readable here.
    user.join();
    EXPECT_TRUE(pool_taken.load());
    EXPECT_FLOAT_EQ(read_while_emptying, 0.25f);
    EXPECT_EQ(song.master_clip_id, -1);
}

TEST_F(ClipPool, ProjectPathSetsTheSongNameAndAudioFolder) {
    // The song name is the file name without its extension, and the audio folder is placed beside
    // the project file.
    song.set_song_path("/music/sets/Live Set.qvp");
    EXPECT_EQ(song.project_file_path, "/music/sets/Live Set.qvp");
    EXPECT_EQ(song.song_folder, "/music/sets");
    EXPECT_EQ(song.project_file_name, "Live Set.qvp");
    EXPECT_EQ(song.SongName, "Live Set");
    EXPECT_EQ(song.audio_folder_name, "audio");
    EXPECT_EQ(song.audio_folder_path, "/music/sets/audio");
}
