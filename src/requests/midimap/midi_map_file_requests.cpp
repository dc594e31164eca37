// The MIDI-map export and import requests ("midiMap:exportAll", "midiMap:exportGlobal",
// "midiMap:importAll", "midiMap:importGlobal"): a file dialog, then the file written or read and the
// map replaced in one undoable step. User-interface thread, as scheduled calls; each guards against
// the view being replaced (no answer at all) and the session being replaced or reloaded meanwhile.
#include "requests/midimap/midi_map_file_requests.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "audio/audio_server.h"
#include "foundation/logging.h"
#include "foundation/regular_file.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event.h"
#include "foundation/ui_runtime.h"
#include "midimap/midi_map_edit.h"
#include "midimap/midi_map_history.h"
#include "persistence/midi_map_document.h"
#include "persistence/settings/settings_file_utils.h"
#include "platform/dialogs.h"
#include "song/midi_mapping.h"
#include "song/song.h"
#include "web_bridge/replies.h"
#include "web_bridge/web_view.h"

using nlohmann::json;

namespace {

using ViewRef = std::shared_ptr<WebView>;

// An import file beyond these is not a MIDI map: refused as unreadable JSON before the parser runs.
constexpr std::uintmax_t kMaxMapFileBytes = 16u << 20;
// Compared with the nesting SettingsTextDepth counts, before the parser runs: text 16 levels deep
// goes on to json::parse, 17 is refused.
constexpr std::size_t kMaxMapFileDepth = 16;

// What a request needs after the router has returned. It is copied by value into the scheduled
// call and again into the dialog's callback, so nothing refers back to the router's stack. The
// shared view reference keeps the view object alive meanwhile, even if the shell has moved on to
// another one.
struct Call {
    ViewRef view;
    std::string op;
    std::string title;
    bool global_only = false;
    bool post_event = false;
    uint64_t token = 0;
    // Not owned, and it may dangle once the session is replaced. Test it with SessionChanged
    // before reading through it.
    Song* song = nullptr;
    uint64_t generation = 0;

    bool Current() const { return token != 0 && IsWebViewGenerationCurrent(token); }
    // The order matters: the address is compared first, so a song that is no longer the runtime
    // one is not read. The generation then catches a session reloaded into the same object, such
    // as 7 at the request and 8 now. A null song counts as changed.
    bool SessionChanged() const {
        return GetRuntimeSong() != song || song == nullptr || song->projectSessionGeneration != generation;
    }
    // The generation in the reply is the one taken at the request, not the song's present one, so
    // the reply can be built without reading the song.
    void Ok(json fields) const {
        fields["ok"] = true;
        fields["projectSessionGeneration"] = generation;
        SendAckToWebView(view.get(), op, std::move(fields));
    }
    void Error(const std::string& text) const {
        SendAckToWebView(view.get(), op,
                         json{{"ok", false}, {"error", text}, {"projectSessionGeneration", generation}});
    }
    // Logs in every case but answers only while the view is current; the other two reply helpers
    // leave that test to their callers.
    void Failed(const char* function, const std::exception& e) const {
        QV_LOG(1) << "[DIAG] WebRequestError request=" << op << " message=" << e.what() << " in=" << function
                  << std::endl;
        if (Current()) Error("exception");
    }
};

// The half of the export that runs once the dialog has closed. An empty path means the user
// cancelled. The view and session are tested again because either may have changed while the
// dialog was open.
void FinishExport(const Call& call, const std::optional<std::string>& path) {
    if (!call.Current()) return;
    if (!path) return call.Error("cancelled");
    if (call.SessionChanged()) return call.Error("project changed during MIDI export");
    json document;
    {
        // The pause covers just the reading of the map. It ends before the file is written, so the
        // engine does not stand still for the disk.
        AudioPauseScope pause(true);
        if (call.SessionChanged()) return call.Error("project changed during MIDI export");
        document = MidiMapToExportJson(call.song, call.global_only);
    }
    // A failed write is reported: answering with the path would tell the performer the map is safe.
    if (!WriteJsonFileAtomically(*path, document)) {
        QV_LOG(1) << "[DIAG] MidiMapExportFailed path=" << *path << std::endl;
        if (call.Current()) call.Error("file write failed");
        return;
    }
    if (call.Current()) call.Ok({{"path", *path}});
}

// The callback has its own try block because it may run after the caller's has been left; without
// it an exception there would go unanswered.
void ExecuteMidiMapExportDialog(Call call, const std::string& file_name) {
    if (!call.Current()) return;
    if (call.SessionChanged()) return call.Error("project changed before MIDI dialog");
    ShowSaveJsonFileDialog(call.title, file_name, [call](std::optional<std::string> path) {
        try {
            FinishExport(call, path);
        } catch (const std::exception& e) {
            call.Failed("ExecuteMidiMapExportDialog", e);
        }
    });
}

// The file's text, or the error text for the page.
bool ReadMapFile(const std::string& path, json& document, std::string& error) {
    // Only a regular file: opening a FIFO or a device would block the user-interface thread.
    std::string body;
    std::string why;
    // The reason's prefix separates the two failures: a file over the size limit is reported as
    // bad JSON, anything else as a file that could not be opened.
    if (!ReadRegularFile(path, body, &why, kMaxMapFileBytes)) {
        error = why.rfind(kRegularFileTooLarge, 0) == 0 ? "invalid JSON syntax" : "file open failed";
        return false;
    }
    if (SettingsTextDepth(body) > kMaxMapFileDepth) {
        error = "invalid JSON syntax";
        return false;
    }
    // No callback, no exceptions, no comments: malformed text yields a discarded value instead of
    // a throw, and a file with comments in it counts as malformed.
    document = json::parse(body, nullptr, false, false);
    if (document.is_discarded()) {
        error = "invalid JSON syntax";
        return false;
    }
    return true;
}

// The file is read and turned into mappings while the engine still runs; the pause starts for the
// conflict checks and the replacement. Errors found inside the pause are kept in a string and sent
// after it ends.
void FinishImport(const Call& call, const std::optional<std::string>& path) {
    if (!call.Current()) return;
    if (!path) return call.Error("cancelled");
    json document;
    std::string error;
    if (!ReadMapFile(*path, document, error)) return call.Error(error);
    if (!call.Current()) return;
    if (call.SessionChanged()) return call.Error("project changed during MIDI import");

    // Owning raw pointers: every path out of this function has to delete them or hand them on to
    // the accepted list.
    std::vector<MidiMapping*> parsed;
    auto discard = [&parsed] {
        for (MidiMapping* m : parsed) delete m;
        parsed.clear();
    };
    bool ok = false;
    // A throw may leave some mappings already built, so they are freed before the exception goes
    // on to the callback's handler, which logs and answers.
    try {
        ok = ParseMidiMapImportJson(call.song, document, call.global_only, parsed, error);
    } catch (...) {
        discard();
        throw;
    }
    if (!ok) {
        discard();
        return call.Error(error);
    }
    // The view is gone, so the mappings are freed and no answer is sent.
    if (!call.Current()) return discard();
    if (call.SessionChanged()) {
        discard();
        return call.Error("project changed during MIDI import");
    }

    int32_t deleted = 0, accepted_count = 0, skipped = 0;
    {
        AudioPauseScope pause(true);
        // Tested before the Learn check, which dereferences the song.
        if (call.SessionChanged()) {
            error = "project changed during MIDI import";
        } else if (IsMidiLearnInProgress(*call.song)) {
            error = "finish or cancel MIDI Learn before changing mappings";
        }
        std::vector<MidiMapping*> accepted;
        if (error.empty()) {
            // Greedy and in file order: each mapping is validated together with those accepted so
            // far, so the earlier of two conflicting ones wins. With A, B, C where B conflicts
            // with A, the result is A and C and one skipped. Each slot is nulled once its mapping
            // is moved or deleted, so discard cannot free it twice.
            for (MidiMapping*& m : parsed) {
                accepted.push_back(m);
                if (!ValidateMidiMappingImport(*call.song, accepted, call.global_only).empty()) {
                    accepted.pop_back();
                    delete m;
                    ++skipped;
                }
                m = nullptr;
            }
            parsed.clear();
            // An import without entries is no error: nothing was skipped, so it goes on with an
            // empty accepted list.
            if (skipped > 0 && accepted.empty())
                error = "all imported MIDI mappings conflict with existing assignments";
        }
        if (error.empty()) {
            accepted_count = static_cast<int32_t>(accepted.size());
            // Opened after the checks, so a refused import does not open a history step.
            ScopedMidiMappingHistoryEdit history(call.song, "Import MIDI Mappings");
            deleted = ImportMidiMappings(*call.song, accepted, call.global_only);
        }
        // Frees what the accepted list holds, on success and on error alike. The discard after it
        // handles a refusal that came before the loop, when the mappings are still in the parsed
        // list.
        for (MidiMapping* m : accepted) delete m;
        discard();
    }
    if (!error.empty()) return call.Error(error);
    if (call.post_event) {
        MidiMapGlobalCleared event{deleted, call.generation};
        if (UiEventRing* ring = GetUiEventRing()) ring->try_push_alternative<55>(event);
    }
    if (call.Current())
        call.Ok({{"path", *path},
                 {"deletedCount", deleted},
                 {"importedCount", accepted_count},
                 {"skippedConflictingCount", skipped}});
}

void ExecuteMidiMapImportDialog(Call call) {
    if (!call.Current()) return;
    if (call.SessionChanged()) return call.Error("project changed before MIDI dialog");
    ShowOpenJsonFileDialog(call.title, [call](std::optional<std::string> path) {
        try {
            FinishImport(call, path);
        } catch (const std::exception& e) {
            call.Failed("ExecuteMidiMapImportDialog", e);
        }
    });
}

}  // namespace

// Finds the type in the table, captures the view and session as they are now, and schedules the
// rest. The dialog therefore opens after this function has returned.
bool ExecuteMidiMapFileRequest(WebView* sender, const std::string& type) {
    struct Row {
        const char* type;
        const char* title;
        const char* file_name;  // null: an import
        bool global_only;
        bool post_event;
    };
    static const Row kRows[] = {
        {"midiMap:exportAll", "Export ALL MIDI maps", "Quillvar_MidiMap_All.json", false, false},
        {"midiMap:exportGlobal", "Export global MIDI map", "Quillvar_MidiMap_Global.json", true, false},
        {"midiMap:importAll", "Import ALL MIDI maps", nullptr, false, false},
        {"midiMap:importGlobal", "Import global MIDI map", nullptr, true, true},
    };
    const Row* row = nullptr;
    for (const Row& r : kRows)
        if (type == r.type) row = &r;
    if (row == nullptr) return false;

    Call call;
    call.token = GetMainShellWebViewGeneration();
    call.view = GetMainShellWebView();
    // Only the current view's requests are scheduled; an older view gets no answer.
    if (call.view == nullptr || call.view.get() != sender) return true;
    call.op = row->type;
    call.title = row->title;
    call.global_only = row->global_only;
    call.post_event = row->post_event;
    call.song = GetRuntimeSong();
    // Without a song the generation is 0 and SessionChanged is true, so the scheduled call answers
    // with an error before it opens a dialog.
    call.generation = call.song != nullptr ? call.song->projectSessionGeneration : 0;
    const std::string file_name = row->file_name != nullptr ? row->file_name : "";
    const bool is_export = row->file_name != nullptr;
    ScheduleUiCall(0, [call = std::move(call), file_name, is_export] {
        try {
            if (is_export) {
                ExecuteMidiMapExportDialog(call, file_name);
            } else {
                ExecuteMidiMapImportDialog(call);
            }
        } catch (const std::exception& e) {
            call.Failed(is_export ? "ExecuteMidiMapExportDialog" : "ExecuteMidiMapImportDialog", e);
        }
    });
    return true;
}
