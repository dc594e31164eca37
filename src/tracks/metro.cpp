// The metronome and bar clock. Core thread; `reload_sampler` on the user-interface thread.
#include "tracks/metro.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "foundation/audio_levels.h"
#include "foundation/logging.h"
#include "plugins/iplugin.h"
#include "plugins/plugin_factory.h"
#include "tracks/sampler.h"
#include "tracks/session_engine.h"
#include "tracks/track.h"
#include "tracks/track_session.h"

namespace {

// More crossings than this in one block can only come from an absurd speed ratio; the rest of the
// distance is kept as the remainder so the clock still lands where the frames say.
constexpr int kMaxBarCrossingsPerTick = 1024;

// Silently skips a null song, null tracks, empty slots and factories that hold no plug-in. The
// shared_ptr lives until fn returns, so a plug-in cannot be destroyed in the middle of the call.
template <typename Fn>
void ForEachTrackPlugin(TrackSession* song, Fn&& fn) {
    if (song == nullptr) return;
    for (Track* track : song->get_audio_track_snapshot()) {
        if (track == nullptr) continue;
        for (PluginFactory* factory : track->plugin_slots) {
            if (factory == nullptr) continue;
            if (std::shared_ptr<IPlugin> plugin = factory->getPlugin()) fn(*plugin);
        }
    }
}

// Subtracting the floor also wraps negative input upwards: -0.25 gives 0.75.
double Fraction(double x) {
    double f = x - std::floor(x);
    if (f < 0.0) f += 1.0;
    return f;
}

}  // namespace

// The initialiser list sets song before the body runs, because reset needs it to reach the
// plug-ins and the engine's prepared click.
Metro::Metro(TrackSession* owner, float start_bpm, bool playing) : bpm(start_bpm), song(owner) {
    reset(start_bpm);
    store_playing_(playing);
    volume = 0.5;
    speed_ratio = 1.0f;
    bar_progress = 0.0f;
    set_is_muted(false);
    clear_counters_();
}

// Deletes the active voice as well as those in the handover slots, so no block may still be
// rendering from this Metro.
Metro::~Metro() {
    delete pending_sampler.exchange(nullptr);
    free_retired_voices_();
    delete sampler;
    sampler = nullptr;
    for (Sampler* voice : extra_voices) delete voice;
    extra_voices.clear();
}

// Writes both playing flags together. The clock and the click placement test the Song's
// transport_running, while start consults is_playing.
void Metro::store_playing_(bool playing) {
    is_playing = playing;
    if (song != nullptr) song->transport_running.store(playing);
}

// Clears the four published atomics one by one, so a reader on another thread can see a partly
// cleared set. Position, accumulators and bar_number are left to the caller.
void Metro::clear_counters_() {
    bar_count.exchange(0);
    beat_index.exchange(0);
    eighth_parity.exchange(0);
    bar_phase.exchange(0.0);
}

int Metro::voice_scratch_frames_() const { return std::max(kMetroVoiceScratchFrames, 1); }

// Converts the old position to a phase before the bar length changes, then places the same phase
// in the new bar. At 44100 Hz and 120 bpm a bar is 88200 frames, so position 22050 is phase 0.25;
// at 60 bpm the bar becomes 176400 frames and the position 44100.
void Metro::set_bpm(float new_bpm, float speed) {
    const float old = samples_per_bar;
    double phase = 0.0;
    if (old > 0.0f) phase = Fraction(static_cast<double>(position_in_bar) / static_cast<double>(old));

    // NaN needs its own test because std::max(NaN, 1.0f) returns its first argument, the NaN.
    bpm = std::isnan(new_bpm) ? 1.0f : std::max(new_bpm, 1.0f);
    const float length = 60.0f / bpm * 4.0f * sample_rate;
    samples_per_bar = length;
    if (length > 0.0f) {
        position_in_bar = static_cast<float>(length * phase);
        if (old > 0.0f) {
            // The accumulators count frames, so they stretch with the bar: going from 120 to 60
            // bpm gives r = 2. While the transport runs, tick derives both again from
            // position_in_bar.
            const float r = length / old;
            beat_accumulator = std::min(beat_accumulator * r, length * 0.25f - 0.001f);
            eighth_accumulator = std::min(eighth_accumulator * r, length * 0.125f - 0.001f);
        }
    } else {
        // An infinite tempo passes the lower bound above and yields a length of 0, which leaves no
        // bar to place a position in.
        position_in_bar = 0.0f;
    }
    if (!(speed == 999.0f)) speed_ratio = speed;
    bar_phase.store(phase, std::memory_order_release);

    // Plug-ins receive the bounded tempo, not the raw argument. They are told on each call, even
    // when the tempo is unchanged, as when rewind or set_sample_rate calls this.
    const double tempo = static_cast<double>(bpm);
    ForEachTrackPlugin(song, [tempo](IPlugin& plugin) { plugin.setTempo(tempo); });
    // The master's plug-ins are not in any track's slots, so the walk above does not reach them.
    if (ISongMaster* const master =
            song != nullptr ? SongMasterCalls(song->engine(), song->master) : nullptr) {
        for (int slot = 0; slot < kMasterPluginSlots; ++slot) {
            PluginFactory* factory = master->get_slot(slot);
            if (factory == nullptr) continue;
            if (std::shared_ptr<IPlugin> plugin = factory->getPlugin()) plugin->setTempo(tempo);
        }
    }
}

void Metro::set_sample_rate(float rate) {
    if (!std::isfinite(rate) || !(rate > 0.0f)) return;
    sample_rate = rate;
    // Passing the current tempo back recomputes the bar length: at 120 bpm, going from 44100 to
    // 48000 Hz turns 88200 frames into 96000.
    set_bpm(bpm, 999.0f);
}

void Metro::tick(uint64_t frames) {
    if (song == nullptr || !song->transport_running.load(std::memory_order_relaxed)) return;
    // A negative speed counts as 0, so the clock can stand still but does not run backwards.
    const float delta = std::max(speed_ratio, 0.0f) * static_cast<float>(frames);
    const float p = position_in_bar + delta;
    const float length = samples_per_bar;

    // The clicks of this block were placed at their own frames while it rendered (`next_click_frame_`);
    // the clock only moves the position and runs the handlers of every crossed bar line.
    if (length > 0.0f && p >= length) {
        // The bound is applied while the value is still a float, because converting a float beyond
        // the int range is undefined.
        const int crossings =
            static_cast<int>(std::min(p / length, static_cast<float>(kMaxBarCrossingsPerTick)));
        const float rem = std::fmod(p, length);
        for (int i = 0; i < crossings; ++i) {
            // The position is set before advance_bar_ so the handlers can read it. With a bar of
            // 88200 and p = 220500 there are two crossings: the first runs at position 0, the
            // second at the remainder 44100.
            position_in_bar = i == crossings - 1 ? rem : 0.0f;
            bar_progress = position_in_bar / length;
            advance_bar_();
        }
    } else {
        position_in_bar = p;
        bar_progress = length > 0.0f ? p / length : 0.0f;
    }

    // Beat and eighth follow the position itself, so no leftover frames are ever dropped from them.
    if (length > 0.0f) {
        const float quarter = length * 0.25f;
        const float eighth = length * 0.125f;
        // The clamps keep a quotient rounded up to the bar's end from yielding beat 4 or eighth 8.
        // At position 55125 of 88200 the beat is 2 and the eighth 5, so the parity is 1,
        // beat_accumulator 11025 and eighth_accumulator 0.
        const int beat = std::clamp(static_cast<int>(position_in_bar / quarter), 0, 3);
        const int half = std::clamp(static_cast<int>(position_in_bar / eighth), 0, 7);
        if (beat != beat_index.load(std::memory_order_relaxed))
            beat_index.store(beat, std::memory_order_release);
        if (half % 2 != eighth_parity.load(std::memory_order_relaxed))
            eighth_parity.store(half % 2, std::memory_order_release);
        beat_accumulator = position_in_bar - static_cast<float>(beat) * quarter;
        eighth_accumulator = position_in_bar - static_cast<float>(half) * eighth;
    }

    const double phase =
        length > 0.0f ? Fraction(static_cast<double>(position_in_bar) / static_cast<double>(length)) : 0.0;
    bar_phase.store(phase, std::memory_order_release);
}

void Metro::begin_click_block_() {
    const double speed = std::max(static_cast<double>(speed_ratio), 0.0);
    const double quarter = static_cast<double>(samples_per_bar) * 0.25;
    click_speed_ = speed;
    click_cursor_ = static_cast<double>(position_in_bar);
    click_quarter_ = quarter;
    // Written as a negated comparison so that a NaN length also disables the clicks for this
    // block.
    if (!(quarter > 0.0)) {
        click_next_line_ = -1;
        return;
    }
    // The first quarter line after the previous block's last frame (at cursor - speed): lines the
    // previous block reached were clicked there, the others sound in this block.
    const double after = (click_cursor_ - speed) / quarter;
    int64_t line = static_cast<int64_t>(std::floor(after)) + 1;
    // At the start of a bar, a speed above one quarter per frame reaches back to lines of the
    // previous bar, which come out negative. -1 would also read as "no clicks".
    if (line < 0) line = 0;
    click_next_line_ = line;
}

void Metro::next_click_frame_() {
    if (click_next_line_ < 0 || song == nullptr || !song->transport_running.load(std::memory_order_relaxed))
        return;
    const double line_at = static_cast<double>(click_next_line_) * click_quarter_;
    if (click_cursor_ >= line_at) {
        // The first frame at or past the line: an accent on the bar line, half gain on the other beats.
        if (!is_muted && sampler != nullptr) sampler->trigger(click_next_line_ % 4 == 0 ? 1.0f : 0.5f);
        // A speed beyond a quarter per frame cannot be clicked frame by frame; skip the lines it jumped.
        while (static_cast<double>(click_next_line_) * click_quarter_ <= click_cursor_) ++click_next_line_;
    }
    click_cursor_ += click_speed_;
}

// The atomic counters already describe the new bar when the handlers run, but bar_number goes up
// only after them, so get_bar() called from a handler still returns the bar just finished.
// bar_phase is likewise not updated until tick ends.
void Metro::advance_bar_() {
    beat_accumulator = 0.0f;
    eighth_accumulator = 0.0f;
    bar_count.store(bar_count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    beat_index.store(0, std::memory_order_release);
    eighth_parity.store(0, std::memory_order_release);
    if (song != nullptr) {
        if (bar_handlers_.song_bar_boundary != nullptr) bar_handlers_.song_bar_boundary(*song);
        if (bar_handlers_.track_bar_trigger != nullptr) {
            // The track list is fetched after the Song's handler has returned, so the triggers
            // follow whatever that handler did.
            for (Track* track : song->get_audio_track_snapshot()) {
                if (track != nullptr) bar_handlers_.track_bar_trigger(*track);
            }
        }
    }
    ++bar_number;
}

// Ownership moves by exchange: pending to sampler, the old sampler to the retired slot, and
// anything found there to an orphan slot. The acquire side of the first exchange makes the voice
// built by reload_sampler fully visible here.
void Metro::swap_pending_sampler() {
    if (Sampler* incoming = pending_sampler.exchange(nullptr, std::memory_order_acq_rel)) {
        Sampler* old = sampler;
        sampler = incoming;
        if (Sampler* orphan = retired_sampler.exchange(old, std::memory_order_acq_rel)) {
            // A reload emptied the retired slot before this takeover and published after it: the voice
            // found here is no longer used by anything, but freeing is not for the audio path.
            bool parked = false;
            for (std::atomic<Sampler*>& slot : orphaned_samplers_) {
                // Must be set again for each slot, because a failed compare-exchange overwrites it
                // with the pointer it found.
                Sampler* expected = nullptr;
                if (slot.compare_exchange_strong(expected, orphan, std::memory_order_acq_rel)) {
                    parked = true;
                    break;
                }
            }
            if (!parked) orphan_overflows_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // The exchange comes first in the condition, so the flag is consumed even when muted and the
    // accent cannot sound late after unmuting.
    if (click_armed.exchange(false, std::memory_order_acq_rel) && !is_muted && sampler != nullptr) {
        sampler->trigger(1.0f);
    }
    // Needed in every block, with or without a new voice, because the placement starts from the
    // current position and speed.
    begin_click_block_();
}

// The trigger comes before the read, so a click starts in the very sample of the frame that
// reached its line. Without a voice the cursor still moves on.
float Metro::next_click_sample() {
    next_click_frame_();
    return sampler != nullptr ? sampler->nextSample() : 0.0f;
}

size_t Metro::orphaned_voice_count() const {
    size_t count = 0;
    for (const std::atomic<Sampler*>& slot : orphaned_samplers_) {
        if (slot.load(std::memory_order_acquire) != nullptr) ++count;
    }
    return count;
}

// Each exchange takes the pointer out before deleting it, so no voice is freed twice. A voice
// reaches these slots only after sampler has been replaced, so the audio path no longer plays it.
void Metro::free_retired_voices_() {
    delete retired_sampler.exchange(nullptr, std::memory_order_acq_rel);
    for (std::atomic<Sampler*>& slot : orphaned_samplers_)
        delete slot.exchange(nullptr, std::memory_order_acq_rel);
}

bool Metro::any_track_recording_() const {
    if (song == nullptr) return false;
    for (const Track* track : song->get_audio_track_snapshot()) {
        if (track != nullptr && track->recording) return true;
    }
    return false;
}

void Metro::start() {
    size_t clips = 0;
    if (song != nullptr) {
        // The lock covers only the pool size; nothing below runs under it.
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        clips = song->audio_clip_pool.size();
    }
    const bool recording = any_track_recording_();
    if (clips > 1 || is_playing || recording) {
        QV_LOG_AS(3, 1) << "[METRO] start with existing session state clips=" << clips
                        << " metroPlaying=" << (is_playing ? 1 : 0)
                        << " songRecording=" << (recording ? 1 : 0) << std::endl;
        set_bpm(bpm, 999.0f);
    } else {
        set_bpm(bpm, 999.0f);
        // Only a fresh session, with at most one clip, nothing playing and no track recording,
        // returns to normal speed. Otherwise the current speed_ratio is kept.
        speed_ratio = 1.0f;
    }
    bar_number = 1;
    // Zeroing must follow set_bpm, which writes a rescaled position and phase, and precede
    // store_playing_(true), which lets tick move the clock.
    position_in_bar = 0.0f;
    beat_accumulator = 0.0f;
    eighth_accumulator = 0.0f;
    bar_progress = 0.0f;
    clear_counters_();
    store_playing_(true);
    if (song != nullptr) song->set_transport_run_state(1);
    // The accent is only armed here; swap_pending_sampler plays it at the start of the next block.
    click_armed.store(!is_muted && sampler != nullptr, std::memory_order_release);
    ForEachTrackPlugin(song, [](IPlugin& plugin) { plugin.startTransport(); });
}

// Leaves the playing flags alone, so a running transport carries on from bar 1. set_bpm has to
// come before the zeroing because it stores a rescaled position and phase.
void Metro::rewind() {
    click_armed.store(false, std::memory_order_release);
    set_bpm(bpm, 999.0f);
    bar_number = 1;
    position_in_bar = 0.0f;
    beat_accumulator = 0.0f;
    eighth_accumulator = 0.0f;
    bar_progress = 0.0f;
    clear_counters_();
}

void Metro::stop_transport() {
    // swap_pending_sampler does not check the transport before playing an armed accent, so a stop
    // right after a start would still click without this.
    click_armed.store(false, std::memory_order_release);
    store_playing_(false);
    if (song != nullptr) song->set_transport_run_state(0);
    ForEachTrackPlugin(song, [](IPlugin& plugin) { plugin.stopTransport(); });
}

void Metro::stop_and_rewind() {
    stop_transport();
    rewind();
}

// Unlike stop_transport, this does not change the Song's run state either.
void Metro::set_stopped() {
    click_armed.store(false, std::memory_order_release);
    store_playing_(false);
}

// Changes the flags alone: no rewind, no accent, no word to the plug-ins.
void Metro::set_is_playing(bool playing) { store_playing_(playing); }

// Splits the value into whole bars and a fraction, without running bar handlers for the bars
// skipped. With a bar of 88200, 2.625 gives position 55125, bar_number 3, bar_count 2, beat 2,
// eighth parity 1 and phase 0.625.
void Metro::set_position(double bars) {
    const float length = samples_per_bar;
    if (!(length > 0.0f)) return;
    if (!std::isfinite(bars) || bars < 0.0) bars = 0.0;
    const double whole = std::floor(bars);
    double f = bars - whole;
    if (f < 0.0) f += 1.0;
    if (f >= 1.0) f -= std::floor(f);

    // Stopping one frame short of the bar line keeps a fraction that rounds up to the full length
    // from counting as a crossing in the next tick.
    const float p = std::clamp(static_cast<float>(length * f), 0.0f, std::max(length - 1.0f, 0.0f));
    position_in_bar = p;
    // The lower bound of 1 keeps the divisor from reaching 0, for which fmod returns NaN.
    beat_accumulator = std::fmod(p, std::max(length * 0.25f, 1.0f));
    eighth_accumulator = std::fmod(p, std::max(length * 0.125f, 1.0f));
    bar_progress = p / length;

    // Beyond the int range a position is meaningless; the counters saturate instead of overflowing.
    const double capped = std::min(whole, 2147483646.0);
    // The cap is one below the int32_t maximum, so adding 1 still fits.
    bar_number = static_cast<int32_t>(capped) + 1;
    bar_count.store(static_cast<int32_t>(capped), std::memory_order_release);
    beat_index.store(std::clamp(static_cast<int>(f * 4.0), 0, 3), std::memory_order_release);
    eighth_parity.store(std::clamp(static_cast<int>(f * 8.0), 0, 7) % 2, std::memory_order_release);
    bar_phase.store(f, std::memory_order_release);
}

void Metro::set_volume(float value) {
    // std::clamp would let NaN through, since its comparisons with NaN are false.
    if (!std::isfinite(value)) return;
    volume = std::clamp(value, 0.0f, kMaxAudioLevel);
}

void Metro::set_is_muted(bool muted) {
    QV_LOG_AS(3, 1) << "Metro::set_is_muted" << std::endl;
    is_muted = muted;
}

// Replaces the active voice directly instead of through the pending slot, so no block may be
// rendering meanwhile.
void Metro::reset(float new_bpm) {
    set_bpm(new_bpm, 999.0f);
    std::vector<float> click;
    int rate = 0;
    delete sampler;
    // A metronome without a Song has no engine to ask and starts with a silent voice.
    if (song != nullptr && song->engine().TryGetPreparedMetronomeClick(&click, &rate) && !click.empty() &&
        rate > 0) {
        sampler = new Sampler(click, rate, voice_scratch_frames_());
    } else {
        sampler = new Sampler(1);
        sampler->resizeFrame(voice_scratch_frames_());
    }
    delete pending_sampler.exchange(nullptr);
    free_retired_voices_();
    rewind();
}

// Does all allocation and checking on the calling thread and leaves sampler alone; one exchange
// then publishes the finished voice. True means published: the click changes when the next block
// takes it over.
bool Metro::reload_sampler(std::string* error) {
    if (error != nullptr) error->clear();
    if (song == nullptr) {
        if (error != nullptr) *error = "songNull";
        return false;
    }
    // Emptying the slots first normally leaves the retired slot free for the voice that this
    // reload will displace.
    free_retired_voices_();
    std::vector<float> click;
    int rate = 0;
    if (!song->engine().TryGetPreparedMetronomeClick(&click, &rate) || click.empty() || rate <= 0) {
        if (error != nullptr) *error = "metronomeSoundBufferUnavailable";
        return false;
    }
    // The unique_ptr frees the voice if the check below rejects it; release() gives up ownership
    // only at publication.
    auto voice = std::make_unique<Sampler>(click, rate, voice_scratch_frames_());
    if (voice->samples.empty() || voice->sampleCount <= 0) {
        if (error != nullptr) *error = "metronomeSamplerReloadFailed";
        return false;
    }
    // A pending voice that no block took was never used and can go at once.
    delete pending_sampler.exchange(voice.release(), std::memory_order_acq_rel);
    return true;
}
