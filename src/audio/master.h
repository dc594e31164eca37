// Master: the session's master bus and pre-fade-listen (PFL) bus, and the master recorder.
// Once per block the renderer gathers the source tracks and then asks for one stereo sample per frame.
// The master builds its whole block on the first frame: tracks routed to the master (returns scaled by
// the four return levels), the click when it is not routed to the PFL, the 32 plug-in slots, a
// two-band shelving tone control, the master volume and a soft limiter; the PFL bus sums its sources
// sample by sample. Both are metered over 1024-sample windows. The recorder copies finished blocks
// into a preallocated pool and a writer thread appends them to a 32-bit float stereo WAV file.
// Threads: the core thread (gather, process, setters as commands, recorder pause and the block push);
// the recorder's writer thread (file writes); the user-interface thread starts and stops the recorder
// (file creation, the writer's join and the file's finalisation block for as long as the disk takes,
// which on the core thread starved the device), reads the meters, the recording flag and the limiter
// settings (atomics) and runs the posted plug-in start/stop work.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/bounded_mpmc_ring.h"
#include "tracks/session_engine.h"

class IPlugin;
class PluginFactory;
class Song;
class Track;
class FloatWavStream;

inline constexpr int kMasterReturnCount = 4;
inline constexpr int kMasterFilterParamCount = 6;
inline constexpr int kMasterMeterWindow = 1024;
// The bus buffers hold at least this many frames from construction, so a larger block size seldom
// needs `ensure_block_capacity` before it is used.
inline constexpr int kMasterMinBufferFrames = 8192;
inline constexpr int kMasterRecordPoolBlocks = 512;
inline constexpr int kMasterRecordQueueCells = 1024;

// The last full meter window of a bus: linear levels, and for the master also dB (-90 for silence).
struct MasterMeterReadings {
    float peakL = 0.0f;
    float peakR = 0.0f;
    float rmsL = 0.0f;
    float rmsR = 0.0f;
    float peakDbL = -90.0f;
    float peakDbR = -90.0f;
    float rmsDbL = -90.0f;
    float rmsDbR = -90.0f;
};

class Master : public ISongMaster {
public:
    explicit Master(Song* song);
    ~Master();

    Master(const Master&) = delete;
    Master& operator=(const Master&) = delete;

    // ---- Block work (core thread inside a block: no allocation; the only locks are the tracks'
    // output-target mutexes in the gathers).

    // Active tracks routed to "master" whose PFL flag is off and that are not fed from the master.
    void gatherMasterSources(const std::vector<Track*>& tracks);
    // Active tracks not fed from the master that are routed to "pfl", or that are not return tracks and
    // have their PFL flag on.
    void gatherPflSources(const std::vector<Track*>& tracks);
    // One frame of the master output; frame 0 builds the whole block.
    std::pair<float, float> process(int frame);
    // One frame of the PFL bus.
    std::pair<float, float> processPfl(int frame);

    // ---- Settings (core thread as commands, or project load and preference apply)

    // 0 low band on, 1 high band on (on at 0.5 or more), 2 and 3 band gains in dB (-24..24), 4 low
    // split (20..1000 Hz), 5 high split (1000..20000 Hz). Out-of-range indices and non-finite values
    // are ignored.
    void set_filter_param(int index, float value) override;
    float get_filter_param(int index) const;
    // Clamped to 0..1; ignored outside 0..3 or when not finite.
    void set_return_level(int index, float level) override;
    float get_return_level(int index) const;
    // Master and PFL levels: a non-finite value is refused, a negative one becomes 0.
    void set_volume(double value);
    double get_volume() const { return volume_.load(std::memory_order_relaxed); }
    void set_pfl_level(double value);
    double get_pfl_level() const { return pflLevel_.load(std::memory_order_relaxed); }
    // Threshold and ceiling must be finite; they are applied with the limiter's own ordering rule.
    void set_soft_limiter(bool enabled, float threshold, float ceiling) override;
    bool get_soft_limiter_enabled() const { return limiterEnabled_.load(std::memory_order_relaxed); }
    float get_soft_limiter_threshold() const { return limiterThreshold_.load(std::memory_order_relaxed); }
    float get_soft_limiter_ceiling() const { return limiterCeiling_.load(std::memory_order_relaxed); }

    // Hardware output channels: entries 0 and 1 are left and right. The master list is also handed to
    // every track routed to "master". While a list is replaced the buses are silent.
    void set_output_channels(std::vector<int32_t> channels) override;
    std::vector<int32_t> get_output_channels() const;
    void set_pfl_channels(std::vector<int32_t> channels) override;
    std::vector<int32_t> get_pfl_channels() const override;
    // Left and right hardware channels of a bus (-1 when its list has fewer than two entries); read by
    // the renderer without allocating.
    std::pair<int32_t, int32_t> get_output_pair() const;
    std::pair<int32_t, int32_t> get_pfl_pair() const;

    // Grows the bus buffers for a larger block size; call with no block in flight.
    void ensure_block_capacity(int frames);

    // ---- Meters (any thread)
    MasterMeterReadings get_meters() const;
    MasterMeterReadings get_pfl_meters() const;
    void reset_meters() override;
    // Unloads every slot's plug-in and resets the meters (session clean-up).
    void reset() override;

    // Last block's plug-in chain: total time, slowest plug-in and its slot (-1 when none ran).
    // The block when nothing reaches either bus (no source after gatherMasterSources and
    // gatherPflSources, no click, no running plug-in) and the tone filters have rung out: the bus
    // outputs are silence, so the caller skips the frame-by-frame process/processPfl of `frames`
    // frames. Leaves what those would (meters, smoothed gains and coefficients, the click's block, the
    // chain's timings). False: nothing was done, the caller runs the frames. Core thread, in a block.
    bool render_silent_block(int frames);
    int32_t chain_us() const { return chainUs_; }
    int32_t chain_slowest_us() const { return chainSlowestUs_; }
    int32_t chain_slowest_slot() const { return chainSlowestSlot_; }

    // ---- Plug-in slots

    // Null when the slot is out of range or has no holder yet.
    PluginFactory* get_slot(int slot) const override;
    // The slot's holder, created (owned by the master, track id -2) on first use; null out of range.
    PluginFactory* ensure_slot(int slot);
    // Classifies a path or built-in id, prepares the slot and has the plug-in host build the plug-in:
    // a built-in "native:" id (any letter case) or a ".vst3" bundle. Any other path is refused with a
    // log line and leaves the slot empty. True only when the host accepted the build; false without a
    // host.
    bool loadVSTPlugin(const std::string& path, int slot);
    void show_plugin_editor(int slot);
    void hide_plugin_editor(int slot);

    // ---- Recorder (start and stop on the user-interface thread, pause and push on the core thread;
    // the writer thread appends)

    // Starts recording the master output to `path`, which must be a file the program named: an
    // absolute path whose file name is already a safe recording name (see MakeMasterRecordingPath).
    // The engine's rate wins over a different requested rate. Any recording in progress is stopped
    // first. False, with a log line, when nothing is recording afterwards.
    bool start_recording(const std::string& path, int requested_sample_rate);
    // Waits for a block push in flight, drains every queued block into the file, joins the writer and
    // finalises the file.
    void stop_recording();
    // True only when the paused state changed: false when not recording or already in that state.
    bool set_recording_paused(bool paused);
    // Queues one interleaved stereo block for the writer. Runs on the core thread inside a block: no
    // locks, no allocation; a block that does not fit is dropped and counted.
    void pushRecordBlock(const float* interleaved, int frames);
    void prepareRecordBuffers(int frames);
    void joinRecordWriter();

    bool is_recording() const { return recording_.load(std::memory_order_acquire); }
    bool is_recording_paused() const { return recordingPaused_.load(std::memory_order_acquire); }
    int32_t record_dropped() const { return recordDropped_.load(std::memory_order_relaxed); }
    // Frames the writer could not add because the file reached the WAV size limit.
    uint64_t record_frames_over_limit() const {
        return recordFramesOverLimit_.load(std::memory_order_relaxed);
    }
    int32_t record_block_frames() const { return recordBlockFrames_; }
    int32_t recording_sample_rate() const { return recordSampleRate_; }
    std::string recording_path() const;

    // Starts the writer thread; replaced only by tests that need the start to fail.
    using RecordWriterStarter = std::thread (*)(Master& master);
    RecordWriterStarter record_writer_starter;

private:
    struct BusMeter {
        int32_t count = 0;
        double sumSqL = 0.0, sumSqR = 0.0;
        double runPeakL = 0.0, runPeakR = 0.0;
        double rmsHoldL = 0.0, rmsHoldR = 0.0;
        std::atomic<float> peakL{0.0f}, peakR{0.0f}, rmsL{0.0f}, rmsR{0.0f};
        std::atomic<float> peakDbL{-90.0f}, peakDbR{-90.0f}, rmsDbL{-90.0f}, rmsDbR{-90.0f};
    };

    int block_frames_() const;
    double sample_rate_() const;
    void build_block_(int n);
    void run_plugin_chain_(int n);
    // One block's tone and volume settings, and the filter coefficients smoothed towards them.
    struct ToneBlock {
        float lowCoef = 0.0f, highCoef = 0.0f;
        float g_low = 1.0f, g_high = 1.0f;
        double volume = 1.0;
        bool limit = false;
        float threshold = 0.0f, ceiling = 0.0f;
    };
    ToneBlock prepare_tone_() const;
    void apply_tone_volume_limiter_(int n);
    static void meter_silence_(BusMeter& meter, int frames, bool with_db);
    float next_click_sample_();
    static void meter_(BusMeter& meter, float left, float right, bool with_db);
    static void reset_meter_(BusMeter& meter);
    static void recordWriterLoop_(Master* master);
    static std::thread StartRecordWriterThread_(Master& master);

    Song* song_;
    std::atomic<bool> ready_{false};

    std::atomic<bool> recording_{false};
    std::atomic<bool> recordingPaused_{false};
    mutable std::mutex channels_mutex_;
    std::vector<int32_t> outputChannels_{0, 1};
    std::vector<int32_t> pflChannels_{0, 1};
    std::atomic<int32_t> outputLeft_{0}, outputRight_{1}, pflLeft_{0}, pflRight_{1};
    std::atomic<double> pflLevel_{1.0};
    std::atomic<double> volume_{1.0};

    std::vector<float> mixL_, mixR_, outL_, outR_;
    int currentBlockFrames_ = 0;
    bool silentBuffers_ = false;  // the last block was render_silent_block's: the buffers hold zeros
    std::vector<Track*> masterSources_;
    std::vector<Track*> pflSources_;
    std::vector<uint8_t> pflFromOutput_;  // per PFL source: 1 reads its output, 0 its pre-fader buffers

    BusMeter masterMeter_;
    BusMeter pflMeter_;

    std::atomic<bool> limiterEnabled_{true};
    std::atomic<float> limiterThreshold_{0.95f};
    std::atomic<float> limiterCeiling_{0.99f};
    std::array<std::atomic<float>, kMasterFilterParamCount> filterParams_{};
    double lowStateL_ = 0.0, lowStateR_ = 0.0, highStateL_ = 0.0, highStateR_ = 0.0;
    float lowCoef_ = 0.0f, highCoef_ = 0.0f;
    float lowGain_ = 1.0f, highGain_ = 1.0f;
    std::array<std::atomic<float>, kMasterReturnCount> returnLevels_{};

    int32_t chainUs_ = 0, chainSlowestUs_ = 0, chainSlowestSlot_ = -1;
    std::array<std::shared_ptr<IPlugin>, kMasterPluginSlots> chainPlugins_;

    // Recorder.
    int32_t recordBlockFrames_ = 0;
    int32_t recordSampleRate_ = 0;
    std::vector<std::vector<float>> recordPool_;
    std::unique_ptr<BoundedMpmcRing<uint64_t>> recordFree_;
    std::unique_ptr<BoundedMpmcRing<uint64_t>> recordFilled_;
    std::thread recordWriter_;
    std::atomic<bool> recordStop_{false};
    // Block pushes under way: the buffers and queues are replaced, and the writer told to stop, only
    // once recording is off and no push is left that saw it on.
    std::atomic<int32_t> recordPushes_{0};
    std::atomic<int32_t> recordDropped_{0};
    std::atomic<uint64_t> recordFramesOverLimit_{0};
    mutable std::mutex recordFileMutex_;  // guards the file, its path and its open state
    std::unique_ptr<FloatWavStream> recordFile_;
    std::string recordPath_;

    std::array<PluginFactory*, kMasterPluginSlots> slots_{};
};

// Post the start or stop of a master slot's plug-in to the user-interface thread, where it reaches the
// runtime Song's master.
void requestMasterPluginStart(int slot);
void requestMasterPluginStop(int slot);
void requestAllMasterPluginsStart();
void requestAllMasterPluginsStop();

// A recording file name that cannot leave its folder: separators, control characters and ':' become
// '_', leading dots and spaces are dropped, the length is bounded and ".wav" is ensured; an empty
// result becomes "Master.wav".
std::string SanitizeMasterRecordingName(const std::string& name);
// The program's way to name a recording: its chosen folder joined with the sanitised name.
std::filesystem::path MakeMasterRecordingPath(const std::filesystem::path& folder, const std::string& name);
// True for an absolute path without "." or ".." parts whose file name is its own sanitised form.
bool IsProgramMadeRecordingPath(const std::filesystem::path& path);
