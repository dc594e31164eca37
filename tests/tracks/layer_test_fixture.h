// A headless layer on a ramp-valued clip (sample value = frame index), rendered block by block with
// a hand-made block context, for the layer tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/track.h"

class LayerFixture : public ::testing::Test {
protected:
    LayerFixture() {
        ctx.has_song = true;
        ctx.has_metronome = true;
        ctx.transport_epoch = 1;
        ctx.song_bpm = 120.0;
        ctx.device_rate = 44100.0;
        ctx.frames_per_buffer = 256;
        layer = std::make_unique<Layer>(&track, nullptr, info);
    }

    // A clip whose channel c of frame i holds i + c * offset.
    void UseRamp(int frames, int channels = 1, double rate = 44100.0, float channel_offset = 100000.0f) {
        std::vector<float> samples(static_cast<size_t>(frames) * channels);
        for (int i = 0; i < frames; ++i) {
            for (int c = 0; c < channels; ++c)
                samples[static_cast<size_t>(i) * channels + c] = i + c * channel_offset;
        }
        clip = std::make_unique<AudioClip>(std::move(samples), channels, frames, static_cast<int>(rate));
        layer->clip = clip.get();
        layer->active = 1;
        layer->FadeIn = layer->FadeOut = 0;
    }

    // The region, with the play start at its first frame (start mode 0).
    void Region(float start, float end_inclusive) {
        layer->set_start_point(start);
        layer->set_end_point(end_inclusive);
        layer->set_play_start(start);
    }

    // Renders `frames` frames, preparing a block every `block` frames; returns the left outputs.
    std::vector<float> Render(int frames, int block = 256, std::vector<float>* right = nullptr) {
        std::vector<float> out;
        out.reserve(frames);
        for (int done = 0; done < frames;) {
            ctx.frames_per_buffer = std::min(block, frames - done);
            layer->prepare_block(++serial, true, ctx);
            for (int i = 0; i < block && done < frames; ++i, ++done) {
                float l, r;
                layer->render_frame(l, r);
                out.push_back(l);
                if (right) right->push_back(r);
            }
        }
        return out;
    }

    Track track{0, 0, 0};
    LayerTrackInfo info;
    LayerBlockContext ctx;
    std::unique_ptr<AudioClip> clip;
    std::unique_ptr<Layer> layer;
    uint64_t serial = 0;
};
