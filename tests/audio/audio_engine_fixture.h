// Small builders for the master bus and metronome tests: a Song on a fixed 256-frame configuration in
// a private per-user folder, tracks whose output and pre-fader buffers hold constant values, and a
// plug-in that scales what it processes and remembers the calls the engine makes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/fake_audio_config.h"
#include "audio/master.h"
#include "audio/session_engine_impl.h"
#include "persistence/temp_app_data.h"
#include "plugins/fake_plugin.h"
#include "plugins/plugin_factory.h"
#include "song/song.h"
#include "tracks/metro.h"
#include "tracks/sampler.h"
#include "tracks/track.h"

inline constexpr int kTestBlock = 256;

// A session whose configuration says 44100 Hz and 256-frame blocks.
struct TestSession {
    TempAppData app_data;
    FakeAudioConfig config{44100.0, kTestBlock, 2, 8};
    std::unique_ptr<Song> song;

    TestSession() : song(std::make_unique<Song>(ProcessSessionEngine())) { song->audio_config = &config; }

    Master& master() { return *song->master; }
    Metro& metro() { return *song->metro; }

    // Replaces the click voice with `click` at full gain and silences nothing else.
    void use_click(const std::vector<float>& click) {
        delete song->metro->sampler;
        song->metro->sampler = new Sampler(click, 44100, 1);
    }
    // Adopts a track into the Song (which then owns and deletes it) and republishes the snapshot.
    Track* adopt(Track* track) {
        track->song = song.get();
        track->audio_config = &config;
        song->tracks.push_back(track);
        song->rebuild_audio_track_snapshot();
        return track;
    }
};

// A ready track whose output buffers hold `out_l`/`out_r` and whose pre-fader buffers hold
// `pre_l`/`pre_r`, each one block long.
inline Track* MakeSourceTrack(int id, const std::string& target, float out_l, float out_r, float pre_l = 0.0f,
                              float pre_r = 0.0f, int frames = kTestBlock) {
    Track* track = new Track(id, 0, 0);
    track->set_output_target(target);
    const size_t n = static_cast<size_t>(frames);
    track->output_buffer = {std::vector<float>(n, out_l), std::vector<float>(n, out_r)};
    track->process_buffer = {std::vector<float>(n, pre_l), std::vector<float>(n, pre_r)};
    track->set_ready(true);
    return track;
}

// Scales both channels in place and counts what the engine asked of it.
class ScalingPlugin : public FakePlugin {
public:
    explicit ScalingPlugin(float factor) : factor_(factor) {
        loaded = true;
        playing = true;
    }
    float** processChunk(float** channels, int channel_count, int, int frames) override {
        ++process_calls;
        for (int c = 0; c < channel_count; ++c) {
            for (int i = 0; i < frames; ++i) channels[c][i] *= factor_;
        }
        return channels;
    }
    bool setTempo(double bpm) override {
        last_tempo = bpm;
        return true;
    }
    bool startTransport() override {
        ++transport_starts;
        return playing = true;
    }

    int process_calls = 0;
    int transport_starts = 0;
    double last_tempo = 0.0;

private:
    float factor_;
};

inline std::shared_ptr<ScalingPlugin> InstallPlugin(PluginFactory* factory, float factor) {
    auto plugin = std::make_shared<ScalingPlugin>(factor);
    factory->exchangePlugin(plugin);
    return plugin;
}
