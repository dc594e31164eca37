// Track buffer rebuilds, the fit of the track to the audio configuration, the rewind of all its layers,
// and the block-in-flight handshake that keeps rebuilds from freeing buffers a render is using.
// Rebuilds run on the core thread between blocks or on the UI thread while tracks are built or a
// project loads; the handshake's block side runs on the core thread inside a block.
#include <algorithm>
#include <cassert>
#include <exception>
#include <thread>

#include "foundation/audio_config.h"
#include "foundation/logging.h"
#include "tracks/layer.h"
#include "tracks/layer_capture.h"
#include "tracks/sampler.h"
#include "tracks/scene.h"
#include "tracks/session_engine.h"
#include "tracks/track.h"
#include "tracks/track_process.h"

namespace {

// The track whose block the calling thread is rendering, if any.
thread_local const Track* t_rendering_track = nullptr;

bool BuildChannels(size_t channels, size_t frames, std::vector<std::vector<float>>& out,
                   const char* context) {
    try {
        out.assign(channels, std::vector<float>(frames, 0.0f));
        return true;
    } catch (const std::exception& e) {
        QV_LOG_AS(3, 1) << context << e.what() << std::endl;
        out.clear();
        return false;
    }
}

}  // namespace

Track::BlockRenderScope::BlockRenderScope(Track& track) : track_(track), previous_(t_rendering_track) {
    track_.block_sequence.fetch_add(1, std::memory_order_seq_cst);
    ready_ = track_.ready.load(std::memory_order_seq_cst);
    t_rendering_track = &track_;
}

Track::BlockRenderScope::~BlockRenderScope() {
    t_rendering_track = previous_;
    track_.block_sequence.fetch_add(1, std::memory_order_seq_cst);
}

bool Track::is_rendering_on_this_thread() const { return t_rendering_track == this; }

void Track::quiesce_render_() {
    // A rebuild from inside this track's own block would wait for itself forever.
    assert(!is_rendering_on_this_thread() && "track buffers rebuilt from inside the track's own block");
    ready.store(false, std::memory_order_seq_cst);
    // A block that read `ready` before the store above is still in flight while the count is odd; one
    // that starts after it sees `ready` clear and leaves the buffers alone.
    while ((block_sequence.load(std::memory_order_seq_cst) & 1u) != 0) std::this_thread::yield();
}

void Track::swap_in_buffers_(std::vector<std::vector<float>>& member,
                             std::vector<std::vector<float>>& fresh) {
    std::lock_guard<std::mutex> lock(buffer_mutex);
    quiesce_render_();
    assert(!ready.load() && (block_sequence.load() & 1u) == 0 && "buffer swap while a block may read them");
    member.swap(fresh);
    ready.store(true, std::memory_order_seq_cst);
}

void Track::resetInputBuffer() {
    const int frames = audio_config != nullptr ? audio_config->getFramesPerBuffer() : 0;
    if (frames <= 0) {
        QV_LOG_AS(3, 3) << "[TRACK] resetInputBuffer deferred: FPB=0 or no audioCfg" << std::endl;
        return;
    }
    std::vector<std::vector<float>> fresh;
    if (!BuildChannels(2, static_cast<size_t>(frames), fresh,
                       "Error: Memory allocation failed in resetInputBuffer: "))
        return;
    swap_in_buffers_(input_buffer, fresh);
    // `fresh` now holds the old buffers and frees them here, after the lock.
}

void Track::resetProcessBuffer() {
    const int frames = audio_config != nullptr ? audio_config->getFramesPerBuffer() : 0;
    if (frames <= 0) {
        QV_LOG_AS(3, 1) << "[TRACK] resetProcessBuffer deferred: FPB=0" << std::endl;
        return;
    }
    size_t channels;
    {
        std::lock_guard<std::mutex> lock(channel_mutex);
        channels = std::max<size_t>(2, output_channels.size());
    }
    std::vector<std::vector<float>> fresh;
    if (!BuildChannels(channels, static_cast<size_t>(frames), fresh,
                       "Error: Memory allocation failed in resetProcessBuffer: "))
        return;
    swap_in_buffers_(process_buffer, fresh);
}

void Track::resetOutputBuffer() {
    const int frames = audio_config != nullptr ? audio_config->getFramesPerBuffer() : 0;
    if (frames <= 0) {
        QV_LOG_AS(3, 1) << "[TRACK] resetOutputBuffer deferred: FPB=0" << std::endl;
        return;
    }
    size_t channels;
    {
        std::lock_guard<std::mutex> lock(channel_mutex);
        channels = std::max<size_t>(2, output_channels.size());
    }
    std::vector<std::vector<float>> fresh;
    if (!BuildChannels(channels, static_cast<size_t>(frames), fresh,
                       "Error: Memory allocation failed in resetOutputBuffer: "))
        return;
    swap_in_buffers_(output_buffer, fresh);
}

void Track::resizeBuffers(size_t channels, size_t frames) {
    if (frames == 0) {
        QV_LOG_AS(3, 1) << "[TRACK] resizeBuffers deferred: FPB=0" << std::endl;
        return;
    }
    std::vector<std::vector<float>> fresh_output;
    std::vector<std::vector<float>> fresh_process;
    if (!BuildChannels(channels, frames, fresh_output, "[TRACK] resizeBuffers: bad_alloc: ") ||
        !BuildChannels(channels, frames, fresh_process, "[TRACK] resizeBuffers: bad_alloc: "))
        return;
    std::lock_guard<std::mutex> lock(buffer_mutex);
    // A resize keeps `ready` as it was; it is still cleared around the swap so that no block in
    // flight keeps reading the buffers being freed, and restored afterwards.
    const bool was_ready = ready.load();
    quiesce_render_();
    output_buffer.swap(fresh_output);
    process_buffer.swap(fresh_process);
    ready.store(was_ready, std::memory_order_seq_cst);
}

bool RemapInputsToOpenedChannels(std::vector<int>& list, const std::vector<int32_t>& stream_map,
                                 int32_t opened, int inputs) {
    if (stream_map.empty() || opened <= 0 || opened >= inputs) return false;
    auto is_opened = [&](int channel) {
        return channel >= 0 && static_cast<size_t>(channel) < stream_map.size() &&
               stream_map[static_cast<size_t>(channel)] >= 0;
    };
    if (std::any_of(list.begin(), list.end(), is_opened)) return false;
    for (int i = 0; i < inputs; ++i) {
        if (!is_opened(i)) continue;
        list = {i};
        if (is_opened(i + 1) && i + 1 < inputs) list.push_back(i + 1);
        if (DiagnosticLogAdmits(3)) {
            LogLine line(1, __func__, static_cast<uint32_t>(__LINE__));
            line << "[TRACK] onAudioReady: inChs remapped to first enabled physical input (ASIO selectors): "
                 << list[0];
            if (list.size() > 1) line << "," << list[1];
            line << std::endl;
        }
        return true;
    }
    return false;
}

void Track::onAudioReady() {
    if (audio_config == nullptr) {
        QV_LOG_AS(3, 1) << "[TRACK] onAudioReady: audioCfg_ == nullptr" << std::endl;
        return;
    }
    const int frames = audio_config->getFramesPerBuffer();
    if (frames <= 0) {
        QV_LOG_AS(3, 1) << "[TRACK] onAudioReady: deferred (FPB=" << frames << ")" << std::endl;
        return;
    }
    // Recording takes its memory from this stock; filling it now keeps the first take off the
    // allocator.
    LayerCaptureMemory::instance().start();

    const int inputs = audio_config->getNumInputChannels();
    const int outputs_limit = std::max(1, audio_config->getNumOutputChannels());
    // Channel selectors may open only some of the device's inputs; a track listening to none of them
    // would record silence, so it moves to the first opened input (and its neighbour, when that is
    // opened too). Read before the track's locks: the server takes its own.
    std::vector<int32_t> opened_map;
    int32_t opened_inputs = 0;
    if (const auto* server = dynamic_cast<const ISessionAudioServer*>(audio_config)) {
        server->inputChannelSelection(opened_map, opened_inputs);
    }
    size_t output_count;
    {
        std::unique_lock<std::mutex> buffers(buffer_mutex);
        // The block routine reads the channel lists while it renders: change them only between blocks.
        const bool was_ready = ready.load();
        quiesce_render_();
        {
            std::lock_guard<std::mutex> lock(channel_mutex);
            std::vector<int>& in = input_channels;
            if (in.empty()) in = {0};
            if (inputs > 0) {
                in.erase(
                    std::remove_if(in.begin(), in.end(), [inputs](int c) { return c < 0 || c >= inputs; }),
                    in.end());
                if (in.empty()) in = {0};
            }
            RemapInputsToOpenedChannels(in, opened_map, opened_inputs, inputs);
            std::vector<int>& out = output_channels;
            if (out.empty()) out = outputs_limit < 2 ? std::vector<int>{0} : std::vector<int>{0, 1};
            out.erase(std::remove_if(out.begin(), out.end(),
                                     [outputs_limit](int c) { return c < 0 || c >= outputs_limit; }),
                      out.end());
            if (out.empty()) out = {0};
            output_count = out.size();
        }
        ready.store(was_ready, std::memory_order_seq_cst);
    }

    const double rate = audio_config->getSampleRate();
    if (rate > 0.0) {
        if (eq_a) eq_a->set_sample_rate(rate);
        if (eq_b) eq_b->set_sample_rate(rate);
    }
    resetInputBuffer();
    resetProcessBuffer();
    resetOutputBuffer();
    // A voice's scratch frame holds one block of the device's frames (not a second of them: eight
    // voices per track would hold megabytes per track).
    for (Sampler* sampler : samplers) {
        if (sampler != nullptr) sampler->setNumChannels(static_cast<int>(output_count), frames);
    }
}

void Track::reset_layers_playback(uint64_t* seen, uint64_t* reset) {
    uint64_t seen_count = 0;
    uint64_t reset_count = 0;
    for (Scene* scene : scenes) {
        if (scene == nullptr) continue;
        for (Layer* layer : scene->layers) {
            if (layer == nullptr) continue;
            ++seen_count;
            if (!layer->free || layer->clip != nullptr || layer->midiClip != nullptr || layer->active ||
                layer->recording) {
                layer->reset_playback();
                ++reset_count;
            }
        }
    }
    if (seen != nullptr) *seen += seen_count;
    if (reset != nullptr) *reset += reset_count;
}
