// The chain rule a freshly loaded plug-in must pass, the slot summary of a track, the pending loads
// of a track that goes away, the editor toggle, and the history step of an edit a plug-in reports
// from its own editor.
#include "core/plugin_slot_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "audio/master.h"
#include "audio/session_engine_impl.h"
#include "core/command_index.h"
#include "core/core_thread.h"
#include "core/launch_command_branches.h"
#include "core/session_history.h"
#include "core/session_history_apply.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/song_settings.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_event.h"
#include "foundation/ui_event_payloads.h"
#include "foundation/ui_runtime.h"
#include "platform/editor_windows.h"
#include "platform/folders.h"
#include "plugins/fake_plugin.h"
#include "plugins/plugin_editor_host.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_gui_manager.h"
#include "song/song.h"
#include "tracks/track.h"

namespace {

struct ChainPlugin : FakePlugin {
    ChainPlugin(bool instrument, int ins, int outs, std::wstring name = L"Fake")
        : instrument(instrument), ins(ins), outs(outs), name(std::move(name)) {}
    bool isInstrument() override { return instrument; }
    int getNumInputs() override { return ins; }
    int getNumOutputs() override { return outs; }
    std::wstring getName() override { return name; }
    uint64_t getNativeInstanceId() override { return name == L"EQ" ? 9 : 0; }
    double getNativeParameter(int index) override { return index * 0.5; }
    bool instrument;
    int ins, outs;
    std::wstring name;
};

void Place(Track& track, int slot, std::shared_ptr<IPlugin> plugin) {
    PluginFactory*& holder = track.plugin_slots[static_cast<size_t>(slot)];
    if (holder == nullptr) holder = new PluginFactory();  // the track owns its slot holders
    holder->exchangePlugin(std::move(plugin));
}

}  // namespace

TEST(PluginChainRules, InstrumentsAndEffectsFindTheirPlaces) {
    const auto instrument = [] { return std::make_shared<ChainPlugin>(true, 0, 2); };
    const auto effect = [] { return std::make_shared<ChainPlugin>(false, 2, 2); };
    const auto midi_only = [] { return std::make_shared<ChainPlugin>(false, 0, 0); };
    struct Case {
        const char* what;
        int content;                                   // the track's content type
        std::vector<std::pair<int, bool>> existing;    // slot, instrument (else an effect)
        int slot;
        std::shared_ptr<IPlugin> plugin;
        const char* reason;                            // "" when accepted
    };
    const Case cases[] = {
        {"an effect on an audio track", kTrackAudio, {}, 3, effect(), ""},
        {"an instrument on an audio track", kTrackAudio, {}, 0, instrument(), "VSTi on non-MIDI track"},
        {"an instrument first on a MIDI track", kTrackMidi, {}, 0, instrument(), ""},
        {"an effect after the instrument", kTrackMidi, {{0, true}}, 1, effect(), ""},
        {"an effect before the instrument", kTrackMidi, {{4, true}}, 2, effect(),
         "audio FX on MIDI track without preceding VSTi"},
        {"an effect after an instrument in slot 4", kTrackMidi, {{4, true}}, 6, effect(), ""},
        {"an instrument after an effect", kTrackMidi, {{0, false}}, 3, instrument(), "audio FX before VSTi on MIDI track"},
        {"a second instrument", kTrackMidi, {{5, true}}, 1, instrument(), "second VSTi on MIDI track"},
        {"a MIDI-only plug-in anywhere", kTrackMidi, {}, 7, midi_only(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Track track(1, 1, 0);
        track.set_content_type(c.content);
        for (const auto& [slot, is_instrument] : c.existing) Place(track, slot, is_instrument ? instrument() : effect());
        std::string reason = "stale";
        EXPECT_EQ(CheckPluginChainRules(&track, nullptr, c.slot, c.plugin, reason), std::string(c.reason) != "");
        EXPECT_EQ(reason, c.reason);
    }
    Master master(nullptr);
    std::string reason;
    EXPECT_TRUE(CheckPluginChainRules(nullptr, &master, 0, instrument(), reason));
    EXPECT_EQ(reason, "VSTi on master");
    EXPECT_FALSE(CheckPluginChainRules(nullptr, &master, 0, effect(), reason));
    EXPECT_FALSE(CheckPluginChainRules(nullptr, nullptr, 0, nullptr, reason));
}

TEST(PluginSlotSummaries, ShowPluginsBypassPlaceholdersAndBuiltInValues) {
    Track track(1, 1, 0);
    Place(track, 0, std::make_shared<ChainPlugin>(false, 2, 2, L"QV Test Gain"));
    track.plugin_slots[0]->setBypassed(true);
    Place(track, 5, std::make_shared<ChainPlugin>(false, 2, 2, L"EQ"));
    track.set_plugin_slot_path(9, "Lost Synth");
    PluginSlotsChanged summary;
    BuildTrackPluginSlotsSnapshot(summary, &track);
    EXPECT_TRUE(summary.occupied[0]);
    EXPECT_TRUE(summary.bypassed[0]);
    EXPECT_EQ(summary.names[0], "QV Test Gain");
    EXPECT_EQ(summary.eqInstanceIds[5], 9u);
    EXPECT_EQ(summary.eqParams[5][7], 3.5);
    EXPECT_EQ(summary.gainInstanceIds[5], 0u);
    EXPECT_FALSE(summary.occupied[9]);
    EXPECT_TRUE(summary.missing[9]);
    EXPECT_EQ(summary.names[9], "Lost Synth");
    EXPECT_FALSE(summary.occupied[1]);
    EXPECT_EQ(summary.names[1], "");
}

namespace {

// A load a project restore queues: it waits in the pending list without starting any plug-in.
void QueueDeferredLoad(CoreThread& core, int32_t track_id, int32_t slot) {
    ui_cmd::LoadPluginPayload payload;
    payload.trackId = track_id;
    payload.slot = slot;
    payload.path = "/nowhere/Held.vst3";
    payload.deferredRestore = 1;
    UiCommand cmd;
    EmplaceUiCommandKind225(cmd, std::move(payload));
    DispatchCommand(core, cmd);
}

}  // namespace

// A track that goes away, by a delete or by undoing its addition, takes its waiting loads with it;
// the other tracks' loads stay.
TEST(PendingPluginLoads, LeaveWithTheirTrack) {
    CreateUiBusQueues();
    PublishPreferencesSnapshot(SongSettings{});
    {
        auto song = std::make_unique<Song>(ProcessSessionEngine());
        song->set_num_scenes(2);
        song->add_track(0, 0, 0, false);
        song->add_track(1, 0, 0, false);
        CoreThread core(song.get(), nullptr, nullptr, nullptr);
        QueueDeferredLoad(core, 1, 0);
        QueueDeferredLoad(core, 1, 3);
        QueueDeferredLoad(core, 0, 1);
        ASSERT_EQ(core.pendingPluginLoadCount(), 3);

        UiCommand del;
        del.emplace<129>(ui_cmd::DeleteTrackPayload{1, {}, 0});
        DispatchCommand(core, del);
        ASSERT_EQ(song->find_track(1), nullptr);
        EXPECT_EQ(core.pendingPluginLoadCount(), 1);

        // Undo brings the track back; a load then waits for it; redo deletes it again.
        UiCommand undo;
        undo.emplace<120>();
        DispatchCommand(core, undo);
        ASSERT_NE(song->find_track(1), nullptr);
        QueueDeferredLoad(core, 1, 2);
        EXPECT_EQ(core.pendingPluginLoadCount(), 2);
        UiCommand redo;
        redo.emplace<121>();
        DispatchCommand(core, redo);
        ASSERT_EQ(song->find_track(1), nullptr);
        EXPECT_EQ(core.pendingPluginLoadCount(), 1);
    }
    UiEvent evt;
    while (TryPopUiEvent(evt)) evt.reset();
    DestroyUiBusQueues();
}

namespace {

// A hosted plug-in as the history sees it: it keeps parameter undo and records what is set back.
struct HostedPlugin : FakePlugin {
    bool supportsParameterUndo() override { return hosted; }
    bool setParameter(int index, double value) override {
        set.emplace_back(index, value);
        return true;
    }
    bool isEditorOpen() override { return open; }
    void Show() override { open = true; }
    void Hide() override { open = false; }
    bool hosted = true;
    bool open = false;
    std::vector<std::pair<int, double>> set;
};

bool OnUi() { return true; }

class PluginEditorCommands : public ::testing::Test {
protected:
    PluginEditorCommands() : song(std::make_unique<Song>(ProcessSessionEngine())) {
        CreateUiBusQueues();
        UiRuntimeHooks hooks;
        hooks.isUiThread = &OnUi;
        PublishUiRuntimeHooks(hooks);
        UiRuntimeContext context;
        context.published = true;
        SetUiRuntimeContext(context);
        SetPluginEditorWindowSystem(&windows);
        SetPluginEditorMainWindow(1);
        song->projectSessionGeneration = 5;
        track = new Track(10, 1, 0);
        track->song = song.get();
        song->tracks.push_back(track);
        core = std::make_unique<CoreThread>(song.get(), nullptr, nullptr, nullptr);
    }
    ~PluginEditorCommands() override {
        CloseAllPluginEditorWindowsForShutdown();
        core.reset();
        SetPluginEditorWindowSystem(nullptr);
        SetPluginEditorMainWindow(0);
        ClearUiRuntimeContext();
        UnpublishUiRuntimeHooks();
        DestroyUiBusQueues();
    }
    std::shared_ptr<HostedPlugin> Put(int slot) {
        auto plugin = std::make_shared<HostedPlugin>();
        Place(*track, slot, plugin);
        return plugin;
    }
    void Edited(const void* plugin, uint64_t session, double from, double to) {
        UiCommand cmd;
        ui_cmd::PluginParameterEditedPayload p;
        p.plugin = plugin;
        p.sessionInstanceId = session;
        p.parameter = 3;
        p.oldValue = from;
        p.newValue = to;
        cmd.emplace<143>(p);
        DispatchCommand(*core, cmd);
    }
    void Toggle(int32_t track_id, int32_t slot) {
        UiCommand cmd;
        cmd.emplace<223>(ui_cmd::PluginSlotPayload{track_id, slot});
        DispatchCommand(*core, cmd);
    }
    // The open flags of the window events published since the last call.
    std::vector<int32_t> WindowEvents() {
        std::vector<int32_t> out;
        UiEvent e;
        while (TryPopUiEvent(e)) {
            if (const auto* w = e.get_if<40>()) out.push_back(w->open);
            e.reset();
        }
        return out;
    }
    SessionHistory& history() { return *CoreCommandContextOf(*core).history; }

    FakeEditorWindowSystem windows;
    std::unique_ptr<Song> song;
    Track* track = nullptr;
    std::unique_ptr<CoreThread> core;
};

}  // namespace

TEST_F(PluginEditorCommands, AnEditorEditBecomesOneUndoableStepOfItsSlot) {
    auto plugin = Put(4);
    Edited(plugin.get(), 5, 0.25, 0.75);
    ASSERT_EQ(history().undoStack.size(), 1u);
    const SessionHistoryAction& a = history().undoStack.back();
    EXPECT_EQ(SessionHistoryActionName(a, false).find("Edit Plugin Parameter") != std::string::npos, true);
    EXPECT_EQ(a.trackId, 10);
    EXPECT_EQ(a.slot, 4);
    EXPECT_EQ(a.paramIndex, 3);
    EXPECT_TRUE(song->has_unsaved_changes());

    ASSERT_TRUE(StepSessionHistory(CoreCommandContextOf(*core), true, nullptr));
    ASSERT_EQ(plugin->set.size(), 1u);
    EXPECT_EQ(plugin->set.back(), (std::pair<int, double>{3, 0.25}));
    ASSERT_TRUE(StepSessionHistory(CoreCommandContextOf(*core), false, nullptr));
    EXPECT_EQ(plugin->set.back(), (std::pair<int, double>{3, 0.75}));
}

TEST_F(PluginEditorCommands, EditsThatCannotBeRecordedAreDropped) {
    auto plugin = Put(4);
    auto builtin = Put(5);
    builtin->hosted = false;
    HostedPlugin stray;
    struct Case {
        const char* what;
        const void* plugin;
        uint64_t session;
        double from, to;
    };
    const Case cases[] = {
        {"an earlier session", plugin.get(), 4, 0.25, 0.75},
        {"no session", plugin.get(), 0, 0.25, 0.75},
        {"back where it began", plugin.get(), 5, 0.5, 0.5 + 1e-8},
        {"not finite", plugin.get(), 5, 0.5, std::numeric_limits<double>::quiet_NaN()},
        {"a built-in effect", builtin.get(), 5, 0.25, 0.75},
        {"an instance in no slot", &stray, 5, 0.25, 0.75},
    };
    for (const Case& c : cases) {
        Edited(c.plugin, c.session, c.from, c.to);
        EXPECT_TRUE(history().undoStack.empty()) << c.what;
    }
}

TEST_F(PluginEditorCommands, TheToggleOpensAndClosesTheEditorAndTellsThePage) {
    auto plugin = Put(2);
    WindowEvents();
    Toggle(10, 2);
    EXPECT_TRUE(plugin->open);
    EXPECT_TRUE(track->plugin_slots[2]->isEditorWindowOpen());
    EXPECT_EQ(WindowEvents(), (std::vector<int32_t>{1}));
    Toggle(10, 2);
    EXPECT_FALSE(plugin->open);
    EXPECT_FALSE(track->plugin_slots[2]->isEditorWindowOpen());
    EXPECT_EQ(WindowEvents(), (std::vector<int32_t>{0}));
    // An empty slot, a slot out of range and a missing track all answer closed.
    Toggle(10, 7);
    Toggle(10, 40);
    Toggle(99, 2);
    EXPECT_EQ(WindowEvents(), (std::vector<int32_t>{0, 0, 0}));
}

TEST_F(PluginEditorCommands, AnAutoOpenIsAttemptedUntilTheEditorIsConfirmedOpen) {
    auto plugin = Put(6);
    WindowEvents();
    QueuePendingPluginGuiOpen(*core, 10, 6, plugin);
    ProcessPendingPluginGuiOpens(*core);  // the first attempt opens the editor
    EXPECT_TRUE(plugin->open);
    ProcessPendingPluginGuiOpens(*core);  // and the next phase confirms it to the page
    const std::vector<int32_t> events = WindowEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), 1);
    EXPECT_TRUE(core->pluginLoads_().guiOpens.empty());
}

TEST_F(PluginEditorCommands, AnAutoOpenOfAReplacedPluginIsCancelled) {
    auto first = Put(6);
    QueuePendingPluginGuiOpen(*core, 10, 6, first);
    auto second = Put(6);  // the user loaded something else meanwhile
    ProcessPendingPluginGuiOpens(*core);
    EXPECT_TRUE(core->pluginLoads_().guiOpens.empty());
    EXPECT_FALSE(second->open);
    // Loading into a slot drops its queued auto-opens as well.
    QueuePendingPluginGuiOpen(*core, 10, 6, second);
    CancelPendingPluginLoadsForTarget(*core, 10, 6);
    EXPECT_TRUE(core->pluginLoads_().guiOpens.empty());
}

// A project restore carries the "open editors on load" preference: the restored plug-in's editor opens
// once the plug-in is in its slot, and stays shut when the preference is off.
TEST_F(PluginEditorCommands, ARestoredPluginOpensItsEditorWhenTheRestoreAsksForIt) {
    for (const bool open_on_load : {true, false}) {
        SCOPED_TRACE(open_on_load ? "preference on" : "preference off");
        ui_cmd::LoadPluginPayload payload;
        payload.trackId = 10;
        payload.slot = 3;
        payload.path = "fake";  // the fake plug-in's own path: the committed instance matches the request
        payload.flag = open_on_load ? 1 : 0;
        payload.deferredRestore = 1;
        UiCommand cmd;
        EmplaceUiCommandKind225(cmd, std::move(payload));
        DispatchCommand(*core, cmd);
        WindowEvents();
        ProcessPendingPluginLoads(*core);  // starts the load; the plug-in arrives as created on the UI thread
        auto plugin = Put(3);
        WindowEvents();
        ProcessPendingPluginLoads(*core);
        ProcessPendingPluginLoads(*core);
        EXPECT_EQ(core->pendingPluginLoadCount(), 0);
        EXPECT_EQ(plugin->open, open_on_load);
        const std::vector<int32_t> events = WindowEvents();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), open_on_load ? 1 : 0);
        plugin->open = false;
    }
}

namespace {

// A plug-in whose state is one text written by SaveChunk (or nothing, when it cannot save).
struct StatePlugin : FakePlugin {
    StatePlugin(std::wstring path, PluginType kind, std::string state)
        : path(std::move(path)), state(std::move(state)) {
        type = kind;
        loaded = true;
    }
    const std::wstring& getPath() override { return path; }
    bool SaveChunk(const char* file) override {
        if (state.empty()) return false;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << state;
        return static_cast<bool>(out);
    }
    std::wstring path;
    std::string state;
};

std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// A copy parks its source, hands the state to the new instance through a private temporary file and
// keeps the destination's former plug-in; when the copy times out or is superseded, both come back.
TEST(PluginCopy, ParksTheSourceAndRestoresBothSlotsWhenTheCopyEnds) {
    namespace fs = std::filesystem;
    const fs::path base = fs::temp_directory_path() / ("qv-plugincopy-" + std::to_string(::getpid()));
    fs::remove_all(base);
    ::setenv("LOCALAPPDATA", base.c_str(), 1);
    const fs::path folder = base / "Quillvar" / "MovePluginSnapshots";
    CreateUiBusQueues();
    PublishPreferencesSnapshot(SongSettings{});
    {
        auto song = std::make_unique<Song>(ProcessSessionEngine());
        song->set_num_scenes(2);
        song->add_track(0, 0, 0, false);
        song->add_track(1, 0, 0, false);
        Track* src = song->find_track(0);
        Track* dst = song->find_track(1);
        CoreThread core(song.get(), nullptr, nullptr, nullptr);

        // A built-in effect whose state cannot be written is not copied and stays where it is.
        auto native = std::make_shared<StatePlugin>(L"native:eq", PluginType::NATIVE, "");
        Place(*src, 4, native);
        EXPECT_FALSE(HandleTrackMovePlugin(core, 0, 4, 1, 6, true));
        EXPECT_EQ(src->plugin_slots[4]->getPlugin(), native);
        EXPECT_EQ(core.pendingPluginLoadCount(), 0);
        ASSERT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_TRUE(fs::is_empty(folder));

        auto source = std::make_shared<StatePlugin>(L"/nowhere/Copied.vst3", PluginType::VST3, "gain=0.25");
        Place(*src, 1, source);
        src->plugin_slots[1]->setBypassed(true);
        auto former = std::make_shared<StatePlugin>(L"/nowhere/Former.vst3", PluginType::VST3, "former");
        Place(*dst, 2, former);
        dst->plugin_slots[2]->setBypassed(false);

        struct Ending {
            const char* what;
            std::function<void()> end;
        };
        const Ending endings[] = {
            {"the new instance never arrives",
             [&] {
                 core.pluginLoads_().loads.front().startedAtNs -= kPluginLoadTimeoutNs;
                 ProcessPendingPluginLoads(core);
             }},
            {"another load takes the destination", [&] { CancelPendingPluginLoadsForTarget(core, 1, 2); }},
        };
        for (const Ending& e : endings) {
            SCOPED_TRACE(e.what);
            ASSERT_TRUE(HandleTrackMovePlugin(core, 0, 1, 1, 2, true));
            EXPECT_FALSE(src->plugin_slots[1]->hasPlugin());
            EXPECT_FALSE(dst->plugin_slots[2]->hasPlugin());
            ASSERT_EQ(core.pendingPluginLoadCount(), 1);
            const PendingPluginLoad& load = core.pluginLoads_().loads.front();
            EXPECT_EQ(load.path, "/nowhere/Copied.vst3");
            EXPECT_TRUE(load.bypassed);
            EXPECT_EQ(load.replacedPlugin, former);
            const fs::path file = load.snapshotPath;
            EXPECT_EQ(file.parent_path(), folder);
            EXPECT_EQ(file.filename().string().rfind("pluginmove_from0s1_to1s2_", 0), 0u) << file;
            EXPECT_EQ(ReadAll(file), "gain=0.25");
            EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);

            e.end();
            EXPECT_EQ(core.pendingPluginLoadCount(), 0);
            EXPECT_EQ(src->plugin_slots[1]->getPlugin(), source);
            EXPECT_TRUE(src->plugin_slots[1]->isBypassed());
            EXPECT_FALSE(fs::exists(file));
            if (std::string(e.what) == "the new instance never arrives") {
                EXPECT_EQ(dst->plugin_slots[2]->getPlugin(), former);
                EXPECT_FALSE(dst->plugin_slots[2]->isBypassed());
            } else if (!dst->plugin_slots[2]->hasPlugin()) {
                // Superseded: the newer load owns the slot; the former instance goes back for the next round.
                Place(*dst, 2, former);
            }
        }
        EXPECT_FALSE(HandleTrackMovePlugin(core, 0, 9, 1, 2, true));
        EXPECT_FALSE(HandleTrackMovePlugin(core, 0, 1, 7, 2, true));
        EXPECT_TRUE(core.pluginLoads_().copySources.empty());
    }
    UiEvent evt;
    while (TryPopUiEvent(evt)) evt.reset();
    DestroyUiBusQueues();
    ::unsetenv("LOCALAPPDATA");
    std::filesystem::remove_all(base);
}

TEST(PluginCopy, StateFileNamesCarryBothEndsAndDifferBySequence) {
    namespace fs = std::filesystem;
    const fs::path base = fs::temp_directory_path() / ("qv-plugincopy-names-" + std::to_string(::getpid()));
    ::setenv("LOCALAPPDATA", base.c_str(), 1);
    const fs::path a = MakePluginMoveSnapshotPath(3, 0, -2, 5);
    const fs::path b = MakePluginMoveSnapshotPath(3, 0, -2, 5);
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.filename().string().rfind("pluginmove_from3s0_to-2s5_", 0), 0u) << a;
    EXPECT_EQ(a.extension(), ".fxb");
    // An existing name (or a link planted under it) is never opened again.
    EXPECT_LT(CreatePrivateFileExclusive(a), 0);
    ::unsetenv("LOCALAPPDATA");
    fs::remove_all(base);
}

// Eject, bypass and a replacing load are undone and redone on the slot: the same instance comes back,
// and an action whose slot no longer holds what it expects changes nothing.
TEST_F(PluginEditorCommands, EjectBypassAndReplaceAreUndoneAndRedoneOnTheirSlot) {
    UiRuntimeContext context = GetUiRuntimeContext();
    context.coreThread = core.get();
    SetUiRuntimeContext(context);
    CoreCommandContext& ctx = CoreCommandContextOf(*core);
    PluginFactory* holder = nullptr;
    auto plugin = Put(2);
    holder = track->plugin_slots[2];
    auto label = [this] { return SessionHistoryActionName(history().undoStack.back(), false); };

    UiCommand bypass;
    bypass.emplace<133>(ui_cmd::PluginBypassPayload{10, 2, 1});
    DispatchCommand(*core, bypass);
    ASSERT_TRUE(holder->isBypassed());
    EXPECT_NE(label().find("Set Plugin Bypass"), std::string::npos) << label();
    ASSERT_TRUE(StepSessionHistory(ctx, true, nullptr));
    EXPECT_FALSE(holder->isBypassed());
    ASSERT_TRUE(StepSessionHistory(ctx, false, nullptr));
    EXPECT_TRUE(holder->isBypassed());

    UiCommand eject;
    eject.emplace<132>(ui_cmd::PluginSlotPayload{10, 2});
    DispatchCommand(*core, eject);
    ASSERT_FALSE(holder->hasPlugin());
    EXPECT_NE(label().find("Eject Plugin"), std::string::npos) << label();
    ASSERT_TRUE(StepSessionHistory(ctx, true, nullptr));
    EXPECT_EQ(holder->getPlugin(), plugin);
    ASSERT_TRUE(StepSessionHistory(ctx, false, nullptr));
    EXPECT_FALSE(holder->hasPlugin());
    // Undo again, then fill the slot behind the history's back: redoing the eject must not take the
    // stranger out.
    ASSERT_TRUE(StepSessionHistory(ctx, true, nullptr));
    auto stranger = std::make_shared<HostedPlugin>();
    holder->exchangePlugin(stranger);
    EXPECT_FALSE(StepSessionHistory(ctx, false, nullptr));
    EXPECT_EQ(holder->getPlugin(), stranger);

    // A load that replaced `plugin` (bypassed) with `stranger`: undo puts `plugin` back bypassed.
    SessionHistoryAction replaced;
    replaced.kind = PluginReplaced;
    replaced.track = track;
    replaced.trackId = 10;
    replaced.index = 2;
    replaced.plugin = plugin;
    replaced.pluginRef = stranger;
    replaced.newInt = 1;
    holder->setBypassed(false);
    SessionHistoryAction back;
    ASSERT_TRUE(ApplyPluginSlotHistory(*core, replaced, back));
    EXPECT_EQ(holder->getPlugin(), plugin);
    EXPECT_TRUE(holder->isBypassed());
    EXPECT_EQ(back.plugin, stranger);
    SessionHistoryAction again;
    ASSERT_TRUE(ApplyPluginSlotHistory(*core, back, again));
    EXPECT_EQ(holder->getPlugin(), stranger);
    EXPECT_FALSE(holder->isBypassed());
    // Its reference no longer names what the slot holds: refused.
    SessionHistoryAction none;
    EXPECT_FALSE(ApplyPluginSlotHistory(*core, back, none));
}

// After a track duplicate, only a running stream at 16 frames or fewer holds the copy's first plug-in
// load back, for 150 ms or until a later hold already set, whichever is later.
TEST(PluginLoadHold, AfterADuplicateOnlyTinyRunningBuffersWait) {
    constexpr int64_t kNow = 1'000'000'000LL;
    constexpr int64_t kHeld = kNow + 150'000'000LL;
    struct Case {
        bool running;
        int frames;
        int64_t before;
        int64_t expected;
    };
    const Case cases[] = {
        {true, 16, 0, kHeld},
        {true, 8, 0, kHeld},
        {true, 17, 0, 0},
        {false, 16, 0, 0},
        {true, 16, kNow + 2'500'000'000LL, kNow + 2'500'000'000LL},  // a heavy restore's longer drain stays
        {true, 16, kNow + 10, kHeld},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PluginLoadNotBeforeAfterDuplicate(c.running, c.frames, kNow, c.before), c.expected)
            << "running=" << c.running << " frames=" << c.frames << " before=" << c.before;
}
