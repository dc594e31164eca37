// MIDI map documents: entries, export, import parsing and validation, the session map file and the
// project loader's entry reader. User-interface thread.
#include "persistence/midi_map_document.h"

#include <cstdint>
#include <exception>
#include <mutex>

#include "foundation/logging.h"
#include "midimap/midi_map_edit.h"
#include "midimap/midi_map_engine.h"
#include "midimap/midi_map_learn.h"
#include "persistence/project_document.h"
#include "persistence/settings/settings_file_utils.h"
#include "song/midi_mapping.h"
#include "song/song.h"

using nlohmann::json;

namespace {

// Converts MIDI mappings to JSON and back along three routes. The session map and the export share
// one entry builder and differ in how they write the owning track. An import is parsed into new
// mappings collected in a list apart from the live map, and a second function then checks that
// list for duplicates and input conflicts. The project loader reads entries leniently and hands
// each one to the learn code. Throughout, owner -1 means global, 0 and above is a track index, and
// -2 - n stands for visible track n that does not exist yet.
constexpr const char* kVisibleOneBased = "visible-one-based";

// The low four bits of a status are the channel, so each range covers all 16: 0x93 gives "note"
// and 0xB5 gives "cc". Any other status gives an empty text, which the import parser accepts.
const char* MessageKindText(uint64_t status) {
    if (status >= 0x80 && status <= 0x9F) return "note";
    if (status >= 0xB0 && status <= 0xBF) return "cc";
    if (status >= 0xE0 && status <= 0xEF) return "pitchbend";
    return "";
}

// The keys every shape shares; the owner keys are the caller's.
json CommonEntryJson(const MidiMapping& m) {
    json o = json::object();
    const bool cc = m.status >= 0xB0 && m.status <= 0xBF;
    // The pair is left out when it equals the readers' defaults of 127 and 0. Otherwise both keys
    // are written, even if one is at its default, because the import refuses one without the
    // other.
    if (cc && (m.ccPressValue != 127 || m.ccReleaseValue != 0)) {
        o["CcPressValue"] = m.ccPressValue;
        o["CcReleaseValue"] = m.ccReleaseValue;
    }
    o["Channel"] = m.channel;
    o["CtrlType"] = m.ctrlType;
    if (m.gesture != "legacy") o["Gesture"] = m.gesture;
    o["MessageKind"] = MessageKindText(m.status);
    o["MsgType"] = m.msgType;
    o["Name"] = m.controlName;
    o["Note"] = m.note;
    return o;
}

// The pointer refers into `entry` and is valid only while that value lives unchanged. A non-object
// counts as having no keys, so callers can pass any JSON value.
const json* FindKey(const json& entry, const char* key) {
    if (!entry.is_object()) return nullptr;
    auto it = entry.find(key);
    return it == entry.end() ? nullptr : &*it;
}

// A key that holds JSON null is present but not a string, so it fails.
bool IsTextOrAbsent(const json& entry, const char* key) {
    const json* v = FindKey(entry, key);
    return v == nullptr || v->is_string();
}

// Absent and wrongly typed fields both come back empty; a caller that must tell them apart runs
// IsTextOrAbsent first, as the import does.
std::string TextField(const json& entry, const char* key) {
    const json* v = FindKey(entry, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

json MidiMapEntryJson(const MidiMapping& m) {
    json o = CommonEntryJson(m);
    o["ParentTrack"] = m.parentTrack;
    // For a waiting mapping this number is what counts: the loader rebuilds the owner from it and
    // ignores ParentTrack.
    if (m.pendingVisibleTrack > 0) o["PendingVisibleTrack"] = m.pendingVisibleTrack;
    return o;
}

json SessionMidiMapJson(Song& song) {
    json entries = json::array();
    // Held until the array is complete, so the list cannot change under the loop by anyone who
    // takes the same mutex. It is recursive, so a caller that already holds it can call this.
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    for (const MidiMapping* m : song.midi_map) {
        if (m != nullptr) entries.push_back(MidiMapEntryJson(*m));
    }
    return json{{"MidiMap", std::move(entries)}};
}

json MidiMapToExportJson(Song* song, bool global_only) {
    json entries = json::array();
    if (song != nullptr) {
        for (const MidiMapping* m : song->midi_map) {
            // An owner of -1 marks a global mapping; waiting ones are below -1 and are therefore
            // left out of a global export too.
            if (m == nullptr || (global_only && m->parentTrack != -1)) continue;
            json o = CommonEntryJson(*m);
            int64_t owner = -1;
            if (!global_only) {
                // Checked first because the owner of a waiting mapping is negative: one for
                // visible track 7 holds -9 and must be exported as 7.
                if (m->pendingVisibleTrack >= 1) {
                    owner = m->pendingVisibleTrack;
                } else if (m->parentTrack >= 0) {
                    const int32_t visible = TrackIndexToVisibleNumber(song, m->parentTrack);
                    if (visible >= 1) {
                        owner = visible;
                    } else {
                        // A return track has no visible number: its list position travels as is.
                        owner = m->parentTrack;
                        // Overrides the document-wide format for this entry, so the import does
                        // not take the index for a visible number.
                        o["ParentTrackFormat"] = "internal-index";
                    }
                }
            }
            o["ParentTrack"] = owner;
            entries.push_back(std::move(o));
        }
    }
    return json{{"MidiMap", std::move(entries)}, {"ParentTrackFormat", kVisibleOneBased}};
}

bool SaveMidiMapFile(Song& song, const std::string& path) {
    const std::string target = ResolvePreferencesFilePath(path);
    // Building the JSON and writing it both happen inside the try, so an exception from either is
    // logged and becomes a plain false.
    try {
        if (!WriteJsonFileAtomically(target, SessionMidiMapJson(song))) {
            QV_LOG(1) << "[DIAG] MidiMapSaveError path=" << path
                      << " error=No se pudo abrir el archivo para escritura" << std::endl;
            return false;
        }
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] MidiMapSaveError path=" << path << " error=" << e.what() << std::endl;
        return false;
    }
    QV_LOG(3) << "Song::save_midi_map - archivo guardado en: " << target << std::endl;
    return true;
}

// The constant false lets the parser set the message and leave in a single return statement.
bool FormatMidiMapEntryError(size_t index, const std::string& reason, std::string& error) {
    error = "invalid MidiMap entry " + std::to_string(index + 1) + ": " + reason;
    return false;
}

bool IsIntegerOrAbsentField(const json& entry, const char* key) {
    const json* v = FindKey(entry, key);
    return v == nullptr || v->is_number_integer();
}

// The caller detects a bad value by comparing with `minimum`, so `minimum` must be above the
// lowest 64-bit value for minimum - 1 to exist.
int64_t ReadBoundedIntField(const json& entry, const char* key, int64_t fallback, int64_t minimum,
                            int64_t maximum) {
    const json* v = FindKey(entry, key);
    if (v == nullptr) return fallback;
    // Must come before the signed branch, since the library also reports unsigned values as
    // integers. Read as signed, 18446744073709551615 would become -1 and pass as a global
    // ParentTrack; here it gives -2 and is refused.
    if (v->is_number_unsigned()) {
        const uint64_t u = v->get<uint64_t>();
        // A negative maximum would turn into a huge number in the unsigned comparison, so it is
        // ruled out first.
        return maximum >= 0 && u <= static_cast<uint64_t>(maximum) && static_cast<int64_t>(u) >= minimum
                   ? static_cast<int64_t>(u)
                   : minimum - 1;
    }
    if (v->is_number_integer()) {
        const int64_t i = v->get<int64_t>();
        return i >= minimum && i <= maximum ? i : minimum - 1;
    }
    // Fractions, texts and null end here; even 3.0 is not an integer to the library.
    return minimum - 1;
}

// An absent channel and an invalid one both give -1, so the import parser looks at the raw value
// again to refuse only the invalid one.
int32_t ReadChannelField(const json& entry) {
    const int64_t channel = ReadBoundedIntField(entry, "Channel", -1, 0, 15);
    return channel >= 0 ? static_cast<int32_t>(channel) : -1;
}

// Stops at the first bad entry. Mappings built from the entries before it stay in `out`, so the
// caller has to free them after a failure as well.
bool ParseMidiMapImportJson(Song* song, const json& document, bool global_only,
                            std::vector<MidiMapping*>& out, std::string& error) {
    const json* map = FindKey(document, "MidiMap");
    if (song == nullptr || map == nullptr || !map->is_array()) {
        error = "invalid MidiMap";
        return false;
    }
    // Left empty when the document names no format; ParentTrack is then taken as an internal
    // index, as in a session map file.
    std::string document_format;
    if (const json* format = FindKey(document, "ParentTrackFormat")) {
        if (!format->is_string() || format->get<std::string>() != kVisibleOneBased) {
            error = "unsupported ParentTrackFormat";
            return false;
        }
        document_format = kVisibleOneBased;
    }
    size_t track_count = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        track_count = song->tracks.size();
    }
    for (size_t i = 0; i < map->size(); ++i) {
        const json& entry = (*map)[i];
        if (!entry.is_object()) return FormatMidiMapEntryError(i, "expected object", error);
        const json* name = FindKey(entry, "Name");
        if (name == nullptr || !name->is_string() || name->get<std::string>().empty())
            return FormatMidiMapEntryError(i, "Name is missing or empty", error);
        // Types are checked before values, since the text reader turns a wrong type into an empty
        // text and would hide it.
        for (const char* key : {"CtrlType", "MsgType", "MessageKind", "Gesture", "ParentTrackFormat"}) {
            if (!IsTextOrAbsent(entry, key)) return FormatMidiMapEntryError(i, "invalid text field", error);
        }
        for (const char* key : {"ParentTrack", "Note", "Channel", "CcPressValue", "CcReleaseValue"}) {
            if (!IsIntegerOrAbsentField(entry, key))
                return FormatMidiMapEntryError(i, "invalid numeric field", error);
        }
        int64_t owner = ReadBoundedIntField(entry, "ParentTrack", -1, -1, 2147483647);
        if (owner < -1) return FormatMidiMapEntryError(i, "ParentTrack out of range", error);
        // An entry's own format wins over the document's, which lets one export mix visible
        // numbers with internal indexes.
        const std::string format = FindKey(entry, "ParentTrackFormat") != nullptr
                                       ? TextField(entry, "ParentTrackFormat")
                                       : document_format;
        if (!format.empty() && format != "internal-index" && format != kVisibleOneBased)
            return FormatMidiMapEntryError(i, "unsupported ParentTrackFormat", error);
        int32_t pending = 0;
        // Global entries (-1) need no conversion and skip this block.
        if (format == kVisibleOneBased && owner >= 0) {
            const int32_t index =
                owner <= 4096 ? VisibleTrackNumberToIndex(song, static_cast<int32_t>(owner)) : -1;
            if (index >= 0) {
                owner = index;
            } else if (owner == 0 || owner > 4096) {
                return FormatMidiMapEntryError(i, "visible ParentTrack out of range", error);
            } else {
                // The track does not exist yet, so its number is remembered. Visible track 7
                // becomes pending 7 with owner -9; the offset of 2 keeps it clear of the global -1
                // and gives each number its own owner, which the duplicate check relies on.
                pending = static_cast<int32_t>(owner);
                owner = -2 - owner;
            }
        }
        // Negative owners have no index to check, and a global-only import drops track mappings
        // further down anyway.
        if (!global_only && owner >= 0 && static_cast<size_t>(owner) >= track_count)
            return FormatMidiMapEntryError(i, "ParentTrack out of range", error);
        // The fallback lies outside the range, so a missing Note is refused just like a bad one.
        const int64_t note = ReadBoundedIntField(entry, "Note", -1, 0, 127);
        if (note < 0 || note > 127) return FormatMidiMapEntryError(i, "Note out of range", error);
        const int32_t channel = ReadChannelField(entry);
        // -1 and its unsigned 64-bit form (how a mapping without a channel is written) mean "none".
        if (const json* c = FindKey(entry, "Channel");
            c != nullptr && channel == -1 &&
            !(c->is_number_integer() && !c->is_number_unsigned() && c->get<int64_t>() == -1) &&
            !(c->is_number_unsigned() && c->get<uint64_t>() == UINT64_MAX))
            return FormatMidiMapEntryError(i, "Channel out of range", error);
        const std::string kind = TextField(entry, "MessageKind");
        if (!kind.empty() && kind != "cc" && kind != "note" && kind != "pitchbend")
            return FormatMidiMapEntryError(i, "unknown MessageKind", error);
        if (kind == "pitchbend" && note > 1)
            return FormatMidiMapEntryError(i, "Pitch Bend direction must be 0 (Down) or 1 (Up)", error);
        const bool has_press = FindKey(entry, "CcPressValue") != nullptr;
        const bool has_release = FindKey(entry, "CcReleaseValue") != nullptr;
        int64_t press = 127, release = 0;
        if (has_press != has_release)
            return FormatMidiMapEntryError(i, "incomplete CC press/release pair", error);
        if (has_press) {
            press = ReadBoundedIntField(entry, "CcPressValue", 127, 0, 127);
            release = ReadBoundedIntField(entry, "CcReleaseValue", 0, 0, 127);
            // Out-of-range values arrive as -1. Equal values are refused because press and release
            // could not be told apart.
            if (press < 0 || release < 0 || press == release)
                return FormatMidiMapEntryError(i, "invalid CC press/release values", error);
        }
        // Comes after all checks, so a malformed track entry fails a global-only import even
        // though it would not be imported.
        if (global_only && owner != -1) continue;
        auto* m = new MidiMapping();
        out.push_back(m);
        m->parentTrack = static_cast<int32_t>(owner);
        m->pendingVisibleTrack = pending;
        m->ctrlType = TextField(entry, "CtrlType");
        m->set_gesture(TextField(entry, "Gesture"));
        m->ccPressValue = static_cast<uint8_t>(press);
        m->ccReleaseValue = static_cast<uint8_t>(release);
        m->msgType = TextField(entry, "MsgType");
        // The file stores no status byte; it is rebuilt from the kind and the channel.
        m->status = MidiMessageKindToStatus(kind, channel);
        m->note = static_cast<uint64_t>(note);
        // Widened with its sign first, so -1 ends up with all 64 bits set, the mark for no
        // channel.
        m->channel = static_cast<uint64_t>(static_cast<int64_t>(channel));
        UpdateMidiControlName(*song, *m, name->get<std::string>());
    }
    return true;
}

std::string ValidateMidiMappingImport(Song& song, const std::vector<MidiMapping*>& candidates,
                                      bool global_only) {
    std::vector<const MidiMapping*> set;
    // A global-only import is checked beside the track mappings that stay. The existing global
    // ones are left out, so a candidate may repeat one of them. In full mode the candidates are
    // compared only with each other.
    if (global_only) {
        for (const MidiMapping* m : song.midi_map) {
            if (m != nullptr && m->parentTrack != -1) set.push_back(m);
        }
    }
    set.insert(set.end(), candidates.begin(), candidates.end());
    for (size_t i = 0; i < set.size(); ++i) {
        if (set[i] == nullptr) continue;
        for (size_t j = 0; j < i; ++j) {
            // A name may occur once per owner. Waiting mappings for different visible tracks have
            // different owners and do not collide.
            if (set[j] != nullptr && set[j]->parentTrack == set[i]->parentTrack &&
                set[j]->controlName == set[i]->controlName) {
                return "duplicate mapping action '" + set[i]->controlName + "' on track index " +
                       std::to_string(set[i]->parentTrack);
            }
        }
    }
    // Only candidates are tested, but against the whole set, so a clash with a kept track mapping
    // is reported under the candidate's name.
    for (const MidiMapping* c : candidates) {
        if (c == nullptr) continue;
        if (FindMidiMappingWithSameInput(set, c) != nullptr)
            return "mapping " + c->controlName + ": MIDI input already mapped to " +
                   DescribeMidiInputConflict(song, set, *c);
        const std::string rule = MidiButtonRuleText(set, *c);
        if (!rule.empty()) {
            const std::string owners = DescribeMidiInputConflict(song, set, *c);
            return "mapping " + c->controlName + ": " + rule + (owners.empty() ? "" : ": " + owners);
        }
    }
    return {};
}

void LoadProjectMidiMap(Song& song, const json& entries) {
    if (!entries.is_array()) return;
    for (const json& e : entries) {
        // Unlike the import, the loader skips an entry that is not an object and goes on with the
        // rest.
        if (!e.is_object()) continue;
        const int32_t note = ReadProjectInt(e, "Note", -1);
        const int32_t channel = ReadMidiMapChannel(e);
        const int32_t parent = ReadProjectInt(e, "ParentTrack", -1);
        const int32_t pending = ReadProjectInt(e, "PendingVisibleTrack", 0);
        auto* m = new MidiMapping();
        m->pendingVisibleTrack = pending;
        m->set_control_name(ReadProjectString(e, "Name", ""));
        m->set_ctrl_type(ReadProjectString(e, "CtrlType", ""));
        m->set_gesture(ReadProjectString(e, "Gesture", ""));
        const int32_t press = ReadProjectInt(e, "CcPressValue", 127);
        const int32_t release = ReadProjectInt(e, "CcReleaseValue", 0);
        // An invalid pair is ignored as a whole and the new mapping keeps its initial values: 64
        // and 64 changes nothing.
        if (press >= 0 && press <= 127 && release >= 0 && release <= 127 && press != release) {
            m->ccPressValue = static_cast<uint8_t>(press);
            m->ccReleaseValue = static_cast<uint8_t>(release);
        }
        m->status = MidiMessageKindToStatus(ReadProjectString(e, "MessageKind", ""), channel);
        // The same encoding as in the import parser: pending 7 gives -9, whatever ParentTrack
        // says.
        const int32_t owner = pending < 1 ? parent : -pending - 2;
        MidiLearnProcess(song, m, owner, m->controlName, m->ctrlType, ReadProjectString(e, "MsgType", ""),
                         note, channel, false);
    }
}
