// Track::process_block, the per-block routine of a track: prologue and epilogue; the audio/MIDI branch
// (monitoring, layer work lists, capture, playback mix, the MIDI stages of track_midi_process, input
// monitoring, declick, plug-in chain, sampler step, equaliser, balance, gain and fader, meters); the
// return FX branch's chain and output stage; the hand-over to the record/monitor branch; and the
// recording upkeep between blocks. Core thread: the block runs inside the block renderer and takes
// none of the track's mutexes; it skips a track that is being rebuilt (the block handshake of
// track_buffers.cpp) and allocates nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include "foundation/audio_config.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "plugins/iplugin.h"
#include "plugins/plugin_factory.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/take_bar_line.h"
#include "tracks/timed_queue_action.h"
#include "tracks/track.h"
#include "tracks/track_midi_process.h"
#include "tracks/track_session.h"

namespace {

constexpr int kMaxBlockChannels = 64;
constexpr uint32_t kMeterWindowFrames = 1024;

// Shared by every track: the serial that tells layers which block prepared them.
std::atomic<uint64_t> g_block_serial{0};

uint64_t NowNanos() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint32_t MicrosBetween(uint64_t start_ns, uint64_t end_ns) {
    return static_cast<uint32_t>(std::min<uint64_t>((end_ns - start_ns) / 1000, UINT32_MAX));
}

uint32_t MicrosSince(uint64_t start_ns) { return MicrosBetween(start_ns, NowNanos()); }

void RaiseTo(std::atomic<uint32_t>& value, uint32_t candidate) {
    uint32_t seen = value.load(std::memory_order_relaxed);
    while (candidate > seen && !value.compare_exchange_weak(seen, candidate, std::memory_order_relaxed)) {
    }
}

void StoreMeter(Track& t, size_t index, float value) {
    std::atomic_ref<float>(t.meters[index]).store(value, std::memory_order_relaxed);
}

bool HasFrames(const std::vector<float>& channel, size_t frames) { return channel.size() == frames; }

// Everything the stages of one block share, resolved once per block.
struct BlockFrame {
    Track& track;
    TrackSession* song;
    size_t frames;
    bool midi_track = false;
    bool internal_input = false;
    int input_list[kMaxBlockChannels] = {};
    int input_count = 0;
    int output_list[kMaxBlockChannels] = {};
    int output_count = 0;
    const float* const* device_inputs = nullptr;
    int device_input_count = 0;
    const BlockMidiEvent* events = nullptr;
    int event_count = 0;
    std::shared_ptr<IPlugin> plugins[kTrackPluginSlots] = {};
    bool bypassed[kTrackPluginSlots] = {};
};

void SnapshotSlots(BlockFrame& f) {
    for (int i = 0; i < kTrackPluginSlots; ++i) {
        const PluginFactory* factory = f.track.plugin_slots[static_cast<size_t>(i)];
        if (factory == nullptr) continue;
        f.plugins[i] = factory->getPlugin();
        f.bypassed[i] = factory->isBypassed();
    }
}

// Device input into the input buffer, for monitoring (and plug-ins fed by it).
void DeviceInputToInputBuffer(BlockFrame& f) {
    Track& t = f.track;
    if (f.input_count == 0) return;
    auto device_channel = [&](int channel) -> const float* {
        return channel >= 0 && channel < f.device_input_count ? f.device_inputs[channel] : nullptr;
    };
    if (f.input_count == 1) {
        const float* source = device_channel(f.input_list[0]);
        if (source == nullptr) return;
        for (size_t k = 0; k < std::min<size_t>(2, t.input_buffer.size()); ++k) {
            if (HasFrames(t.input_buffer[k], f.frames))
                std::copy(source, source + f.frames, t.input_buffer[k].begin());
        }
        return;
    }
    const size_t n = std::min<size_t>(static_cast<size_t>(f.input_count), t.input_buffer.size());
    for (size_t k = 0; k < n; ++k) {
        const float* source = device_channel(f.input_list[k]);
        if (source != nullptr && HasFrames(t.input_buffer[k], f.frames))
            std::copy(source, source + f.frames, t.input_buffer[k].begin());
    }
}

void CountOverflow(Track& t, const Layer* layer) {
    t.block_stats.capture_overflows.fetch_add(1, std::memory_order_relaxed);
    t.block_stats.last_overflow_layer.store(layer->Id, std::memory_order_relaxed);
}

// The device channel each captured channel reads (-1: none); returns the number of entries.
int CaptureChannelMap(const BlockFrame& f, int (&map)[kMaxBlockChannels]) {
    const int count = std::max(1, f.input_count);
    for (int k = 0; k < count; ++k)
        map[k] = f.input_count == 0 ? -1 : (k < f.input_count ? f.input_list[k] : f.input_list[0]);
    return count;
}

void ClearRecordMeters(Track& t) {
    for (size_t i = 4; i < 8; ++i) StoreMeter(t, i, 0.0f);
}

// The record meters: the level of what the track takes in (or would take in) to record.
// Runs on the core thread inside a block: no locks, no allocation.
void MeterRecordInput(BlockFrame& f, const int (&map)[kMaxBlockChannels], int count) {
    Track& t = f.track;
    auto in_range = [&](int channel) {
        return channel >= 0 && channel < f.device_input_count && f.device_inputs[channel] != nullptr;
    };
    const int left = map[0];
    const int right = count > 1 ? map[1] : map[0];
    const float* l_src = in_range(left) ? f.device_inputs[left] : nullptr;
    const float* r_src = in_range(right) ? f.device_inputs[right] : nullptr;
    double sum_l = 0.0, sum_r = 0.0;
    float peak_l = 0.0f, peak_r = 0.0f;
    for (size_t i = 0; i < f.frames; ++i) {
        const float l = l_src != nullptr ? l_src[i] : 0.0f;
        const float r = r_src != nullptr ? r_src[i] : l;
        sum_l += static_cast<double>(l) * l;
        sum_r += static_cast<double>(r) * r;
        peak_l = std::max(peak_l, std::fabs(l));
        peak_r = std::max(peak_r, std::fabs(r));
    }
    const double n = static_cast<double>(f.frames);
    StoreMeter(t, 4, static_cast<float>(std::sqrt(sum_l / n)));
    StoreMeter(t, 5, static_cast<float>(std::sqrt(sum_r / n)));
    StoreMeter(t, 6, peak_l);
    StoreMeter(t, 7, peak_r);
}

bool HasDeviceInput(const BlockFrame& f) { return f.device_inputs != nullptr && f.device_input_count > 0; }

// An armed track that does not capture still shows its input on the record meters, so that a
// performer can set the level before the take; otherwise they rest at 0.
// Runs on the core thread inside a block: no locks, no allocation.
void MeterArmedInput(BlockFrame& f) {
    if (f.midi_track || !f.track.is_armed() || !HasDeviceInput(f)) return ClearRecordMeters(f.track);
    int map[kMaxBlockChannels];
    const int count = CaptureChannelMap(f, map);
    MeterRecordInput(f, map, count);
}

// Record meters and the capture of device input into the recording layers. True when a random-length
// take reached its length.
bool CaptureAudio(BlockFrame& f) {
    Track& t = f.track;
    if (!HasDeviceInput(f)) {
        ClearRecordMeters(t);
        return false;
    }
    int map[kMaxBlockChannels];
    const int count = CaptureChannelMap(f, map);
    MeterRecordInput(f, map, count);

    bool slice_ended = false;
    const uint32_t frames = static_cast<uint32_t>(f.frames);
    for (Layer* layer : t.capture_layers) {
        const int start = std::max(0, static_cast<int>(layer->position));
        if (layer->audio_capture_ready()) {
            const uint32_t taken =
                layer->capture_audio(f.device_inputs, map, count, f.device_input_count, frames);
            if (taken < frames) CountOverflow(t, layer);
            layer->seek_frame(start + static_cast<int>(taken), false);
            continue;
        }
        uint32_t want = frames;
        if (t.quantize_mode == 3) {
            const int slice = std::max(0, layer->sliceLength);
            want = start < slice ? std::min<uint32_t>(frames, static_cast<uint32_t>(slice - start)) : 0;
            if (want == 0) slice_ended = true;
        }
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(want, layer->direct_capture_room()));
        if (take < want) CountOverflow(t, layer);
        if (take > 0) {
            layer->write_direct_capture(f.device_inputs, map, count, f.device_input_count, take);
            layer->seek_frame(start + static_cast<int>(take), false);
        }
        if (t.quantize_mode == 3 && layer->sliceLength > 0 &&
            start + static_cast<int>(take) >= layer->sliceLength)
            slice_ended = true;
    }
    return slice_ended;
}

// A random-length take reached its length: the track stops recording and, with continuous overdub
// (as it was before the stop), starts the next take at once.
void EndRandomLengthTake(Track& t) {
    const bool overdub = t.continuous_overdub;
    t.stop_recording();
    if (overdub) {
        t.record();
        return;
    }
    // A press that asked this take to end at the next bar line has nothing left to end: left queued, it
    // would show the cell waiting to record until that bar line.
    if (t.recording_triggered && t.song != nullptr) {
        t.song->withdraw_timed_actions_(t.id, 1u << StopRecording, -1);
        t.set_recording_triggered(false);
    }
}

void MixPlayback(BlockFrame& f, float playback_gain) {
    Track& t = f.track;
    if (t.output_buffer.empty() || !HasFrames(t.output_buffer[0], f.frames)) return;
    float* out0 = t.output_buffer[0].data();
    float* out1 = t.output_buffer.size() > 1 && HasFrames(t.output_buffer[1], f.frames)
                      ? t.output_buffer[1].data()
                      : out0;
    // Layer by layer: each output frame still receives the layers in list order. The frames of a layer
    // come a run at a time (a whole block of plain playback at once) and are mixed in loops the
    // compiler vectorises; the arithmetic per frame is the same.
    constexpr size_t kRunFrames = 256;
    float left[kRunFrames];
    float right[kRunFrames];
    const size_t count = t.play_layers.size();
    for (size_t i = 0; i < count; ++i) {
        Layer* layer = t.play_layers[i];
        // Four layers ahead the state, two layers ahead the samples (their state fetched two layers ago):
        // a layer of plain playback renders faster than the memory answers.
        if (i + 4 < count) t.play_layers[i + 4]->prefetch_render_state();
        if (i + 2 < count) t.play_layers[i + 2]->prefetch_render_samples();
        const float g = playback_gain * t.play_layer_gain[i];
        const float gl = t.play_pan_left[i];
        const float gr = t.play_pan_right[i];
        const bool mono = t.play_mono[i] != 0;
        size_t k = 0;
        while (k < f.frames) {
            const int wanted = static_cast<int>(std::min<size_t>(f.frames - k, kRunFrames));
            const int n = layer->render_frames(left, right, wanted);
            float* o0 = out0 + k;
            float* o1 = out1 + k;
            if (o0 == o1) {
                // One output channel: both sides land on it, left first, as frame by frame.
                for (int j = 0; j < n; ++j) {
                    const float v = mono ? left[j] * g : 0.0f;
                    o0[j] += mono ? v * gl : left[j] * g * gl;
                    o1[j] += mono ? gr * v : gr * (right[j] * g);
                }
            } else if (mono) {
                for (int j = 0; j < n; ++j) {
                    const float v = left[j] * g;
                    o0[j] += v * gl;
                    o1[j] += gr * v;
                }
            } else {
                for (int j = 0; j < n; ++j) {
                    o0[j] += left[j] * g * gl;
                    o1[j] += gr * (right[j] * g);
                }
            }
            k += static_cast<size_t>(n);
        }
    }
}

// Admits a slot of the chain (the caller's selection rule), given its plug-in.
using SlotRule = bool (*)(IPlugin& plugin, bool instruments_run);

bool AudioMidiSlotRule(IPlugin& plugin, bool instruments_run) {
    return plugin.isInstrument() ? instruments_run : plugin.isTransportPlaying();
}

bool ReturnSlotRule(IPlugin& plugin, bool) { return plugin.isTransportPlaying(); }

// The block's MIDI event buffer: one per rendering thread, reused block after block (the stages fill
// it from its count; only the count and the flags need clearing).
TrackMidiBlock& BlockMidiBuffer() {
    static thread_local TrackMidiBlock block;
    block.count = 0;
    block.panic_added = block.panic_needed = block.released_pending = false;
    block.to_plugins = block.to_output = block.has_instrument = block.has_active_instrument = false;
    block.midi_activity = block.instruments_run = false;
    return block;
}

// The plug-in chain on the output buffer, with its timing. `run` false stores an idle chain.
void RunPluginChain(BlockFrame& f, bool run, bool instruments_run, SlotRule rule) {
    Track& t = f.track;
    TrackBlockStats& stats = t.block_stats;
    const uint64_t chain_start = run ? NowNanos() : 0;
    uint32_t slowest = 0;
    int32_t slowest_slot = -1;
    if (run && !t.output_buffer.empty()) {
        float* built[kMaxBlockChannels];
        const int built_count = static_cast<int>(std::min<size_t>(t.output_buffer.size(), kMaxBlockChannels));
        for (int k = 0; k < built_count; ++k) built[k] = t.output_buffer[static_cast<size_t>(k)].data();
        float** channels = built;
        int channel_count = built_count;
        const int frames = static_cast<int>(f.frames);
        for (int slot = 0; slot < kTrackPluginSlots; ++slot) {
            IPlugin* plugin = f.plugins[slot].get();
            if (plugin == nullptr || f.bypassed[slot] || !plugin->isLoaded() ||
                !rule(*plugin, instruments_run))
                continue;
            const uint64_t slot_start = NowNanos();
            const int outputs = plugin->getNumOutputs();
            float** result = plugin->processChunk(channels, channel_count, outputs, frames);
            const uint32_t us = MicrosSince(slot_start);
            if (result == nullptr) continue;
            // A plug-in that passes audio through hands back the array it was given, which holds only
            // the channels it received: its output count must not reach past them.
            channel_count = result == channels ? std::min(channel_count, outputs) : outputs;
            channels = result;
            if (us > slowest) {
                slowest = us;
                slowest_slot = slot;
            }
        }
        if (channels != built) {
            const size_t outs = t.output_buffer.size();
            if (channel_count == 1 && outs >= 2) {
                for (size_t k = 0; k < 2; ++k) {
                    if (channels[0] != nullptr && HasFrames(t.output_buffer[k], f.frames))
                        std::copy(channels[0], channels[0] + f.frames, t.output_buffer[k].begin());
                }
            } else {
                const size_t n = std::min<size_t>(static_cast<size_t>(std::max(channel_count, 0)), outs);
                for (size_t k = 0; k < n; ++k) {
                    if (channels[k] != nullptr && HasFrames(t.output_buffer[k], f.frames))
                        std::copy(channels[k], channels[k] + f.frames, t.output_buffer[k].begin());
                }
            }
        }
    }
    const uint32_t chain_us = run ? MicrosSince(chain_start) : 0;
    GetEngineBlockTimings().plugin_us.fetch_add(chain_us, std::memory_order_relaxed);
    stats.plugin_total_us.fetch_add(chain_us, std::memory_order_relaxed);
    stats.plugin_last_us.store(chain_us, std::memory_order_relaxed);
    stats.slowest_plugin_us.store(slowest, std::memory_order_relaxed);
    stats.slowest_plugin_slot.store(slowest_slot, std::memory_order_relaxed);
    RaiseTo(stats.plugin_highest_us, chain_us);
    if (slowest_slot != -1 && slowest > stats.highest_single_plugin_us.load(std::memory_order_relaxed)) {
        stats.highest_single_plugin_us.store(slowest, std::memory_order_relaxed);
        stats.highest_single_plugin_slot.store(slowest_slot, std::memory_order_relaxed);
    }
}

void MeterOutput(Track& t, const float* const side[2], size_t frames);

// Equaliser, balance, gain and fader into the process (pre-fader) and output buffers, then the output
// meters over windows of 1024 frames.
void OutputStage(BlockFrame& f) {
    Track& t = f.track;
    const bool eq_flat =
        std::all_of(t.eq_gain_db.begin(), t.eq_gain_db.end(), [](float g) { return g == 0.0f; });
    const float volume = t.muted ? 0.0f : t.volume;
    const size_t n = std::min<size_t>(static_cast<size_t>(f.output_count), t.output_buffer.size());
    for (size_t k = 0; k < n; ++k) {
        std::vector<float>& out = t.output_buffer[k];
        if (!HasFrames(out, f.frames)) continue;
        float* process = k < t.process_buffer.size() && HasFrames(t.process_buffer[k], f.frames)
                             ? t.process_buffer[k].data()
                             : nullptr;
        const float balance = k == 0 ? t.pan_gain_left : (k == 1 ? t.pan_gain_right : 1.0f);
        const float g = t.gain * balance;
        TrackEqualizer* eq = eq_flat ? nullptr : (k == 0 ? t.eq_a.get() : (k == 1 ? t.eq_b.get() : nullptr));
        float* o = out.data();
        // The same arithmetic as one pass of x -> EQ -> gain -> (tap) -> volume per frame, in loops the
        // compiler can vectorise.
        if (eq != nullptr) {
            for (size_t i = 0; i < f.frames; ++i) o[i] = eq->process_sample(o[i]);
        }
        if (process != nullptr) {
            for (size_t i = 0; i < f.frames; ++i) {
                const float y = o[i] * g;
                process[i] = y;
                o[i] = y * volume;
            }
        } else {
            for (size_t i = 0; i < f.frames; ++i) o[i] = (o[i] * g) * volume;
        }
    }

    const float* side[2] = {nullptr, nullptr};
    for (size_t s = 0; s < 2; ++s) {
        if (s < t.output_buffer.size() && HasFrames(t.output_buffer[s], f.frames))
            side[s] = t.output_buffer[s].data();
    }
    MeterOutput(t, side, f.frames);
}

// The output meters over windows of 1024 frames; a side without samples (null) is silence.
void MeterOutput(Track& t, const float* const side[2], size_t frames) {
    // The meter window in runs up to its end: per side the same sums in the same order as frame by
    // frame, kept in registers instead of the track's fields.
    size_t i = 0;
    while (i < frames) {
        const uint32_t filled = t.meter_window_frames;
        const size_t room = filled < kMeterWindowFrames ? kMeterWindowFrames - filled : 1;
        const size_t run = std::min(room, frames - i);
        for (size_t s = 0; s < 2; ++s) {
            if (side[s] == nullptr) continue;
            // Silence (either zero) adds exactly nothing to the sum or the peak; a quick test of the
            // whole run spares the serial sum on tracks that play nothing.
            uint32_t any = 0;
            for (size_t j = i; j < i + run; ++j) {
                uint32_t bits;
                std::memcpy(&bits, &side[s][j], sizeof bits);
                any |= bits & 0x7fffffffu;
            }
            if (any == 0) continue;
            double sum = t.meter_window_sum_squares[s];
            float peak = t.meter_window_peak[s];
            for (size_t j = i; j < i + run; ++j) {
                const float v = side[s][j];
                sum += static_cast<double>(v) * v;
                peak = std::max(peak, std::fabs(v));
            }
            t.meter_window_sum_squares[s] = sum;
            t.meter_window_peak[s] = peak;
        }
        i += run;
        t.meter_window_frames = filled + static_cast<uint32_t>(run);
        if (t.meter_window_frames < kMeterWindowFrames) continue;
        for (size_t s = 0; s < 2; ++s) {
            const float rms =
                static_cast<float>(std::sqrt(t.meter_window_sum_squares[s] * (1.0 / kMeterWindowFrames)));
            t.meter_last_rms[s] = rms;
            t.meter_last_peak[s] = t.meter_window_peak[s];
            StoreMeter(t, s, rms);
            StoreMeter(t, 2 + s, t.meter_window_peak[s]);
            t.meter_highest_rms[s] = std::max(t.meter_highest_rms[s], rms);
            t.meter_window_sum_squares[s] = 0.0;
            t.meter_window_peak[s] = 0.0f;
        }
        t.meter_window_frames = 0;
    }
}

// Whether the track monitors its input this block, and the monitor/playback gain pair.
struct Monitoring {
    bool active = false;
    float input_gain = 0.0f;
    float playback_gain = 0.0f;
};

Monitoring MonitoringOf(const BlockFrame& f) {
    const Track& t = f.track;
    Monitoring m;
    if (t.monitor_style == 1) {
        m.active = true;
    } else if (t.monitor_style == 0) {
        if (f.midi_track) {
            m.active = t.armed != 0;
        } else {
            const bool without_arm = t.monitor_auto_behavior == -1 ? IsMonitorAutoIndependentOfArm()
                                                                   : t.monitor_auto_behavior == 0;
            m.active = without_arm || t.armed != 0;
        }
    }
    const GainPair gains =
        MonitorPlaybackGains(t.monitor_style, m.active, t.mon, GetMonMixCurve(), !f.midi_track);
    m.input_gain = f.midi_track ? 0.0f : gains.first;
    m.playback_gain = gains.second;
    return m;
}

// Empties the block's work lists; their capacity stays, so the core thread never grows them.
void ClearWorkLists(Track& t) {
    t.capture_layers.clear();
    t.play_layers.clear();
    t.play_layer_gain.clear();
    t.play_pan_left.clear();
    t.play_pan_right.clear();
    t.play_mono.clear();
    t.midi_play_layers.clear();
}

// The cell's sampler step, one sixteenth note at the Song's tempo.
void AdvanceSamplerStep(BlockFrame& f, Scene& scene) {
    Track& t = f.track;
    if (t.output_buffer.size() >= 2 && HasFrames(t.output_buffer[0], f.frames) &&
        HasFrames(t.output_buffer[1], f.frames)) {
        const double bpm = f.song->get_bpm();
        const double rate = t.audio_config->getSampleRate();
        const double period = 60.0 / (bpm * 4.0) * rate;
        if (std::isfinite(period) && period > 0.0) t.advance_cycle_index_(scene, f.frames, period);
    }
}

void AudioMidiBranch(BlockFrame& f) {
    Track& t = f.track;
    TrackSession& song = *f.song;
    Scene* scene = t.current_scene_slot();
    if (scene == nullptr) return;
    SnapshotSlots(f);

    const Monitoring monitoring = MonitoringOf(f);
    const bool monitor_active = monitoring.active;
    const float input_gain = monitoring.input_gain;
    const float playback_gain = monitoring.playback_gain;

    if (!f.midi_track && !f.internal_input && f.device_inputs != nullptr && f.device_input_count > 0 &&
        !t.input_buffer.empty() && monitor_active)
        DeviceInputToInputBuffer(f);

    // Looked at before it is taken: the locked exchange costs every track every block, the request
    // is rare.
    if (t.plugin_tail_request.load(std::memory_order_relaxed) != 0 &&
        t.plugin_tail_request.exchange(0, std::memory_order_acq_rel) != 0) {
        const double rate = t.audio_config->getSampleRate();
        t.plugin_tail_blocks = std::max(1, static_cast<int32_t>(2.0 * rate / static_cast<double>(f.frames)));
    }
    bool effects_active = false;
    if (t.playing || t.recording || (monitor_active && input_gain > 0.0f) || t.plugin_tail_blocks != 0) {
        for (int i = 0; i < kTrackPluginSlots && !effects_active; ++i) {
            IPlugin* plugin = f.plugins[i].get();
            effects_active = plugin != nullptr && !f.bypassed[i] && plugin->isTransportPlaying() &&
                             !plugin->isInstrument();
        }
    }

    // Work lists, in slot order. Their capacity is reserved at construction; a list that is full
    // leaves further layers out of this block rather than grow on the core thread.
    ClearWorkLists(t);
    TrackMidiBlock& midi = BlockMidiBuffer();
    if (f.midi_track) TrackMidiPublishClipEdits(t, *scene, midi);
    // One pass over the cell's busy slots builds the work lists and refreshes the published playback
    // state of audio layers that will not be rendered (when it went stale, so the page's playheads
    // stay right); it also notes whether a slot outside the lists keeps the track busy. Most slots of
    // a cell are free and idle, and the cell's slot map skips them without touching them.
    const uint64_t serial = g_block_serial.fetch_add(1, std::memory_order_relaxed) + 1;
    LayerBlockContext context = MakeLayerBlockContext(&t);
    context.frames_per_buffer = static_cast<int>(f.frames);
    const uint64_t epoch = song.transportEpoch.load(std::memory_order_acquire);
    const bool build_lists = t.playing || t.recording;
    const bool song_playing = song.transport_running.load(std::memory_order_acquire);
    bool busy_outside_lists = false;
    scene->for_each_busy_slot([&](Layer* layer) {
        bool listed = false;
        bool played = false;
        const bool material = f.midi_track ? layer->midiClip != nullptr : layer->clip != nullptr;
        if (build_lists && material) {
            if (layer->recording && t.capture_layers.size() < t.capture_layers.capacity()) {
                t.capture_layers.push_back(layer);
                listed = true;
            }
            if ((song_playing || !t.recording) && layer->active && !layer->free) {
                if (f.midi_track) {
                    if (t.midi_play_layers.size() < t.midi_play_layers.capacity()) {
                        t.midi_play_layers.push_back(layer);
                        listed = true;
                    }
                } else if (t.play_layers.size() < t.play_layers.capacity()) {
                    t.play_layers.push_back(layer);
                    t.play_layer_gain.push_back(t.monitor_style == 1 ? 0.0f : layer->Gain * layer->Volume);
                    t.play_pan_left.push_back(layer->panGainLeft);
                    t.play_pan_right.push_back(layer->panGainRight);
                    // Filled in from the clip as the layer is prepared, when the clip is in cache.
                    t.play_mono.push_back(0);
                    listed = played = true;
                }
            }
        }
        if (!listed && !layer->free && (layer->active || layer->recording)) busy_outside_lists = true;
        if (played || layer->free || layer->clip == nullptr) return;
        LayerPlaybackSnapshot snapshot;
        const bool read = layer->read_playback_snapshot(snapshot);
        if (!read || layer->change_count() != snapshot.changeCount || epoch != snapshot.epoch)
            layer->prepare_block(serial, false, context);
    });
    for (size_t i = 0; i < t.play_layers.size(); ++i) {
        // Four layers ahead the layer, two ahead what it points to (read from lines fetched by then).
        if (i + 4 < t.play_layers.size()) t.play_layers[i + 4]->prefetch_block_state();
        if (i + 2 < t.play_layers.size()) t.play_layers[i + 2]->prefetch_block_targets();
        Layer* layer = t.play_layers[i];
        t.play_mono[i] = layer->clip->channels < 2 ? 1 : 0;
        layer->prepare_block(serial, true, context);
    }

    EngineBlockTimings& engine = GetEngineBlockTimings();
    TrackBlockStats& stats = t.block_stats;
    // A stage with nothing to do takes no time worth a clock read (two per stage and block add up
    // over hundreds of idle tracks): it stores 0.
    const bool capturing = !t.capture_layers.empty();
    const uint64_t capture_start = capturing ? NowNanos() : 0;
    bool slice_ended = false;
    if (!f.midi_track && !t.capture_layers.empty()) {
        slice_ended = CaptureAudio(f);
    } else {
        MeterArmedInput(f);
    }
    if (TrackMidiCapture(t, f.frames, f.events, f.event_count)) slice_ended = true;
    if (slice_ended && t.recording) EndRandomLengthTake(t);
    const uint32_t capture_us = capturing ? MicrosSince(capture_start) : 0;
    stats.capture_us.store(capture_us, std::memory_order_relaxed);
    engine.capture_us.fetch_add(capture_us, std::memory_order_relaxed);

    const bool mixing = !t.play_layers.empty();
    const uint64_t playback_start = mixing ? NowNanos() : 0;
    if (mixing) MixPlayback(f, playback_gain);
    const uint32_t playback_us = mixing ? MicrosSince(playback_start) : 0;
    stats.playback_us.store(playback_us, std::memory_order_relaxed);
    engine.layer_playback_us.fetch_add(playback_us, std::memory_order_relaxed);
    if (!t.play_layers.empty()) scene->retire_faded_layers(t.play_layers);

    // An audio track with no plug-in, no incoming event and no note-off to send has no MIDI work: its
    // MIDI stages store 0 instead of reading the clock three times.
    bool any_plugin = false;
    for (int i = 0; i < kTrackPluginSlots && !any_plugin; ++i) any_plugin = f.plugins[i] != nullptr;
    const bool midi_timed =
        f.midi_track || any_plugin || f.event_count > 0 || t.all_notes_off_pending || t.pending_note_offs_set;
    const uint64_t midi_start = midi_timed ? NowNanos() : 0;
    TrackMidiBuildBlockEvents(t, midi, f.frames, f.midi_track);

    // Auto stop: nothing left in the cell to play. Slots outside the lists were looked at in the pass
    // above; listed ones may have ended or been retired during this block.
    if (t.playing && !t.recording && !t.playback_triggered && !t.recording_triggered) {
        auto busy = [](const std::vector<Layer*>& list) {
            return std::any_of(list.begin(), list.end(),
                               [](const Layer* l) { return !l->free && (l->active || l->recording); });
        };
        if (!busy_outside_lists && !busy(t.play_layers) && !busy(t.midi_play_layers) &&
            !busy(t.capture_layers)) {
            t.set_playing(false);
            UiCommand cmd;
            cmd.emplace<57>(ui_cmd::PublishTrackStatePayload{t.id});
            TryPushUiCommand(cmd);
        }
    }

    // One clock read ends the MIDI stage and starts the delivery.
    const uint64_t delivery_start = midi_timed ? NowNanos() : 0;
    stats.midi_us.store(midi_timed ? MicrosBetween(midi_start, delivery_start) : 0,
                        std::memory_order_relaxed);
    const bool midi_thru = f.midi_track && t.armed != 0 && t.monitor_style <= 1;
    TrackMidiDeliver(t, midi, f.plugins, f.bypassed, f.events, f.event_count, midi_thru, f.midi_track,
                     f.frames);
    stats.midi_delivery_us.store(midi_timed ? MicrosSince(delivery_start) : 0, std::memory_order_relaxed);

    // Input monitoring.
    if (monitor_active && input_gain > 0.0f && !t.input_buffer.empty() && !t.output_buffer.empty()) {
        const size_t listed = std::min<size_t>(static_cast<size_t>(f.output_count), t.output_buffer.size());
        if (t.input_buffer.size() == 1 && listed >= 2) {
            const std::vector<float>& in = t.input_buffer[0];
            for (size_t k = 0; k < 2 && HasFrames(in, f.frames); ++k) {
                std::vector<float>& out = t.output_buffer[k];
                if (!HasFrames(out, f.frames)) continue;
                for (size_t i = 0; i < f.frames; ++i) out[i] += input_gain * in[i];
            }
        } else {
            const size_t n = std::min(t.input_buffer.size(), t.output_buffer.size());
            for (size_t k = 0; k < n; ++k) {
                const std::vector<float>& in = t.input_buffer[k];
                std::vector<float>& out = t.output_buffer[k];
                if (!HasFrames(in, f.frames) || !HasFrames(out, f.frames)) continue;
                for (size_t i = 0; i < f.frames; ++i) out[i] += input_gain * in[i];
            }
        }
    }

    t.apply_declick_(f.frames);

    const bool instruments_run = midi.instruments_run;
    RunPluginChain(f, !t.output_buffer.empty() && (effects_active || instruments_run), instruments_run,
                   AudioMidiSlotRule);
    TrackMidiAfterChain(t, midi, f.plugins, f.midi_track, f.frames);
    if (t.plugin_tail_blocks != 0) t.plugin_tail_blocks = effects_active ? t.plugin_tail_blocks - 1 : 0;

    AdvanceSamplerStep(f, *scene);

    const uint64_t output_start = NowNanos();
    OutputStage(f);
    stats.output_us.store(MicrosSince(output_start), std::memory_order_relaxed);
}

// The summed sends in the input buffer through the plug-in chain and the output stage.
void ReturnBranch(BlockFrame& f) {
    Track& t = f.track;
    SnapshotSlots(f);
    bool run_chain = false;
    if (!t.prepare_return_block_(f.frames, f.plugins, f.bypassed, run_chain)) return;
    RunPluginChain(f, run_chain, false, ReturnSlotRule);
    const uint64_t output_start = NowNanos();
    OutputStage(f);
    t.block_stats.output_us.store(MicrosSince(output_start), std::memory_order_relaxed);
}

// The declick would add nothing: its ramp (if one runs) starts from silence and the last block ended
// in silence, so a ramp that a state change starts has nothing to fade either.
bool DeclickSilent(const Track& t) {
    const size_t channels = std::min<size_t>(64, t.output_buffer.size());
    for (size_t ch = 0; ch < channels; ++ch) {
        if (t.declick_last_sample[ch] != 0.0f) return false;
        if (t.declick_ramp_remaining > 0 && t.declick_offset[ch] != 0.0f) return false;
    }
    return true;
}

// A stopped audio track with nothing that can sound this block: no layer playing or recording, no
// input monitored or fed from another track, no MIDI to send, no instrument, no effect tail (an
// effect runs only while the track plays or monitors, and for the tail after a stop), a flat
// equaliser and a declick with nothing to fade. Its block is silence, and the full block routine
// would spend its time clearing buffers and running stages over zeros (most tracks of a stopped
// session, on every block). This block leaves everything the full routine would: silent buffers
// (cleared once, then known to stay so), the meters' windows advanced over silence, the stage
// timings at zero, the stopped layers' published playback state refreshed, the sampler step
// advanced. False: the full routine renders the block.
bool RenderIdleAudioBlock(BlockFrame& f) {
    Track& t = f.track;
    if (t.playing || t.recording || f.internal_input || f.event_count > 0 || t.all_notes_off_pending ||
        t.pending_note_offs_set || t.plugin_tail_blocks != 0 ||
        t.plugin_tail_request.load(std::memory_order_relaxed) != 0)
        return false;
    if (!std::all_of(t.eq_gain_db.begin(), t.eq_gain_db.end(), [](float g) { return g == 0.0f; }))
        return false;
    Scene* scene = t.current_scene_slot();
    if (scene == nullptr || !DeclickSilent(t)) return false;
    if (f.device_inputs != nullptr && f.device_input_count > 0 && !t.input_buffer.empty()) {
        const Monitoring monitoring = MonitoringOf(f);
        if (monitoring.active && monitoring.input_gain > 0.0f) return false;
    }
    for (const PluginFactory* factory : t.plugin_slots) {
        if (factory == nullptr) continue;
        const std::shared_ptr<IPlugin> plugin = factory->getPlugin();
        if (plugin != nullptr && plugin->isLoaded() && plugin->isInstrument()) return false;
    }

    if (!t.block_silent) {
        for (auto* buffers : {&t.output_buffer, &t.process_buffer, &t.input_buffer}) {
            for (std::vector<float>& channel : *buffers) {
                if (HasFrames(channel, f.frames)) std::fill(channel.begin(), channel.end(), 0.0f);
            }
        }
        t.block_silent = true;
    }
    ClearWorkLists(t);

    // Stopped layers publish their playback state when it went stale, as in the full routine.
    const uint64_t epoch = f.song->transportEpoch.load(std::memory_order_acquire);
    scene->for_each_busy_slot([&](Layer* layer) {
        if (layer->free || layer->clip == nullptr) return;
        LayerPlaybackSnapshot snapshot;
        const bool read = layer->read_playback_snapshot(snapshot);
        if (read && layer->change_count() == snapshot.changeCount && epoch == snapshot.epoch) return;
        LayerBlockContext context = MakeLayerBlockContext(&t);
        context.frames_per_buffer = static_cast<int>(f.frames);
        layer->prepare_block(g_block_serial.fetch_add(1, std::memory_order_relaxed) + 1, false, context);
    });

    TrackBlockStats& stats = t.block_stats;
    MeterArmedInput(f);
    stats.capture_us.store(0, std::memory_order_relaxed);
    stats.playback_us.store(0, std::memory_order_relaxed);
    stats.midi_us.store(0, std::memory_order_relaxed);
    stats.midi_delivery_us.store(0, std::memory_order_relaxed);
    RunPluginChain(f, false, false, AudioMidiSlotRule);
    TrackMidiAfterChain(t, BlockMidiBuffer(), f.plugins, false, f.frames);
    if (t.state_epoch.load(std::memory_order_acquire) != t.declick_epoch_seen || t.declick_ramp_remaining > 0)
        t.apply_declick_(f.frames);
    t.declick_has_previous = true;
    AdvanceSamplerStep(f, *scene);
    const float* silence[2] = {nullptr, nullptr};
    MeterOutput(t, silence, f.frames);
    stats.output_us.store(0, std::memory_order_relaxed);
    return true;
}

// A return track whose bus received nothing this block and whose chain does not run (no effect
// playing, so no tail either): its block is silence. Leaves what ReturnBranch would.
bool RenderIdleReturnBlock(BlockFrame& f) {
    Track& t = f.track;
    if (!std::all_of(t.eq_gain_db.begin(), t.eq_gain_db.end(), [](float g) { return g == 0.0f; }))
        return false;
    bool any_loaded = false;
    for (size_t i = 0; i < t.plugin_slots.size(); ++i) {
        const PluginFactory* factory = t.plugin_slots[i];
        if (factory == nullptr) continue;
        const std::shared_ptr<IPlugin> plugin = factory->getPlugin();
        if (plugin == nullptr || !plugin->isLoaded()) continue;
        any_loaded = true;
        if (!factory->isBypassed() && plugin->isTransportPlaying()) return false;
    }
    if (!t.block_silent) {
        // The input already holds the silent bus.
        for (auto* buffers : {&t.output_buffer, &t.process_buffer}) {
            for (std::vector<float>& channel : *buffers) {
                if (HasFrames(channel, f.frames)) std::fill(channel.begin(), channel.end(), 0.0f);
            }
        }
        t.block_silent = true;
    }
    TrackBlockStats& stats = t.block_stats;
    if (ReturnTracksRequireFxToPassAudio() && !any_loaded) {
        for (size_t i = 0; i < 4; ++i) StoreMeter(t, i, 0.0f);
        stats.plugin_last_us.store(0, std::memory_order_relaxed);
        stats.slowest_plugin_us.store(0, std::memory_order_relaxed);
        stats.slowest_plugin_slot.store(-1, std::memory_order_relaxed);
        return true;
    }
    RunPluginChain(f, false, false, ReturnSlotRule);
    const float* silence[2] = {nullptr, nullptr};
    MeterOutput(t, silence, f.frames);
    stats.output_us.store(0, std::memory_order_relaxed);
    return true;
}

void RenderBlock(Track& t, size_t frames, const BlockMidiEvent* events, int event_count) {
    BlockFrame f{t, t.song, frames};
    f.midi_track = t.content_type.load(std::memory_order_relaxed) == kTrackMidi;
    f.input_count = static_cast<int>(std::min<size_t>(t.input_channels.size(), kMaxBlockChannels));
    std::copy_n(t.input_channels.begin(), f.input_count, f.input_list);
    f.output_count = static_cast<int>(std::min<size_t>(t.output_channels.size(), kMaxBlockChannels));
    std::copy_n(t.output_channels.begin(), f.output_count, f.output_list);
    if (t.input_channels.empty()) {
        EngineBlockTimings& engine = GetEngineBlockTimings();
        engine.last_track_without_inputs.store(t.id, std::memory_order_relaxed);
        engine.blocks_without_inputs.fetch_add(1, std::memory_order_relaxed);
    }
    f.internal_input = std::exchange(t.internal_input_present, false);
    const bool bus_silent = std::exchange(t.send_bus_silent, false);
    const int32_t content = t.content_type.load(std::memory_order_relaxed);
    if (f.song != nullptr) {
        f.device_inputs = t.audio_config->getInputBuffer();
        f.device_input_count = t.audio_config->getNumInputChannels();
        f.events = events;
        f.event_count = events != nullptr ? std::max(0, event_count) : 0;
        if (content == kTrackAudio && !t.record_monitor && RenderIdleAudioBlock(f)) return;
        if (content == kTrackReturnFx && bus_silent && RenderIdleReturnBlock(f)) return;
    }
    t.block_silent = false;
    for (auto* buffers : {&t.output_buffer, &t.process_buffer}) {
        for (std::vector<float>& channel : *buffers) {
            if (HasFrames(channel, frames)) std::fill(channel.begin(), channel.end(), 0.0f);
        }
    }
    if (content != kTrackReturnFx && !f.internal_input) {
        for (std::vector<float>& channel : t.input_buffer) {
            if (HasFrames(channel, frames)) std::fill(channel.begin(), channel.end(), 0.0f);
        }
    }
    if (f.song == nullptr) return;
    switch (content) {
        case kTrackRecordMonitor:
            t.process_rm_block_(frames, f.internal_input, f.device_inputs, f.device_input_count);
            break;
        case kTrackReturnFx:
            ReturnBranch(f);
            break;
        default:
            AudioMidiBranch(f);
            break;
    }
}

}  // namespace

EngineBlockTimings& GetEngineBlockTimings() {
    static EngineBlockTimings timings;
    return timings;
}

void Track::process_block(uint64_t frames, const BlockMidiEvent* events, int event_count) {
    const uint64_t start_ns = NowNanos();
    {
        BlockRenderScope block(*this);
        if (block.track_ready() && audio_config != nullptr && audio_config->hasSelectedDevice() &&
            frames != 0) {
            RenderBlock(*this, static_cast<size_t>(frames), events, event_count);
        }
    }
    const uint32_t elapsed = MicrosSince(start_ns);
    block_stats.total_us.fetch_add(elapsed, std::memory_order_relaxed);
    block_stats.blocks.fetch_add(1, std::memory_order_relaxed);
    block_stats.last_us.store(elapsed, std::memory_order_relaxed);
    RaiseTo(block_stats.highest_us, elapsed);
}

void CaptureBarLineLeadIn(Track& track, Layer& layer, int32_t frames) {
    IAudioConfig* const audio_config = track.audio_config;
    if (frames <= 0 || audio_config == nullptr || !layer.recording) return;
    frames = std::min(frames, audio_config->getFramesPerBuffer());
    if (frames <= 0) return;
    // A MIDI take keeps its timeline from the line on; the events before the take began are gone.
    if (track.content_type.load(std::memory_order_relaxed) == kTrackMidi || layer.clip == nullptr) {
        layer.seek_frame(frames, false);
        return;
    }
    const float* const* inputs = audio_config->getInputBuffer();
    const int input_count = std::min(audio_config->getNumInputChannels(), kMaxBlockChannels);
    const int block = audio_config->getFramesPerBuffer();
    if (inputs == nullptr || input_count <= 0) {
        layer.seek_frame(frames, false);
        return;
    }
    const float* tail[kMaxBlockChannels] = {};
    for (int c = 0; c < input_count; ++c)
        tail[c] = inputs[c] != nullptr ? inputs[c] + (block - frames) : nullptr;
    const std::vector<int>& listed_inputs = track.input_channels;
    const int listed = static_cast<int>(std::min<size_t>(listed_inputs.size(), kMaxBlockChannels));
    const int count = std::max(1, listed);
    int map[kMaxBlockChannels];
    for (int k = 0; k < count; ++k)
        map[k] = listed == 0 ? -1 : (k < listed ? listed_inputs[k] : listed_inputs[0]);
    const uint32_t wanted = static_cast<uint32_t>(frames);
    uint32_t taken = 0;
    if (layer.audio_capture_ready()) {
        taken = layer.capture_audio(tail, map, count, input_count, wanted);
    } else {
        taken = static_cast<uint32_t>(std::min<uint64_t>(wanted, layer.direct_capture_room()));
        if (taken > 0) layer.write_direct_capture(tail, map, count, input_count, taken);
    }
    if (taken < wanted) CountOverflow(track, &layer);
    layer.seek_frame(static_cast<int>(taken), false);
}

void Track::service_layers_recording() {
    if (capturing_layers <= 0) return;
    for (Scene* scene : scenes) {
        if (scene == nullptr) continue;
        // Only a recording layer captures; the slot map skips the free ones.
        scene->for_each_busy_slot([](Layer* layer) { layer->service_capture(); });
    }
}
