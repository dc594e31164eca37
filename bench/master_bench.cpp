// Master bus cost per 256-frame block: 64 tracks and 4 return tracks summed into the master, the click
// routed to the master, the tone control with both bands on, volume and soft limiter, the PFL bus with
// 8 of the tracks, and the master recorder's block push. Reported per block and per frame.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio/master.h"
#include "audio/session_engine_impl.h"
#include "foundation/audio_config.h"
#include "plugins/iplugin.h"
#include "song/song.h"
#include "tracks/metro.h"
#include "tracks/sampler.h"
#include "tracks/track.h"

namespace {

// Times the summing side of the mixer on its own: a Song is filled with tracks whose buffers are
// written once, and the loop replays those buffers block after block without the tracks rendering.
// Each pass gathers the sources of both buses, pulls the frames one at a time, hands the summed
// block to the recorder when that is on, and then advances the metronome. The scratch folder and
// the audio configuration are set up before the Song and outlive it, since the Song and its tracks
// keep a plain pointer to the configuration.
constexpr int kFrames = 256;

// Fixed 44.1 kHz, 256-frame settings with no device stream behind them: both buffer getters return
// null, so samples come only from what SourceTrack writes.
class BenchConfig : public IAudioConfig {
public:
    double getSampleRate() const override { return 44100.0; }
    int getFramesPerBuffer() const override { return kFrames; }
    int getNumInputChannels() const override { return 2; }
    int getNumOutputChannels() const override { return 8; }
    bool hasSelectedDevice() const override { return true; }
    const float* const* getInputBuffer() const override { return nullptr; }
    float* const* getOutputBuffer() const override { return nullptr; }
    std::string getSelectedHostApiName() override { return {}; }
    std::string getSelectedInputName() override { return {}; }
    std::string getSelectedOutputName() override { return {}; }
};

// A private per-user folder so the Song's preference read touches nothing of the user's.
struct ScratchAppData {
    ScratchAppData() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/quillvar-bench-XXXXXX";
        base = ::mkdtemp(pattern);
        ::setenv("LOCALAPPDATA", base.c_str(), 1);
    }
    ~ScratchAppData() {
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }
    std::string base;
};

// Adds one track with a ready-made block to the song. The left channel is a small stepped pattern
// from 0 to 0.012, shifted by the id (id 0, frame 2: 14 % 13 = 1, so 0.001), and the right is its
// negative. Ids from 1000 up become return tracks.
Track* SourceTrack(Song& song, int id, const char* target, IAudioConfig* config) {
    Track* track = new Track(id, 0, 0);
    track->song = &song;
    track->audio_config = config;
    track->set_output_target(target);
    std::vector<float> left(kFrames), right(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        left[static_cast<size_t>(i)] = 0.001f * static_cast<float>((i * 7 + id) % 13);
        right[static_cast<size_t>(i)] = -left[static_cast<size_t>(i)];
    }
    track->output_buffer = {left, right};
    track->process_buffer = {left, right};
    if (id >= 1000) track->set_content_type(kTrackReturnFx);
    track->set_ready(true);
    song.tracks.push_back(track);
    return track;
}

void BM_MasterBlock(benchmark::State& state) {
    ScratchAppData app_data;
    BenchConfig config;
    auto song = std::make_unique<Song>(ProcessSessionEngine());
    song->audio_config = &config;
    // Ids 0, 8, ... 56 go to the PFL bus, which leaves 56 tracks for the master.
    for (int id = 0; id < 64; ++id) SourceTrack(*song, id, id % 8 == 0 ? "pfl" : "master", &config);
    for (int id = 1000; id < 1004; ++id) SourceTrack(*song, id, "master", &config);
    // Rebuilt after the last track is added, because the loop gathers from this snapshot and not
    // from song->tracks.
    song->rebuild_audio_track_snapshot();
    song->routeToPfl = false;
    Master& master = *song->master;
    master.set_filter_param(0, 1.0f);
    master.set_filter_param(1, 1.0f);
    master.set_filter_param(2, 3.0f);
    master.set_filter_param(3, -3.0f);
    // The recorder is started only for argument 1; if it fails to start, the run goes on without
    // it and the label says so.
    const bool recording =
        state.range(0) != 0 &&
        master.start_recording((std::filesystem::path(app_data.base) / "Master_bench.wav").string(), 44100);
    std::vector<float> interleaved(2 * kFrames);
    const std::vector<Track*>& tracks = song->get_audio_track_snapshot();
    song->metro->start();

    for (auto _ : state) {
        // Both gathers come before the frame loop, once per block, as process and processPfl then
        // work frame by frame.
        master.gatherMasterSources(tracks);
        master.gatherPflSources(tracks);
        for (int i = 0; i < kFrames; ++i) {
            const auto m = master.process(i);
            const auto p = master.processPfl(i);
            interleaved[2 * static_cast<size_t>(i)] = m.first + p.first;
            interleaved[2 * static_cast<size_t>(i) + 1] = m.second + p.second;
        }
        if (recording) master.pushRecordBlock(interleaved.data(), kFrames);
        song->metro->tick(kFrames);
        benchmark::DoNotOptimize(interleaved.data());
    }
    // Ends the recording while the scratch folder still exists; the folder goes when app_data is
    // destroyed, after the Song.
    master.stop_recording();
    // An inverted rate is time per frame: 2.56 us for a block of 256 shows as 10 ns.
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(recording ? "64 tracks + 4 returns, recording" : "64 tracks + 4 returns");
}

}  // namespace

BENCHMARK(BM_MasterBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
