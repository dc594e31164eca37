// PhaseVocoder: changes the timing and the pitch of a stereo signal independently, for the offline
// warp renderer. One instance per rendered segment on the warp worker thread; it reads a source buffer
// that stays unchanged for its lifetime and delivers output one frame at a time. All storage is fixed
// (about 0.5 MB, so it lives on the heap); nothing is allocated after construction.
#pragma once

#include <array>
#include <cstdint>

namespace quillvar::warp {

class PhaseVocoder {
public:
    static constexpr int kFrameSize = 4096;
    static constexpr int kHop = 512;
    static constexpr int kBins = kFrameSize / 2 + 1;
    static constexpr uint64_t kRingSize = 32768;

    struct Options {
        bool transient_detection = true;
        bool phase_reset_at_transient = true;
        bool short_window_hold = true;
        bool clear_at_transient = true;
        bool peak_phase_locking = true;
        bool stereo_coherence = true;
    };

    PhaseVocoder();

    void reset(double start_position);
    // Source frames per output frame, source frames per output-rate sample, pitch ratio; clamped.
    void set_ratios(double time_rate, double source_step, double pitch_ratio);
    // Output frames to discard before the first wanted one (the analysis starts half a frame early).
    unsigned priming_frames() const;
    // Runs analysis/synthesis frames until the output ring holds enough samples.
    void process_frame(const float* source, int64_t frame_count, int channel_count, double range_start,
                       double range_end, uint64_t minimum_fill);
    // One output frame; false when the ring is empty.
    bool pop_frame(float& left, float& right);

    Options options;
    bool finished() const { return finished_; }
    uint64_t buffered() const { return ring_count_; }
    float minimum_gain() const { return minimum_gain_; }
    uint64_t limited_frames() const { return limited_frames_; }
    double analysis_position() const { return analysis_position_; }
    double pitch_ratio() const { return pitch_ratio_; }

private:
    void update_expected_advance_();
    void run_frame_(const float* source, int64_t frame_count, int channel_count, int64_t lo, int64_t hi);

    std::array<float, kFrameSize> window_{};
    std::array<float, kFrameSize> short_window_{};
    // The synthesis window of short-window frames: 0.85 x short window + 0.15 x analysis window.
    std::array<float, kFrameSize> short_mix_window_{};
    int32_t transient_hold_ = 0;
    float gain_state_ = 1.0f;
    float minimum_gain_ = 1.0f;
    uint64_t limited_frames_ = 0;
    std::array<float, kFrameSize> acc_left_{}, acc_right_{}, acc_weight_{};
    // Both channels share one complex transform: left in the real part, right in the imaginary part.
    std::array<float, kFrameSize> packed_re_{}, packed_im_{};
    // Per-bin state, single precision: the phases are kept wrapped to [-pi, pi], where a float
    // resolves them to well below a microradian.
    std::array<float, kBins> spectrum_left_re_{}, spectrum_left_im_{}, spectrum_right_re_{},
        spectrum_right_im_{};
    std::array<float, kBins> previous_phase_left_{}, previous_phase_right_{};
    std::array<float, kBins> synthesis_phase_left_{}, synthesis_phase_right_{};
    std::array<float, kBins> power_left_{}, power_right_{};
    std::array<float, kBins> magnitude_left_{}, magnitude_right_{};
    std::array<float, kBins> phase_left_{}, phase_right_{};
    std::array<float, kBins> previous_mean_{};
    std::array<float, kBins> rise_{};
    // Unit phasors of synthesis minus analysis phase, per bin and channel (real, imaginary).
    std::array<float, kBins> turn_left_re_{}, turn_left_im_{}, turn_right_re_{}, turn_right_im_{};
    // The analysis phase advance a bin's own frequency makes over one analysis hop (wrapped), and
    // over the synthesis hop (k x pi / 4, wrapped); the first depends on the ratios.
    std::array<float, kBins> expected_advance_{};
    std::array<float, kBins> synthesis_advance_{};
    std::array<int32_t, kBins> nearest_peak_{};
    std::array<float, kRingSize> ring_left_{}, ring_right_{};
    uint64_t ring_read_ = 0, ring_write_ = 0, ring_count_ = 0;
    double fraction_ = 0.0;
    double analysis_position_ = 0.0;
    double time_rate_ = 1.0;
    double hop_ratio_ = 1.0;
    double analysis_hop_ = kHop;
    double source_step_ = 1.0;
    double pitch_ratio_ = 1.0;
    bool finished_ = false;
    bool has_previous_ = false;
};

}  // namespace quillvar::warp
