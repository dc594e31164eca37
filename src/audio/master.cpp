// The master and PFL buses: source gathering, the per-block master build (sum, click, plug-in chain,
// tone control, volume, soft limiter), the per-frame PFL sum, meters, settings and plug-in slots.
// Core thread; the slot start/stop work is posted to the user-interface thread.
#include "audio/master.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "audio/audio_server.h"
#include "audio/master_recording_file.h"
#include "foundation/logging.h"
#include "foundation/ui_runtime.h"
#include "plugins/iplugin.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_folders.h"
#include "plugins/vst2_plugin.h"
#include "song/song.h"
#include "tracks/metro.h"
#include "tracks/sampler.h"
#include "tracks/track.h"

namespace {

// The block size assumed when there is no song or the song has no audio configuration.
constexpr int kMasterDefaultBlockFrames = 512;
constexpr float kTwoPi = 6.28318530717958647692f;

// The target is a string that may be changed while it is read, so the comparison is made under the
// track's own mutex. The lock is released on return: the answer can be out of date by the next
// call, which is why the gathers ask once per block.
bool OutputTargetIs(const Track& track, const char* name) {
    std::lock_guard<std::mutex> lock(track.output_target_mutex);
    return track.output_target == name;
}

bool TrackActive(const Track& track) { return track.ready.load(std::memory_order_acquire); }

// The right channel of a buffer set at frame j: channel 1 when it is there and long enough, else the
// left channel again.
float RightSample(const std::vector<std::vector<float>>& set, size_t j) {
    if (set.size() >= 2 && set[1].size() > j) return set[1][j];
    return set[0][j];
}

// Converts a linear level to decibels with a floor of -90: 1.0 gives 0, 0.5 gives about -6.02, and
// 0.00001 would give -100 but returns -90. The negated test also sends NaN to the floor, and zero
// never reaches the logarithm.
float ToDb(double value) {
    if (!(value > 0.0)) return -90.0f;
    const double db = 20.0 * std::log10(value);
    return db < -90.0 ? -90.0f : static_cast<float>(db);
}

// Passes levels up to the threshold unchanged, holds levels from the ceiling up at the ceiling,
// and joins the two with a smoothstep curve. The sign is put back at the end, so both half-waves
// are treated alike. With threshold 0.5 and ceiling 0.9, an input of 0.6 gives x = 0.25, a curve
// value of 0.15625 and an output of 0.5625.
float SoftLimit(float z, float threshold, float ceiling) {
    float t = std::clamp(threshold, 0.0f, 0.9999f);
    float c = std::clamp(ceiling, 0.0f, 0.9999f);
    // Keeps the threshold at least 0.0005 below the ceiling even when the settings are equal or
    // reversed, so the division by c - t below never meets zero. Threshold 0.9 with ceiling 0.5
    // becomes 0.4995 and 0.5.
    t = std::min(t, c - 0.0005f);
    c = std::max(c, t + 0.0005f);
    const float a = std::fabs(z);
    if (a <= t) return z;
    if (a >= c) return std::copysign(c, z);
    const float x = (a - t) / (c - t);
    return std::copysign(t + (c - t) * x * x * (3.0f - 2.0f * x), z);
}

}  // namespace

// Sizes the buffers, loads the neutral settings and only then raises ready_. The buffers get at
// least kMasterMinBufferFrames even when the configured block is smaller.
Master::Master(Song* song) : record_writer_starter(&Master::StartRecordWriterThread_), song_(song) {
    const size_t frames = static_cast<size_t>(std::max(block_frames_(), kMasterMinBufferFrames));
    mixL_.assign(frames, 0.0f);
    mixR_.assign(frames, 0.0f);
    outL_.assign(frames, 0.0f);
    outR_.assign(frames, 0.0f);
    // Tracks are at most 64 plus the returns; the spare room keeps the gathers from allocating.
    masterSources_.reserve(256);
    pflSources_.reserve(256);
    pflFromOutput_.reserve(256);
    // Both bands start switched off at 0 dB, with corners at 80 Hz and 12000 Hz. The order is the
    // index order that set_filter_param and prepare_tone_ use.
    const float defaults[kMasterFilterParamCount] = {0.0f, 0.0f, 0.0f, 0.0f, 80.0f, 12000.0f};
    for (int i = 0; i < kMasterFilterParamCount; ++i) set_filter_param(i, defaults[i]);
    for (std::atomic<float>& level : returnLevels_) level.store(1.0f);
    reset_meters();
    // This comes last, with release order: process() reads the flag with acquire, so once it sees
    // true it also sees the buffers and settings written above.
    ready_.store(true, std::memory_order_release);
}

// Recording is stopped before anything is torn down; then the slot holders, which this object
// owns, are deleted.
Master::~Master() {
    stop_recording();
    // Deleting a holder cleans up its plug-in here, on the thread that destroys the session; a posted
    // stop would reach whichever session is current when it runs.
    for (PluginFactory*& factory : slots_) {
        delete factory;
        factory = nullptr;
    }
}

int Master::block_frames_() const {
    if (song_ != nullptr && song_->audio_config != nullptr) {
        return std::max(song_->audio_config->getFramesPerBuffer(), 0);
    }
    return kMasterDefaultBlockFrames;
}

// The server's rate comes first, then the song's configuration when the server has none. The floor
// of 8000 keeps the filter formulas from dividing by zero before any device is open.
double Master::sample_rate_() const {
    double rate = AudioServer::instance()->getSampleRate();
    if (!(rate > 0.0) && song_ != nullptr && song_->audio_config != nullptr) {
        rate = song_->audio_config->getSampleRate();
    }
    return std::max(rate, 8000.0);
}

// Only ever grows the buffers, and grows all four together, so the size of mixL_ stands for the
// others. Growing may allocate and it clears the contents, so it belongs between blocks. Until it
// has run, process() cuts a larger block down to the old size.
void Master::ensure_block_capacity(int frames) {
    if (frames <= 0 || static_cast<size_t>(frames) <= mixL_.size()) return;
    const size_t n = static_cast<size_t>(frames);
    mixL_.assign(n, 0.0f);
    mixR_.assign(n, 0.0f);
    outL_.assign(n, 0.0f);
    outR_.assign(n, 0.0f);
}

// Picks the tracks that build_block_ will sum, and has to run before frame 0 of each block. The
// list holds plain pointers, so the tracks must outlive the block. A track with its pfl flag set
// leaves the master mix while the flag is on.
void Master::gatherMasterSources(const std::vector<Track*>& tracks) {
    masterSources_.clear();
    for (Track* track : tracks) {
        // A track whose block was silence adds exactly nothing to the mix.
        if (track == nullptr || track->block_silent || !TrackActive(*track) || track->pfl ||
            track->internal_input_mode == 2)
            continue;
        if (OutputTargetIs(*track, "master")) masterSources_.push_back(track);
    }
}

// Fills two lists that run in parallel: pflFromOutput_[k] says which buffer processPfl reads for
// pflSources_[k]. An entry added to one must be added to the other.
void Master::gatherPflSources(const std::vector<Track*>& tracks) {
    pflSources_.clear();
    pflFromOutput_.clear();
    for (Track* track : tracks) {
        if (track == nullptr || track->block_silent || !TrackActive(*track) ||
            track->internal_input_mode == 2)
            continue;
        // The target decides which buffers the PFL reads, so it is read once here for the whole block.
        const bool to_pfl = OutputTargetIs(*track, "pfl");
        // A track routed to "pfl" is heard through its output buffer, while one that only has its
        // pfl flag set is heard through its process buffer. A return track gets here by its target
        // alone.
        if (to_pfl || (!track->is_return_track() && track->pfl)) {
            pflSources_.push_back(track);
            pflFromOutput_.push_back(to_pfl ? 1 : 0);
        }
    }
}

// Each call moves the click and its extra voices on by one sample, so it must run once per frame.
// build_block_ and processPfl both look at routeToPfl, so that only one of the two buses draws
// from it.
float Master::next_click_sample_() {
    Metro* metro = song_ != nullptr ? song_->metro : nullptr;
    if (metro == nullptr) return 0.0f;
    float c = metro->next_click_sample();
    c += MixSamplerVoices(metro->extra_voices, 2);
    return c * static_cast<float>(metro->volume);
}

// Frame 0 builds the whole block and the later calls only read it, so the caller has to start each
// block at 0 and then go through its frames. A frame beyond the block gives silence that is still
// metered, which keeps the meter windows in step with time.
std::pair<float, float> Master::process(int frame) {
    if (!ready_.load(std::memory_order_acquire)) return {0.0f, 0.0f};
    if (frame == 0) build_block_(std::min(block_frames_(), static_cast<int>(mixL_.size())));
    float left = 0.0f, right = 0.0f;
    if (frame >= 0 && frame < currentBlockFrames_) {
        left = outL_[static_cast<size_t>(frame)];
        right = outR_[static_cast<size_t>(frame)];
    }
    meter_(masterMeter_, left, right, true);
    return {left, right};
}

// Sums the sources and the click into the mix buffers, runs the plug-ins on them in place, and
// then shapes the result into the output buffers that process() hands out.
void Master::build_block_(int n) {
    currentBlockFrames_ = n;
    // The buffers are about to hold sound, so the next silent block has to clear them again.
    silentBuffers_ = false;
    if (n <= 0) return;
    const size_t count = static_cast<size_t>(n);
    std::fill_n(mixL_.begin(), count, 0.0f);
    std::fill_n(mixR_.begin(), count, 0.0f);
    std::fill_n(outL_.begin(), count, 0.0f);
    std::fill_n(outR_.begin(), count, 0.0f);

    for (Track* track : masterSources_) {
        const std::vector<std::vector<float>>& out = track->output_buffer;
        if (out.empty()) continue;
        float g = 1.0f;
        // Return tracks 1000 to 1003 take their gain from returnLevels_ 0 to 3, so track 1002 uses
        // entry 2. Every other source is summed at unity. The level is read once, so it stays the
        // same for the whole block.
        if (track->is_return_track() && track->id >= 1000 && track->id <= 1003) {
            g = returnLevels_[static_cast<size_t>(track->id - 1000)].load(std::memory_order_relaxed);
        }
        // A track with fewer frames than the block adds only what it has; the rest of the block
        // goes without it.
        const size_t m = std::min(count, out[0].size());
        for (size_t j = 0; j < m; ++j) {
            mixL_[j] += g * out[0][j];
            mixR_[j] += g * RightSample(out, j);
        }
    }

    if (song_ != nullptr && song_->metro != nullptr) {
        // A new click sampler is taken up once at the start of the block, before any sample is
        // drawn, so the click does not change sampler halfway through this loop.
        song_->metro->swap_pending_sampler();
        if (!song_->routeToPfl) {
            // The click joins the mix ahead of the plug-in chain, so the plug-ins, the tone
            // control, the volume and the limiter all act on it. With the click on the PFL,
            // processPfl draws these samples instead.
            for (size_t j = 0; j < count; ++j) {
                const float c = next_click_sample_();
                mixL_[j] += c;
                mixR_[j] += c;
            }
        }
    }

    run_plugin_chain_(n);
    apply_tone_volume_limiter_(n);
}

// Runs in two passes: the first takes a reference to each plug-in that should sound, the second
// sends the mix through them in slot order. The chosen set is therefore fixed for the whole block,
// even when a slot changes meanwhile.
void Master::run_plugin_chain_(int n) {
    chainUs_ = 0;
    chainSlowestUs_ = 0;
    chainSlowestSlot_ = -1;
    bool any = false;
    for (int s = 0; s < kMasterPluginSlots; ++s) {
        PluginFactory* factory = slots_[static_cast<size_t>(s)];
        std::shared_ptr<IPlugin>& held = chainPlugins_[static_cast<size_t>(s)];
        // The shared pointer keeps the plug-in alive until the block ends, so one replaced on the
        // user-interface thread is not destroyed inside processChunk.
        held = factory != nullptr && !factory->isBypassed() ? factory->getPlugin() : nullptr;
        if (held && held->isLoaded() && held->isTransportPlaying()) {
            any = true;
        } else {
            held.reset();
        }
    }
    // With nothing to run, the mix goes on untouched and the timings stay at zero with no slowest
    // slot. The first pass has already let go of every reference.
    if (!any) return;

    float* inputs[2] = {mixL_.data(), mixR_.data()};
    // Each plug-in reads what the one before it returned. A plug-in that returns null is passed
    // over: the next one gets the buffers and channel count that were current before it.
    float** buffers = inputs;
    int channels = 2;
    const auto chain_start = std::chrono::steady_clock::now();
    for (int s = 0; s < kMasterPluginSlots; ++s) {
        std::shared_ptr<IPlugin>& plugin = chainPlugins_[static_cast<size_t>(s)];
        if (!plugin) continue;
        const auto start = std::chrono::steady_clock::now();
        float** out = plugin->processChunk(buffers, channels, plugin->getNumOutputs(), n);
        const auto us = static_cast<int32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count());
        if (out != nullptr) {
            buffers = out;
            channels = std::max(1, plugin->getNumOutputs());
            // The test for a negative slot lets the first plug-in be recorded even when it took
            // less than one microsecond, so a chain that produced output always names a slowest
            // slot.
            if (us > chainSlowestUs_ || chainSlowestSlot_ < 0) {
                chainSlowestUs_ = us;
                chainSlowestSlot_ = s;
            }
        }
    }
    // This measures the whole loop, including plug-ins that returned null and so were not
    // considered for the slowest slot.
    chainUs_ = static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - chain_start)
            .count());

    const size_t count = static_cast<size_t>(n);
    // Copies the last output back to the mix, where the next stage expects it. A single channel
    // goes to both sides. Both samples are read before either is written, because the buffers
    // returned may be the mix buffers themselves, even in swapped order.
    for (size_t j = 0; j < count; ++j) {
        const float l = buffers[0] != nullptr ? buffers[0][j] : 0.0f;
        const float r = channels >= 2 && buffers[1] != nullptr ? buffers[1][j] : l;
        mixL_[j] = l;
        mixR_[j] = r;
    }
    // The references end with the block; a plug-in replaced meanwhile is released here at the latest.
    for (std::shared_ptr<IPlugin>& plugin : chainPlugins_) plugin.reset();
}

// Works out one block's filter coefficients, gain targets and limiter settings without changing
// any state. render_silent_block relies on that: it can look at the values and still decline the
// block.
Master::ToneBlock Master::prepare_tone_() const {
    const float sr = static_cast<float>(sample_rate_());
    const float f_low = std::clamp(filterParams_[4].load(std::memory_order_relaxed), 20.0f, 1000.0f);
    // The high corner has to stay below half the sample rate. At 44100 Hz the cap is 19845 Hz, so
    // a setting of 20000 is lowered to that; at 48000 Hz the cap is 20000.
    const float f_high_max = std::min(0.45f * sr, 20000.0f);
    const float f_high_param = filterParams_[5].load(std::memory_order_relaxed);
    const float f_high = f_high_param > f_high_max ? f_high_max : std::max(1000.0f, f_high_param);
    // This is the step of a one-pole low-pass, the share of the distance to the input covered per
    // sample. At 80 Hz and 48000 Hz it is about 0.0104.
    const float low_target = std::clamp(1.0f - std::exp(-kTwoPi * f_low / sr), 1e-5f, 0.999f);
    const float high_target = std::clamp(1.0f - std::exp(-kTwoPi * f_high / sr), 1e-5f, 0.999f);
    ToneBlock t;
    // Zero means no block has run yet, and the filter then starts right at its target. The clamp
    // above keeps a target from ever being zero, so the mark stays unambiguous.
    t.lowCoef = lowCoef_ == 0.0f ? low_target : lowCoef_;
    t.highCoef = highCoef_ == 0.0f ? high_target : highCoef_;
    // Covers a fifth of the remaining distance per block, so a moved corner glides instead of
    // jumping. From 0.010 towards 0.020 the steps are 0.012, 0.0136 and so on.
    t.lowCoef += (low_target - t.lowCoef) * 0.2f;
    t.highCoef += (high_target - t.highCoef) * 0.2f;

    // A band that is switched off aims for 0 dB instead of being skipped, so its gain glides back
    // to unity and the switch makes no click.
    const float low_db = filterParams_[0].load(std::memory_order_relaxed) >= 0.5f
                             ? filterParams_[2].load(std::memory_order_relaxed)
                             : 0.0f;
    const float high_db = filterParams_[1].load(std::memory_order_relaxed) >= 0.5f
                              ? filterParams_[3].load(std::memory_order_relaxed)
                              : 0.0f;
    // Turns decibels into a factor: 0 dB gives 1, 6 dB about 1.995 and -24 dB about 0.063.
    t.g_low = std::pow(10.0f, low_db / 20.0f);
    t.g_high = std::pow(10.0f, high_db / 20.0f);
    t.volume = volume_.load(std::memory_order_relaxed);
    t.limit = limiterEnabled_.load(std::memory_order_relaxed);
    t.threshold = limiterThreshold_.load(std::memory_order_relaxed);
    t.ceiling = limiterCeiling_.load(std::memory_order_relaxed);
    return t;
}

// Reads the mix buffers and writes the output buffers, one sample at a time. The settings are
// fixed for the block, while the band gains and the filter states carry over from one block to the
// next.
void Master::apply_tone_volume_limiter_(int n) {
    const ToneBlock tone = prepare_tone_();
    lowCoef_ = tone.lowCoef;
    highCoef_ = tone.highCoef;
    const float g_low = tone.g_low;
    const float g_high = tone.g_high;
    const double volume = tone.volume;
    const bool limit = tone.limit;
    const float threshold = tone.threshold;
    const float ceiling = tone.ceiling;

    for (size_t j = 0; j < static_cast<size_t>(n); ++j) {
        // The gains move 0.3 percent of the way to their target per frame, so about half the
        // distance is left after 231 frames and 5 percent after 1000. They move once per frame,
        // before both channels, so left and right share the same gain. render_silent_block repeats
        // this step and has to be kept the same.
        lowGain_ += (g_low - lowGain_) * 0.003f;
        highGain_ += (g_high - highGain_) * 0.003f;
        const auto shape = [&](float x, double& low_state, double& high_state) {
            // The state follows the low part of the signal, and gain minus one times that part is
            // added back, which makes a low shelf. At a gain of 1 the sample passes unchanged,
            // though the state still follows it, ready for the next change of gain.
            low_state += (x - low_state) * lowCoef_;
            const float y = static_cast<float>(x + low_state * (lowGain_ - 1.0f));
            // The same method for the high shelf, except that the band is what remains after the
            // low-pass, y minus its state. It works on the output of the low shelf, so the order
            // of the two matters.
            high_state += (y - high_state) * highCoef_;
            float z = static_cast<float>((y + (y - high_state) * (highGain_ - 1.0f)) * volume);
            // The limiter comes after the volume, so its ceiling holds for the final output
            // whatever the volume is.
            if (limit) z = SoftLimit(z, threshold, ceiling);
            return z;
        };
        // Each channel has its own pair of filter states; sharing them would mix left into right.
        outL_[j] = shape(mixL_[j], lowStateL_, highStateL_);
        outR_[j] = shape(mixR_[j], lowStateR_, highStateR_);
    }
}

// Sums the PFL bus directly for one frame, without plug-ins, tone control or limiter. The sources
// come from gatherPflSources and their buffers must already be filled for this block. While the
// master is not ready the sources are left out, but the click and the meter still go on.
std::pair<float, float> Master::processPfl(int frame) {
    float sl = 0.0f, sr = 0.0f;
    if (ready_.load(std::memory_order_acquire) && frame >= 0) {
        const size_t i = static_cast<size_t>(frame);
        for (size_t k = 0; k < pflSources_.size(); ++k) {
            const Track* track = pflSources_[k];
            const std::vector<std::vector<float>>& set =
                pflFromOutput_[k] != 0 ? track->output_buffer : track->process_buffer;
            // A source without buffers, or too short for this frame, adds nothing. The check also
            // guarantees the left sample that RightSample falls back on.
            if (set.empty() || i >= set[0].size()) continue;
            sl += set[0][i];
            sr += RightSample(set, i);
        }
    }
    if (song_ != nullptr && song_->metro != nullptr) {
        if (frame == 0) song_->metro->swap_pending_sampler();
        if (song_->routeToPfl) {
            // The click is added before the level is applied, so the PFL level governs it along
            // with the tracks.
            const float c = next_click_sample_();
            sl += c;
            sr += c;
        }
    }
    const float level = static_cast<float>(pflLevel_.load(std::memory_order_relaxed));
    const float left = level * sl;
    const float right = level * sr;
    meter_(pflMeter_, left, right, false);
    return {left, right};
}

// A shortcut for a block in which both buses would give only silence. It returns true when it has
// done the block's work, and the caller then needs no per-frame calls. It returns false before
// changing anything, and the block has to go the full way. Both gathers must have run for this
// block first, since empty source lists are its first condition.
bool Master::render_silent_block(int frames) {
    const int n = std::min(block_frames_(), static_cast<int>(mixL_.size()));
    if (!ready_.load(std::memory_order_acquire) || frames <= 0 || n <= 0 || !masterSources_.empty() ||
        !pflSources_.empty())
        return false;
    Metro* metro = song_ != nullptr ? song_->metro : nullptr;
    // The click: a stopped transport places none, and no voice is sounding or about to.
    if (metro != nullptr &&
        (song_->transport_running.load(std::memory_order_relaxed) || metro->click_armed.load() ||
         metro->pending_sampler.load(std::memory_order_acquire) != nullptr ||
         (metro->sampler != nullptr && metro->sampler->playing) || !metro->extra_voices.empty() ||
         !std::isfinite(metro->volume)))
        return false;
    // A running plug-in can sound without input, as a reverb does while it rings out, so one that
    // would take part in the chain rules the shortcut out. The conditions match those in
    // run_plugin_chain_ and have to change together with them.
    for (PluginFactory* factory : slots_) {
        if (factory == nullptr || factory->isBypassed()) continue;
        const std::shared_ptr<IPlugin> plugin = factory->getPlugin();
        if (plugin && plugin->isLoaded() && plugin->isTransportPlaying()) return false;
    }
    // The filters have rung out: what is left of them, times any gain a band or the volume can give
    // it, rounds to no float at all, and it vanishes beside the first sample that comes in (the same
    // as had it decayed further frame by frame).
    constexpr double kRest = 1e-100;
    constexpr double kGainBound = 1e6;
    const double volume = volume_.load(std::memory_order_relaxed);
    // The conditions are written as what must hold and then negated. Comparisons with NaN are
    // false, so a NaN in a state, a gain or the volume also sends the block the full way.
    if (!(std::fabs(lowStateL_) < kRest && std::fabs(lowStateR_) < kRest && std::fabs(highStateL_) < kRest &&
          std::fabs(highStateR_) < kRest && std::fabs(volume) <= kGainBound &&
          std::isfinite(pflLevel_.load(std::memory_order_relaxed)) && std::fabs(lowGain_) <= kGainBound &&
          std::fabs(highGain_) <= kGainBound))
        return false;
    // The tone values are checked before any of them is stored, so this last refusal still leaves
    // the state as it was.
    const ToneBlock tone = prepare_tone_();
    if (!(std::fabs(tone.g_low) <= kGainBound && std::fabs(tone.g_high) <= kGainBound &&
          std::isfinite(tone.lowCoef) && std::isfinite(tone.highCoef)))
        return false;

    // From here on the block is the silent one: the same per-block and per-frame state changes as the
    // full block, without the frames' arithmetic on zeros.
    lowCoef_ = tone.lowCoef;
    highCoef_ = tone.highCoef;
    // The gains keep gliding through silence. If they stood still, a band changed during a pause
    // would begin its glide only when sound returned.
    for (int j = 0; j < n; ++j) {
        lowGain_ += (tone.g_low - lowGain_) * 0.003f;
        highGain_ += (tone.g_high - highGain_) * 0.003f;
    }
    currentBlockFrames_ = n;
    // The buffers are cleared on the first silent block only. The flag spares the following ones
    // the work, until build_block_ lowers it.
    if (!silentBuffers_) {
        const size_t count = static_cast<size_t>(n);
        std::fill_n(mixL_.begin(), count, 0.0f);
        std::fill_n(mixR_.begin(), count, 0.0f);
        std::fill_n(outL_.begin(), count, 0.0f);
        std::fill_n(outR_.begin(), count, 0.0f);
        silentBuffers_ = true;
    }
    chainUs_ = 0;
    chainSlowestUs_ = 0;
    chainSlowestSlot_ = -1;
    if (metro != nullptr) {
        // Once for the master bus and once for the PFL bus, as their first frames do.
        metro->swap_pending_sampler();
        metro->swap_pending_sampler();
    }
    // The meters advance by the number of frames asked for, while the gains above advance by the
    // block size n.
    meter_silence_(masterMeter_, frames, true);
    meter_silence_(pflMeter_, frames, false);
    return true;
}

// `frames` frames of silence: the window fills (nothing adds to its sums or peaks) and closes as it
// would frame by frame.
void Master::meter_silence_(BusMeter& m, int frames, bool with_db) {
    while (frames > 0) {
        // The frames that fit without closing the window; the one that closes it goes through
        // meter_, which publishes the values. Were the window 100 with a count of 90, then 25
        // frames would take the count to 99, close the window with one more, and leave a count of
        // 15 in the next.
        const int open = std::max(0, kMasterMeterWindow - 1 - m.count);
        if (frames <= open) {
            m.count += frames;
            return;
        }
        m.count += open;
        frames -= open + 1;
        meter_(m, 0.0f, 0.0f, with_db);
    }
}

// Gathers peaks and sums of squares over a window of kMasterMeterWindow frames, publishes them
// when it is full and starts again. Until then readers see the values of the window before.
void Master::meter_(BusMeter& m, float left, float right, bool with_db) {
    m.runPeakL = std::max(m.runPeakL, static_cast<double>(std::fabs(left)));
    m.runPeakR = std::max(m.runPeakR, static_cast<double>(std::fabs(right)));
    m.sumSqL += static_cast<double>(left) * left;
    m.sumSqR += static_cast<double>(right) * right;
    // Beyond this point the count equals the window length exactly, which is why the sums can be
    // divided by the constant.
    if (++m.count < kMasterMeterWindow) return;
    const double rms_l = std::sqrt(m.sumSqL / kMasterMeterWindow);
    const double rms_r = std::sqrt(m.sumSqR / kMasterMeterWindow);
    m.rmsL.store(static_cast<float>(rms_l), std::memory_order_relaxed);
    m.rmsR.store(static_cast<float>(rms_r), std::memory_order_relaxed);
    m.peakL.store(static_cast<float>(m.runPeakL), std::memory_order_relaxed);
    m.peakR.store(static_cast<float>(m.runPeakR), std::memory_order_relaxed);
    if (with_db) {
        m.rmsDbL.store(ToDb(rms_l), std::memory_order_relaxed);
        m.rmsDbR.store(ToDb(rms_r), std::memory_order_relaxed);
        m.peakDbL.store(ToDb(m.runPeakL), std::memory_order_relaxed);
        m.peakDbR.store(ToDb(m.runPeakR), std::memory_order_relaxed);
        // The holds keep the loudest window so far; they outlast the window and go back to zero in
        // reset_meter_.
        m.rmsHoldL = std::max(m.rmsHoldL, rms_l);
        m.rmsHoldR = std::max(m.rmsHoldR, rms_r);
    }
    m.sumSqL = m.sumSqR = 0.0;
    m.runPeakL = m.runPeakR = 0.0;
    m.count = 0;
}

// Clears both the window in progress and the published values. The decibel values go to -90, the
// floor of ToDb, so a reset meter reads the same as silence.
void Master::reset_meter_(BusMeter& m) {
    m.count = 0;
    m.sumSqL = m.sumSqR = 0.0;
    m.runPeakL = m.runPeakR = 0.0;
    m.rmsHoldL = m.rmsHoldR = 0.0;
    for (std::atomic<float>* v : {&m.peakL, &m.peakR, &m.rmsL, &m.rmsR}) v->store(0.0f);
    for (std::atomic<float>* v : {&m.peakDbL, &m.peakDbR, &m.rmsDbL, &m.rmsDbR}) v->store(-90.0f);
}

void Master::reset_meters() {
    reset_meter_(masterMeter_);
    reset_meter_(pflMeter_);
}

namespace {
// The eight values are loaded one by one, so a snapshot taken while a window closes can mix values
// from two neighbouring windows.
MasterMeterReadings ReadMeter(const std::atomic<float>& peak_l, const std::atomic<float>& peak_r,
                              const std::atomic<float>& rms_l, const std::atomic<float>& rms_r,
                              const std::atomic<float>& peak_db_l, const std::atomic<float>& peak_db_r,
                              const std::atomic<float>& rms_db_l, const std::atomic<float>& rms_db_r) {
    MasterMeterReadings r;
    r.peakL = peak_l.load(std::memory_order_relaxed);
    r.peakR = peak_r.load(std::memory_order_relaxed);
    r.rmsL = rms_l.load(std::memory_order_relaxed);
    r.rmsR = rms_r.load(std::memory_order_relaxed);
    r.peakDbL = peak_db_l.load(std::memory_order_relaxed);
    r.peakDbR = peak_db_r.load(std::memory_order_relaxed);
    r.rmsDbL = rms_db_l.load(std::memory_order_relaxed);
    r.rmsDbR = rms_db_r.load(std::memory_order_relaxed);
    return r;
}
}  // namespace

MasterMeterReadings Master::get_meters() const {
    const BusMeter& m = masterMeter_;
    return ReadMeter(m.peakL, m.peakR, m.rmsL, m.rmsR, m.peakDbL, m.peakDbR, m.rmsDbL, m.rmsDbR);
}

// The PFL is metered without decibels, so those fields keep the -90 that the reset gave them; use
// the linear values here.
MasterMeterReadings Master::get_pfl_meters() const {
    const BusMeter& m = pflMeter_;
    return ReadMeter(m.peakL, m.peakR, m.rmsL, m.rmsR, m.peakDbL, m.peakDbR, m.rmsDbL, m.rmsDbR);
}

// Lets go of the plug-ins but keeps their holders, so pointers from get_slot stay valid. Tone,
// volume and limiter settings are not touched.
void Master::reset() {
    for (PluginFactory* factory : slots_) {
        if (factory != nullptr) factory->releasePlugin();
    }
    reset_meters();
}

// Brings a value into the range of its index: 0 and 1 are the low and high band switches, 2 and 3
// their gains in decibels, 4 the low corner and 5 the high corner. A gain of 30 is stored as 24,
// for example. An unknown index or a non-finite value changes nothing.
void Master::set_filter_param(int index, float value) {
    if (index < 0 || index >= kMasterFilterParamCount || !std::isfinite(value)) return;
    switch (index) {
        case 0:
        case 1:
            // A switch is stored as exactly 0 or 1, and prepare_tone_ tests it against the same
            // 0.5.
            value = value >= 0.5f ? 1.0f : 0.0f;
            break;
        case 2:
        case 3:
            value = std::clamp(value, -24.0f, 24.0f);
            break;
        case 4:
            value = std::clamp(value, 20.0f, 1000.0f);
            break;
        default:
            // This limit does not know the sample rate; prepare_tone_ lowers the corner further
            // when the rate demands it.
            value = std::clamp(value, 1000.0f, 20000.0f);
            break;
    }
    filterParams_[static_cast<size_t>(index)].store(value, std::memory_order_relaxed);
}

float Master::get_filter_param(int index) const {
    if (index < 0 || index >= kMasterFilterParamCount) return 0.0f;
    return filterParams_[static_cast<size_t>(index)].load(std::memory_order_relaxed);
}

// Return levels can only attenuate: a value of 1.5 is stored as 1. Bad indexes and non-finite
// values are ignored.
void Master::set_return_level(int index, float level) {
    if (index < 0 || index >= kMasterReturnCount || !std::isfinite(level)) return;
    returnLevels_[static_cast<size_t>(index)].store(std::clamp(level, 0.0f, 1.0f), std::memory_order_relaxed);
}

float Master::get_return_level(int index) const {
    if (index < 0 || index >= kMasterReturnCount) return 0.0f;
    return returnLevels_[static_cast<size_t>(index)].load(std::memory_order_relaxed);
}

// Negative values become 0, and there is no upper limit. A non-finite value is dropped here
// because it would otherwise pass into every output sample.
void Master::set_volume(double value) {
    if (!std::isfinite(value)) return;
    volume_.store(std::max(value, 0.0), std::memory_order_relaxed);
}

void Master::set_pfl_level(double value) {
    if (!std::isfinite(value)) return;
    pflLevel_.store(std::max(value, 0.0), std::memory_order_relaxed);
}

// A threshold or ceiling that is not finite leaves the previous one in place, while the switch is
// still applied. Range and order are not checked here, because SoftLimit sorts them out for each
// sample.
void Master::set_soft_limiter(bool enabled, float threshold, float ceiling) {
    limiterEnabled_.store(enabled, std::memory_order_relaxed);
    if (std::isfinite(threshold)) limiterThreshold_.store(threshold, std::memory_order_relaxed);
    if (std::isfinite(ceiling)) limiterCeiling_.store(ceiling, std::memory_order_relaxed);
}

// Stores the new list, publishes its first two entries as the stereo pair and passes the list on
// to the tracks that play through the master. ready_ is down meanwhile, so process() gives silence
// until the change is complete.
void Master::set_output_channels(std::vector<int32_t> channels) {
    ready_.exchange(false, std::memory_order_acq_rel);
    {
        std::lock_guard<std::mutex> lock(channels_mutex_);
        outputChannels_ = std::move(channels);
        // The pair needs two channels: {4, 5, 6} gives 4 and 5, while {4} gives -1 on both sides.
        // It is kept in atomics so that get_output_pair needs no lock.
        outputLeft_.store(outputChannels_.size() >= 2 ? outputChannels_[0] : -1);
        outputRight_.store(outputChannels_.size() >= 2 ? outputChannels_[1] : -1);
    }
    if (song_ != nullptr) {
        // get_output_channels takes channels_mutex_ itself, which is why the block above ends
        // first; calling it under that lock would deadlock.
        const std::vector<int32_t> copy = get_output_channels();
        std::lock_guard<std::recursive_mutex> lock(song_->song_mutex);
        for (Track* track : song_->tracks) {
            if (track == nullptr || !OutputTargetIs(*track, "master")) continue;
            // Handing a track a channel list also routes it to explicit hardware outputs; a track that
            // follows the master's channels must stay on the master bus.
            track->set_outChs(copy);
            track->set_output_target("master");
        }
    }
    ready_.exchange(true, std::memory_order_acq_rel);
}

std::vector<int32_t> Master::get_output_channels() const {
    std::lock_guard<std::mutex> lock(channels_mutex_);
    return outputChannels_;
}

// Works like set_output_channels for the PFL pair, but no track follows these channels, so nothing
// is passed on.
void Master::set_pfl_channels(std::vector<int32_t> channels) {
    ready_.exchange(false, std::memory_order_acq_rel);
    {
        std::lock_guard<std::mutex> lock(channels_mutex_);
        pflChannels_ = std::move(channels);
        pflLeft_.store(pflChannels_.size() >= 2 ? pflChannels_[0] : -1);
        pflRight_.store(pflChannels_.size() >= 2 ? pflChannels_[1] : -1);
    }
    ready_.exchange(true, std::memory_order_acq_rel);
}

std::vector<int32_t> Master::get_pfl_channels() const {
    std::lock_guard<std::mutex> lock(channels_mutex_);
    return pflChannels_;
}

// Reads without a lock. The two sides are separate atomics, so a read during a change can pair an
// old left with a new right.
std::pair<int32_t, int32_t> Master::get_output_pair() const {
    return {outputLeft_.load(), outputRight_.load()};
}

std::pair<int32_t, int32_t> Master::get_pfl_pair() const { return {pflLeft_.load(), pflRight_.load()}; }

// Returns null both for a slot out of range and for one never used. The Master keeps ownership, so
// callers must not delete the holder.
PluginFactory* Master::get_slot(int slot) const {
    if (slot < 0 || slot >= kMasterPluginSlots) return nullptr;
    return slots_[static_cast<size_t>(slot)];
}

// Creates the holder the first time a slot is used. It then stays until the Master is destroyed,
// and later loads go into the same holder.
PluginFactory* Master::ensure_slot(int slot) {
    if (slot < 0 || slot >= kMasterPluginSlots) return nullptr;
    PluginFactory*& factory = slots_[static_cast<size_t>(slot)];
    if (factory == nullptr) {
        factory = new PluginFactory();
        factory->setOwnerTrack(song_, -2);
        factory->setOwnerSlot(slot);
    }
    return factory;
}

// Works out the plug-in kind from the path and hands the building to the slot's holder. With the
// holder's own builder, true means only that the request was made; whether the plug-in loaded is
// learned from the holder later.
bool Master::loadVSTPlugin(const std::string& path, int slot) {
    if (slot < 0 || slot >= kMasterPluginSlots || path.empty()) return false;
    ensure_slot(slot);
    // The lower-case copy serves only the comparisons, so "Synth.VST3" and "Native:EQ" are both
    // recognised. The path handed on keeps its case, which matters on a file system that tells
    // case apart.
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const char* const kNativeIds[] = {"native:filter",  "native:reverb",     "native:delay",
                                             "native:eq",      "native:phaser",     "native:chorus",
                                             "native:flanger", "native:compressor", "native:gain"};
    const bool native = std::any_of(std::begin(kNativeIds), std::end(kNativeIds),
                                    [&](const char* id) { return lower == id; });
    const bool vst3 = lower.size() >= 5 && lower.compare(lower.size() - 5, 5, ".vst3") == 0;
    // A VST2 plug-in has to meet every condition: support is enabled, the path is accepted as a
    // module and the name ends in ".so". A path that is none of the three kinds is refused below.
    const bool vst2 = !native && !vst3 && Vst2SupportEnabled() && IsVst2ModulePath(path) &&
                      lower.size() >= 3 && lower.compare(lower.size() - 3, 3, ".so") == 0;
    if (!native && !vst3 && !vst2) {
        QV_LOG_AS(3, 1) << "Master::loadVSTPlugin abort: VST2 disabled by build flag. Path=" << path
                        << std::endl;
        return false;
    }
    // The numbers are cast to PluginType below, so they must match that enum: 2 for native, 1 for
    // VST3 and 0 for VST2.
    const int type = native ? 2 : (vst3 ? 1 : 0);
    // The slot holder builds the instance on the user-interface thread, with the engine's rate and
    // block size; the outcome reaches the core thread through the holder's load status. A test may
    // install its own builder in place of the holder's.
    const IAudioConfig* config = song_ != nullptr && song_->audio_config != nullptr
                                     ? song_->audio_config
                                     : static_cast<const IAudioConfig*>(AudioServer::instance());
    const double rate = config != nullptr ? config->getSampleRate() : 0.0;
    const int block = config != nullptr ? config->getFramesPerBuffer() : 0;
    // Falls back to 44100 Hz and 64 frames when the configuration has no usable values, so a
    // plug-in is never built with zero for either. The fraction of a rate is cut off.
    const int sample_rate = rate >= 1.0 && std::isfinite(rate) ? static_cast<int>(rate) : 44100;
    const int block_size = block >= 1 ? block : 64;
    PluginFactory& factory = *slots_[static_cast<size_t>(slot)];
    if (const TrackPluginCreateHook create = GetTrackPluginCreateHook()) {
        return create(factory, type, WideFromUtf8(path), sample_rate, block_size, slot);
    }
    factory.createPlugin(static_cast<PluginType>(type), WideFromUtf8(path), sample_rate, block_size, slot);
    return true;
}

void Master::show_plugin_editor(int slot) {
    if (PluginFactory* factory = get_slot(slot)) {
        factory->Show();
    }
}

void Master::hide_plugin_editor(int slot) {
    if (PluginFactory* factory = get_slot(slot)) {
        factory->Hide();
    }
}

namespace {

// Posts a start or stop to the user-interface thread. Only the slot number and the direction
// travel with the task; song, holder and plug-in are looked up when it runs, because by then the
// session may have been replaced or the slot emptied. If one of them is gone, the task does
// nothing.
void PostMasterPluginWork(int slot, bool start) {
    if (slot < 0 || slot >= kMasterPluginSlots) return;
    PostToUi([slot, start] {
        if (!IsUiRuntimePublished()) return;
        Song* song = GetRuntimeSong();
        if (song == nullptr || song->master == nullptr) return;
        PluginFactory* factory = song->master->get_slot(slot);
        if (factory == nullptr) return;
        // The local shared pointer keeps the plug-in alive through the calls below, even if its
        // holder lets go of it.
        std::shared_ptr<IPlugin> plugin = factory->getPlugin();
        if (!plugin || !plugin->isLoaded()) return;
        if (start) {
            // Processing starts before the transport, and run_plugin_chain_ uses a plug-in only
            // while its transport plays, so the audio side does not call one that is not yet
            // processing. The stop goes in the reverse order for the same reason.
            plugin->startProcessing();
            if (!plugin->isTransportPlaying()) plugin->startTransport();
        } else {
            if (plugin->isTransportPlaying()) plugin->stopTransport();
            plugin->stopProcessing();
        }
    });
}

}  // namespace

void requestMasterPluginStart(int slot) { PostMasterPluginWork(slot, true); }
void requestMasterPluginStop(int slot) { PostMasterPluginWork(slot, false); }

// Posts one task per slot without looking at what the slot holds; an empty slot is found out when
// its task runs. The call returns before any plug-in has started.
void requestAllMasterPluginsStart() {
    for (int slot = 0; slot < kMasterPluginSlots; ++slot) requestMasterPluginStart(slot);
}

void requestAllMasterPluginsStop() {
    for (int slot = 0; slot < kMasterPluginSlots; ++slot) requestMasterPluginStop(slot);
}
