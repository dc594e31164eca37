// Loading plug-ins into track slots by path or built-in id, the slot path table, the silencing of
// instrument plug-ins, and the plug-in start and stop work that the transport hands to the
// user-interface thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/session_engine_impl.h"
#include "foundation/alloc_counter.h"
#include "foundation/ui_runtime.h"
#include "platform/editor_windows.h"
#include "plugins/plugin_editor_host.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_gui_manager.h"
#include "plugins/vst2_plugin.h"
#include "song/song.h"
#include "track_block_test_support.h"
#include "tracks/track.h"

namespace {

struct LoadCall {
    int type;
    std::wstring path;
    int rate;
    int block;
    int slot;
    int owner;
};
std::vector<LoadCall> g_calls;

bool RecordLoad(PluginFactory& factory, int type, const std::wstring& path, int rate, int block, int slot) {
    g_calls.push_back({type, path, rate, block, slot, factory.owner_track_id()});
    return true;
}

}  // namespace

TEST(TrackPluginSlots, LoadsByIdOrBundleAndRefusesTheRest) {
    SetTrackPluginCreateHook(&RecordLoad);
    struct Case {
        std::string path;
        int type;  // -1: refused
    };
    // A VST 2 module is a ".so" here (when built with VST 2 support); a Windows ".dll" never loads.
    const Case cases[] = {
        {"native:reverb", 2},
        {"native:compressor", 2},
        {"NATIVE:reverb", -1},
        {"/p/Synth.vst3", 1},
        {"/p/Synth.VST3", 1},
        {"/p/old.dll", -1},
        {"/p/old.so", Vst2SupportEnabled() ? 0 : -1},
        {"/p/readme.txt", -1},
        {"", -1},
        {"/p/X.vst3/Contents/x86_64-linux/X.so", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Track track(4, 1, 0);
        g_calls.clear();
        track.loadVSTPluginUtf8(c.path, 3);
        EXPECT_TRUE(track.ready.load());
        if (c.type == -1) {
            EXPECT_TRUE(g_calls.empty());
            EXPECT_EQ(track.plugin_slots[3], nullptr);
            continue;
        }
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].type, c.type);
        EXPECT_EQ(g_calls[0].rate, 44100);
        EXPECT_EQ(g_calls[0].block, 64);
        EXPECT_EQ(g_calls[0].slot, 3);
        EXPECT_EQ(g_calls[0].owner, 4);
        ASSERT_NE(track.plugin_slots[3], nullptr);
    }
    Track track(4, 1, 0);
    ScriptedInputConfig config(48000.0, 128, 0);
    track.audio_config = &config;
    g_calls.clear();
    track.loadVSTPlugin("native:eq", 31);
    track.loadVSTPlugin("native:eq", 32);  // no such slot
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].rate, 48000);
    EXPECT_EQ(g_calls[0].block, 128);
    SetTrackPluginCreateHook(nullptr);
}

TEST(TrackPluginSlots, BuiltInIdsAreExact) {
    for (const wchar_t* id :
         {L"native:filter", L"native:reverb", L"native:delay", L"native:eq", L"native:phaser",
          L"native:chorus", L"native:flanger", L"native:compressor", L"native:gain"})
        EXPECT_TRUE(IsBuiltInEffectId(id)) << std::wstring(id).size();
    EXPECT_FALSE(IsBuiltInEffectId(L"native:Gain"));
    EXPECT_FALSE(IsBuiltInEffectId(L"native:"));
}

TEST(TrackPluginSlots, SlotPathTable) {
    Track track(1, 1, 0);
    std::string out = "untouched";
    EXPECT_FALSE(track.get_plugin_slot_path(32, &out));
    EXPECT_EQ(out, "untouched");
    EXPECT_FALSE(track.get_plugin_slot_path(5, &out));
    EXPECT_EQ(out, "");
    track.set_plugin_slot_path(5, "/p/a.vst3");
    track.set_plugin_slot_path(-1, "/p/b.vst3");
    EXPECT_TRUE(track.get_plugin_slot_path(5, &out));
    EXPECT_EQ(out, "/p/a.vst3");
    EXPECT_TRUE(track.get_plugin_slot_path(5, nullptr));
    track.clear_plugin_slot_path(5);
    EXPECT_FALSE(track.get_plugin_slot_path(5, &out));
    EXPECT_EQ(out, "");
}

TEST(TrackPluginSlots, SilencingReleasesHeldNotesOnEveryInstrument) {
    Track track(1, 1, 0);
    auto a = std::make_shared<RecordingInstrument>();
    auto b = std::make_shared<RecordingInstrument>();
    auto effect = std::make_shared<RecordingInstrument>();
    track.plugin_slots[0] = new PluginFactory();
    track.plugin_slots[0]->exchangePlugin(a);
    track.plugin_slots[9] = new PluginFactory();
    track.plugin_slots[9]->exchangePlugin(b);
    track.held_notes[60] = 2;
    track.held_note_count = 1;
    track.input_note_count.store(4);
    track.silence_instrument_plugins();
    for (const auto& instrument : {a, b}) {
        ASSERT_EQ(instrument->messages.size(), 2u + 32u);
        EXPECT_EQ(instrument->messages[0], (RecordingInstrument::Message{false, 0, 60, 0, false, 0}));
        EXPECT_EQ(instrument->messages[1], instrument->messages[0]);
        EXPECT_EQ(instrument->messages[2], (RecordingInstrument::Message{true, 0, 123, 0, false, 0}));
        EXPECT_EQ(instrument->messages[3], (RecordingInstrument::Message{true, 0, 120, 0, false, 0}));
        EXPECT_EQ(instrument->messages[33], (RecordingInstrument::Message{true, 15, 120, 0, false, 0}));
    }
    EXPECT_EQ(track.held_notes[60], 0);
    EXPECT_EQ(track.held_note_count, 0);
    EXPECT_EQ(track.input_note_count.load(), 0);
}

TEST(TrackPluginSlots, NoSessionMeansNoSlotPlugin) {
    EXPECT_EQ(GetTrackSlotPlugin(-1, 0), nullptr);
    EXPECT_EQ(GetTrackSlotPlugin(1, 40), nullptr);
    StopTrackSlotPlugin(1, 0);  // nothing to find, nothing posted
}

namespace {

// Callbacks posted to the user-interface thread, and those it runs on a timer, wait here until the
// test plays that thread.
std::vector<UiCallback> g_posted;
std::vector<UiCallback> g_timed;
thread_local bool t_is_ui_thread = false;

void QueuePost(UiCallback callback) { g_posted.push_back(std::move(callback)); }
void QueueTimed(int32_t, UiCallback callback) { g_timed.push_back(std::move(callback)); }
bool OnUiThread() { return t_is_ui_thread; }

// An instrument that records its transport calls and the thread each one ran on.
class TransportRecorder : public RecordingInstrument {
public:
    struct Call {
        std::string what;
        double value;
        std::thread::id thread;
        bool operator==(const Call&) const = default;
    };
    TransportRecorder() { calls.reserve(4096); }
    bool setTempo(double bpm) override { return note("tempo", bpm); }
    bool startProcessing() override { return note("startProcessing", 0); }
    bool startTransport() override { return note("startTransport", 0); }
    bool stopTransport() override { return note("stopTransport", 0); }
    void Show() override { note("show", 0); }
    void Hide() override { note("hide", 0); }
    std::vector<Call> calls;
    std::thread::id last_message_thread;
    void sendMidiControlChange(int channel, int controller, int value, int offset) override {
        RecordingInstrument::sendMidiControlChange(channel, controller, value, offset);
        last_message_thread = std::this_thread::get_id();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Call& call : calls) out.push_back(call.what);
        return out;
    }

private:
    bool note(const char* what, double value) {
        calls.push_back({what, value, std::this_thread::get_id()});
        return true;
    }
};

std::shared_ptr<IPlugin> g_to_install;
bool InstallPlugin(PluginFactory& factory, int, const std::wstring&, int, int, int) {
    factory.exchangePlugin(g_to_install);
    return true;
}

// A published runtime with one track (id 6) holding a recording instrument in slot 2, loaded the way
// the core thread loads it, whose user-interface thread runs only when the test drains it.
class SlotPluginTransport : public ::testing::Test {
protected:
    void SetUp() override {
        g_posted.clear();
        g_timed.clear();
        song = std::make_shared<Song>(ProcessSessionEngine());
        song->set_bpm(97.0);
        track = new Track(6, 1, 0);
        track->song = song.get();
        song->tracks.push_back(track);
        UiRuntimeHooks hooks;
        hooks.post = &QueuePost;
        hooks.schedule = &QueueTimed;
        hooks.isUiThread = &OnUiThread;
        PublishUiRuntimeHooks(hooks);
        UiRuntimeContext context;
        context.song = song.get();
        context.published = true;
        SetUiRuntimeContext(context);
        g_to_install = plugin;
        SetTrackPluginCreateHook(&InstallPlugin);
        track->loadVSTPluginUtf8("native:gain", 2);
        SetTrackPluginCreateHook(nullptr);
        g_to_install.reset();
        ASSERT_EQ(track->plugin_slots[2]->getPlugin(), plugin);
        // The load started the user-interface thread's poll of the request ring.
        ASSERT_EQ(g_posted.size(), 1u);
        RunUiThread();
        ASSERT_TRUE(g_posted.empty());
    }
    void TearDown() override {
        if (IsUiRuntimePublished()) RunUiThread();  // leaves no request for the next test
        ClearUiRuntimeContext();
        UnpublishUiRuntimeHooks();
        g_posted.clear();
        g_timed.clear();
    }

    // Runs every posted callback, then every timed one (as if their time had come), on a thread of
    // its own that plays the user-interface thread. What they post or schedule waits for the next run.
    std::thread::id RunUiThread() {
        std::vector<UiCallback> work;
        work.swap(g_posted);
        for (UiCallback& callback : g_timed) work.push_back(std::move(callback));
        g_timed.clear();
        std::thread::id ui;
        std::thread thread([&] {
            t_is_ui_thread = true;
            ui = std::this_thread::get_id();
            for (UiCallback& callback : work) callback();
        });
        thread.join();
        return ui;
    }

    static uint64_t Waiting() { return PendingTrackSlotPluginRequests(); }

    std::shared_ptr<Song> song;
    Track* track = nullptr;
    std::shared_ptr<TransportRecorder> plugin = std::make_shared<TransportRecorder>();
};

}  // namespace

TEST_F(SlotPluginTransport, StartingTheTrackStartsItsPluginsOnTheUiThread) {
    song->transport_running.store(true);
    track->set_stopped(true);
    RunUiThread();
    plugin->calls.clear();

    track->set_playing(true);
    EXPECT_EQ(Waiting(), 1u);
    EXPECT_TRUE(g_posted.empty());
    EXPECT_TRUE(plugin->calls.empty());  // nothing on the calling thread
    const std::thread::id ui = RunUiThread();
    EXPECT_EQ(plugin->calls,
              (std::vector<TransportRecorder::Call>{
                  {"tempo", 97.0, ui}, {"startProcessing", 0, ui}, {"startTransport", 0, ui}}));

    // Recording starts the plug-ins too; a track already playing does not start them again.
    plugin->calls.clear();
    track->set_playing(true);
    EXPECT_EQ(Waiting(), 0u);
    track->set_recording_state(true);
    ASSERT_EQ(Waiting(), 1u);
    RunUiThread();
    EXPECT_EQ(plugin->calls.size(), 3u);
}

TEST_F(SlotPluginTransport, PlayingWithoutARunningTransportStartsNothing) {
    track->set_stopped(true);
    RunUiThread();
    track->set_playing(true);
    EXPECT_EQ(Waiting(), 0u);
}

TEST_F(SlotPluginTransport, StoppingTheTrackReleasesAndStopsOnTheUiThread) {
    track->set_stopped(true);
    EXPECT_TRUE(plugin->calls.empty());
    EXPECT_TRUE(plugin->messages.empty());
    const std::thread::id ui = RunUiThread();
    ASSERT_EQ(plugin->calls, (std::vector<TransportRecorder::Call>{{"stopTransport", 0, ui}}));
    ASSERT_EQ(plugin->messages.size(), 32u);  // controllers 123 and 120 on the 16 channels
    EXPECT_EQ(plugin->messages[0], (RecordingInstrument::Message{true, 0, 123, 0, false, 0}));
    EXPECT_EQ(plugin->messages[31], (RecordingInstrument::Message{true, 15, 120, 0, false, 0}));
    EXPECT_EQ(plugin->last_message_thread, ui);
}

TEST_F(SlotPluginTransport, AStopOvertakenByEventsDoesNothing) {
    struct Case {
        const char* name;
        void (*between)(Track& track);
    };
    const Case cases[] = {
        {"the track restarted", [](Track& t) { t.set_stopped(false); }},
        {"the plug-in was replaced",
         [](Track& t) { t.plugin_slots[2]->exchangePlugin(std::make_shared<TransportRecorder>()); }},
        {"the plug-in was released", [](Track& t) { t.plugin_slots[2]->exchangePlugin(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        track->plugin_slots[2]->exchangePlugin(plugin);
        track->set_stopped(true);
        ASSERT_EQ(Waiting(), 1u);
        c.between(*track);
        plugin->calls.clear();
        plugin->messages.clear();
        RunUiThread();
        EXPECT_TRUE(plugin->calls.empty());
        EXPECT_TRUE(plugin->messages.empty());
    }
}

TEST_F(SlotPluginTransport, NothingIsAskedWithoutAPluginOrARuntime) {
    requestPluginStart(-1, 2);
    requestPluginStop(6, -1);
    EXPECT_EQ(Waiting(), 0u);
    track->plugin_slots[2]->exchangePlugin(nullptr);
    requestPluginStop(6, 2);  // nothing in the slot to stop
    EXPECT_EQ(Waiting(), 0u);
    requestPluginStart(6, 2);  // the slot may be filled by the time the work runs
    ASSERT_EQ(Waiting(), 1u);
    RunUiThread();

    ClearUiRuntimeContext();
    track->plugin_slots[2]->exchangePlugin(plugin);
    requestPluginStart(6, 2);
    requestPluginStop(6, 2);
    EXPECT_EQ(Waiting(), 0u);
    EXPECT_TRUE(g_posted.empty());
    EXPECT_TRUE(plugin->calls.empty());
}

TEST_F(SlotPluginTransport, AskingAllocatesNothingWhileThePollRuns) {
    song->transport_running.store(true);
    track->set_stopped(true);  // a first round, so that every lazily built piece exists
    track->set_playing(true);
    RunUiThread();
    plugin->calls.clear();
    plugin->messages.clear();

    uint64_t allocations = 0;
    {
        AllocationScope scope;
        for (int round = 0; round < 4; ++round) {
            track->set_stopped(true);  // as the bar handler stops and starts the track
            track->set_playing(true);
            requestPluginStop(6, 2);
            requestPluginStart(6, 2);
        }
        allocations = scope.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(Waiting(), 16u);
    EXPECT_TRUE(g_posted.empty());
    EXPECT_TRUE(plugin->calls.empty());

    // The track ends up playing, so the stops find it running and do nothing; the starts all run.
    RunUiThread();
    EXPECT_EQ(plugin->calls.size(), 8u * 3u);
    EXPECT_EQ(Waiting(), 0u);
}

TEST_F(SlotPluginTransport, WorkRunsInTheOrderItWasAskedFor) {
    track->set_stopped(true);  // from the core thread: waits in the ring
    requestPluginStart(6, 2);
    std::thread ui([] {
        t_is_ui_thread = true;  // on the user-interface thread the work runs at once, after the ring's
        requestPluginStop(6, 2);
    });
    ui.join();
    EXPECT_EQ(plugin->names(), (std::vector<std::string>{"stopTransport", "tempo", "startProcessing",
                                                         "startTransport", "stopTransport"}));
    EXPECT_EQ(Waiting(), 0u);
}

TEST_F(SlotPluginTransport, AFullRingFallsBackToPostingWithoutLosingOrder) {
    const uint64_t fallbacks = TrackSlotPluginRequestFallbacks();
    for (uint64_t i = 0; i < kTrackSlotPluginRequestCapacity; ++i) requestPluginStart(6, 2);
    EXPECT_EQ(Waiting(), kTrackSlotPluginRequestCapacity);
    EXPECT_TRUE(g_posted.empty());

    track->set_stopped(true);  // no room: posted
    requestPluginStart(6, 2);  // posted too, behind the stop, though the ring could take it later
    EXPECT_EQ(TrackSlotPluginRequestFallbacks(), fallbacks + 2);
    EXPECT_EQ(g_posted.size(), 2u);

    RunUiThread();
    const std::vector<std::string> names = plugin->names();
    ASSERT_EQ(names.size(), 3 * kTrackSlotPluginRequestCapacity + 1 + 3);
    EXPECT_EQ(names[3 * kTrackSlotPluginRequestCapacity - 1], "startTransport");
    EXPECT_EQ(names[3 * kTrackSlotPluginRequestCapacity], "stopTransport");
    EXPECT_EQ(names.back(), "startTransport");

    // With the posted requests run, the ring takes requests again.
    requestPluginStart(6, 2);
    EXPECT_EQ(Waiting(), 1u);
    EXPECT_EQ(TrackSlotPluginRequestFallbacks(), fallbacks + 2);
}

TEST_F(SlotPluginTransport, ThePollStartsAgainAfterTheRuntimeWasAway) {
    ClearUiRuntimeContext();
    RunUiThread();  // the poll's next turn finds the runtime gone and ends
    UiRuntimeContext context;
    context.song = song.get();
    context.published = true;
    SetUiRuntimeContext(context);

    requestPluginStart(6, 2);
    EXPECT_EQ(Waiting(), 1u);
    EXPECT_EQ(g_posted.size(), 1u);  // the poll, started again by the request
    RunUiThread();
    EXPECT_EQ(plugin->calls.size(), 3u);
    requestPluginStart(6, 2);
    EXPECT_TRUE(g_posted.empty());
    EXPECT_EQ(Waiting(), 1u);
}

TEST_F(SlotPluginTransport, EditorRequestsReachThePluginOnTheUiThread) {
    // Editors open through the editor manager, in a window of the editor window system under the
    // main window.
    FakeEditorWindowSystem windows;
    SetPluginEditorWindowSystem(&windows);
    SetPluginEditorMainWindow(1);
    track->showPluginWindow(2);
    track->hidePluginWindow(2);
    for (int slot : {-1, 32, 3}) {  // out of range, and a slot without a holder
        track->showPluginWindow(slot);
        track->hidePluginWindow(slot);
    }
    track->plugin_slots[4] = new PluginFactory();  // a holder without a plug-in
    track->showPluginWindow(4);
    EXPECT_EQ(g_posted.size(), 2u);
    EXPECT_TRUE(plugin->calls.empty());
    const std::thread::id ui = RunUiThread();
    EXPECT_EQ(plugin->calls, (std::vector<TransportRecorder::Call>{{"show", 0, ui}, {"hide", 0, ui}}));
    // The slot's window goes with this test's window system.
    g_posted.push_back([] { CloseAllPluginEditorWindowsForShutdown(); });
    RunUiThread();
    EXPECT_TRUE(windows.topLevels().empty());
    SetPluginEditorWindowSystem(nullptr);
    SetPluginEditorMainWindow(0);
}

TEST_F(SlotPluginTransport, ConcurrencyEngineRequestsDrainOnTheUiThreadWhileAsked) {
    song->transport_running.store(true);
    const uint64_t fallbacks = TrackSlotPluginRequestFallbacks();
    constexpr int kRounds = 400;  // stays below the ring's capacity, so nothing is posted
    std::atomic<bool> asked{false};
    std::thread core([&] {
        for (int i = 0; i < kRounds; ++i) {
            requestPluginStop(6, 2);
            requestPluginStart(6, 2);
        }
        asked.store(true);
    });
    std::thread::id ui_id;
    std::thread ui([&] {
        t_is_ui_thread = true;
        ui_id = std::this_thread::get_id();
        // The poll renews itself through the timed queue, which only this thread touches here.
        while (!asked.load() || Waiting() > 0) {
            std::vector<UiCallback> work;
            work.swap(g_timed);
            for (UiCallback& callback : work) callback();
            std::this_thread::yield();
        }
    });
    core.join();
    ui.join();
    EXPECT_EQ(Waiting(), 0u);
    EXPECT_EQ(TrackSlotPluginRequestFallbacks(), fallbacks);
    EXPECT_TRUE(g_posted.empty());
    int starts = 0;
    for (const TransportRecorder::Call& call : plugin->calls) {
        EXPECT_EQ(call.thread, ui_id) << call.what;
        if (call.what == "startTransport") ++starts;
    }
    EXPECT_EQ(starts, kRounds);
}
