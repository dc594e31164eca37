// Layer recording: start and stop of a take, the capture of input blocks and MIDI messages into
// capture blocks, the upkeep that collects filled blocks and tops the layer's capture memory up, and
// the join of a take into its clip. Core thread: capture inside blocks, start and stop between blocks
// or at a bar boundary inside the block renderer, upkeep between blocks. All capture memory comes from
// the capture memory stock and goes back to it, so none of this allocates or frees memory on the core
// thread unless the stock runs dry (counted as a fallback).
#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/logging.h"
#include "foundation/tempo_estimate.h"
#include "foundation/text_helpers.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event_publishers.h"
#include "tracks/audio_clip.h"
#include "tracks/bar_line.h"
#include "tracks/layer.h"
#include "tracks/metro.h"
#include "tracks/scene.h"
#include "tracks/session_engine.h"
#include "tracks/take_bar_line.h"
#include "tracks/track.h"
#include "tracks/track_session.h"
#include "tracks/track_state.h"
#include "tracks/ui_event_builders.h"

namespace {

// Capture blocks a prepare takes at once; the upkeep brings the free ring up to its target over the
// next passes, so several tracks starting on the same bar share the stock instead of draining it.
constexpr int32_t kPrepareAudioBlocks = 4;
constexpr int32_t kPrepareMidiBlocks = 2;
constexpr int32_t kAudioRefillBelow = 8;
constexpr int32_t kAudioRefillTarget = 16;
constexpr int32_t kMidiRefillBelow = 4;
constexpr int32_t kMidiRefillTarget = 8;
// Storage is asked for ahead: the take so far plus two blocks must always fit, with a quarter spare.
constexpr uint64_t kStorageAheadBlocks = 2;
constexpr uint64_t kStorageSpareBlocks = 4;
constexpr double kDirectFallbackSeconds = 180.0;
constexpr int kMaxCaptureChannels = 64;

bool PositiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

// The track's state changed: the core thread publishes it when it takes the command.
void PushTrackStateCommand(int32_t track_id) {
    UiCommand cmd;
    cmd.emplace<57>(ui_cmd::PublishTrackStatePayload{track_id});
    TryPushUiCommand(cmd);
}

double DeviceRate(const Track* track) {
    const IAudioConfig* config = track == nullptr                 ? nullptr
                                 : track->audio_config != nullptr ? track->audio_config
                                 : track->song != nullptr         ? track->song->engine().audio_server()
                                                                  : nullptr;
    const double rate = config != nullptr ? config->getSampleRate() : 0.0;
    return PositiveFinite(rate) ? rate : 44100.0;
}

template <typename Sample>
void AppendCollected(CaptureLane<Sample>& lane, CaptureBlock<Sample>* block) {
    block->next_collected = nullptr;
    if (lane.collected_tail != nullptr)
        lane.collected_tail->next_collected = block;
    else
        lane.collected_head = block;
    lane.collected_tail = block;
}

// Moves every filled block out of the filled ring, in recording order.
template <typename Sample>
void CollectFilled(CaptureLane<Sample>& lane) {
    if (lane.rings == nullptr) return;
    FilledCaptureBlock<Sample> filled;
    while (lane.rings->filled_ring.try_pop(filled)) {
        if (filled.block == nullptr || filled.count == 0) continue;
        filled.block->count = filled.count;
        AppendCollected(lane, filled.block);
    }
}

template <typename Sample>
uint64_t CollectedCount(const CaptureLane<Sample>& lane) {
    uint64_t total = 0;
    for (const CaptureBlock<Sample>* b = lane.collected_head; b != nullptr; b = b->next_collected)
        total += b->count;
    return total;
}

std::vector<float>* TakeStorage(LayerCaptureMemory& memory, std::vector<float>*, uint64_t elements) {
    return memory.take_audio_storage(elements);
}
std::vector<MidiEvent>* TakeStorage(LayerCaptureMemory& memory, std::vector<MidiEvent>*, uint64_t elements) {
    return memory.take_midi_storage(elements);
}
int32_t RequestStorage(LayerCaptureMemory& memory, std::vector<float>*, uint64_t elements) {
    return memory.request_audio_storage(elements);
}
int32_t RequestStorage(LayerCaptureMemory& memory, std::vector<MidiEvent>*, uint64_t elements) {
    return memory.request_midi_storage(elements);
}
std::vector<float>* PollStorage(LayerCaptureMemory& memory, std::vector<float>*, int32_t slot) {
    return memory.poll_audio_storage(slot);
}
std::vector<MidiEvent>* PollStorage(LayerCaptureMemory& memory, std::vector<MidiEvent>*, int32_t slot) {
    return memory.poll_midi_storage(slot);
}

// Adopts delivered storage and asks for more when the take so far plus `ahead` elements would not fit.
template <typename Sample>
void KeepStorageAhead(CaptureLane<Sample>& lane, uint64_t used, uint64_t ahead, uint64_t spare) {
    LayerCaptureMemory& memory = LayerCaptureMemory::instance();
    if (lane.growth_slot >= 0) {
        std::vector<Sample>* grown = PollStorage(memory, lane.storage, lane.growth_slot);
        if (grown == nullptr) return;
        lane.growth_slot = -1;
        memory.retire(lane.storage);
        lane.storage = grown;
    }
    const uint64_t needed = used + ahead;
    if (lane.storage != nullptr && lane.storage->capacity() >= needed) return;
    lane.growth_slot = RequestStorage(memory, lane.storage, needed + needed / 4 + spare);
}

// Storage of at least `elements` for the end of a take: the lane's own when it is large enough, else
// (the stock fell behind) made here. Null only when memory runs out.
template <typename Sample>
std::vector<Sample>* StorageForJoin(CaptureLane<Sample>& lane, uint64_t elements) {
    LayerCaptureMemory& memory = LayerCaptureMemory::instance();
    if (lane.growth_slot >= 0) {
        if (std::vector<Sample>* grown = PollStorage(memory, lane.storage, lane.growth_slot)) {
            lane.growth_slot = -1;
            memory.retire(lane.storage);
            lane.storage = grown;
        }
    }
    std::vector<Sample>* storage = lane.storage;
    lane.storage = nullptr;
    if (storage != nullptr && storage->capacity() >= elements) {
        storage->clear();
        return storage;
    }
    memory.retire(storage);
    if (elements == 0) return TakeStorage(memory, static_cast<std::vector<Sample>*>(nullptr), 0);
    memory.count_fallback();
    std::vector<Sample>* fresh = nullptr;
    try {
        fresh = new std::vector<Sample>();
        fresh->reserve(static_cast<size_t>(elements));
    } catch (const std::exception&) {
        delete fresh;
        fresh = nullptr;
    }
    return fresh;
}

// Empty storage with room for `elements`, from the stock when it has such, else made here.
template <typename Sample>
std::vector<Sample>* DirectStorage(uint64_t elements) {
    LayerCaptureMemory& memory = LayerCaptureMemory::instance();
    if (std::vector<Sample>* stocked =
            TakeStorage(memory, static_cast<std::vector<Sample>*>(nullptr), elements))
        return stocked;
    memory.count_fallback();
    std::vector<Sample>* fresh = nullptr;
    try {
        fresh = new std::vector<Sample>();
        fresh->reserve(static_cast<size_t>(elements));
    } catch (const std::exception&) {
        delete fresh;
        fresh = nullptr;
    }
    return fresh;
}

// The clip's samples change only here, under the clip's peak mutex, so that a peak reader on the
// user-interface thread sees either the empty clip of the running take or the whole take. While a take
// runs the clip is empty and a peak reader holds the mutex only for that test.
void PublishClipSamples(AudioClip& clip, std::vector<float>*& storage) {
    {
        std::lock_guard<std::mutex> lock(clip.peak_mutex);
        clip.samples.swap(*storage);
    }
    // `storage` now holds the clip's previous samples.
    LayerCaptureMemory::instance().retire(storage);
    storage = nullptr;
}

// Per layer channel, the device buffer it reads (null: silence).
int ResolveSources(const float* const* buffers, const int* map, int map_length, int inputs, int channels,
                   const float* (&sources)[kMaxCaptureChannels]) {
    const int n = std::min(channels, kMaxCaptureChannels);
    for (int k = 0; k < n; ++k) {
        const int source = k < map_length ? map[k] : map[0];
        sources[k] = (source >= 0 && source < inputs) ? buffers[source] : nullptr;
    }
    return n;
}

// Interleaves `frames` frames starting at input frame `from` into `out` (stride `channels`).
void Interleave(const float* const (&sources)[kMaxCaptureChannels], int resolved, int channels, uint32_t from,
                uint32_t frames, float* out) {
    if (channels == 1) {
        const float* s = sources[0];
        if (s != nullptr)
            std::copy(s + from, s + from + frames, out);
        else
            std::fill(out, out + frames, 0.0f);
        return;
    }
    for (uint32_t i = 0; i < frames; ++i) {
        float* frame = out + static_cast<size_t>(i) * channels;
        for (int k = 0; k < channels; ++k) {
            const float* s = k < resolved ? sources[k] : nullptr;
            frame[k] = s != nullptr ? s[from + i] : 0.0f;
        }
    }
}

}  // namespace

// ---- Start and capture memory

void Layer::start_recording() {
    QV_LOG_AS(3, 1) << "Layer::start_recording() layer id: " << Id << std::endl;
    LayerCaptureMemory& memory = LayerCaptureMemory::instance();
    // Started with the audio configuration; this covers hosts that record without one.
    if (!memory.started()) memory.start();

    mark_content_changed();
    recording = 1;
    track->set_recording_state(true);
    const int quantize_mode = track->quantize_mode;
    if (quantize_mode == 3) {
        const int32_t r = RandomIntInRange(22050, 132300);
        const int32_t n = std::max<int32_t>(1, static_cast<int32_t>(track->input_channels.size()));
        sliceLength = r - (r % n);
    }
    if (quantize_mode == 1 || quantize_mode == 2) {
        set_original_bars(0.0);
        set_playback_bars(0.0);
    }
    release_audio_capture();
    release_midi_capture();

    if (clip != nullptr) {
        const int channels = std::max(1, clip->channels);
        {
            std::lock_guard<std::mutex> lock(clip->peak_mutex);
            clip->samples.clear();
        }
        uint64_t direct_frames = 0;
        if (quantize_mode == 3 && sliceLength > 0) {
            direct_frames = static_cast<uint64_t>(sliceLength);
        } else if (!prepare_audio_capture(channels)) {
            direct_frames = static_cast<uint64_t>(kDirectFallbackSeconds * DeviceRate(track));
        }
        if (direct_frames > 0) {
            audioCapture.storage = DirectStorage<float>(direct_frames * static_cast<uint64_t>(channels));
            audioCapture.direct = audioCapture.storage != nullptr;
            captureChannels = audioCapture.direct ? channels : 0;
        }
    }

    if (midiClip != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(midiClip->mutex);
        midiClip->events.clear();
        midiClip->LengthSamples = 0;
        if (quantize_mode == 3 || !prepare_midi_capture()) {
            // The track appends MIDI input to the clip's events directly; room is made here, ahead.
            if (std::vector<MidiEvent>* room = DirectStorage<MidiEvent>(kMidiDirectCaptureEvents)) {
                midiClip->events.swap(*room);
                memory.retire(room);
            }
        }
        midiEventCursor = 0;
        midiLastBlockEnd = -1;
        midiDirectNoteOffRoom = 0;
    }
    PushTrackStateCommand(track->id);
}

bool Layer::prepare_audio_capture(int channels) {
    release_audio_capture();
    captureChannels = std::max(1, channels);
    LayerCaptureMemory& memory = LayerCaptureMemory::instance();
    AudioCaptureLane& lane = audioCapture;
    lane.rings = memory.take_audio_rings();
    int32_t added = 0;
    // A short stock still lets the take begin; the upkeep adds the rest.
    while (lane.rings != nullptr && added < kPrepareAudioBlocks && add_audio_capture_block_()) ++added;
    if (added == 0) {
        release_audio_capture();
        return false;
    }
    lane.storage = memory.take_audio_storage(kStorageAheadBlocks * kAudioCaptureBlockFrames *
                                             static_cast<uint64_t>(captureChannels));
    lane.captured.store(0, std::memory_order_relaxed);
    audioCaptureReady = 1;
    count_capture_();
    return true;
}

bool Layer::prepare_midi_capture() {
    release_midi_capture();
    LayerCaptureMemory& memory = LayerCaptureMemory::instance();
    MidiCaptureLane& lane = midiCapture;
    lane.rings = memory.take_midi_rings();
    int32_t added = 0;
    while (lane.rings != nullptr && added < kPrepareMidiBlocks && add_midi_capture_block_()) ++added;
    if (added == 0) {
        release_midi_capture();
        return false;
    }
    lane.storage = memory.take_midi_storage(kStorageAheadBlocks * kMidiCaptureBlockEvents);
    lane.captured.store(0, std::memory_order_relaxed);
    midiCaptureReady = 1;
    count_capture_();
    return true;
}

void Layer::release_audio_capture() {
    audioCaptureReady = 0;
    audioCapture.release();
    captureChannels = 0;
    count_capture_();
}

void Layer::release_midi_capture() {
    midiCaptureReady = 0;
    midiCapture.release();
    count_capture_();
}

void Layer::count_capture_() {
    const bool capturing = audioCaptureReady || midiCaptureReady;
    if (capturing == (captureCounted != 0) || track == nullptr) return;
    captureCounted = capturing ? 1 : 0;
    track->capturing_layers += capturing ? 1 : -1;
}

namespace {

// Hands the lane's current block to the service side: an empty block goes back to the free ring, a
// filled one to the filled ring (counted as lost when that ring is full).
template <typename Sample>
void FlushCaptureLane(CaptureLane<Sample>& lane) {
    auto* block = lane.current.exchange(nullptr, std::memory_order_acq_rel);
    const uint32_t fill = lane.fill.exchange(0, std::memory_order_acq_rel);
    if (block == nullptr) return;
    if (fill == 0) {
        if (lane.rings != nullptr && lane.rings->free_ring.try_push(block))
            lane.free_blocks.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    block->count = fill;
    FilledCaptureBlock<Sample> filled{block, fill};
    if (lane.rings == nullptr || !lane.rings->filled_ring.try_push(filled))
        lane.lost.fetch_add(1, std::memory_order_relaxed);
}

// Makes a block from the stock the lane's own and offers it on the free ring. A block the ring cannot
// take stays owned and is freed with the capture.
template <typename Sample>
bool AdoptCaptureBlock(CaptureLane<Sample>& lane, CaptureBlock<Sample>* block) {
    if (block == nullptr) return false;
    block->count = 0;
    block->next_owned = lane.owned;
    lane.owned = block;
    if (!lane.rings->free_ring.try_push(block)) return false;
    lane.free_blocks.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// The block the next sample goes into: a full current block is handed on first, and an empty lane takes
// a free block. Null when no free block is left. `fill` is the position inside the returned block.
template <typename Sample>
CaptureBlock<Sample>* WritableCaptureBlock(CaptureLane<Sample>& lane, uint32_t capacity, uint32_t& fill) {
    CaptureBlock<Sample>* block = lane.current.load(std::memory_order_relaxed);
    fill = lane.fill.load(std::memory_order_relaxed);
    if (block != nullptr && fill >= capacity) {
        FlushCaptureLane(lane);
        block = nullptr;
    }
    if (block != nullptr) return block;
    if (lane.rings == nullptr || !lane.rings->free_ring.try_pop(block)) return nullptr;
    lane.free_blocks.fetch_sub(1, std::memory_order_relaxed);
    block->count = 0;
    fill = 0;
    lane.current.store(block, std::memory_order_relaxed);
    lane.fill.store(0, std::memory_order_relaxed);
    return block;
}

}  // namespace

bool Layer::add_audio_capture_block_() {
    if (audioCapture.rings == nullptr || captureChannels < 1) return false;
    return AdoptCaptureBlock(audioCapture, LayerCaptureMemory::instance().take_audio_block(captureChannels));
}

bool Layer::add_midi_capture_block_() {
    if (midiCapture.rings == nullptr) return false;
    return AdoptCaptureBlock(midiCapture, LayerCaptureMemory::instance().take_midi_block());
}

// ---- Capture (inside the block)

uint32_t Layer::capture_audio(const float* const* buffers, const int* map, int map_length, int inputs,
                              uint32_t frames) {
    if (!audioCaptureReady || buffers == nullptr || map == nullptr || map_length <= 0 || frames == 0)
        return 0;
    AudioCaptureLane& lane = audioCapture;
    const int channels = captureChannels;
    const float* sources[kMaxCaptureChannels];
    const int resolved = ResolveSources(buffers, map, map_length, inputs, channels, sources);
    uint32_t taken = 0;
    while (taken < frames) {
        uint32_t fill = 0;
        AudioCaptureBlock* block = WritableCaptureBlock(lane, kAudioCaptureBlockFrames, fill);
        if (block == nullptr) return taken;
        const uint32_t n = std::min(kAudioCaptureBlockFrames - fill, frames - taken);
        Interleave(sources, resolved, channels, taken, n,
                   block->data.get() + static_cast<size_t>(fill) * channels);
        fill += n;
        lane.fill.store(fill, std::memory_order_relaxed);
        lane.captured.fetch_add(n, std::memory_order_relaxed);
        taken += n;
        if (fill >= kAudioCaptureBlockFrames) flush_audio_capture_block_();
    }
    return taken;
}

bool Layer::capture_midi_event(const MidiEvent& event) {
    if (!midiCaptureReady) return false;
    MidiCaptureLane& lane = midiCapture;
    uint32_t fill = 0;
    MidiCaptureBlock* block = WritableCaptureBlock(lane, kMidiCaptureBlockEvents, fill);
    if (block == nullptr) return false;
    block->data[fill] = event;
    lane.fill.store(fill + 1, std::memory_order_relaxed);
    lane.captured.fetch_add(1, std::memory_order_relaxed);
    if ((event.status & 0xF0) == 0x90 && event.data2 > 0)
        lane.note_ons.fetch_add(1, std::memory_order_relaxed);
    if (fill + 1 >= kMidiCaptureBlockEvents) flush_midi_capture_block_();
    return true;
}

void Layer::flush_audio_capture_block_() { FlushCaptureLane(audioCapture); }

void Layer::flush_midi_capture_block_() { FlushCaptureLane(midiCapture); }

uint64_t Layer::direct_capture_room() const {
    const std::vector<float>* storage = audioCapture.storage;
    if (!audioCapture.direct || storage == nullptr || captureChannels < 1) return 0;
    return (storage->capacity() - storage->size()) / static_cast<uint64_t>(captureChannels);
}

uint32_t Layer::write_direct_capture(const float* const* buffers, const int* map, int map_length, int inputs,
                                     uint32_t frames) {
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(frames, direct_capture_room()));
    if (take == 0 || buffers == nullptr || map == nullptr || map_length <= 0) return 0;
    std::vector<float>& storage = *audioCapture.storage;
    const int channels = captureChannels;
    const float* sources[kMaxCaptureChannels];
    const int resolved = ResolveSources(buffers, map, map_length, inputs, channels, sources);
    const size_t at = storage.size();
    storage.resize(at + static_cast<size_t>(take) * channels);  // within the capacity reserved ahead
    Interleave(sources, resolved, channels, 0, take, storage.data() + at);
    audioCapture.captured.fetch_add(take, std::memory_order_relaxed);
    return take;
}

// ---- Upkeep between blocks

void Layer::service_capture() {
    if (audioCaptureReady) {
        AudioCaptureLane& lane = audioCapture;
        CollectFilled(lane);
        if (lane.free_blocks.load(std::memory_order_relaxed) < kAudioRefillBelow) {
            while (lane.free_blocks.load(std::memory_order_relaxed) < kAudioRefillTarget &&
                   add_audio_capture_block_()) {
            }
        }
        const uint64_t ch = static_cast<uint64_t>(std::max(1, captureChannels));
        KeepStorageAhead(lane, lane.captured.load(std::memory_order_relaxed) * ch,
                         kStorageAheadBlocks * kAudioCaptureBlockFrames * ch,
                         kStorageSpareBlocks * kAudioCaptureBlockFrames * ch);
    }
    if (midiCaptureReady) {
        MidiCaptureLane& lane = midiCapture;
        CollectFilled(lane);
        if (lane.free_blocks.load(std::memory_order_relaxed) < kMidiRefillBelow) {
            while (lane.free_blocks.load(std::memory_order_relaxed) < kMidiRefillTarget &&
                   add_midi_capture_block_()) {
            }
        }
        // Room for a closing note-off per note-on as well, made here between blocks: the stop runs
        // inside a block, where the hanging notes of the take are closed without allocating.
        KeepStorageAhead(
            lane,
            lane.captured.load(std::memory_order_relaxed) + lane.note_ons.load(std::memory_order_relaxed),
            2 * kStorageAheadBlocks * kMidiCaptureBlockEvents, kStorageSpareBlocks * kMidiCaptureBlockEvents);
    }
}

// ---- Finish and stop

namespace {

// At stop every captured frame joins the collected list: what the service side already took, the
// partly filled current block, and what reached the filled ring meanwhile.
template <typename Sample>
void CollectEverything(CaptureLane<Sample>& lane) {
    CollectFilled(lane);
    auto* block = lane.current.exchange(nullptr, std::memory_order_acq_rel);
    const uint32_t fill = lane.fill.exchange(0, std::memory_order_acq_rel);
    if (block != nullptr && fill > 0) {
        block->count = fill;
        AppendCollected(lane, block);
    }
    CollectFilled(lane);
}

}  // namespace

void Layer::finish_audio_capture() {
    if (!audioCaptureReady) return;
    audioCaptureReady = 0;
    AudioCaptureLane& lane = audioCapture;
    CollectEverything(lane);

    if (clip != nullptr) {
        const uint64_t channels = static_cast<uint64_t>(std::max(1, captureChannels));
        uint64_t frames = CollectedCount(lane);
        frames = std::min(frames, std::numeric_limits<uint64_t>::max() / channels);
        std::vector<float>* storage = StorageForJoin(lane, frames * channels);
        if (storage != nullptr) {
            uint64_t left = std::min<uint64_t>(frames * channels, storage->capacity());
            for (AudioCaptureBlock* b = lane.collected_head; b != nullptr && left > 0;
                 b = b->next_collected) {
                const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(b->count) * channels, left);
                storage->insert(storage->end(), b->data.get(), b->data.get() + n);
                left -= n;
            }
            PublishClipSamples(*clip, storage);
        }
    }
    lane.release();
    captureChannels = 0;
    count_capture_();
}

void Layer::finish_midi_capture() {
    if (!midiCaptureReady) return;
    midiCaptureReady = 0;
    MidiCaptureLane& lane = midiCapture;
    CollectEverything(lane);

    if (midiClip != nullptr) {
        const uint64_t events = CollectedCount(lane);
        std::vector<MidiEvent>* storage =
            StorageForJoin(lane, events + lane.note_ons.load(std::memory_order_relaxed));
        if (storage != nullptr) {
            for (MidiCaptureBlock* b = lane.collected_head; b != nullptr; b = b->next_collected)
                storage->insert(storage->end(), b->data.get(), b->data.get() + b->count);
            {
                std::lock_guard<std::recursive_mutex> lock(midiClip->mutex);
                midiClip->events.swap(*storage);
            }
            LayerCaptureMemory::instance().retire(storage);
        }
    }
    lane.release();
    count_capture_();
}

void Layer::publish_direct_audio_capture_() {
    AudioCaptureLane& lane = audioCapture;
    if (!lane.direct || lane.storage == nullptr) return;
    if (clip != nullptr) {
        PublishClipSamples(*clip, lane.storage);
    }
    lane.release();
    captureChannels = 0;
}

void Layer::stop_recording() {
    QV_LOG_AS(3, 3) << "Layer::stop_recording() START" << std::endl;
    float stopped_at = position;
    const int quantize_mode = track->quantize_mode;
    TrackSession* const song = track->song;
    const Metro* const metro = song != nullptr ? song->metro : nullptr;
    double bar_fraction = metro != nullptr ? metro->get_phase() : 0.0;
    if (!std::isfinite(bar_fraction) || bar_fraction < 0.0) bar_fraction = 0.0;
    if (bar_fraction > 1.0) bar_fraction = std::fmod(bar_fraction, 1.0);

    // A take ended by the bar handler captured the whole block that crossed the bar line: the frames
    // at or past the line belong to the next bar. Cut them off, so that a take is exactly its bars
    // long and its loop, restarted at its own length, stays on the bar for as long as it plays.
    const int32_t past_bar_line = quantize_mode != 3 ? std::max(0, BarLineFramesPast(song)) : 0;

    recording = 0;
    finish_audio_capture();
    finish_midi_capture();
    publish_direct_audio_capture_();

    const double rate = DeviceRate(track);
    uint64_t frames = 0;
    if (clip != nullptr) {
        const uint64_t channels = static_cast<uint64_t>(std::max(1, clip->channels));
        const uint64_t captured = clip->samples.size() / channels;
        if (past_bar_line > 0 && captured > static_cast<uint64_t>(past_bar_line)) {
            // Shrinking keeps the storage: nothing is allocated or freed here.
            std::lock_guard<std::mutex> lock(clip->peak_mutex);
            clip->samples.resize((captured - static_cast<uint64_t>(past_bar_line)) * channels);
        }
        frames = clip->samples.size() / channels;
        QV_LOG_AS(3, 3) << "RECORDED LAYER'S AUDIOCLIP DURATION: " << frames << std::endl;
        clip->set_length_frames(static_cast<int32_t>(std::min<uint64_t>(frames, INT32_MAX)));
        StartPoint = 0.0f;
        EndPoint = frames >= 2 ? static_cast<float>(frames - 1) : 0.0f;
        bump_change_count();
        seek(frames == 0 ? -1.0f : 0.0f, 0.0f);

        const LayerFadePreferences prefs = LayerCaptureMemory::instance().fade_preferences();
        double fade_max = prefs.fade_ms_max;
        if (!std::isfinite(fade_max) || fade_max < 0.1 || fade_max > 1000.0) fade_max = 100.0;
        const int32_t in_ms_frames = LayerFadeFrames(prefs.fade_in_ms, fade_max, rate);
        const int32_t out_ms_frames = LayerFadeFrames(prefs.fade_out_ms, fade_max, rate);
        const int64_t total = static_cast<int64_t>(std::min<uint64_t>(frames, INT32_MAX));
        auto percent_of = [total](int32_t percent) {
            const double v = std::round(static_cast<double>(percent) / 100.0 * static_cast<double>(total));
            return static_cast<int32_t>(std::min<double>(static_cast<double>(total), std::max(0.0, v)));
        };
        if (prefs.fade_in_percent_mode && FadeIn == in_ms_frames) FadeIn = percent_of(prefs.fade_in_percent);
        if (prefs.fade_out_percent_mode && FadeOut == out_ms_frames)
            FadeOut = percent_of(prefs.fade_out_percent);
        FadeIn = static_cast<int32_t>(std::clamp<int64_t>(FadeIn, 0, total));
        FadeOut = static_cast<int32_t>(std::clamp<int64_t>(FadeOut, 0, std::max<int64_t>(0, total - FadeIn)));
    }

    const bool has_audio = frames > 0;
    bool has_midi = false;
    int32_t midi_length = 0;
    if (midiClip != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(midiClip->mutex);
        if (midiClip->LengthSamples == 0 && !midiClip->events.empty()) {
            uint32_t last = 0;
            for (const MidiEvent& e : midiClip->events) last = std::max(last, e.sampleOffset);
            midiClip->LengthSamples = static_cast<int32_t>(std::min<uint64_t>(uint64_t{last} + 1, INT32_MAX));
        }
        // The bar line ended the take inside the last block: the clip ends on the line, and the few
        // events played after it are pulled in to its last frame when the clip is normalised.
        const double on_line = std::floor(stopped_at) - past_bar_line;
        if (past_bar_line > 0 && on_line > 0.0 && midiClip->LengthSamples > on_line) {
            midiClip->LengthSamples = static_cast<int32_t>(on_line);
            stopped_at = static_cast<float>(on_line);
        }
        has_midi = midiClip->LengthSamples > 0 || !midiClip->events.empty();
    }

    bool recorded = false;
    if (has_audio || has_midi) {
        if (has_midi) {
            {
                std::lock_guard<std::recursive_mutex> lock(midiClip->mutex);
                const double at = std::floor(stopped_at);
                if (at > 0.0 && at > midiClip->LengthSamples)
                    midiClip->LengthSamples = static_cast<int32_t>(std::min<double>(at, INT32_MAX));
                normalize_midi_clip();
                midi_length = midiClip->LengthSamples;
            }
            StartPoint = 0.0f;
            EndPoint = midi_length >= 2 ? static_cast<float>(midi_length - 1) : 0.0f;
            bump_change_count();
            seek(midi_length > 0 ? 0.0f : -1.0f, 0.0f);
            reset_midi_state();
        }
        if (quantize_mode == 1 || quantize_mode == 2) {
            double bars = PlaybackBars.load();
            double bpm = metro != nullptr ? static_cast<double>(metro->get_bpm()) : 120.0;
            if (!PositiveFinite(bpm)) bpm = 120.0;
            const double formula_frames_per_bar = 60.0 / bpm * rate * 4.0;
            if (has_midi) {
                if (PositiveFinite(formula_frames_per_bar) && midi_length > 0)
                    bars = std::max(1.0, std::round(midi_length / formula_frames_per_bar));
            } else {
                double frames_per_bar =
                    metro != nullptr ? static_cast<double>(metro->get_samples_per_bar()) : 0.0;
                if (!PositiveFinite(frames_per_bar)) frames_per_bar = formula_frames_per_bar;
                const double nearest = std::round(static_cast<double>(frames) / frames_per_bar);
                if (frames > 0 && nearest > 0.0) bars = nearest;
            }
            if (!PositiveFinite(bars)) bars = 1.0;
            set_playback_bars(bars);
            set_original_bars(bars);
        }
        recorded = true;
    } else if (clip == nullptr) {
        seek(-1.0f, 0.0f);
    }

    // The take is measured against the session tempo once its bar count is known; the first take of an
    // empty session becomes the master clip and fixes the tempo and the bar length.
    if (song != nullptr) song->check_if_is_master(this, false, -1);

    active = recorded ? 1 : 0;
    track->set_recording_state(false);
    if (recorded) {
        track->set_playing(true);
        if (quantize_mode == 1 || quantize_mode == 2) {
            set_loop_cycle(0);
            memory.layer_bar_phase = bar_fraction;
            memory.last_bar_fraction = bar_fraction;
            memory.smoothed_bpm = -1.0;
            memory.locked_previous_phase = -1.0;
        }
        if (past_bar_line > 0) StartLayerPastBarLine(*this, past_bar_line);
        if (scene != nullptr) {
            track->last_recorded_scene = scene->id;
            int32_t index = Id;
            if (index < 0) {
                const auto it = std::find(scene->layers.begin(), scene->layers.end(), this);
                index = it != scene->layers.end() ? static_cast<int32_t>(it - scene->layers.begin()) : -1;
            }
            track->last_recorded_layer = index;
        }
        if (song != nullptr) song->mark_modified();
    }

    UiCommand ended;
    ended.emplace<220>(ui_cmd::LayerRecordingEndedPayload{
        track->id, scene != nullptr ? scene->id : -1, Id, static_cast<uint8_t>(recorded ? 1 : 0),
        song != nullptr ? song->projectSessionGeneration : 0});
    TryPushUiCommand(ended);
    PushTrackStateCommand(track->id);
    if (scene != nullptr) PublishCellLayersOrDefer(song, track->id, scene->id);
    QV_LOG_AS(3, 1) << "Layer::stop_recording END" << std::endl;
}

void Layer::calculate_bpm_and_bars_length() {
    const uint64_t frames = clip_frames();
    const int channels = clip != nullptr ? clip->channels : 0;
    double rate = clip != nullptr ? clip->sample_rate : 0.0;
    if (!PositiveFinite(rate)) rate = DeviceRate(track);
    double bars = 1.0;
    double bpm = 120.0;
    EstimateBpmAndBars(static_cast<int>(std::min<uint64_t>(frames, INT32_MAX)), &bars, &bpm, rate);
    OriginalBars = bars;
    bump_change_count();
    OriginalBpm = bpm;
    bump_change_count();
    QV_LOG_AS(3, 1) << "CLIP ID: " << (clip != nullptr ? clip->id : -1) << " DURATION: " << frames
                    << " N.CHANNELS: " << channels << " RESULT BARS : " << bars << " RESULT BPM : " << bpm
                    << std::endl;
}
