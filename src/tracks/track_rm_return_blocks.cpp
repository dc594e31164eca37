// The block branches of record/monitor tracks (input played through and copied into the take
// capture blocks) and the steps of return FX tracks before their plug-in chain. Core thread, inside
// the block renderer: no locks, no allocation, no I/O; the capture queues are lock-free.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "foundation/preferences_snapshot.h"
#include "plugins/iplugin.h"
#include "tracks/track.h"

namespace {

// The meters are plain floats, so each store goes through an atomic reference; relaxed order is
// enough because every value stands alone. The index is not checked, and the callers use 0 to 3.
void StoreMeter(Track& t, size_t index, float value) {
    std::atomic_ref<float>(t.meters[index]).store(value, std::memory_order_relaxed);
}

// The size must equal the block length exactly. A channel still sized for another block length
// counts as absent, so no loop here runs past its end.
bool ChannelOf(const std::vector<std::vector<float>>& buffer, size_t k, size_t frames) {
    return k < buffer.size() && buffer[k].size() == frames;
}

// UINT32_MAX stands for no block: the queue is missing or empty, or the index it gave lies outside
// the block list. Only the low 32 bits of a payload are the index.
uint32_t PopFreeBlock(Track& t) {
    uint64_t payload = 0;
    if (!t.rm_free_blocks || !t.rm_free_blocks->try_pop(payload)) return UINT32_MAX;
    const uint32_t index = static_cast<uint32_t>(payload & 0xFFFFFFFFu);
    return index < t.rm_capture_blocks.size() ? index : UINT32_MAX;
}

// The input sides of a record/monitor block: internal input, else the device inputs by the track's
// input list.
void SelectRmSources(Track& t, size_t frames, bool internal_input, const float* const* device, int inputs,
                     const float*& left, const float*& right) {
    left = right = nullptr;
    if (internal_input) {
        if (ChannelOf(t.input_buffer, 0, frames)) left = t.input_buffer[0].data();
        // A missing right channel borrows the left, so a mono internal buffer feeds both sides.
        right = ChannelOf(t.input_buffer, 1, frames) ? t.input_buffer[1].data() : left;
        return;
    }
    if (device == nullptr || inputs <= 0) return;
    // An input number outside the device's range gives null instead of reading past the pointer
    // array.
    auto channel = [&](int c) -> const float* { return c >= 0 && c < inputs ? device[c] : nullptr; };
    const std::vector<int>& list = t.input_channels;
    if (list.empty()) {
        // A one-input device has no channel 1: its single input feeds both sides instead of the take
        // being left silent.
        left = channel(0);
        right = inputs == 1 ? channel(0) : channel(1);
    } else if (list.size() == 1) {
        left = right = channel(list[0]);
    } else {
        left = channel(list[0]);
        right = channel(list[1]);
        // One valid side stands in for the other. With the list {0, 5} on a two-input device,
        // input 5 gives null and both sides take input 0; if neither is valid, both stay null.
        if (left == nullptr) left = right;
        if (right == nullptr) right = left;
    }
}

}  // namespace

// Capture runs first and copies the raw input, so pan, gain, volume and mute never reach the take.
// The same input is then played through with ramped gains, and the meters read it unscaled.
void Track::process_rm_block_(uint64_t frames64, bool internal_input, const float* const* device_inputs,
                              int device_input_count) {
    const size_t frames = static_cast<size_t>(frames64);
    if (frames == 0) return;
    // Muting only changes the target of the volume ramp, so the output fades to zero over one
    // block instead of jumping.
    const float volume_target = (muted || monitor_style >= 2) ? 0.0f : volume;
    const float* left = nullptr;
    const float* right = nullptr;
    SelectRmSources(*this, frames, internal_input, device_inputs, device_input_count, left, right);
    float* out0 = ChannelOf(output_buffer, 0, frames) ? output_buffer[0].data() : nullptr;
    float* out1 = ChannelOf(output_buffer, 1, frames) ? output_buffer[1].data() : out0;
    const bool usable = left != nullptr && right != nullptr && out0 != nullptr;

    if (usable && rm_capturing) {
        // A capture block usually spans several calls. Its index and fill count are kept in locals
        // during the loop and stored back after it.
        int current = rm_current_block.load(std::memory_order_relaxed);
        uint32_t filled =
            static_cast<uint32_t>(std::max(0, rm_current_block_frames.load(std::memory_order_relaxed)));
        // No block is held at the start of a take or after the free queue ran dry, so each call
        // tries again here before counting frames as dropped.
        if (current < 0) {
            const uint32_t index = PopFreeBlock(*this);
            current = index == UINT32_MAX ? -1 : static_cast<int>(index);
            filled = 0;
        }
        int dropped = 0;
        bool overflow = false;
        for (size_t i = 0; i < frames; ++i) {
            if (current < 0) {
                overflow = true;
                ++dropped;
                continue;
            }
            std::vector<float>& block = rm_capture_blocks[static_cast<size_t>(current)];
            // Frames are stored interleaved, left then right, so frame number filled needs room
            // for 2 * (filled + 1) floats.
            if (block.size() >= 2 * (static_cast<size_t>(filled) + 1)) {
                block[2 * filled] = left[i];
                block[2 * filled + 1] = right[i];
                ++filled;
            }
            if (filled >= static_cast<uint32_t>(kRmCaptureBlockFrames)) {
                // The payload packs the block index in the low 32 bits and the frame count in the
                // high 32 bits.
                uint64_t payload = static_cast<uint64_t>(static_cast<uint32_t>(current)) |
                                   (static_cast<uint64_t>(kRmCaptureBlockFrames) << 32);
                if (rm_filled_blocks && rm_filled_blocks->try_push(payload)) {
                    const uint32_t next = PopFreeBlock(*this);
                    // With no free block left, the remaining frames of this call are counted as
                    // dropped. If the block filled on the last frame, nothing is lost yet and the
                    // next call tries again.
                    current = next == UINT32_MAX ? -1 : static_cast<int>(next);
                } else {
                    overflow = true;
                    // The whole block is lost, including frames gathered in earlier calls. If 10
                    // input frames remain after the failed push, the total becomes
                    // kRmCaptureBlockFrames + 10.
                    dropped += kRmCaptureBlockFrames;
                    // The block goes back to the free queue as a bare index, the form PopFreeBlock
                    // reads.
                    uint64_t back = static_cast<uint32_t>(current);
                    if (rm_free_blocks) rm_free_blocks->try_push(back);
                    current = -1;
                }
                filled = 0;
            }
        }
        if (overflow) rm_capture_issue_mask.fetch_or(1, std::memory_order_acq_rel);
        if (dropped != 0) rm_capture_dropped_frames.fetch_add(dropped, std::memory_order_acq_rel);
        rm_current_block.store(current, std::memory_order_release);
        rm_current_block_frames.store(static_cast<int>(filled), std::memory_order_release);
    }

    if (usable) {
        const float left_target = pan_gain_left * gain;
        const float right_target = pan_gain_right * gain;
        const float n = static_cast<float>(frames);
        // Each gain moves linearly from where the last block ended. Going from 0 to 1 over 4
        // frames gives 0, 0.25, 0.5, 0.75, and the next block starts at 1.
        const float step_l = (left_target - rm_ramp_left) / n;
        const float step_r = (right_target - rm_ramp_right) / n;
        const float step_v = (volume_target - rm_ramp_volume) / n;
        float gl = rm_ramp_left, gr = rm_ramp_right, gv = rm_ramp_volume;
        // The process buffer is written only when both channels fit. It receives the signal after
        // pan and gain but before volume, so it keeps its level while the track is muted.
        float* p0 = ChannelOf(process_buffer, 0, frames) && ChannelOf(process_buffer, 1, frames)
                        ? process_buffer[0].data()
                        : nullptr;
        float* p1 = p0 != nullptr ? process_buffer[1].data() : nullptr;
        for (size_t i = 0; i < frames; ++i) {
            const float l = left[i] * gl;
            const float r = right[i] * gr;
            if (p0 != nullptr) {
                p0[i] = l;
                p1[i] = r;
            }
            out0[i] = l * gv;
            if (out1 != out0) out1[i] = r * gv;
            gl += step_l;
            gr += step_r;
            gv += step_v;
        }
        // Storing the exact targets, not the summed values, keeps rounding errors from building up
        // across blocks.
        rm_ramp_left = left_target;
        rm_ramp_right = right_target;
        rm_ramp_volume = volume_target;

        // Meters 0 and 1 hold the RMS of the left and right input, 2 and 3 the peaks. A constant
        // input of 0.5 reads 0.5 on all four.
        double sum_l = 0.0, sum_r = 0.0;
        float peak_l = 0.0f, peak_r = 0.0f;
        for (size_t i = 0; i < frames; ++i) {
            sum_l += static_cast<double>(left[i]) * left[i];
            sum_r += static_cast<double>(right[i]) * right[i];
            peak_l = std::max(peak_l, std::fabs(left[i]));
            peak_r = std::max(peak_r, std::fabs(right[i]));
        }
        StoreMeter(*this, 0, static_cast<float>(std::sqrt(sum_l / static_cast<double>(frames))));
        StoreMeter(*this, 1, static_cast<float>(std::sqrt(sum_r / static_cast<double>(frames))));
        StoreMeter(*this, 2, peak_l);
        StoreMeter(*this, 3, peak_r);
    } else {
        for (size_t i = 0; i < 4; ++i) StoreMeter(*this, i, 0.0f);
    }
}

// Returns false, with no audio copied, when the preference demands effects and no slot holds a
// loaded plug-in. Otherwise the input is copied to the output, and run_chain tells whether the
// plug-ins have work to do. Both arrays must cover kTrackPluginSlots entries.
bool Track::prepare_return_block_(uint64_t frames64, const std::shared_ptr<IPlugin>* plugins,
                                  const bool* bypassed, bool& run_chain) {
    const size_t frames = static_cast<size_t>(frames64);
    bool any_loaded = false;
    run_chain = false;
    for (int i = 0; i < kTrackPluginSlots; ++i) {
        IPlugin* plugin = plugins[i].get();
        if (plugin == nullptr || !plugin->isLoaded()) continue;
        // A bypassed plug-in still counts as loaded, so bypassing every effect lets the dry input
        // through even when the preference is on.
        any_loaded = true;
        if (!bypassed[i] && plugin->isTransportPlaying()) run_chain = true;
    }
    if (ReturnTracksRequireFxToPassAudio() && !any_loaded) {
        for (size_t i = 0; i < 4; ++i) StoreMeter(*this, i, 0.0f);
        // Only the last-block figures are cleared; totals and highest values are kept.
        block_stats.plugin_last_us.store(0, std::memory_order_relaxed);
        block_stats.slowest_plugin_us.store(0, std::memory_order_relaxed);
        block_stats.slowest_plugin_slot.store(-1, std::memory_order_relaxed);
        run_chain = false;
        return false;
    }
    // A single input channel is copied to the first two outputs; otherwise channels are paired by
    // index up to the shorter list.
    if (input_buffer.size() == 1 && output_buffer.size() >= 2) {
        if (input_buffer[0].size() == frames) {
            for (size_t k = 0; k < 2; ++k) {
                if (output_buffer[k].size() == frames)
                    std::copy(input_buffer[0].begin(), input_buffer[0].end(), output_buffer[k].begin());
            }
        }
    } else {
        const size_t n = std::min(input_buffer.size(), output_buffer.size());
        for (size_t k = 0; k < n; ++k) {
            if (input_buffer[k].size() == frames && output_buffer[k].size() == frames)
                std::copy(input_buffer[k].begin(), input_buffer[k].end(), output_buffer[k].begin());
        }
    }
    run_chain = run_chain && !output_buffer.empty();
    return true;
}
