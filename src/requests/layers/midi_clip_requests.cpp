// The MIDI clip requests: beats and frames converted both ways, the replies, and the commands that
// carry an edited clip or a preview note to the core thread. User-interface thread; the session is
// read through copies taken under the Song's and the clip's locks.
#include "requests/layers/midi_clip_requests.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "audio/audio_server.h"
#include "foundation/logging.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "requests/request_frame.h"
#include "song/song.h"
#include "tracks/midi_clip.h"
#include "web_bridge/replies.h"
#include "web_bridge/song_request_lookup.h"

namespace {

using json = nlohmann::json;

// Gives the page a layer's MIDI clip as notes in beats, turns edited notes back into events at
// frame positions, and queues preview notes. Reading and editing resolve the layer alike and take
// their scale from MidiClipFramesPerBeat, so beats sent out come back to the same frames while
// tempo and sample rate stay unchanged. An edit is checked in full, given a length and sorted
// before it is queued. Success replies to edits and previews report "accepted" but not "applied",
// because the core thread has yet to run the command.
bool Usable(double v) { return std::isfinite(v) && v > 0.0; }

// Beats outside this range never name a frame of a clip (lengths are 32-bit frame counts).
constexpr double kMaxFrame = 4294967295.0;

// The ids of a clip request in two forms: the texts as received, echoed in replies, and the parsed
// numbers, where a negative value means unusable.
struct Ids {
    std::string track, scene, layer;
    int32_t trackId = -1, sceneIndex = -1, layerId = -1;
    bool ok = false;
};

Ids ReadIds(const json& request) {
    Ids ids;
    const bool texts = ReadStringField(request, "trackId", "", ids.track) &&
                       ReadStringField(request, "sceneId", "", ids.scene) &&
                       ReadStringField(request, "layerId", "", ids.layer);
    // Parsed only when all three texts could be read; otherwise -1 makes the ids invalid.
    ids.trackId = texts ? ParseTrackIdField(GetRequestSongLookup(), request, "trackId") : -1;
    ids.sceneIndex = ParseSceneIdString(ids.scene);
    ids.layerId = ParseLayerIdString(ids.layer);
    ids.ok = texts && ids.trackId >= 0 && ids.sceneIndex >= 0 && ids.layerId >= 0;
    return ids;
}

// Without a view the error is dropped. Returning void lets a handler refuse and leave in one
// statement.
void Fail(WebView* view, const char* op, const std::string& error) {
    if (view != nullptr) SendAckToWebView(view, op, json{{"ok", false}, {"error", error}});
}

double EngineRate() {
    AudioServer* server = AudioServer::instance();
    // A rate of 0.0 is not an error: MidiClipFramesPerBeat replaces it with its own default.
    return server != nullptr ? server->getSampleRate() : 0.0;
}

// A JSON number read as a double; `fallback` when absent; false for another type.
bool NumberField(const json& object, const char* name, double fallback, double& out) {
    const auto it = object.find(name);
    if (it == object.end()) {
        out = fallback;
        return true;
    }
    // A JSON null counts as present, so it is refused rather than replaced by the fallback.
    if (!it->is_number()) return false;
    out = it->get<double>();
    return true;
}

bool IntField(const json& object, const char* name, int64_t fallback, int64_t& out) {
    const auto it = object.find(name);
    if (it == object.end()) {
        out = fallback;
        return true;
    }
    // Only whole-number JSON values pass; 60.0 is stored as floating point and is refused.
    if (!it->is_number_integer()) return false;
    // An unsigned value above INT64_MAX would turn negative in the cast. Capped instead, it stays
    // huge and fails the callers' range checks.
    out = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                                   : it->get<int64_t>();
    return true;
}

// start x fpb + 0.5 truncated, when it names a frame; false for beats that are not finite or too far.
bool FrameAt(double beats, double frames_per_beat, uint32_t& out) {
    const double frame = beats * frames_per_beat + 0.5;
    // Tested before the cast, because converting a double outside the range of uint32_t is
    // undefined. At 22050 frames per beat, 1.5 beats gives 33075.5 and so frame 33075.
    if (!std::isfinite(frame) || frame < 0.0 || frame > kMaxFrame) return false;
    out = static_cast<uint32_t>(frame);
    return true;
}

}  // namespace

double MidiClipFramesPerBeat(double sample_rate, double playback_bpm, double original_bpm, double session_bpm,
                             double* source_bpm) {
    // The first finite, positive tempo wins: playback, then original, then session, then 120. The
    // chosen one is also handed back for the replies.
    const double tempo = Usable(playback_bpm)   ? playback_bpm
                         : Usable(original_bpm) ? original_bpm
                         : Usable(session_bpm)  ? session_bpm
                                                : 120.0;
    if (source_bpm != nullptr) *source_bpm = tempo;
    // Frames per minute divided by beats per minute: 48000 Hz at 120 gives 2880000 / 120 = 24000
    // frames per beat. An unusable rate counts as 44100 Hz.
    const double per_minute = Usable(sample_rate) ? sample_rate * 60.0 : 2646000.0;
    return per_minute / tempo;
}

// Each accepted note becomes a note-on and a note-off, and each accepted cc1 point becomes one
// controller event. Entries are read by index, so both arguments must be arrays. A refused entry
// is skipped and the rest still converted; the caller learns of it only through `dropped`. The
// result is in input order, not in time order.
std::vector<MidiEvent> MidiEventsFromPageNotes(const json& notes, const json& cc1, double frames_per_beat,
                                               DroppedPageEntry* dropped) {
    std::vector<MidiEvent> events;
    events.reserve(2 * notes.size() + cc1.size());
    auto drop = [dropped](const char* list, size_t index) {
        // A null list means nothing is recorded yet, so the first refused entry is kept and later
        // ones do not overwrite it.
        if (dropped != nullptr && dropped->list == nullptr) *dropped = DroppedPageEntry{list, index};
    };
    for (size_t n = 0; n < notes.size(); ++n) {
        const json& note = notes[n];
        if (!note.is_object()) {
            drop("notes", n);
            continue;
        }
        // Pitch starts at -1 so that a note without one fails the range check; the other fields
        // have usable defaults.
        int64_t pitch = -1, channel = 0, velocity = 100;
        double start = 0.0, length = 0.25;
        if (!IntField(note, "pitch", -1, pitch) || !IntField(note, "channel", 0, channel) ||
            !IntField(note, "velocity", 100, velocity) || !NumberField(note, "startBeat", 0.0, start) ||
            !NumberField(note, "lengthBeat", 0.25, length)) {
            drop("notes", n);
            continue;
        }
        // Must come before the narrowing casts and before the channel is merged into the status
        // byte, where 16 would change the message kind. Velocity 0 is refused because a note-on
        // with it means note-off.
        if (pitch < 0 || pitch > 127 || channel < 0 || channel > 15 || velocity < 1 || velocity > 127) {
            drop("notes", n);
            continue;
        }
        // Not finite or beyond every clip: refused rather than converted to an arbitrary frame.
        if (!std::isfinite(start) || !std::isfinite(length) || !(length > 0.0)) {
            drop("notes", n);
            continue;
        }
        // A negative start moves to 0 and the length is kept: start -1 with length 2 becomes 0 to
        // 2.
        start = std::max(start, 0.0);
        uint32_t on = 0, off = 0;
        // The end is converted from start plus length, not from a rounded length, so a note ending
        // at beat 1.5 and one starting there share a frame.
        if (!FrameAt(start, frames_per_beat, on) || !FrameAt(start + length, frames_per_beat, off)) {
            drop("notes", n);
            continue;
        }
        // A very short note can round to the same frame at both ends. It gets one frame, unless it
        // sits on the last 32-bit frame, where no later one exists.
        if (off <= on) {
            if (on == UINT32_MAX) {
                drop("notes", n);
                continue;
            }
            off = on + 1;
        }
        const auto ch = static_cast<uint8_t>(channel);
        // The high half of the status byte is the kind and the low half the channel: channel 2
        // gives 0x92 for the note-on and 0x82 for the note-off.
        events.push_back(MidiEvent{static_cast<uint8_t>(0x90 | ch), static_cast<uint8_t>(pitch),
                                   static_cast<uint8_t>(velocity), on});
        events.push_back(MidiEvent{static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(pitch), 0, off});
    }
    for (size_t n = 0; n < cc1.size(); ++n) {
        const json& point = cc1[n];
        int64_t channel = 0, value = 0;
        double beat = 0.0;
        uint32_t frame = 0;
        // The same rules as for notes. Missing fields count as 0, and a negative beat moves to 0.
        if (!point.is_object() || !IntField(point, "channel", 0, channel) || !IntField(point, "value", 0, value) ||
            !NumberField(point, "beat", 0.0, beat) || channel < 0 || channel > 15 || value < 0 || value > 127 ||
            !std::isfinite(beat) || !FrameAt(std::max(beat, 0.0), frames_per_beat, frame)) {
            drop("cc1", n);
            continue;
        }
        // 0xB0 marks a control change, here for controller 1.
        events.push_back(
            MidiEvent{static_cast<uint8_t>(0xB0 | channel), 1, static_cast<uint8_t>(value), frame});
    }
    return events;
}

void ExecuteMidiClipGetRequest(WebView* view, const json& request) {
    constexpr const char* kOp = "midiClip:get";
    const Ids ids = ReadIds(request);
    if (!ids.ok) return Fail(view, kOp, "invalid ids");
    Song* song = GetRuntimeSong();
    if (song == nullptr) return Fail(view, kOp, "song nullptr");
    // Both clip requests are refused while any track records.
    if (song->is_any_track_recording()) return Fail(view, kOp, "recording");
    MidiLayerTarget target;
    std::string reason;
    if (!ResolveMidiClipLayer(GetRequestSongLookup(), ids.trackId, ids.sceneIndex, ids.layerId, target,
                              reason))
        return Fail(view, kOp, reason.empty() ? "layer not found" : reason);
    if (target.free || !target.hasMidiClip) return Fail(view, kOp, "layer inactive");

    const double rate = EngineRate();
    const double session_bpm = song->get_bpm();
    double source_bpm = 120.0;
    const double fpb =
        MidiClipFramesPerBeat(rate, target.playbackBpm, target.originalBpm, session_bpm, &source_bpm);
    // A note-on still waiting for its note-off.
    struct Pending {
        uint8_t channel, pitch, velocity;
        uint32_t start;
    };
    std::vector<Pending> pending;
    pending.reserve(64);
    json notes = json::array();
    json cc1 = json::array();
    auto note_json = [&](const Pending& p, uint32_t end) {
        // Frames go back to beats by division: 11025 frames at 22050 per beat is 0.5. The max
        // keeps the unsigned subtraction from wrapping when an end lies before its start.
        return json{{"pitch", p.pitch},
                    {"channel", p.channel},
                    {"velocity", p.velocity},
                    {"startBeat", p.start / fpb},
                    {"lengthBeat", (std::max(end, p.start) - p.start) / fpb}};
    };
    for (const MidiClipEventCopy& e : target.notes) {
        const uint8_t kind = e.status & 0xF0;
        const uint8_t channel = e.status & 0x0F;
        const auto frame = static_cast<uint32_t>(std::clamp<int64_t>(e.frame, 0, UINT32_MAX));
        if (kind == 0xB0) {
            // Other controllers are left out of the reply.
            if (e.data1 == 1)
                cc1.push_back(json{{"channel", channel}, {"beat", frame / fpb}, {"value", e.data2}});
        } else if (kind == 0x90 && e.data2 > 0) {
            pending.push_back(Pending{channel, e.data1, e.data2, frame});
        } else if (kind == 0x80 || kind == 0x90) {
            // Searched from the newest, so a note-off closes the latest open note of its channel
            // and pitch. Note-ons at 0 and 100 with note-offs at 200 and 300 give 100..200 and
            // 0..300. A note-off without a partner is ignored.
            for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
                if (it->channel != channel || it->pitch != e.data1) continue;
                notes.push_back(note_json(*it, frame));
                // A reverse iterator's base lies one element further on, so stepping once before
                // taking it gives the matched element. The erase invalidates the iterators, hence
                // the break.
                pending.erase(std::next(it).base());
                break;
            }
        }
    }
    const auto length = static_cast<uint32_t>(std::max(target.lengthSamples, 0));
    if (!pending.empty()) {
        // Notes never closed last until the clip's end, or, when the clip has no length, until one
        // frame after the last open note's start. One that starts at or after that end gets a
        // single frame.
        const uint32_t end = length != 0 ? length : pending.back().start + 1;
        for (const Pending& p : pending) notes.push_back(note_json(p, p.start < end ? end : p.start + 1));
    }
    // A clip without a length is shown as 4 beats, and no clip as less than 1: 11025 frames at
    // 22050 per beat is 0.5 and is reported as 1.
    const double clip_beats = length == 0 ? 4.0 : std::max(1.0, length / fpb);
    // The data goes out before the acknowledgement.
    PostJsonToWebView(view, json{{"type", "midiClipData"},
                                 {"trackId", ids.track},
                                 {"sceneId", ids.scene},
                                 {"layerId", ids.layer},
                                 {"bpm", session_bpm},
                                 {"sourceBpm", source_bpm},
                                 {"sampleRate", rate},
                                 {"notes", std::move(notes)},
                                 {"cc1", std::move(cc1)},
                                 {"lengthSamples", length},
                                 {"playbackBars", target.playbackBars},
                                 {"originalBars", target.originalBars},
                                 {"clipLengthBeats", clip_beats}});
    if (view != nullptr)
        SendAckToWebView(
            view, kOp,
            json{{"ok", true}, {"trackId", ids.track}, {"sceneId", ids.scene}, {"layerId", ids.layer}});
}

void ExecuteMidiClipSetNotesRequest(WebView* view, const json& request) {
    constexpr const char* kOp = "midiClip:setNotes";
    const Ids ids = ReadIds(request);
    if (!ids.ok) return Fail(view, kOp, "invalid ids");
    QV_LOG(3) << "[MIDI] setNotes RX trackId=" << ids.trackId << " sceneIndex=" << ids.sceneIndex
              << " layerIdStr='" << ids.layer << "'" << std::endl;
    Song* song = GetRuntimeSong();
    if (song == nullptr) return Fail(view, kOp, "song nullptr");
    if (song->is_any_track_recording()) return Fail(view, kOp, "recording");
    MidiLayerTarget target;
    std::string reason;
    if (!ResolveMidiClipLayer(GetRequestSongLookup(), ids.trackId, ids.sceneIndex, ids.layerId, target,
                              reason))
        return Fail(view, kOp, reason.empty() ? "layer not found" : reason);
    LayerTarget audio;
    if (ResolveLayerTarget(GetRequestSongLookup(), ids.trackId, ids.sceneIndex, ids.layerId, audio) &&
        audio.hasAudioClip)
        // Notes never replace a layer's audio: the clip would go without a way back.
        return Fail(view, kOp, "audio layer");

    const double rate = EngineRate();
    const double session_bpm = song->get_bpm();
    double source_bpm = 120.0;
    // The same scale as in the read request, so the page's beats land on the frames they came
    // from.
    const double fpb =
        MidiClipFramesPerBeat(rate, target.playbackBpm, target.originalBpm, session_bpm, &source_bpm);
    const auto notes_it = request.find("notes");
    const auto cc1_it = request.find("cc1");
    // Stands in for an absent list and must outlive the references below. A request with neither
    // list therefore leaves no events.
    const json empty = json::array();
    const json& notes = notes_it != request.end() ? *notes_it : empty;
    const json& cc1 = cc1_it != request.end() ? *cc1_it : empty;
    if (!notes.is_array()) return Fail(view, kOp, "notes not array");
    if (!cc1.is_array()) return Fail(view, kOp, "cc1 not array");
    // One entry the clip cannot hold refuses the whole edit: queueing the rest would replace the
    // clip's notes with a list the page never showed (an edit of one note could empty the clip).
    DroppedPageEntry dropped;
    std::vector<MidiEvent> events = MidiEventsFromPageNotes(notes, cc1, fpb, &dropped);
    // The reply names the list and position of the first refused entry, and nothing is queued.
    if (dropped.list != nullptr) {
        if (view != nullptr)
            SendAckToWebView(view, kOp,
                             json{{"ok", false},
                                  {"error", "invalidValue"},
                                  {"field", dropped.list},
                                  {"index", dropped.index},
                                  {"trackId", ids.track},
                                  {"sceneId", ids.scene},
                                  {"layerId", ids.layer}});
        return;
    }

    // The length comes from the bar count at four beats per bar: 2 bars at 22050 frames per beat
    // is 176400 frames. It stays 0 when the result is unusable or too large.
    const double bars = Usable(target.originalBars) ? target.originalBars : 1.0;
    uint32_t length = 0;
    const double bar_frames = fpb * 4.0;
    if (Usable(bar_frames)) {
        const double rounded = std::round(bar_frames * bars);
        if (Usable(rounded) && rounded <= kMaxFrame) length = static_cast<uint32_t>(rounded);
    }
    // Without a length from the bars, the clip keeps its present one; a negative value counts as
    // 0.
    if (length == 0) length = static_cast<uint32_t>(std::max(target.lengthSamples, 0));
    for (const MidiEvent& e : events) {
        // The clip grows to contain its last event: an event at frame 200000 makes it at least
        // 200001 long. The first test keeps the + 1 from wrapping to 0.
        if (e.sampleOffset != UINT32_MAX && e.sampleOffset + 1 > length) length = e.sampleOffset + 1;
    }
    // Clip lengths are 32-bit signed frame counts in the layer.
    length = std::min<uint32_t>(length, INT32_MAX);
    // Capping the length can leave events behind the end; they are pulled back to the last frame.
    // With a length of 0, length - 1 would wrap.
    if (length != 0) {
        for (MidiEvent& e : events) e.sampleOffset = std::min(e.sampleOffset, length - 1);
    }
    // So far the list holds note pairs one after another with the controllers behind them. Sorting
    // comes last because the step above can change offsets.
    SortMidiEvents(events);

    // Taken now because the events are moved into the command below, while the log and the reply
    // still need the number.
    const size_t count = events.size();
    UiCommand cmd;
    auto& p = cmd.emplace<202>();
    p.trackId = ids.trackId;
    p.sceneIndex = ids.sceneIndex;
    // The index found by the resolver goes into the command, not the id parsed from the request;
    // the reply reports it as "layerResolvedId".
    p.layerId = target.layerIndex;
    p.events = std::move(events);
    p.lengthSamples = length;
    // The transport state is captured when the command is queued, not when the core thread runs
    // it.
    p.songStopped = song->transport_running.load() ? 0 : 1;
    const std::string resolved = std::to_string(target.layerIndex);
    json reply{{"trackId", ids.track},
               {"sceneId", ids.scene},
               {"layerId", ids.layer},
               {"layerResolvedId", resolved}};
    // Receives the reply too; when the command is not queued, that reply is sent without the
    // success fields.
    if (!PushRequestCommand(cmd, reply)) {
        if (view != nullptr) SendAckToWebView(view, kOp, std::move(reply));
        return;
    }
    QV_LOG(3) << "[MIDI] setNotes QUEUED trackId=" << ids.trackId << " sceneIndex=" << ids.sceneIndex
              << " layerResolvedId=" << target.layerIndex << " events=" << count << " lenSamples=" << length
              << " bpm=" << session_bpm << " sourceBpm=" << source_bpm << " sr=" << rate << std::endl;
    if (view == nullptr) return;
    // Confirms only that the edit was queued. "lenSamples" is the final length, which may exceed
    // the one given by the bars.
    reply["ok"] = true;
    reply["accepted"] = true;
    reply["applied"] = false;
    reply["publishPending"] = true;
    reply["events"] = count;
    reply["lenSamples"] = length;
    SendAckToWebView(view, kOp, std::move(reply));
}

void ExecuteMidiPreviewNoteRequest(WebView* view, const json& request) {
    constexpr const char* kOp = "midiPreviewNote";
    std::string track_text;
    // The -1 makes a request without a pitch fail the check below; channel, velocity and note-on
    // have defaults.
    int32_t pitch = -1, channel = 0, velocity = 100;
    bool note_on = true;
    const bool read_ok =
        ReadStringField(request, "trackId", "", track_text) && ReadInt32Field(request, "pitch", -1, pitch) &&
        ReadInt32Field(request, "channel", 0, channel) &&
        ReadInt32Field(request, "velocity", 100, velocity) && ReadBoolField(request, "noteOn", true, note_on);
    const RequestSongLookup* lookup = GetRequestSongLookup();
    // A field of the wrong type ends up as track -1, so it gets the same "invalid payload" answer
    // as a bad track or pitch.
    const int32_t track_id = read_ok ? ParseTrackIdField(lookup, request, "trackId") : -1;
    if (track_id < 0 || pitch < 0 || pitch > 127) return Fail(view, kOp, "invalid payload");
    if (GetRuntimeSong() == nullptr || lookup == nullptr) return Fail(view, kOp, "song nullptr");
    // A well-formed id may still name no track, so this is checked before queueing.
    if (!lookup->find_track(track_id)) return Fail(view, kOp, "track not found");
    UiCommand cmd;
    auto& p = cmd.emplace<224>();
    p.trackId = track_id;
    p.channel = channel;
    p.pitch = pitch;
    p.velocity = velocity;
    p.noteOn = note_on ? 1 : 0;
    json reply{{"trackId", track_text}};
    if (!PushRequestCommand(cmd, reply)) {
        if (view != nullptr) SendAckToWebView(view, kOp, std::move(reply));
        return;
    }
    if (view == nullptr) return;
    // Reached only once the command is queued; the note itself has not been handled yet.
    reply["ok"] = true;
    reply["accepted"] = true;
    reply["applied"] = false;
    SendAckToWebView(view, kOp, std::move(reply));
}
