// The block renderer: AudioServer::updateBuffers turns the session into one output block. It takes
// the input block, reads MIDI input and drives the clock follower, runs the tracks in dependency order
// with their sends and returns, the hardware mix, the master and PFL buses and the master recorder,
// publishes the block to the output ring and advances the metronome last.
// Thread: the core thread only. Runs inside a block: no locks beyond each track's output-target mutex
// (the only ones the renderer may take), no allocation once the scratch vectors have their capacity, no log line.
#include <xmmintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "audio/audio_server.h"
#include "audio/master.h"
#include "audio/midi_ports.h"
#include "audio/midi_server.h"
#include "foundation/ui_bus.h"
#include "plugins/iplugin.h"
#include "plugins/plugin_factory.h"
#include "song/song.h"
#include "tracks/metro.h"
#include "tracks/track.h"

namespace {

// The hooks are plain function pointers in atomics, so the core thread can pick them up in the
// middle of a session without taking a lock. Null means nothing is installed, and the render path
// skips that call.
std::atomic<void (*)(Song&, uint8_t, uint8_t, uint8_t, int32_t, int32_t, int32_t)> g_mappingDispatch{nullptr};
std::atomic<void (*)(Song&, uint64_t)> g_mappingAfterInput{nullptr};
std::atomic<BlockMasterAudioHook> g_masterAudioHook{nullptr};
std::atomic<BlockMasterAudioWanted> g_masterAudioWanted{nullptr};

// Read from the steady clock, so a change of the system time cannot bend a measured stage or the
// age of a MIDI clock tick.
uint64_t NowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Whole microseconds, rounded down: 1999 ns counts as 1.
int32_t UsSince(uint64_t startNs) { return static_cast<int32_t>((NowNs() - startNs) / 1000); }

// Flush-to-zero and denormals-are-zero: denormal samples would slow every filter and plug-in.
void SetDenormalsOff() { _mm_setcsr(_mm_getcsr() | 0x8040); }

// Empty slots are skipped. The local shared_ptr holds the plug-in for the length of both queries,
// even if the slot lets go of it meanwhile.
bool TrackHasLoadedInstrument(const Track& track) {
    for (PluginFactory* factory : track.plugin_slots) {
        if (factory == nullptr) continue;
        std::shared_ptr<IPlugin> plugin = factory->getPlugin();
        if (plugin && plugin->isLoaded() && plugin->isInstrument()) return true;
    }
    return false;
}

// Content type or a loaded instrument is enough, so an audio track hosting an instrument can be
// played from a keyboard too.
bool TakesMidi(const Track& track) {
    return track.content_type.load() == kTrackMidi || TrackHasLoadedInstrument(track);
}

// The pass is the outer loop, so the strength of a match decides before song order does: a
// recording track late in the list beats an armed one at its head. Song order settles ties within
// a pass. Null when no ready track fits any pass.
Track* FindMidiTargetTrack(const std::vector<Track*>& tracks, int32_t port, bool byPort) {
    for (int pass = 0; pass < 5; ++pass) {
        for (Track* track : tracks) {
            if (track == nullptr || !track->ready.load()) continue;
            const int filter = track->midi_input_device_id;
            // With `byPort`, a track must name exactly this port. Without it, just the tracks with
            // a negative filter (no port chosen) remain, and `port` is not compared at all.
            if (byPort ? (filter < 0 || filter != port) : filter >= 0) continue;
            bool match = false;
            // From strongest to weakest claim: recording or triggered, armed, selected, holding an
            // instrument, and last simply being a MIDI track. The first three also require that
            // the track can use MIDI.
            switch (pass) {
                case 0: match = TakesMidi(*track) && (track->recording || track->recording_triggered); break;
                case 1: match = TakesMidi(*track) && track->is_armed(); break;
                case 2: match = TakesMidi(*track) && track->selected; break;
                case 3: match = TrackHasLoadedInstrument(*track); break;
                default: match = track->content_type.load() == kTrackMidi; break;
            }
            if (match) return track;
        }
    }
    return nullptr;
}

// The block-local cache of MIDI target tracks by port.
struct MidiTargetCache {
    int16_t ports[kBlockMidiTargetCache];
    Track* targets[kBlockMidiTargetCache];
    int count = 0;
    // Must be set before the first lookup, which dereferences it.
    const std::vector<Track*>* tracks = nullptr;

    // Once stored, a port's answer holds for the rest of the block, so its events stay on one
    // track even if a plug-in finishes loading meanwhile. A null answer is stored as well, sparing
    // a port without a target the repeated search.
    Track* lookup(int16_t port) {
        for (int i = 0; i < count; ++i) {
            if (ports[i] == port) return targets[i];
        }
        // Tracks bound to the port go through all five passes before unbound ones are considered.
        // For events of port 2, a merely selected track bound to port 2 therefore wins over a
        // recording track that has no port set.
        Track* target = FindMidiTargetTrack(*tracks, port, true);
        if (target == nullptr) target = FindMidiTargetTrack(*tracks, port, false);
        // With the cache full the lookup still answers correctly; it just searches the tracks
        // again on each call for that port.
        if (count < kBlockMidiTargetCache) {
            ports[count] = port;
            targets[count] = target;
            ++count;
        }
        return target;
    }
};

// A missing or empty channel falls back to channel 0, so a mono set yields the same samples for
// left and right. Null is returned for an empty set alone; channel 0 itself may still have no
// samples, so callers have to check or bound the length.
const std::vector<float>* Channel(const std::vector<std::vector<float>>& set, size_t index) {
    if (set.empty()) return nullptr;
    if (index < set.size() && !set[index].empty()) return &set[index];
    return &set[0];
}

// Hands a block of internal input (another track, a send bus or the master) to a track's input
// buffer; the track's block then takes it instead of the device input.
void FeedTrackInput(Track& track, const float* left, const float* right, size_t frames) {
    // A track without input buffers, or a missing left channel, leaves the track as it was, with
    // the flag below unset by this call.
    if (track.input_buffer.empty() || left == nullptr) return;
    for (size_t ch = 0; ch < track.input_buffer.size(); ++ch) {
        std::vector<float>& dst = track.input_buffer[ch];
        // Channel 1 takes the right side if there is one; other channels, and channel 1 of a mono
        // source, take the left.
        const float* src = (ch == 1 && right != nullptr) ? right : left;
        const size_t n = std::min(frames, dst.size());
        std::memcpy(dst.data(), src, n * sizeof(float));
        // The tail is cleared so that samples of an earlier block cannot sound again: feeding 256
        // frames into a 512-sample buffer zeroes the last 256.
        if (n < dst.size()) std::fill(dst.begin() + static_cast<std::ptrdiff_t>(n), dst.end(), 0.0f);
    }
    track.internal_input_present = true;
}

// Keeps the running maximum of the block, so it has to be called after the track's `process_block`
// has left its timings. The comparison is strict: on a tie the track processed first stays the
// culprit. Without `withPlugins` the plug-in fields keep what earlier tracks set.
void UpdateCulprit(BlockRenderBreakdown& b, const Track& track, bool withPlugins) {
    const uint32_t ownUs = track.block_stats.last_us.load(std::memory_order_relaxed);
    if (ownUs > b.culpritTrackUs) {
        b.culpritTrackUs = ownUs;
        b.culpritTrackId = track.id;
    }
    if (!withPlugins) return;
    const uint32_t pluginUs = track.block_stats.slowest_plugin_us.load(std::memory_order_relaxed);
    if (pluginUs > b.pluginUs) {
        b.pluginUs = pluginUs;
        b.pluginTrackId = track.id;
        b.pluginSlot = track.block_stats.slowest_plugin_slot.load(std::memory_order_relaxed);
    }
}

// Adds a track's outputs to the hardware channels it lists, unless it plays into the master bus.
void MixToHardware(Track& track, float* const* block, int64_t channels, uint64_t frames) {
    bool toMaster;
    {
        // The lock covers the comparison of the string and is released before the samples are
        // mixed, which keeps the wait for a thread changing the target short.
        std::lock_guard<std::mutex> lock(track.output_target_mutex);
        toMaster = track.output_target == "master";
    }
    if (toMaster) return;
    const std::vector<int>& list = track.output_channels;
    // Entry j of the channel list receives output buffer j: a list of {2, 3} sends the first
    // buffer to hardware channel 2 and the second to 3. Surplus entries on either side are
    // ignored.
    for (size_t j = 0; j < list.size() && j < track.output_buffer.size(); ++j) {
        const int ch = list[j];
        // The list may name channels the current device does not have; those are skipped and the
        // track's other channels still play.
        if (ch < 0 || ch >= channels || block[ch] == nullptr) continue;
        const std::vector<float>& src = track.output_buffer[j];
        const size_t n = std::min<size_t>(frames, src.size());
        // Added, not copied, since several tracks can share a channel. This relies on the block
        // having been cleared beforehand.
        for (size_t i = 0; i < n; ++i) block[ch][i] += src[i];
    }
}

// `kind` is the index of the alternative inside UiCommand, so reordering those alternatives
// changes what is sent from here. Values other than 0 and 3 send alternative 7, the one that
// carries `position`. The result tells whether the queue took the command.
bool PushCommandKind(int kind, double position = 0.0) {
    UiCommand cmd;
    if (kind == 0) {
        cmd.emplace<0>();
    } else if (kind == 3) {
        cmd.emplace<3>();
    } else {
        cmd.emplace<7>().position = position;
    }
    return TryPushUiCommand(cmd);
}

}  // namespace

// A null member switches the corresponding call off.
void SetBlockMidiMappingHooks(const BlockMidiMappingHooks& hooks) {
    g_mappingDispatch.store(hooks.dispatch);
    g_mappingAfterInput.store(hooks.after_input);
}

void SetBlockMasterAudioHook(BlockMasterAudioHook hook) { g_masterAudioHook.store(hook); }

void SetBlockMasterAudioWanted(BlockMasterAudioWanted wanted) { g_masterAudioWanted.store(wanted); }

// False while no predicate is installed. The answer does not gate the hook itself: `updateBuffers`
// calls that whenever it is set and the capture buffers are large enough.
bool IsBlockMasterAudioWanted() {
    const BlockMasterAudioWanted wanted = g_masterAudioWanted.load(std::memory_order_relaxed);
    return wanted != nullptr && wanted();
}

BlockMidiMappingHooks GetBlockMidiMappingHooks() {
    BlockMidiMappingHooks hooks;
    hooks.dispatch = g_mappingDispatch.load();
    hooks.after_input = g_mappingAfterInput.load();
    return hooks;
}

// A topological sort in which each track waits for at most one source. With ids 1, 2, 3 and track
// 1 reading track 3, the order is 2, 3, 1 and the result 3. If 1 and 2 read each other, the order
// is 3, 1, 2 and the result 1: just the first track has a usable order. The pointers must not be
// null; the caller filters them.
size_t OrderTracksForBlock(const std::vector<Track*>& tracks, std::vector<Track*>& order,
                           std::vector<int32_t>& inDegree, std::vector<int32_t>& queue) {
    const size_t n = tracks.size();
    order.clear();
    inDegree.assign(n, 0);
    queue.clear();
    // A source id that is not in the list must not hold its reader back, or the reader would wait
    // for a track that is never popped. That includes return tracks, which the caller keeps in a
    // separate list.
    auto hasTrackWithId = [&](int32_t id) {
        for (const Track* t : tracks) {
            if (t->id == id) return true;
        }
        return false;
    };
    for (size_t i = 0; i < n; ++i) {
        const Track* t = tracks[i];
        if (t->internal_input_mode == 1 && t->internal_input_source_track_id >= 0 &&
            hasTrackWithId(t->internal_input_source_track_id))
            inDegree[i] = 1;
        if (inDegree[i] == 0) queue.push_back(static_cast<int32_t>(i));
    }
    // The queue grows while it is walked, so it is indexed instead of iterated: a push may move
    // its storage.
    for (size_t head = 0; head < queue.size(); ++head) {
        Track* popped = tracks[static_cast<size_t>(queue[head])];
        order.push_back(popped);
        for (size_t j = 0; j < n; ++j) {
            const Track* t = tracks[j];
            // A popped source releases its readers. A track reading itself is never released,
            // because it would have to be popped first, and ends up among the leftovers.
            if (t->internal_input_mode == 1 && t->internal_input_source_track_id == popped->id &&
                inDegree[j] > 0 && --inDegree[j] == 0)
                queue.push_back(static_cast<int32_t>(j));
        }
    }
    // What is left sits on a cycle or downstream of one. Those tracks are appended in song order
    // so they still render, and the returned count lets the caller withhold internal input from
    // them.
    const size_t acyclic = order.size();
    if (acyclic < n) {
        for (size_t i = 0; i < n; ++i) {
            if (std::find(order.begin(), order.end(), tracks[i]) == order.end()) order.push_back(tracks[i]);
        }
    }
    return acyclic;
}

// Rounds milliseconds to the nearest sample and keeps the result inside the block. At 48000 Hz, 3
// ms is sample 144; in a block of 128 frames that becomes 127, so a late event plays on the last
// sample instead of being lost. A rate of 1 or less is replaced by 44.1 samples per millisecond,
// and 0 frames gives 0.
int32_t MidiEventOffset(double sampleRate, int64_t deltaMs, uint64_t frames) {
    const double fpm = sampleRate > 1.0 ? sampleRate / 1000.0 : 44.1;
    const int64_t offset = static_cast<int64_t>(fpm * static_cast<double>(deltaMs) + 0.5);
    const int64_t last = frames > 0 ? static_cast<int64_t>(frames) - 1 : 0;
    return static_cast<int32_t>(std::clamp<int64_t>(offset, 0, last));
}

void AudioServer::updateBuffers() {
    const uint64_t startNs = NowNs();
    // The mode lives in a per-thread register that other code on this thread may change, so it is
    // set again for each block.
    SetDenormalsOff();
    const uint64_t frames = framesPerBuffer_.load();

    // This reference keeps the session, and with it the raw track pointers used below, from being
    // released by a session swap during the block.
    std::shared_ptr<Song> song = getSong();
    if (!song) return;
    const std::vector<Track*>& snapshot = song->get_audio_track_snapshot();
    if (!hasSelectedDevice() || allocatedOutputChannels_.load() == 0 || frames == 0) return;

    // Counted before the ring is touched, so a pause that waits for renders sees this one.
    rendersInFlight_.fetch_add(1, std::memory_order_acq_rel);
    struct InFlight {
        std::atomic<int32_t>& count;
        // The count drops on every way out, including the return below when no slot is free; a
        // count left raised would keep a waiting pause from finishing.
        ~InFlight() { count.fetch_sub(1, std::memory_order_acq_rel); }
    } inFlight{rendersInFlight_};

    const int32_t outSlot = acquireOutputSlot();
    // Without a free slot the whole block is skipped before any MIDI is read and before the
    // metronome moves, so neither runs ahead of the audio.
    if (outSlot < 0) return;
    float** outBlock = outputRing_[outSlot];

    // Input block.
    const bool liveInput = anyTrackNeedsLiveInput(snapshot);
    bool takeRecording = false;
    for (const Track* track : snapshot)
        takeRecording = takeRecording || (track != nullptr && track->recording);
    acquireInputBlock(liveInput, takeRecording);

    // Output channels.
    const int64_t outChannels =
        std::min<int64_t>(static_cast<int64_t>(allocatedOutputChannels_.load()), numOutputChannels_.load());
    for (int64_t ch = 0; ch < outChannels; ++ch) {
        // Everything later adds into these channels, so they have to start at zero.
        if (outBlock[ch] != nullptr) std::fill_n(outBlock[ch], frames, 0.0f);
    }
    BlockRenderBreakdown& b = breakdown_;
    b.clearUs = UsSince(startNs);
    currentOutputIndex_.store(outSlot, std::memory_order_relaxed);
    currentOutputBlock_ = outBlock;
    const uint64_t midiStartNs = NowNs();

    // MIDI input.
    TrackMidiEvent events[kBlockMidiEvents];
    int eventCount = 0;
    MidiTargetCache targets;
    targets.tracks = &snapshot;
    MidiServer* midi = song->midi_server;
    const double rate = sampleRate_.load();
    // Loaded once, so the messages of one block all go to the same handler even if the hook is
    // replaced meanwhile.
    const auto dispatch = g_mappingDispatch.load(std::memory_order_relaxed);
    const uint64_t nowUs = startNs / 1000;
    if (midi != nullptr) {
        for (const MidiPortRecord& port : midi->inputs_) {
            // Asking first avoids a read on ports with nothing waiting; ports without a stream are
            // not open.
            if (port.stream == nullptr || !midi->ports_->poll(port.stream)) continue;
            MidiInputEvent read[kBlockMidiReadsPerPort];
            const int32_t n = midi->ports_->read(port.stream, read, kBlockMidiReadsPerPort);
            if (n <= 0) continue;
            // The oldest message of the batch becomes sample 0 and the others keep their distance
            // from it, so a chord or roll keeps its timing although it is read in one go.
            int32_t minTs = read[0].timestamp;
            for (int32_t k = 1; k < n; ++k) minTs = std::min(minTs, read[k].timestamp);
            // The ports' clock and the steady clock read together: each message is dated by its own
            // timestamp, however long after its arrival this block happens to render.
            const int32_t portNowMs = midi->ports_->timeMs();
            const uint64_t portNowUs = static_cast<uint64_t>(NowNs() / 1000);
            for (int32_t k = 0; k < n; ++k) {
                midi->eventsRead_.fetch_add(1);
                const uint8_t status = static_cast<uint8_t>(read[k].message & 0xFF);
                uint8_t data1 = static_cast<uint8_t>((read[k].message >> 8) & 0xFF);
                const uint8_t data2 = static_cast<uint8_t>((read[k].message >> 16) & 0xFF);
                const int64_t deltaMs = static_cast<int64_t>(read[k].timestamp) - minTs;
                // The timestamp is carried over to the steady clock by its age: with the port
                // clock at 1000 ms, a message stamped 994 is 6000 us old and is dated 6000 us
                // before `portNowUs`. A stamp slightly ahead counts as age 0, and the minimum on
                // the next step keeps the unsigned subtraction from wrapping.
                const int64_t ageUs =
                    std::max<int64_t>(0, (static_cast<int64_t>(portNowMs) - read[k].timestamp) * 1000);
                const uint64_t eventUs = portNowUs - std::min(static_cast<uint64_t>(ageUs), portNowUs);
                const uint8_t type = status & 0xF0;
                // Timing tick, start, continue and stop. They are followed on ports marked for
                // sync; on others they fall through to the ordinary handling below.
                if (port.sync && (status == 0xF8 || status == 0xFA || status == 0xFB || status == 0xFC)) {
                    // Clock follower, per message.
                    const int64_t last = midi->lastTickUs_.load();
                    const bool stale = last == 0 || static_cast<int64_t>(eventUs) - last > 500000;
                    // One port leads at a time. Another port's clock is ignored until the leader
                    // has sent no tick for more than half a second, so two running clocks cannot
                    // pull the tempo back and forth.
                    if (midi->clockSourcePort_ >= 0 && midi->clockSourcePort_ != port.deviceIndex && !stale) continue;
                    if (midi->clockSourcePort_ != port.deviceIndex) {
                        midi->clockSourcePort_ = port.deviceIndex;
                        // When taking over from a silent clock, the old count and tick time are
                        // dropped; otherwise the first tempo would be measured across the gap.
                        if (stale) {
                            midi->clockTicks_.store(0);
                            midi->lastTickUs_.store(0);
                        }
                    }
                    if (status == 0xF8) {
                        const int64_t previous = midi->lastTickUs_.exchange(static_cast<int64_t>(eventUs));
                        if (previous != 0 && previous < static_cast<int64_t>(eventUs)) {
                            const double interval = static_cast<double>(static_cast<int64_t>(eventUs) - previous);
                            // MIDI clock sends 24 ticks per quarter note, so ticks 20833 us apart
                            // give about 120 BPM.
                            const double tempo = 60000000.0 / (interval * 24.0);
                            if (std::isfinite(tempo) && tempo >= 1.0 && tempo <= 999.0) {
                                // Single intervals jitter, so each moves the tempo by just 15
                                // percent: 120 followed by a measured 126 gives 120.9. The first
                                // measurement is taken whole, which avoids a slow climb from
                                // nothing.
                                midi->followedTempo_ = midi->followedTempo_ > 1.0
                                                           ? midi->followedTempo_ * 0.85 + tempo * 0.15
                                                           : tempo;
                            }
                        }
                        midi->clockTicks_.fetch_add(1);
                    } else if (status == 0xFA) {
                        midi->clockTicks_.store(0);
                        midi->clockRunning_ = true;
                        // Start counts as a sign of life, so the follower does not report the
                        // clock lost before the first tick arrives.
                        midi->lastTickUs_.store(static_cast<int64_t>(eventUs));
                        midi->clockStarts_.fetch_add(1);
                        midi->clockStopSent_.store(false);
                    } else if (status == 0xFB) {
                        // Unlike start, continue leaves the tick count alone, and the position
                        // resumes where it stood.
                        midi->clockRunning_ = true;
                        midi->clockContinues_.fetch_add(1);
                        midi->clockStopSent_.store(false);
                    } else {
                        midi->clockRunning_ = false;
                        midi->clockStops_.fetch_add(1);
                        midi->clockStopSent_.store(false);
                    }
                    // Followed clock messages stop here and reach neither the mapping nor the
                    // tracks.
                    continue;
                }
                // Notes, controllers and pitch bend carry a channel here. Other messages get -1,
                // which keeps them from the mapping while a track can still receive them.
                const int32_t channel =
                    (type == 0x80 || type == 0x90 || type == 0xB0 || type == 0xE0) ? (status & 0x0F) : -1;
                // A note-on with velocity 0 is a release by MIDI convention. 1 is pressed, 0
                // released, -1 not a note.
                const int32_t noteState = type == 0x90 ? (data2 == 0 ? 0 : 1) : (type == 0x80 ? 0 : -1);
                const bool isNote = status >= 0x80 && status <= 0x9F;
                // Tempo by note.
                if (port.track && !song->learn_capture_armed && isNote && song->bpmNoteMode != 0 && channel >= 0 &&
                    (song->bpmNoteChannel < 0 || song->bpmNoteChannel == channel)) {
                    // The first key held owns the tempo: further keys do nothing until that same
                    // key is released.
                    if (noteState == 1 && song->tempo_note_state < 0) {
                        song->tempo_note_state = data1;
                        if (song->metro != nullptr) {
                            const double base = std::isfinite(song->tempo_copy) && song->tempo_copy > 0.0
                                                    ? song->tempo_copy
                                                    : static_cast<double>(song->metro->get_bpm());
                            // Each semitone from the root scales the tempo by the twelfth root of
                            // two. With root 60 and a base of 120, key 72 gives 240 and key 48
                            // gives 60. The base is `tempo_copy` where it is usable, so successive
                            // keys do not build on each other.
                            const double tempo = std::clamp(
                                base * std::pow(2.0, (static_cast<double>(data1) - song->bpmNoteRoot) / 12.0), 1.0,
                                999.0);
                            song->metro->set_bpm(static_cast<float>(tempo), 999.0f);
                        }
                    } else if (noteState == 0 && song->tempo_note_state == data1) {
                        song->tempo_note_state = -1;
                    }
                    // Notes on the tempo channel are used up here, even those that changed
                    // nothing, so they do not also play an instrument.
                    continue;
                }
                if (port.remote && channel >= 0 && dispatch != nullptr) {
                    // Pitch bend is folded into three states for the mapping: up is 1, down is 0,
                    // and 2 is the rest zone from 8000 to 8384 around the centre 8192. The zone
                    // keeps a wheel that does not return exactly to the centre from triggering.
                    if (type == 0xE0) {
                        const int v = ((data2 & 0x7F) << 7) | (data1 & 0x7F);
                        data1 = v > 8384 ? 1 : (v < 8000 ? 0 : 2);
                    }
                    dispatch(*song, status, data1, data2, channel, noteState, port.deviceIndex);
                }
                // With the list full, further events are dropped for the tracks, while clock and
                // mapping messages are still handled.
                if (port.track && eventCount < kBlockMidiEvents) {
                    TrackMidiEvent& e = events[eventCount++];
                    e.status = status;
                    // Taken from the message again, because `data1` may have been folded to a
                    // pitch-bend state above and the instrument needs the real value.
                    e.data1 = static_cast<uint8_t>((read[k].message >> 8) & 0xFF);
                    e.data2 = data2;
                    e.offset = static_cast<uint32_t>(MidiEventOffset(rate, deltaMs, frames));
                    e.port = static_cast<int16_t>(port.deviceIndex);
                }
            }
        }
    }
    // Called in every block that gets this far, with or without input or a MIDI server, so the
    // hook can do work that depends on time passing. It receives the block's start time.
    if (const auto afterInput = g_mappingAfterInput.load(std::memory_order_relaxed)) afterInput(*song, nowUs);
    b.midiUs = UsSince(midiStartNs);

    // Clock follower, once per block.
    if (midi != nullptr) {
        const int32_t starts = midi->clockStarts_.load();
        const int32_t continues = midi->clockContinues_.load();
        const int32_t stops = midi->clockStops_.load();
        // Counters are compared instead of flags, so a start is noticed whichever message of the
        // block brought it, and several in one block send one set of commands. The position
        // command goes ahead of command 0, so the jump to zero comes first.
        if (starts != b.seenClockStarts) {
            b.seenClockStarts = starts;
            midi->clockStopSent_.store(false);
            PushCommandKind(7, 0.0);
            PushCommandKind(0);
        }
        if (continues != b.seenClockContinues) {
            b.seenClockContinues = continues;
            midi->clockStopSent_.store(false);
            PushCommandKind(0);
        }
        if (stops != b.seenClockStops) {
            b.seenClockStops = stops;
            midi->clockStopSent_.store(false);
            PushCommandKind(3);
        }
        if (midi->clockRunning_) {
            const int64_t last = midi->lastTickUs_.load();
            // Read after the messages were dated, so the newest tick is never in this block's future.
            const int64_t now = static_cast<int64_t>(NowNs() / 1000);
            const bool alive = last != 0 && now >= last && now - last <= 500000;
            if (!alive) {
                // A clock that falls silent without a stop message counts as stopped after half a
                // second. The exchange sends that command once, not in each following block, and
                // the flag is cleared when ticks return.
                if (!midi->clockStopSent_.exchange(true)) PushCommandKind(3);
            } else if (song->metro != nullptr) {
                const double tempo = std::clamp(midi->followedTempo_, 1.0, 999.0);
                // The page hears the followed tempo from the core thread once it holds: a clock's
                // tick-to-tick wavering would otherwise send it one tempo message a tick.
                if (std::isfinite(tempo) && std::fabs(tempo - song->metro->get_bpm()) > 0.01)
                    song->metro->set_bpm(static_cast<float>(tempo), 999.0f);
                // 96 ticks make one bar of four quarters, and the time since the last tick fills
                // in the fraction. At 120 BPM a bar lasts 2000000 us, so 144 ticks and a last tick
                // 10 ms ago give 1.5 + 0.005 = 1.505 bars.
                double position = static_cast<double>(midi->clockTicks_.load()) / 96.0;
                if (last < now && std::isfinite(midi->followedTempo_) && midi->followedTempo_ > 1.0)
                    position += static_cast<double>(now - last) / (240000000.0 / midi->followedTempo_);
                song->metro->set_position(position);
                midi->clockStopSent_.store(false);
            }
        }
    }

    // MIDI report.
    if (eventCount > 0) {
        b.midiReportEvents = eventCount;
        Track* first = targets.lookup(events[0].port);
        b.midiReportTrackId = first != nullptr ? first->id : -1;
        // Raised last, after the event count and track id of the report are in place. The id is -1
        // when no track takes the port.
        b.midiReportCount.fetch_add(1);
    }

    // Breakdown reset and track lists.
    b.layersUs.store(0);
    b.pluginsUs.store(0);
    b.recordUs.store(0);
    b.postUs.store(0);
    // Zero times let any measurable track or plug-in become the culprit in `UpdateCulprit`; the
    // ids stay -1 if none does.
    b.culpritTrackId = -1;
    b.culpritTrackUs = 0;
    b.pluginTrackId = -1;
    b.pluginSlot = -1;
    b.pluginUs = 0;
    b.masterPluginSlot = -1;
    b.masterPluginUs = 0;
    // Clearing keeps the capacity, so later blocks fill the lists without allocating.
    normalTracks_.clear();
    returnTracks_.clear();
    for (Track* track : snapshot) {
        if (track == nullptr || !track->ready.load()) continue;
        (track->is_return_track() ? returnTracks_ : normalTracks_).push_back(track);
    }
    const size_t acyclic = OrderTracksForBlock(normalTracks_, trackOrder_, inDegree_, orderQueue_);
    const uint64_t tracksStartNs = NowNs();

    // Track stage; orderQueue_ now lists the ids of the tracks already processed.
    orderQueue_.clear();
    TrackMidiEvent taken[kBlockMidiEvents];
    for (size_t k = 0; k < trackOrder_.size(); ++k) {
        Track& track = *trackOrder_[k];
        // These tracks take the master's output, which does not exist yet; they run in the master
        // stage.
        if (track.internal_input_mode == 2) continue;
        // Tracks beyond `acyclic` have no order in which their source comes first, so they render
        // without internal input.
        if (k < acyclic && track.internal_input_mode == 1) {
            for (Track* source : normalTracks_) {
                if (source->id != track.internal_input_source_track_id) continue;
                // A source that has not run in this block, such as one waiting for the master,
                // would hand over old samples, so nothing is fed.
                if (std::find(orderQueue_.begin(), orderQueue_.end(), source->id) == orderQueue_.end()) break;
                const auto& set = track.internal_input_tap_point != 0 ? source->output_buffer : source->process_buffer;
                const std::vector<float>* left = Channel(set, 0);
                const std::vector<float>* right = Channel(set, 1);
                if (left != nullptr && !left->empty())
                    FeedTrackInput(track, left->data(), right->data(), std::min<size_t>(frames, left->size()));
                break;
            }
        }
        int takenCount = 0;
        for (int e = 0; e < eventCount; ++e) {
            Track* target = targets.lookup(events[e].port);
            // Besides the port's main target, other armed tracks that accept the port get the
            // event too, so armed instruments can be layered. While the target is recording or
            // triggered it keeps the events to itself. `taken` is as large as `events`, so it
            // cannot overflow.
            const bool take =
                target == &track ||
                (target != nullptr && !target->recording && !target->recording_triggered && track.is_armed() &&
                 TakesMidi(track) && (track.midi_input_device_id < 0 || track.midi_input_device_id == events[e].port));
            if (take) taken[takenCount++] = events[e];
        }
        track.process_block(frames, takenCount > 0 ? taken : nullptr, takenCount);
        orderQueue_.push_back(track.id);
        UpdateCulprit(b, track, true);
    }

    // Sends and returns.
    if (!returnTracks_.empty()) {
        // A bus no sounding track sends to is silence.
        bool sent[kTrackSends] = {};
        for (Track* track : normalTracks_) {
            if (track->output_buffer.empty() || track->block_silent) continue;
            // The threshold matches the one in the mixing loop below, so a bus is marked as sent
            // to exactly when something is added to it.
            for (int n = 0; n < kTrackSends; ++n) sent[n] = sent[n] || track->get_fx_send(n) > 1e-6f;
        }
        for (int n = 0; n < kTrackSends; ++n) {
            // Cleared even for unused buses, since returns may be fed from them and the sends
            // below add.
            sendBusL_[n].assign(frames, 0.0f);
            sendBusR_[n].assign(frames, 0.0f);
        }
        for (Track* track : normalTracks_) {
            // A silent track's sends add nothing.
            if (track->output_buffer.empty() || track->block_silent) continue;
            for (int n = 0; n < kTrackSends; ++n) {
                const float level = track->get_fx_send(n);
                // Written as a negation so that a NaN level is skipped as well.
                if (!(level > 1e-6f)) continue;
                // Bit n of the mask takes send n from `process_buffer` instead of `output_buffer`.
                // If that buffer is empty the send falls back to the output, so the chosen set is
                // never empty and `Channel` cannot return null below.
                const bool pre = (track->fx_pre_mask & (1 << n)) != 0 && !track->process_buffer.empty();
                const auto& set = pre ? track->process_buffer : track->output_buffer;
                const std::vector<float>& left = *Channel(set, 0);
                const std::vector<float>& right = *Channel(set, 1);
                const size_t len = std::min<size_t>({frames, left.size(), right.size()});
                float* busL = sendBusL_[n].data();
                float* busR = sendBusR_[n].data();
                for (size_t i = 0; i < len; ++i) {
                    busL[i] += level * left[i];
                    busR[i] += level * right[i];
                }
            }
        }
        for (Track* track : returnTracks_) {
            // Return track ids start at 1000: id 1002 takes bus 2. Ids outside the buses are not
            // processed here.
            const int bus = track->id - 1000;
            if (bus < 0 || bus >= kTrackSends) continue;
            // A silent bus is fed once; while the return's block stays silent its input keeps the zeros.
            if (sent[bus] || !track->block_silent)
                FeedTrackInput(*track, sendBusL_[bus].data(), sendBusR_[bus].data(), frames);
            // Set before the block is processed, so the track can take it into account while
            // rendering.
            track->send_bus_silent = !sent[bus];
            track->process_block(frames, nullptr, 0);
            UpdateCulprit(b, *track, true);
        }
    }
    b.tracksUs = UsSince(tracksStartNs);

    // Hardware mix.
    const uint64_t mixStartNs = NowNs();
    for (Track* track : snapshot) {
        // Tracks fed by the master have not been rendered yet, so their buffers still hold the
        // previous block; they are mixed after the master.
        if (track == nullptr || !track->ready.load() || track->internal_input_mode == 2 ||
            track->block_silent)
            continue;
        MixToHardware(*track, outBlock, outChannels, frames);
    }
    b.mixUs = UsSince(mixStartNs);

    // Master stage.
    const uint64_t masterStartNs = NowNs();
    if (Master* master = song->master) {
        // Decided once per block, so a recording that starts or stops meanwhile cannot leave a
        // half-filled buffer. It needs room for two interleaved channels: 256 frames take 512
        // samples.
        const bool recording = master->is_recording() && recordInterleave_.size() >= 2 * frames;
        const auto [mL, mR] = master->get_output_pair();
        const auto [pL, pR] = master->get_pfl_pair();
        // Gathered after the tracks and returns have run, so both buses draw on this block's
        // audio.
        master->gatherMasterSources(snapshot);
        master->gatherPflSources(snapshot);
        const bool capture = masterCaptureL_.size() >= frames && masterCaptureR_.size() >= frames;
        // Pairs can point at no channel or at one the device lacks; such samples are dropped. If
        // the master and PFL pairs share a channel they add up.
        auto add = [&](int32_t ch, uint64_t i, float v) {
            if (ch >= 0 && ch < outChannels && outBlock[ch] != nullptr) outBlock[ch][i] += v;
        };
        if (master->render_silent_block(static_cast<int>(frames))) {
            // Both buses are silent: nothing to add to the device's channels.
            if (capture) {
                // Silence is written out because these buffers still hold the last sounding block,
                // which would otherwise go to the recorder, the hook and the tracks fed by the
                // master.
                std::fill_n(masterCaptureL_.begin(), frames, 0.0f);
                std::fill_n(masterCaptureR_.begin(), frames, 0.0f);
            }
            if (recording) std::fill_n(recordInterleave_.begin(), 2 * frames, 0.0f);
        } else {
            for (uint64_t i = 0; i < frames; ++i) {
                // The captured and recorded samples are the master pair alone: the PFL bus and
                // tracks routed straight to hardware are not in them.
                const auto [l, r] = master->process(static_cast<int>(i));
                if (capture) {
                    masterCaptureL_[i] = l;
                    masterCaptureR_[i] = r;
                }
                const auto [pl, pr] = master->processPfl(static_cast<int>(i));
                if (recording) {
                    recordInterleave_[2 * i] = l;
                    recordInterleave_[2 * i + 1] = r;
                }
                add(mL, i, l);
                add(mR, i, r);
                add(pL, i, pl);
                add(pR, i, pr);
            }
        }
        // Silent blocks are pushed as well, so the recording keeps its length and pauses stay in
        // place.
        if (recording) master->pushRecordBlock(recordInterleave_.data(), static_cast<int>(frames));
        if (capture) {
            // Rendered once the master is complete, and mixed to hardware channels only, so their
            // output cannot feed back into this block's master. They get no MIDI here.
            for (Track* track : trackOrder_) {
                if (track->internal_input_mode != 2) continue;
                FeedTrackInput(*track, masterCaptureL_.data(), masterCaptureR_.data(), frames);
                track->process_block(frames, nullptr, 0);
                UpdateCulprit(b, *track, false);
                MixToHardware(*track, outBlock, outChannels, frames);
            }
        }
        if (const BlockMasterAudioHook hook = g_masterAudioHook.load(std::memory_order_relaxed);
            hook && capture) {
            // The hook runs inside the block on the core thread, so it has to be brief. The
            // samples are overwritten by the next block and must be copied if they are needed
            // longer.
            hook(masterCaptureL_.data(), masterCaptureR_.data(), static_cast<uint32_t>(frames),
                 static_cast<uint32_t>(rate));
        }
        b.masterPluginUs = master->chain_slowest_us();
        b.masterPluginSlot = master->chain_slowest_slot();
    }
    b.masterUs = UsSince(masterStartNs);
    // The sum of the measured stages. The clock follower's work per block and the ordering of the
    // tracks lie between them and are not counted.
    lastBlockEngineUs_.store(b.clearUs + b.midiUs + b.tracksUs + b.mixUs + b.masterUs,
                             std::memory_order_relaxed);

    // Publish, then advance the metronome: its bar ticks make launches start with the next block.
    publishOutputSlot(outSlot);
    if (song->metro != nullptr) song->metro->tick(frames);
}
