// The runtime preferences snapshot and the runtime values taken from it. Publications run on the
// user-interface or core thread under one mutex; readers on any thread use atomic loads only.
#include "foundation/preferences_snapshot.h"
#include "foundation/preferences_update.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "foundation/logging.h"

namespace {

// Press-hold word layout: the five values of one publication in one 64-bit word, so a reader never
// mixes values of two publications.
constexpr int kInitialDelayShift = 1;
// Each shift is the sum of the widths below it: the flag bit, then 11, 10 and 12 bits, give 1, 12,
// 22 and 34. Changing a width means changing its mask, the shifts above it and the shift counts in
// PackPressHoldWord together.
constexpr int kRepeatIntervalShift = 12;
constexpr int kAccelerationStartShift = 22;
constexpr int kFastestRepeatShift = 34;
constexpr uint64_t kInitialDelayMask = (1u << 11) - 1;
constexpr uint64_t kRepeatIntervalMask = (1u << 10) - 1;
constexpr uint64_t kAccelerationStartMask = (1u << 12) - 1;
constexpr uint64_t kFastestRepeatMask = (1u << 9) - 1;

// Builds the word from the top field down, each shift making room for the next value. If the
// clamps leave them as they are, a repeat interval of 150, an initial delay of 600 and no
// acceleration put (150 << 12) | (600 << 1) = 615600 in the low 22 bits, and
// GetMidiPressHoldTimings gets 600 back as (615600 >> 1) & 2047.
constexpr uint64_t PackPressHoldWord(bool acceleration, int32_t initial_delay, int32_t repeat_interval,
                                     int32_t acceleration_start, int32_t fastest_repeat) {
    uint64_t word = static_cast<uint64_t>(ClampMidiPressHoldFastestRepeatMs(fastest_repeat));
    word = (word << 12) | static_cast<uint64_t>(ClampMidiPressHoldAccelerationStartMs(acceleration_start));
    word = (word << 10) | static_cast<uint64_t>(ClampMidiPressHoldRepeatIntervalMs(repeat_interval));
    word = (word << 11) | static_cast<uint64_t>(ClampMidiPressHoldInitialDelayMs(initial_delay));
    word = (word << 1) | (acceleration ? 1u : 0u);
    return word;
}

// The fields are joined with OR, so a value wider than its mask would corrupt the bits above its
// field. Raising a maximum past its mask, such as an initial delay above 2047, stops the build
// here.
static_assert(kMidiPressHoldInitialDelayMaxMs <= static_cast<int32_t>(kInitialDelayMask));
static_assert(kMidiPressHoldRepeatIntervalMaxMs <= static_cast<int32_t>(kRepeatIntervalMask));
static_assert(kMidiPressHoldAccelerationStartMaxMs <= static_cast<int32_t>(kAccelerationStartMask));
static_assert(kMidiPressHoldFastestRepeatMaxMs <= static_cast<int32_t>(kFastestRepeatMask));

// Constant-initialised, so a reader that runs before the first publication, even from a static
// initialiser, already finds these defaults.
constinit std::atomic<uint64_t> g_press_hold_word{PackPressHoldWord(false, 600, 150, 1500, 75)};
constinit std::atomic<int32_t> g_mon_mix_curve{1};
constinit std::atomic<bool> g_monitor_auto_independent_of_arm{true};
constinit std::atomic<bool> g_return_tracks_require_fx{true};
constinit std::atomic<bool> g_play_lock_retrigger{true};
// Bits 0..3: start recording on scene launch, if armed, only if the next cell is empty, while recording.
constinit std::atomic<uint32_t> g_scene_launch_recording{0b0110};
constinit std::atomic<double> g_layer_fade_in_ms{10.0};
constinit std::atomic<double> g_layer_fade_out_ms{10.0};
constinit std::atomic<double> g_layer_fade_ms_max{100.0};

// Held across the runtime stores, the log writer switch and the snapshot exchange, so two
// publications cannot interleave and leave the runtime values of one beside the snapshot of the
// other. Readers do not take it.
std::mutex g_publish_mutex;

// Function-local so that a static initialiser elsewhere may read the snapshot safely.
std::atomic<std::shared_ptr<const SongSettings>>& Snapshot() {
    // Null until the first publication; readers must handle that case.
    static std::atomic<std::shared_ptr<const SongSettings>> snapshot;
    return snapshot;
}

}  // namespace

// Both publishers call this with g_publish_mutex held and before they exchange the snapshot.
// Clamping and normalising affect only the runtime values: the snapshot keeps the record as it was
// passed in. The stores are separate, so a reader on another thread can briefly see some new
// values beside old ones.
void ApplyRuntimePreferences(const SongSettings& settings) {
    const int32_t level = ClampDiagnosticLogLevel(settings.diagnosticLogLevel);
    g_press_hold_word.store(
        PackPressHoldWord(settings.midiPressHoldAccelerationEnabled, settings.midiPressHoldInitialDelayMs,
                          settings.midiPressHoldRepeatIntervalMs, settings.midiPressHoldAccelerationStartMs,
                          settings.midiPressHoldFastestRepeatMs),
        std::memory_order_relaxed);
    // Stored before the switch below is exchanged, so that logging is not turned on ahead of its
    // new level.
    StoreDiagnosticLogLevel(level);
    g_mon_mix_curve.store(NormalizeMonMixCurve(settings.monMixCurve), std::memory_order_relaxed);
    g_monitor_auto_independent_of_arm.store(settings.monitorAutoIndependentOfArm, std::memory_order_relaxed);
    g_return_tracks_require_fx.store(settings.returnTracksRequireFxToPassAudio, std::memory_order_relaxed);
    g_play_lock_retrigger.store(settings.playLockRetriggerOnOwnSceneLaunch, std::memory_order_relaxed);
    g_scene_launch_recording.store((settings.startRecordingOnSceneLaunch ? 1u : 0u) |
                                       (settings.startRecordingOnSceneLaunchIfArmed ? 2u : 0u) |
                                       (settings.startRecordingOnSceneLaunchOnlyIfNextCellEmpty ? 4u : 0u) |
                                       (settings.startRecordingOnSceneLaunchWhileRecording ? 8u : 0u),
                                   std::memory_order_relaxed);
    g_layer_fade_in_ms.store(settings.layerFadeInMs, std::memory_order_relaxed);
    g_layer_fade_out_ms.store(settings.layerFadeOutMs, std::memory_order_relaxed);
    g_layer_fade_ms_max.store(settings.layerFadeMsMax, std::memory_order_relaxed);

    // Only a change of the switch starts or stops the writer, so publishing the same preferences
    // again never truncates the log file.
    const bool enable = settings.diagnosticLoggingEnabled;
    // The exchange yields the old state, so off to on starts the writer, on to off stops it, and
    // an unchanged switch does neither. When turning off, the flag falls first, so call sites stop
    // admitting new lines before the writer drains the ring.
    const bool was_enabled = ExchangeDiagnosticLoggingEnabled(enable);
    if (enable && !was_enabled) {
        StartDiagnosticLogWriter();
    } else if (!enable && was_enabled) {
        StopDiagnosticLogWriter();
    }
}

void PublishPreferencesSnapshot(const SongSettings& settings) {
    // Declared before the lock so the previous record is released after the lock is let go.
    std::shared_ptr<const SongSettings> previous;
    {
        std::lock_guard<std::mutex> lock(g_publish_mutex);
        ApplyRuntimePreferences(settings);
        // The copy is complete before the exchange, so readers get either the whole old record or
        // the whole new one.
        auto next = std::make_shared<const SongSettings>(settings);
        previous = Snapshot().exchange(std::move(next), std::memory_order_acq_rel);
    }
}

SongSettings UpdatePreferencesSnapshot(const std::function<void(SongSettings&)>& change) {
    std::shared_ptr<const SongSettings> previous;
    SongSettings settings;
    {
        std::lock_guard<std::mutex> lock(g_publish_mutex);
        // Loaded under the lock, so no other publication can replace this record before the
        // exchange below.
        const std::shared_ptr<const SongSettings> current = Snapshot().load(std::memory_order_acquire);
        // Before the first publication there is no record, and the change is applied to the
        // defaults.
        if (current) settings = *current;
        // Runs with the non-recursive mutex held, so publishing from inside it would deadlock. If
        // it throws, nothing has been applied or installed yet.
        change(settings);
        ApplyRuntimePreferences(settings);
        // The old record outlives the lock through `previous`, although `current` lets go of it
        // inside the block.
        previous = Snapshot().exchange(std::make_shared<const SongSettings>(settings), std::memory_order_acq_rel);
    }
    return settings;
}

SongSettings GetPreferencesSnapshot() {
    // The shared pointer keeps the record alive while it is copied, even if a publication replaces
    // it meanwhile.
    const std::shared_ptr<const SongSettings> current = Snapshot().load(std::memory_order_acquire);
    return current ? *current : SongSettings{};
}

MidiPressHoldTimings GetMidiPressHoldTimings() {
    // Relaxed order is enough because all five values come from this one word and no other memory
    // is read on the strength of it.
    const uint64_t word = g_press_hold_word.load(std::memory_order_relaxed);
    MidiPressHoldTimings timings;
    timings.accelerationEnabled = static_cast<int32_t>(word & 1u);
    timings.initialDelayMs = static_cast<int32_t>((word >> kInitialDelayShift) & kInitialDelayMask);
    timings.repeatIntervalMs = static_cast<int32_t>((word >> kRepeatIntervalShift) & kRepeatIntervalMask);
    timings.accelerationStartMs =
        static_cast<int32_t>((word >> kAccelerationStartShift) & kAccelerationStartMask);
    timings.fastestRepeatMs = static_cast<int32_t>((word >> kFastestRepeatShift) & kFastestRepeatMask);
    return timings;
}

int32_t GetMonMixCurve() { return NormalizeMonMixCurve(g_mon_mix_curve.load(std::memory_order_relaxed)); }

bool IsMonitorAutoIndependentOfArm() {
    return g_monitor_auto_independent_of_arm.load(std::memory_order_relaxed);
}

bool ReturnTracksRequireFxToPassAudio() { return g_return_tracks_require_fx.load(std::memory_order_relaxed); }

bool IsPlayLockRetriggerOnOwnSceneLaunch() { return g_play_lock_retrigger.load(std::memory_order_relaxed); }

SceneLaunchRecordingPreferences GetSceneLaunchRecordingPreferences() {
    // One load keeps the four flags from the same publication; the initial 0b0110 unpacks to
    // {false, true, true, false}.
    const uint32_t bits = g_scene_launch_recording.load(std::memory_order_relaxed);
    return {(bits & 1u) != 0, (bits & 2u) != 0, (bits & 4u) != 0, (bits & 8u) != 0};
}

LayerFadeDefaultsMs GetLayerFadeDefaultsMs() {
    return {g_layer_fade_in_ms.load(std::memory_order_relaxed),
            g_layer_fade_out_ms.load(std::memory_order_relaxed),
            g_layer_fade_ms_max.load(std::memory_order_relaxed)};
}

bool IsUiLanguageSpanish() {
    // Reads the shared record in place instead of copying it; the answer is the same.
    const std::shared_ptr<const SongSettings> current = Snapshot().load(std::memory_order_acquire);
    // False until something has been published.
    return current && current->uiLanguage == "ES";
}
