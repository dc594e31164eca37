// A seeded run of a few hundred recorded edits of every kind the history keeps (tracks of every kind,
// before and after the return tracks, and rows added, deleted, duplicated, moved into, across and past
// the return tracks, renamed and converted; scene chains; the mixer and the master; layers and cells;
// built-in effects in plug-in slots), sent through the core thread's command dispatch, then
// undone to the start and redone to the end. After every step the whole session, as the page's session
// document and as the project document a save would write, must equal the one recorded at that point.
// QUILLVAR_HISTORY_SEED replays one seed; a failure names the seed, the step and the edit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio/master.h"
#include "core/command_index.h"
#include "core/core_shared_routines.h"
#include "core/core_thread.h"
#include "core/engine_session.h"
#include "core/launch_command_branches.h"
#include "core/plugin_slot_commands.h"
#include "core/session_history.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_runtime.h"
#include "native_fx/native_effects.h"
#include "persistence/project_save_document.h"
#include "plugins/native_plugin_hook.h"
#include "plugins/plugin_factory.h"
#include "song/session_structure.h"
#include "tracks/midi_clip.h"
#include "web_bridge/session_documents.h"

using nlohmann::json;

namespace {

// The engine and the imported records share this rate, so 4800 frames are a tenth of a second in
// both.
constexpr int kRate = 48000;

bool OnUi() { return true; }

// The session as the page gets it and as a save would write it. Left out are only values that are
// no part of the session: the event ring's counters, and the scene-state serial that counts every
// publication of the scene state (the page uses it to order updates, not as state).
json Document(Song& song) {
    // The two documents are built one after the other from the same song and compared as one
    // value, so a step has to restore both the page's view and the saved form.
    json session;
    BuildSessionInitJson(session, &song);
    session.erase("uiBus");
    session.erase("sceneRuntimeSerial");
    ProjectSaveWork work;
    // The token and the folder are constants, so they cannot make two gathers of the same session
    // differ. Document only gathers the save in memory and compares it; it writes no file.
    work.token = "t";
    work.filesFolder = "/nonexistent";
    json project;
    // A gather that fails is turned into a string in the project's place. The comparison with a
    // gathered project then fails with a readable difference instead of passing over the saved
    // form.
    if (GatherProjectDocument(song, work)) {
        project = std::move(work.document);
        json states = json::object();
        // The state files are keyed by their path, so the order in which they were gathered does
        // not count in the comparison, while their bytes do.
        for (const StagedStateFile& f : work.stateFiles) states[f.path] = f.bytes;
        project["stateFiles"] = std::move(states);
        json assets = json::array();
        // Each asset becomes a plain array with the clip id first; the sort below relies on that
        // position when it reads a[0]. Of the audio itself only the number of samples is kept, so
        // the documents stay small and a changed sample value does not show here.
        for (const ProjectAudioAsset& a : work.assets)
            assets.push_back({a.clipId, a.name, a.channels, a.keepInPool, a.samples.size()});
        project["assets"] = std::move(assets);
        // A clip that comes back to the pool is appended to it: the pool's order is not part of the
        // session.
        for (const char* key : {"AudioClips", "assets"}) {
            if (!project.contains(key)) continue;
            std::vector<json> items(project[key].begin(), project[key].end());
            std::stable_sort(items.begin(), items.end(), [key](const json& a, const json& b) {
                // Assets are ordered by their first element and AudioClips by "Id". A clip without
                // an "Id" counts as -1 and goes to the front, and the stable sort leaves items
                // with equal ids in the order they were gathered.
                return std::string(key) == "assets" ? a[0] < b[0] : a.value("Id", -1) < b.value("Id", -1);
            });
            project[key] = items;
        }
    } else {
        project = "gather failed";
    }
    return json{{"session", std::move(session)}, {"project", std::move(project)}};
}

// The first differences as JSON patch operations, short enough to read in a failure.
std::string Differences(const json& expected, const json& actual) {
    // The patch turns expected into actual: an "add" names something only actual has, a "remove"
    // something only expected has. Swapping the arguments would reverse what the report calls
    // expected and got.
    const json patch = json::diff(expected, actual);
    std::ostringstream out;
    size_t shown = 0;
    for (const json& op : patch) {
        // The first twelve operations are printed and the thirteenth is replaced by a count. With
        // a patch of 20, operations 0 to 11 are written, then shown is 12 and the line says 20 -
        // 12 = 8 more.
        if (shown++ == 12) {
            out << "  ... " << patch.size() - 12 << " more\n";
            break;
        }
        // A "remove" operation carries no value, so its "got" part stays blank.
        std::string value = op.contains("value") ? op["value"].dump() : "";
        if (value.size() > 160) value = value.substr(0, 160) + "...";
        std::string was;
        if (op["op"] != "add") {
            // The old value is looked up in the whole expected document, and at() throws when the
            // path is not there. The empty catch leaves the old value blank, so a failed lookup
            // cannot replace the test's own failure report.
            try {
                was = expected.at(json::json_pointer(op["path"].get<std::string>())).dump();
            } catch (const std::exception&) {
            }
            if (was.size() > 160) was = was.substr(0, 160) + "...";
        }
        out << "  " << op["op"].get<std::string>() << " " << op["path"].get<std::string>() << " expected "
            << was << " got " << value << "\n";
    }
    return out.str();
}

// An unset or empty variable gives the fallback. Other text is read as a decimal number, and text
// that does not start with one gives seed 0.
unsigned SeedFromEnvironment(unsigned fallback) {
    const char* text = std::getenv("QUILLVAR_HISTORY_SEED");
    if (text == nullptr || *text == '\0') return fallback;
    return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
}

// The fixture plays both sides on one thread: it sends commands as the page would and runs the
// core thread's work by direct call. That lets the test read the session between two steps without
// waiting for anything.
class HistoryDocument : public ::testing::Test {
protected:
    // The order matters. The queues, preferences, hooks and effect creator are in place before the
    // core thread is made, and the runtime context comes last because it takes pointers to the
    // song and the core thread, which must exist by then.
    HistoryDocument() {
        CreateUiBusQueues();
        PublishPreferencesSnapshot(SongSettings{});
        // Plug-ins are made where the command path makes them: the user-interface thread, which is
        // this thread here.
        UiRuntimeHooks hooks;
        hooks.isUiThread = &OnUi;
        PublishUiRuntimeHooks(hooks);
        InstallNativePluginCreator(&native_fx::CreateNativeEffect);
        s.UseSilentShape(kRate, 256);
        // The core thread gets a raw pointer to the song that s owns, so it must be gone before s
        // is. The destructor resets it explicitly, and the member order below gives the same
        // result.
        core = std::make_unique<CoreThread>(s.song.get(), s.server, nullptr, s.server);
        UiRuntimeContext context;
        context.song = s.song.get();
        context.published = true;
        context.coreThread = core.get();
        SetUiRuntimeContext(context);
    }
    ~HistoryDocument() override {
        // The history is reached through the core thread, so it is cleared while that still
        // exists, and while the song, the hooks and the event queues its entries may need are
        // still up. The creator, hooks and queues are taken down after that, so the next test
        // starts without them.
        if (SessionHistory* h = history()) h->clear_all();
        core.reset();
        ClearUiRuntimeContext();
        InstallNativePluginCreator(nullptr);
        UnpublishUiRuntimeHooks();
        DestroyUiBusQueues();
    }

    // The pointer belongs to the core thread and is valid only as long as core is set. Apart from
    // the destructor, the callers use it without a null test.
    SessionHistory* history() { return CoreSessionHistory(*core); }

    // One command through the core thread's dispatch, then the pending-load phase that follows a
    // batch (a plug-in load commits there), and the events drained as the page would take them.
    void Run(UiCommand& cmd) {
        DispatchCommand(*core, cmd);
        // A load is made on one pass and committed on a later one, as the engine cycle does; the
        // restores a track copy queues wait until the page has taken the events.
        UiEvent evt;
        // Passes 0 and 1 run in every case, since the exit test is skipped on pass 0: a load
        // queued by the first pass still gets a second one to commit it. After that the loop ends
        // as soon as nothing is pending, and at eight passes at the latest, so a load that never
        // finishes cannot hang the test.
        for (int pass = 0; pass < 8; ++pass) {
            while (TryPopUiEvent(evt)) evt.reset();
            ProcessPendingPluginLoads(*core);
            if (pass > 0 && core->pendingPluginLoadCount() == 0) break;
        }
        while (TryPopUiEvent(evt)) evt.reset();
    }
    // Undo and redo go through Run like any other command, so a plug-in that an undo has to load
    // again is committed before the test takes the next document.
    void Undo() {
        UiCommand cmd;
        cmd.emplace<120>();
        Run(cmd);
    }
    void Redo() {
        UiCommand cmd;
        cmd.emplace<121>();
        Run(cmd);
    }
    // The test uses these counts as positions: after a step has been filed, undone or redone,
    // UndoSteps() is the index of the recorded document the session must equal.
    size_t UndoSteps() { return history()->build_state().undoEntries.size(); }
    size_t RedoSteps() { return history()->build_state().redoEntries.size(); }

    // Builds stereo audio in memory at one constant level; nothing here opens the path. The sample
    // vector must hold frames times channels, so 4800 frames give 9600 values.
    static ui_cmd::AudioImportRecord Record(int frames, float level) {
        ui_cmd::AudioImportRecord r;
        r.path = "/x/clip.wav";
        r.samples.assign(static_cast<size_t>(frames) * 2, level);
        r.frames = frames;
        r.channels = 2;
        r.sampleRate = kRate;
        return r;
    }

    // Three tracks (the third MIDI with a clip), the session's four return tracks, then a MIDI track
    // and a record/monitor track added after them as the page adds them (at the end), and four rows,
    // made by the commands the page sends, and the session's first clip, which fixes its tempo outside
    // the history.
    void BuildStartSession() {
        {
            // The lock covers only the direct change to the song and is released at the end of the
            // block, before the first command is dispatched. The names are fitted under the same
            // lock, so the row count and the names are never seen out of step.
            std::lock_guard<std::recursive_mutex> lock(s.song->song_mutex);
            s.song->set_num_scenes(4);
            FitSceneNamesToRows(*s.song);
        }
        // The insert index keeps its default here, unlike in the random edits, which choose a
        // position.
        auto add_track = [this](int content, bool record_monitor) {
            UiCommand add;
            ui_cmd::PreparedTrackPayload p;
            p.contentType = content;
            p.isRecordMonitor = static_cast<uint8_t>(record_monitor);
            add.emplace<59>(std::move(p));
            Run(add);
        };
        for (int content : {0, 0, 1}) add_track(content, false);
        // This also shows that the session had no tracks before, which the use of tracks[0] and
        // tracks[2] below relies on. An ASSERT in a helper only leaves the helper, so the test
        // itself checks HasFatalFailure after the call.
        ASSERT_EQ(s.song->tracks.size(), 3u);
        for (int r = 1; r <= 4; ++r) {
            std::lock_guard<std::recursive_mutex> lock(s.song->song_mutex);
            // The return tracks are put into the song directly, with ids 1000 to 1003 for r = 1 to
            // 4. They take positions 3 to 6, so the two tracks added next are at 7 and 8 and the
            // total is 9.
            Track* ret = s.song->add_track(999 + r, 0, 0, false);
            ret->set_content_type(kTrackReturnFx);
            ret->set_output_target("master");
            ret->set_name("Return FX" + std::to_string(r));
        }
        add_track(1, false);
        add_track(0, true);
        ASSERT_EQ(s.song->tracks.size(), 9u);
        UiCommand midi;
        midi.emplace<128>(ui_cmd::AddEmptyMidiLayerPayload{s.song->tracks[2]->id, 0, 1.0});
        Run(midi);
        UiCommand first;
        first.emplace<178>(ui_cmd::ClipImportCommandPayload{s.song->tracks[0]->id, 0, Record(4800, 0.25f)});
        Run(first);
        // The start session must already have its master clip. If it had none, a random import
        // later on could become the first clip and change the tempo without a step, and the test
        // would report that as an error.
        ASSERT_GE(s.song->master_clip_id, 0);
        // The steps filed while building are dropped, so no undo can go back past the start
        // session.
        history()->clear_all();
    }

    // One recorded edit picked at random; `what` says what it was, for the failure message.
    void RandomEdit(std::mt19937& rng, int step, std::string& what);

    // Members are destroyed in reverse order, so s, which owns the song, has to stay declared
    // before core, which points into it.
    EngineSession s;
    std::unique_ptr<CoreThread> core;
};

// Names a layer by track id, row index and layer id instead of by pointer, which is the form the
// layer commands take. The values are copies, so they can be used after the song's lock is
// released. They describe the session at that moment and are collected again for each edit.
struct LayerAddress {
    int32_t trackId = -1;
    int32_t row = -1;
    int32_t layerId = -1;
    bool midi = false;
};

// Walks tracks, rows and layers in the song's own order, so the same session gives the same list
// and a seed picks the same layer again. Rows without a scene and layers marked free are skipped;
// an empty result makes the caller give up the edit.
std::vector<LayerAddress> LayersInUse(Song& song) {
    std::vector<LayerAddress> out;
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    for (Track* t : song.tracks) {
        for (size_t row = 0; row < t->scenes.size(); ++row) {
            if (t->scenes[row] == nullptr) continue;
            for (Layer* l : t->scenes[row]->layers)
                if (!l->free)
                    out.push_back({t->id, static_cast<int32_t>(row), l->Id, l->midiClip != nullptr});
        }
    }
    return out;
}

// Returning with what empty means that nothing was sent, and the caller then skips the edit. All
// choices are drawn from rng in a fixed sequence, so adding, removing or moving a single draw
// changes what every known seed replays. A seed also depends on the standard library, since the
// distribution's algorithm is left to the implementation.
void HistoryDocument::RandomEdit(std::mt19937& rng, int step, std::string& what) {
    Song& song = *s.song;
    // Gives 0 to n - 1. For n of zero or less it gives 0 without drawing, so a caller that uses
    // the result as an index must make sure the container is not empty.
    auto pick = [&rng](int n) { return n <= 0 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const int tracks = static_cast<int>(song.tracks.size());
    // The limits for adding, duplicating and deleting use this count without the return tracks,
    // which keeps the session between three and seven ordinary tracks and the documents small.
    const int regular = static_cast<int>(std::count_if(song.tracks.begin(), song.tracks.end(),
                                                       [](const Track* t) { return !t->is_return_track(); }));
    const int rows = song.TotalScenes;
    // Edits name the tracks the page lets them name: the return tracks are reached by position (moves).
    std::vector<int32_t> editable;
    for (const Track* t : song.tracks)
        if (!t->is_return_track()) editable.push_back(t->id);
    // This cannot index an empty list, because the delete case refuses to go below three ordinary
    // tracks. The id is drawn before the kind of edit is chosen, also for edits that do not use
    // it.
    const int32_t track_id = editable[static_cast<size_t>(pick(static_cast<int>(editable.size())))];
    auto flag = [&] { return static_cast<uint8_t>(pick(2)); };
    // Gives eleven levels from 0.0 to 1.0 in steps of 0.1; a draw of 7 becomes 0.7.
    auto level = [&] { return static_cast<float>(pick(11)) / 10.0f; };
    std::ostringstream text;
    UiCommand cmd;
    // Each number from 0 to 49 is equally likely, so an edit with several case labels comes up
    // more often: layer parameters have five of the fifty. 49 has no label of its own and goes to
    // the default. A new case needs either a larger range or a share of an existing one.
    const int choice = pick(50);
    switch (choice) {
        // Tracks.
        case 0: {
            if (regular >= 7) return;
            ui_cmd::PreparedTrackPayload p;
            p.contentType = pick(2);
            p.isRecordMonitor = static_cast<uint8_t>(pick(5) == 0);
            // The index runs from -1 to the last position. With nine tracks it is -1 to 8, so new
            // tracks also land before and between the return tracks.
            p.insertIndex = pick(tracks + 1) - 1;
            text << "addTrack content=" << p.contentType << " rm=" << int(p.isRecordMonitor)
                 << " at=" << p.insertIndex;
            cmd.emplace<59>(std::move(p));
            break;
        }
        case 1:
            if (regular <= 3) return;
            text << "deleteTrack " << track_id;
            cmd.emplace<129>(ui_cmd::DeleteTrackPayload{track_id, {}, 0});
            break;
        case 2: {
            if (regular >= 7) return;
            const int32_t at = pick(tracks + 1) - 1;
            text << "duplicateTrack " << track_id << " at=" << at;
            cmd.emplace<130>(ui_cmd::DuplicateTrackPayload{track_id, at});
            break;
        }
        case 3: {
            // Half the moves aim into the return tracks or past them, where a track lands after them.
            const int from = pick(tracks);
            int to = pick(tracks);
            if (pick(2) == 0) {
                // In the start session the return tracks are at 3 to 6 of nine. An aimed move then
                // goes to position 8 one time in three and otherwise to one of 3 to 6.
                std::vector<int> returns;
                for (int i = 0; i < tracks; ++i)
                    if (song.tracks[static_cast<size_t>(i)]->is_return_track()) returns.push_back(i);
                if (!returns.empty())
                    to = pick(3) == 0 ? tracks - 1 : returns[static_cast<size_t>(pick(int(returns.size())))];
            }
            text << "reorderTracks " << from << "->" << to;
            cmd.emplace<131>(ui_cmd::MovePositionsPayload{from, to});
            break;
        }
        case 4: {
            // Having only five names makes repeats likely. Setting the name a track already has is
            // a valid draw: the test accepts an edit without a step as long as the document did
            // not change.
            const std::string name = "Name " + std::to_string(pick(5));
            text << "setTrackName " << track_id << " " << name;
            cmd.emplace<85>(ui_cmd::TrackNamePayload{track_id, name});
            break;
        }
        case 5: {
            // Takes the first MIDI track in song order. The break leaves only this loop, so the
            // kind of cmd is tested afterwards: if it is not 146, no MIDI track was found and
            // nothing is sent.
            for (const Track* t : song.tracks) {
                if (t->content_type.load() != kTrackMidi) continue;
                text << "convertMidiTrackToAudio " << t->id;
                cmd.emplace<146>(ui_cmd::ConvertMidiTrackToAudioPayload{t->id});
                break;
            }
            if (cmd.kind() != 146) return;
            break;
        }
        // Rows and scene chains.
        case 6:
            if (rows >= 8) return;
            text << "addScene";
            cmd.emplace<147>();
            break;
        case 7: {
            // Rows are deleted only while there are more than two and added only while there are
            // fewer than eight, so a row index can be drawn in every state.
            if (rows <= 2) return;
            const int row = pick(rows);
            text << "deleteScene " << row;
            cmd.emplace<148>(ui_cmd::DeleteScenePayload{row});
            break;
        }
        case 8: {
            if (rows >= 8) return;
            // The target may be one past the last row: with four rows, from is 0 to 3 and to is 0
            // to 4.
            const int from = pick(rows), to = pick(rows + 1);
            const uint8_t overwrite = flag();
            text << "copyScene " << from << "->" << to << " overwrite=" << int(overwrite);
            cmd.emplace<150>(ui_cmd::CopyScenePayload{from, to, overwrite});
            break;
        }
        case 9: {
            const int from = pick(rows), to = pick(rows);
            text << "reorderScenes " << from << "->" << to;
            cmd.emplace<149>(ui_cmd::MovePositionsPayload{from, to});
            break;
        }
        case 10: {
            const int row = pick(rows);
            const std::string name = "Row " + std::to_string(pick(5));
            text << "setSceneName " << row << " " << name;
            cmd.emplace<151>(ui_cmd::SetSceneNamePayload{row, name});
            break;
        }
        case 11: {
            std::vector<std::string> ids;
            // Draws zero to three ids, counted from 1, so four rows give sc1 to sc4. The same id
            // can come up twice, and an empty list is sent as well.
            for (int i = pick(4); i > 0; --i) ids.push_back("sc" + std::to_string(1 + pick(rows)));
            text << "setSceneChainIds";
            for (const std::string& id : ids) text << " " << id;
            cmd.emplace<158>(ui_cmd::SceneChainIdsPayload{ids});
            break;
        }
        case 12: {
            auto& p = cmd.emplace<159>();
            p.sceneChainEnabled = flag();
            p.sceneChainLoopEnabled = flag();
            p.sceneChainAutoEnabled = flag();
            p.sceneChainRecordLoopEnabled = flag();
            text << "setSceneChainState " << int(p.sceneChainEnabled) << int(p.sceneChainLoopEnabled)
                 << int(p.sceneChainAutoEnabled) << int(p.sceneChainRecordLoopEnabled);
            break;
        }
        // The mixer.
        case 13: {
            const int kinds[] = {88, 90, 91, 112, 89};
            const int kind = kinds[pick(5)];
            const float v = level();
            text << "track param kind=" << kind << " " << track_id << " " << v;
            // The kind is a template argument of emplace, so a kind chosen at run time needs one
            // case with a constant for each. The default stands for 89, the last entry of the
            // array. A new kind has to be added to the array, to the count given to pick and to
            // this switch.
            switch (kind) {
                case 88: cmd.emplace<88>(ui_cmd::TrackParamPayload{track_id, 0, v, 0}); break;
                // This kind gets twice the drawn level, so its range is 0.0 to 2.0.
                case 90: cmd.emplace<90>(ui_cmd::TrackParamPayload{track_id, 0, v * 2.0f, 0}); break;
                case 91: cmd.emplace<91>(ui_cmd::TrackParamPayload{track_id, 0, v, 0}); break;
                case 112: cmd.emplace<112>(ui_cmd::TrackParamPayload{track_id, 0, v, 0}); break;
                default: cmd.emplace<89>(ui_cmd::TrackParamPayload{track_id, 0, v, 0}); break;
            }
            break;
        }
        case 14: {
            const int band = pick(3);
            text << "setTrackEq " << track_id << " band=" << band;
            cmd.emplace<115>(ui_cmd::TrackParamPayload{track_id, band, level(), 0});
            break;
        }
        case 15: {
            const int send = pick(4);
            text << "setTrackFx " << track_id << " send=" << send;
            cmd.emplace<116>(ui_cmd::TrackParamPayload{track_id, send, level(), 0});
            break;
        }
        case 16: {
            const int kinds[] = {75, 78, 74, 99, 107, 92, 96, 102};
            const int kind = kinds[pick(8)];
            const uint8_t on = flag();
            text << "track toggle kind=" << kind << " " << track_id << " " << int(on);
            switch (kind) {
                case 75: cmd.emplace<75>(ui_cmd::TrackFlagPayload{track_id, on}); break;
                case 78: cmd.emplace<78>(ui_cmd::TrackFlagPayload{track_id, on}); break;
                case 74: cmd.emplace<74>(ui_cmd::TrackFlagPayload{track_id, on}); break;
                case 99: cmd.emplace<99>(ui_cmd::TrackFlagPayload{track_id, on}); break;
                case 107: cmd.emplace<107>(ui_cmd::TrackFlagPayload{track_id, on}); break;
                case 92: cmd.emplace<92>(ui_cmd::TrackFlagPayload{track_id, on}); break;
                case 96: cmd.emplace<96>(ui_cmd::TrackFlagPayload{track_id, on}); break;
                default: cmd.emplace<102>(ui_cmd::TrackFlagPayload{track_id, on}); break;
            }
            break;
        }
        case 17: {
            const uint8_t on = flag(), layers = flag();
            text << "toggleTrackReverse " << track_id << " " << int(on) << int(layers);
            cmd.emplace<81>(ui_cmd::TrackReversePayload{track_id, on, layers});
            break;
        }
        case 18: {
            const int style = pick(3), behaviour = pick(3) - 1;
            text << "setTrackMonitorStyle " << track_id << " " << style << "/" << behaviour;
            cmd.emplace<111>(ui_cmd::TrackMonitorStylePayload{track_id, style, behaviour});
            break;
        }
        case 19: {
            const bool master = pick(2) == 0;
            text << "setTrackOutputChannels " << track_id << (master ? " master" : " none");
            cmd.emplace<110>(ui_cmd::TrackChannelsPayload{
                track_id, master ? std::vector<int32_t>{-2, -2} : std::vector<int32_t>{-1, -1}});
            break;
        }
        case 20: {
            const int source = pick(4) - 1, tap = pick(2);
            text << "setTrackInternalInputRouting " << track_id << " source=" << source << " tap=" << tap;
            cmd.emplace<106>(ui_cmd::TrackInternalInputPayload{track_id, source, tap});
            break;
        }
        case 21: {
            const int fx = pick(4);
            const uint8_t pre = flag();
            text << "setTrackFxPre " << track_id << " " << fx << " " << int(pre);
            cmd.emplace<117>(ui_cmd::TrackFxPrePayload{track_id, fx, pre});
            break;
        }
        case 22: {
            const double bpm = 60.0 + pick(120);
            text << "tempo " << bpm;
            cmd.emplace<10>(ui_cmd::TempoSetPayload{bpm, 0});
            break;
        }
        case 23: {
            const float v = level();
            text << "metronome volume " << v;
            cmd.emplace<15>(ui_cmd::MetronomeVolumePayload{v});
            break;
        }
        case 24: {
            const float v = level();
            text << "master volume " << v;
            cmd.emplace<45>(ui_cmd::MasterLevelPayload{v});
            break;
        }
        case 25: {
            // A gesture of mixer edits: one step.
            const uint64_t gesture = 5000 + static_cast<uint64_t>(step);
            text << "gesture " << gesture << ":";
            UiCommand begin;
            begin.emplace<123>().gestureId = gesture;
            Run(begin);
            for (int i = 0; i < 3; ++i) {
                UiCommand edit;
                // Here the track is drawn from the whole list, so a gesture can also change a
                // return track's volume.
                const int32_t id = song.tracks[static_cast<size_t>(pick(tracks))]->id;
                const float v = level();
                text << " volume " << id << "=" << v;
                edit.emplace<88>(ui_cmd::TrackParamPayload{id, 0, v, 0});
                Run(edit);
            }
            UiCommand end;
            end.emplace<124>().gestureId = gesture;
            Run(end);
            // The begin, the three edits and the end have already been sent through Run. The
            // description is therefore set here, and the return skips the shared tail, which would
            // send the unused cmd.
            what = text.str();
            return;
        }
        // Layers and cells.
        case 26: {
            const int row = pick(rows);
            text << "import clip into " << track_id << "/" << row;
            // The length grows by 48 frames with each step, so every import has its own sample
            // count in the document: step 0 gives 2400 frames, step 10 gives 2880. A clip restored
            // in place of another one shows up that way.
            cmd.emplace<178>(ui_cmd::ClipImportCommandPayload{track_id, row, Record(2400 + 48 * step, 0.5f)});
            break;
        }
        case 27: {
            if (song.audio_clip_pool.empty()) return;
            const AudioClip* clip =
                song.audio_clip_pool[static_cast<size_t>(pick(static_cast<int>(song.audio_clip_pool.size())))];
            const int row = pick(rows);
            text << "place clip " << clip->id << " into " << track_id << "/" << row;
            cmd.emplace<231>(
                ui_cmd::PlaceClipFromPoolPayload{clip->id, track_id, row, song.projectSessionGeneration});
            break;
        }
        case 28:
            text << "add clip to the pool";
            // With at most 320 edits in a run, these lengths stay between 480 and 799 frames,
            // below the shortest import of 2400, so the two sorts of clip cannot be mistaken for
            // each other.
            cmd.emplace<229>(ui_cmd::AddBufferToClipsPoolPayload{Record(480 + step, 0.125f)});
            break;
        case 29: case 30: case 31: case 32: case 33: {
            const std::vector<LayerAddress> layers = LayersInUse(song);
            if (layers.empty()) return;
            const LayerAddress a = layers[static_cast<size_t>(pick(static_cast<int>(layers.size())))];
            ui_cmd::LayerParamPayload p;
            p.trackId = a.trackId;
            p.sceneId = a.row;
            p.layerId = a.layerId;
            const int kinds[] = {189, 190, 191, 205, 203, 204, 197, 193, 210};
            const int kind = kinds[pick(9)];
            // Each kind gets a range of its own: 197 takes 0 to 2, 193 takes -6 to 6, 210 takes 0
            // to 400 in hundreds, and the others a level from 0.0 to 1.0.
            p.value = kind == 197 ? pick(3) : (kind == 193 ? pick(13) - 6 : (kind == 210 ? 100 * pick(5) : level()));
            // The three on/off kinds replace the level drawn just before with 0 or 1. They use two
            // draws, which is part of the sequence a seed replays.
            if (kind == 205 || kind == 203 || kind == 204) p.value = flag();
            text << "layer param kind=" << kind << " " << a.trackId << "/" << a.row << "/" << a.layerId << " "
                 << p.value;
            switch (kind) {
                case 189: cmd.emplace<189>(std::move(p)); break;
                case 190: cmd.emplace<190>(std::move(p)); break;
                case 191: cmd.emplace<191>(std::move(p)); break;
                case 205: cmd.emplace<205>(std::move(p)); break;
                case 203: cmd.emplace<203>(std::move(p)); break;
                case 204: cmd.emplace<204>(std::move(p)); break;
                case 197: cmd.emplace<197>(std::move(p)); break;
                case 193: cmd.emplace<193>(std::move(p)); break;
                default: cmd.emplace<210>(std::move(p)); break;
            }
            break;
        }
        case 34: {
            const std::vector<LayerAddress> layers = LayersInUse(song);
            if (layers.empty()) return;
            const LayerAddress a = layers[static_cast<size_t>(pick(static_cast<int>(layers.size())))];
            text << "layer delete " << a.trackId << "/" << a.row << "/" << a.layerId;
            ui_cmd::LayerDeletePayload p;
            p.trackId = a.trackId;
            p.sceneIndex = a.row;
            p.layerId = a.layerId;
            p.songInstance = song.projectSessionGeneration;
            cmd.emplace<188>(std::move(p));
            break;
        }
        case 35: {
            const std::vector<LayerAddress> layers = LayersInUse(song);
            if (layers.empty()) return;
            const LayerAddress a = layers[static_cast<size_t>(pick(static_cast<int>(layers.size())))];
            const int dest = pick(rows);
            text << "layer duplicate " << a.trackId << "/" << a.row << "/" << a.layerId << " to row " << dest;
            cmd.emplace<181>(ui_cmd::LayerDuplicatePayload{a.trackId, a.row, a.layerId, dest});
            break;
        }
        case 36: {
            const std::vector<LayerAddress> layers = LayersInUse(song);
            if (layers.empty()) return;
            const LayerAddress a = layers[static_cast<size_t>(pick(static_cast<int>(layers.size())))];
            const int dest = pick(rows);
            const uint8_t copy = flag();
            text << "layerDnD " << a.trackId << "/" << a.row << "/" << a.layerId << " -> " << track_id << "/"
                 << dest << " copy=" << int(copy);
            cmd.emplace<183>(ui_cmd::LayerDnDPayload{a.trackId, a.row, a.layerId, track_id, dest, copy});
            break;
        }
        case 37: {
            // The other track can be the same one and both rows can be equal, so dropping a cell
            // onto itself is among the edits.
            const int32_t other = editable[static_cast<size_t>(pick(static_cast<int>(editable.size())))];
            const int from = pick(rows), to = pick(rows);
            const uint8_t copy = flag();
            text << "cellDnD " << track_id << "/" << from << " -> " << other << "/" << to << " copy=" << int(copy);
            cmd.emplace<184>(ui_cmd::CellDnDPayload{track_id, from, other, to, copy});
            break;
        }
        case 38: {
            const int row = pick(rows);
            text << "cellClear " << track_id << "/" << row;
            cmd.emplace<127>(ui_cmd::ClearCellPayload{track_id, row});
            break;
        }
        case 39: {
            const std::vector<LayerAddress> layers = LayersInUse(song);
            for (const LayerAddress& a : layers) {
                if (!a.midi) continue;
                ui_cmd::MidiClipSetNotesPayload p;
                p.trackId = a.trackId;
                p.sceneIndex = a.row;
                p.layerId = a.layerId;
                const uint32_t note = 40 + static_cast<uint32_t>(pick(40));
                // A note-on and the matching note-off on the first MIDI channel, with the note
                // between 40 and 79. Both use the same note number, so the clip is left with no
                // hanging note.
                p.events = {MidiEvent{0x90, static_cast<uint8_t>(note), 100, 0},
                            MidiEvent{0x80, static_cast<uint8_t>(note), 0, 2000}};
                p.lengthSamples = 96000;
                p.songStopped = 1;
                text << "midiClip setNotes " << a.trackId << "/" << a.row << "/" << a.layerId << " note " << note;
                cmd.emplace<202>(std::move(p));
                break;
            }
            if (cmd.kind() != 202) return;
            break;
        }
        case 40: {
            const int row = pick(rows);
            text << "cellAddEmptyMidiLayer " << track_id << "/" << row;
            // The track may be of any content type, since it comes from the general draw. A
            // command that does nothing there passes the test as long as it files no step and
            // leaves the document as it was.
            cmd.emplace<128>(ui_cmd::AddEmptyMidiLayerPayload{track_id, row, 1.0});
            break;
        }
        // Built-in effects in plug-in slots.
        case 41: case 42: {
            static const char* const kEffects[] = {"native:gain", "native:eq", "native:filter", "native:delay"};
            const int slot = pick(4);
            const bool on_master = pick(5) == 0;
            ui_cmd::LoadPluginPayload p;
            // The master is addressed as track -2 in the plug-in commands; one draw in five goes
            // there.
            p.trackId = on_master ? -2 : track_id;
            p.slot = slot;
            p.path = kEffects[pick(4)];
            // A load into a slot that holds a plug-in (or keeps a missing one's path) replaces it
            // without a history step, by design: the step before it could no longer be undone.
            PluginFactory* holder = nullptr;
            if (on_master) {
                holder = song.master->get_slot(slot);
            } else {
                // The id was taken from the song's own tracks at the top of this call, and nothing
                // has been sent since, so the lookup finds the track.
                Track* target = song.find_track(track_id);
                if (target->get_plugin_slot_path(slot, nullptr)) return;
                holder = target->plugin_slots[static_cast<size_t>(slot)];
            }
            if (holder != nullptr && holder->hasPlugin()) return;
            text << "trackLoadPlugin " << p.trackId << "/" << slot << " " << p.path;
            EmplaceUiCommandKind225(cmd, std::move(p));
            break;
        }
        case 43: {
            // The slot is not checked for a plug-in first. An eject from an empty slot has to be a
            // plain no-op: no step and an unchanged document.
            const int32_t target = pick(5) == 0 ? -2 : track_id;
            const int slot = pick(4);
            text << "trackEjectPlugin " << target << "/" << slot;
            cmd.emplace<132>(ui_cmd::PluginSlotPayload{target, slot});
            break;
        }
        case 44: {
            const int32_t target = pick(5) == 0 ? -2 : track_id;
            const int slot = pick(4);
            const uint8_t bypassed = flag();
            text << "trackSetPluginBypass " << target << "/" << slot << " " << int(bypassed);
            cmd.emplace<133>(ui_cmd::PluginBypassPayload{target, slot, bypassed});
            break;
        }
        case 45: {
            // The destination can be the master, any track including the return tracks, or the
            // source track itself, even with the same slot.
            const int32_t other = pick(5) == 0 ? -2 : song.tracks[static_cast<size_t>(pick(tracks))]->id;
            const int from = pick(4), to = pick(4);
            text << "trackMovePlugin " << track_id << "/" << from << " -> " << other << "/" << to;
            ui_cmd::TrackMovePluginPayload p;
            p.fromTrackId = track_id;
            p.fromSlot = from;
            p.toTrackId = other;
            p.toSlot = to;
            cmd.emplace<226>(p);
            break;
        }
        case 46: {
            const bool up = flag() != 0;
            text << "original song speed";
            cmd.emplace<23>(ui_cmd::OriginalSongSpeedPayload{up ? 130.0 : 90.0});
            break;
        }
        case 47: {
            const int mode = pick(3);
            text << "setTrackQuantizeMode " << track_id << " " << mode;
            auto& p = cmd.emplace<108>();
            p.trackId = track_id;
            p.mode = mode;
            break;
        }
        case 48:
            text << "trackClear " << track_id;
            cmd.emplace<126>(ui_cmd::ClearTrackPayload{track_id});
            break;
        default: {
            const int ret = pick(4);
            const float v = level();
            text << "master return level " << ret << " " << v;
            cmd.emplace<46>(ui_cmd::MasterReturnLevelPayload{ret, v});
            break;
        }
    }
    // The shared tail: every case that reaches it has put exactly one command into cmd. Cases that
    // find nothing to do have returned earlier, with what still empty.
    what = text.str();
    Run(cmd);
}

// The edits filed after step i, oldest first: what was undone before step i's undo failed.
std::string EditsAfter(const std::vector<std::string>& edits, size_t i) {
    std::string out;
    // Step i itself is left out because the message already names it. With five steps and i = 3
    // the list holds steps 4 and 5, and for the last step it is empty.
    for (size_t k = i + 1; k < edits.size(); ++k) out += "  " + edits[k] + "\n";
    return out;
}

// The test rests on docs and edits staying the same length, with the index equal to the number of
// undo entries at that point. Each edit is checked when it is made, then the whole round is walked
// back and forward again, comparing at every index whose document is known.
TEST_F(HistoryDocument, RandomEditsUndoneAndRedoneGiveBackTheSessionDocumentOfEveryStep) {
    const unsigned seed = SeedFromEnvironment(1u);
    std::cout << "[ seed     ] QUILLVAR_HISTORY_SEED=" << seed << std::endl;
    SCOPED_TRACE("QUILLVAR_HISTORY_SEED=" + std::to_string(seed));
    BuildStartSession();
    if (HasFatalFailure()) return;
    std::mt19937 rng(seed);
    // Counts on through all rounds and also over skipped edits, so the number in a message, the
    // gesture ids and the clip lengths are unique within the run.
    int edit = 0;
    // Rounds stay below the history's 128 steps, so that undo can go back to the round's start.
    for (int round = 0; round < 4; ++round) {
        // Only the history is emptied. The session goes on from where the last round's redo left
        // it, so later rounds start from a session that has already been edited.
        history()->clear_all();
        // docs[i] is the session after i steps; an edit that files two steps leaves its middle
        // unknown (null).
        std::vector<json> docs{Document(*s.song)};
        // The empty first entry stands for the start state, so that edits[i] is the edit that led
        // to docs[i].
        std::vector<std::string> edits{""};
        for (int n = 0; n < 80; ++n, ++edit) {
            std::string what;
            const size_t before = UndoSteps();
            // The last document is never one of the unknown middles, because those are added
            // before the document taken after the edit.
            const json was = docs.back();
            RandomEdit(rng, edit, what);
            if (what.empty()) continue;
            const size_t after = UndoSteps();
            const json now = Document(*s.song);
            // An edit that files no step may not change anything either. Otherwise the documents
            // recorded before and after it could not be reached by undo and redo.
            if (after == before) {
                ASSERT_TRUE(was == now) << "edit " << edit << " (" << what
                                    << ") changed the session without an undo step:\n"
                                    << Differences(was, now);
                continue;
            }
            ASSERT_GT(after, before) << "edit " << edit << " (" << what << ") took undo steps away";
            // If the count goes from 5 to 7, this adds one null entry for index 6, and the
            // document taken now gets index 7. For an edit with one step the loop does not run.
            for (size_t k = before + 1; k < after; ++k) {
                docs.emplace_back(nullptr);
                edits.push_back(what + " (part)");
            }
            docs.push_back(now);
            edits.push_back("edit " + std::to_string(edit) + ": " + what);
        }
        const size_t steps = docs.size() - 1;
        // If the history had dropped old entries at its limit, its count would be lower than the
        // number recorded here and every index below would point at the wrong document.
        ASSERT_EQ(UndoSteps(), steps);
        for (size_t i = steps; i > 0; --i) {
            // Read before the undo, while the text still names the step about to be undone;
            // afterwards that step is described by the redo text.
            const std::string top = history()->build_state().undoText;
            Undo();
            ASSERT_EQ(UndoSteps(), i - 1) << "undo of " << edits[i] << " failed";
            // Both counts are needed. An undo that fails and discards its entry also lowers the
            // undo count, but then the redo count does not rise. With ten steps, undoing the tenth
            // must leave nine to undo and one to redo.
            ASSERT_EQ(RedoSteps(), steps - i + 1) << top << " of " << edits[i] << " failed and was dropped"
                                                  << " after undoing:\n" << EditsAfter(edits, i);
            // The state between two steps of one edit was never recorded, so only the counts are
            // checked there.
            if (docs[i - 1].is_null()) continue;
            const json now = Document(*s.song);
            ASSERT_TRUE(docs[i - 1] == now) << "round " << round << ", undo of step " << i << " (" << edits[i]
                                        << ", " << history()->build_state().redoText
                                    << ") gave another session:\n"
                                        << Differences(docs[i - 1], now);
        }
        // Starts with everything undone, so redo number i has to arrive at docs[i]. This compares
        // each document a second time, now reached from the other side, and leaves the session at
        // the round's end for the next round.
        for (size_t i = 1; i <= steps; ++i) {
            const std::string top = history()->build_state().redoText;
            Redo();
            ASSERT_EQ(RedoSteps(), steps - i) << "redo of " << edits[i] << " failed";
            // A redo that fails and drops its entry also lowers the redo count, so the step must
            // be seen to come back to the undo side as well.
            ASSERT_EQ(UndoSteps(), i) << top << " of " << edits[i] << " failed and was dropped";
            if (docs[i].is_null()) continue;
            const json now = Document(*s.song);
            ASSERT_TRUE(docs[i] == now) << "round " << round << ", redo of step " << i << " (" << edits[i]
                                    << ", " << history()->build_state().undoText
                                    << ") gave another session:\n"
                                    << Differences(docs[i], now);
        }
    }
}

}  // namespace
