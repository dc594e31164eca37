// The VST 3 host against the in-tree test bundles: loading, classification, block processing with
// parameters and notes (allocation-free), state snapshots and files, teardown order, and the slot
// holder's creation on the user-interface thread.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fake_plugin.h"
#include "foundation/alloc_counter.h"
#include "foundation/ui_runtime.h"
#include "plugins/native_plugin_hook.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_text.h"
#include "plugins/vst3_module.h"
#include "plugins/vst3_plugin.h"

namespace {

const std::string kVst3Dir = QUILLVAR_TEST_VST3_DIR;
const std::string kGain = kVst3Dir + "/QvTestGain.vst3";
const std::string kSynth = kVst3Dir + "/QvTestSynth.vst3";
constexpr int kBlock = 128;

// OnUiThread hands this flag to the host through the installed hooks, so a test running on one
// real thread can pass for another thread just by setting it to false.
bool g_on_ui = true;
// Callbacks the host posts wait here until RunPosted, which lets a test check the state between
// the request and its execution.
std::deque<UiCallback> g_posted;
bool OnUiThread() { return g_on_ui; }
void QueuePost(UiCallback cb) { g_posted.push_back(std::move(cb)); }
// Drains the queue as the user-interface thread would, then puts the flag back. A test that set
// g_on_ui to false is therefore still off that thread afterwards.
void RunPosted() {
    const bool was = g_on_ui;
    g_on_ui = true;
    while (!g_posted.empty()) {
        // The callback leaves the queue before it runs, so one that posts again only appends and
        // is picked up by the same loop. Whatever it captured is released at the end of its own
        // pass.
        UiCallback cb = std::move(g_posted.front());
        g_posted.pop_front();
        cb();
    }
    g_on_ui = was;
}

// The tests act as the user-interface thread unless a case says otherwise.
class Vst3Host : public ::testing::Test {
protected:
    void SetUp() override {
        UiRuntimeHooks hooks;
        hooks.isUiThread = &OnUiThread;
        hooks.post = &QueuePost;
        PublishUiRuntimeHooks(hooks);
        UiRuntimeContext context;
        context.published = true;
        SetUiRuntimeContext(context);
        g_on_ui = true;
        g_posted.clear();
    }
    void TearDown() override {
        // Callbacks that never ran are dropped here with everything they hold, before the hooks
        // are withdrawn.
        g_posted.clear();
        ClearUiRuntimeContext();
        UnpublishUiRuntimeHooks();
        // The creator outlives the test that installs it. Without this reset, the slot holder case
        // that expects a built-in effect to fail for want of a creator would depend on test order.
        InstallNativePluginCreator(nullptr);
    }
};

// Holds the module open for the whole test, so its call log outlives the host's own unload.
struct ModuleLog {
    // Opening the binary the host also loads gives the same handle with a higher reference count,
    // so these functions read the log the hosted plug-in writes. The reset at the end makes the
    // log start empty whatever ran earlier in the process.
    explicit ModuleLog(const std::string& bundle) {
        handle = dlopen(Vst3BinaryPath(bundle).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) {
            log = reinterpret_cast<const char* (*)()>(dlsym(handle, "QvTestPluginCallLog"));
            reset = reinterpret_cast<void (*)()>(dlsym(handle, "QvTestPluginResetLog"));
        }
        if (reset != nullptr) reset();
    }
    ~ModuleLog() {
        if (handle != nullptr) dlclose(handle);
    }
    // Returns a copy, so a later reset or host call cannot change text already taken. It is empty
    // when the bundle or its log function was not found.
    std::string text() const { return log != nullptr ? log() : ""; }
    void* handle = nullptr;
    const char* (*log)() = nullptr;
    void (*reset)() = nullptr;
};


struct Block {
    // The vectors must stay declared before ptrs, whose initialiser takes their data(). The
    // constructor only fills them in place, so the pointers stay valid; a copied Block would still
    // point into the original's buffers.
    std::vector<float> left = std::vector<float>(kBlock), right = std::vector<float>(kBlock);
    float* ptrs[2] = {left.data(), right.data()};
    explicit Block(float value = 0.0f) {
        std::fill(left.begin(), left.end(), value);
        std::fill(right.begin(), right.end(), value);
    }
};

// Largest absolute sample over both channels. It reads out without a null check, so the caller
// must pass a block that was really processed and holds at least the given number of frames.
float Peak(float** out, int frames) {
    float peak = 0.0f;
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(out[c][i]));
    }
    return peak;
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected bytes
// fails instead of throwing.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(Vst3Host, GainEffectLoadsClassifiesAndScalesByItsParameter) {
    Vst3Plugin gain(nullptr, WideFromUtf8(kGain), {}, 44100, kBlock);
    EXPECT_TRUE(gain.isLoaded());
    EXPECT_TRUE(gain.isEffect());
    EXPECT_FALSE(gain.isInstrument());
    EXPECT_EQ(gain.getName(), L"QV Test Gain");
    EXPECT_EQ(gain.getType(), PluginType::VST3);
    EXPECT_EQ(gain.getNumInputs(), 2);
    EXPECT_EQ(gain.getNumOutputs(), 2);
    EXPECT_TRUE(gain.isTransportPlaying());

    // The gain applied is twice the parameter. The first block turns 0.8 into 0.4, a starting gain
    // of 0.5, which corresponds to a parameter of 0.25.
    Block in(0.8f);
    float** out = gain.processChunk(in.ptrs, 2, 2, kBlock);
    ASSERT_NE(out, nullptr);
    EXPECT_FLOAT_EQ(out[0][5], 0.4f);
    EXPECT_FLOAT_EQ(out[1][kBlock - 1], 0.4f);
    // One processed block moves the transport forward by its frame count.
    EXPECT_EQ(gain.getTransportPosition(), kBlock);

    EXPECT_TRUE(gain.setParameter(0, 1.7));  // clamped to 1: gain 2
    // NaN has no nearest value in the range, so it is refused instead of clamped. The 1.6 below
    // (0.8 x 2) shows that the earlier value stayed in force.
    EXPECT_FALSE(gain.setParameter(0, std::nan("")));
    out = gain.processChunk(in.ptrs, 2, 2, kBlock);
    EXPECT_FLOAT_EQ(out[0][0], 1.6f);

    // A mono input feeds both sides of the stereo input bus.
    out = gain.processChunk(in.ptrs, 1, 2, kBlock);
    EXPECT_FLOAT_EQ(out[1][3], 1.6f);

    // Away from the user-interface thread the parameter is refused.
    g_on_ui = false;
    EXPECT_FALSE(gain.setParameter(0, 0.1));
}

TEST_F(Vst3Host, ModulesThatCannotBeHostedThrowAndLeaveNothingLoaded) {
    struct Case {
        std::string path;
        int rate;
        int block;
    };
    // One unusable argument per case: a zero block size, a negative sample rate and a path that
    // does not exist. Each must surface as an exception from the constructor.
    const Case cases[] = {{kGain, 44100, 0}, {kGain, -1, 128}, {kVst3Dir + "/Missing.vst3", 44100, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.block));
        EXPECT_THROW(Vst3Plugin(nullptr, WideFromUtf8(c.path), {}, c.rate, c.block), std::runtime_error);
    }
}

TEST_F(Vst3Host, BlocksNotesAndParametersAllocateNothing) {
    Vst3Plugin synth(nullptr, WideFromUtf8(kSynth), {}, 44100, kBlock);
    Vst3Plugin gain(nullptr, WideFromUtf8(kGain), {}, 44100, kBlock);
    Block in(0.5f);
    // One block each and the parameter calls run before counting starts, so first-block
    // allocations and the work of setParameter stay out of the count. Delivery of the queued
    // values to the processor falls inside it.
    synth.processChunk(in.ptrs, 2, 2, kBlock);
    gain.processChunk(in.ptrs, 2, 2, kBlock);
    ASSERT_TRUE(gain.setParameter(0, 0.3));
    ASSERT_TRUE(synth.setParameter(0, 0.6));
    AllocationScope scope;
    for (int i = 0; i < 20; ++i) {
        synth.sendMidiNote(0, 60 + i % 12, true, 100.0f, 0);
        // Records the note as held, which gives releaseHeldNotes_ real work inside the counted
        // scope. The twenty passes cover pitches 60 to 71 and then repeat the first eight.
        synth.trackActiveNote(0, 60 + i % 12, 0, 0, 0);
        synth.sendMidiControlChange(0, 7, 100, 3);
        synth.processChunk(in.ptrs, 2, 2, kBlock);
        synth.sendMidiNote(0, 60 + i % 12, false, 0.0f, 0);
        // The calls with no input and with one input take part so that the handling of missing
        // channels is held to the same no-allocation rule.
        synth.processChunk(in.ptrs, 0, 2, kBlock);
        gain.processChunk(in.ptrs, 2, 2, kBlock);
        gain.processChunk(in.ptrs, 1, 2, kBlock);
    }
    synth.releaseHeldNotes_();
    EXPECT_EQ(scope.count(), 0u);
}

TEST_F(Vst3Host, InstrumentSoundsOnNotesAndStopsOnNoteOff) {
    Vst3Plugin synth(nullptr, WideFromUtf8(kSynth), {}, 44100, kBlock);
    EXPECT_TRUE(synth.isInstrument());
    EXPECT_FALSE(synth.isEffect());
    EXPECT_EQ(synth.getNumInputs(), 0);
    Block in;
    EXPECT_EQ(Peak(synth.processChunk(in.ptrs, 0, 2, kBlock), kBlock), 0.0f);
    synth.sendMidiNote(0, 69, true, 127.0f, 0);
    EXPECT_GT(Peak(synth.processChunk(in.ptrs, 0, 2, kBlock), kBlock), 0.1f);
    synth.sendMidiNote(0, 69, false, 0.0f, 0);
    // The block that receives the note-off is not measured. Silence is required only from the one
    // after it.
    synth.processChunk(in.ptrs, 0, 2, kBlock);
    EXPECT_EQ(Peak(synth.processChunk(in.ptrs, 0, 2, kBlock), kBlock), 0.0f);
}

// A note-off that finds the block's event list full waits for the next block instead of being lost.
TEST_F(Vst3Host, NoteOffsBeyondTheEventListAreKeptForTheNextBlock) {
    Vst3Plugin synth(nullptr, WideFromUtf8(kSynth), {}, 44100, kBlock);
    Block in;
    synth.sendMidiNote(0, 69, true, 127.0f, 0);
    synth.processChunk(in.ptrs, 0, 2, kBlock);
    // Fills every place in the block's event list with controller changes, so the note-off sent
    // next finds no room.
    for (int i = 0; i < vst3host::EventList::kCapacity; ++i) synth.sendMidiControlChange(0, 7, 100, 0);
    synth.sendMidiNote(0, 69, false, 0.0f, 0);
    // Still sounding, which shows the note-off was not delivered in this block. The next block
    // takes it, and the one after that must be silent.
    EXPECT_GT(Peak(synth.processChunk(in.ptrs, 0, 2, kBlock), kBlock), 0.1f);
    synth.processChunk(in.ptrs, 0, 2, kBlock);
    EXPECT_EQ(Peak(synth.processChunk(in.ptrs, 0, 2, kBlock), kBlock), 0.0f);
}

// Values set before a block that passes audio through unprocessed reach the next processed block.
TEST_F(Vst3Host, ParameterValuesSurviveAPassedThroughBlock) {
    Vst3Plugin gain(nullptr, WideFromUtf8(kGain), {}, 44100, kBlock);
    ASSERT_TRUE(gain.setParameter(0, 0.5));
    // 256 frames against a block size of 128. Both channel pointers share one buffer, which is
    // enough because the expected result is the caller's own pointer array, handed back
    // unprocessed.
    std::vector<float> big(kBlock * 2, 0.25f);
    float* big_ptrs[2] = {big.data(), big.data()};
    EXPECT_EQ(gain.processChunk(big_ptrs, 2, 2, kBlock * 2), big_ptrs);  // larger than the block size
    Block in(0.25f);
    // A parameter of 0.5 is a gain of 1, so 0.25 comes out unchanged. Had the value been lost with
    // the oversized block, the starting gain of 0.5 would give 0.125.
    EXPECT_FLOAT_EQ(gain.processChunk(in.ptrs, 2, 2, kBlock)[0][0], 0.25f);
}

TEST_F(Vst3Host, SnapshotsAndStateFilesRestoreTheParameter) {
    // The process id keeps test runs going on at the same time out of each other's directory.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qv_vst3_state_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    Vst3Plugin gain(nullptr, WideFromUtf8(kGain), {}, 44100, kBlock);
    Block in(1.0f);
    ASSERT_TRUE(gain.setParameter(0, 0.75));
    gain.processChunk(in.ptrs, 2, 2, kBlock);  // the processor takes the value: gain 1.5

    std::string bytes;
    ASSERT_TRUE(gain.CaptureProjectSnapshotBytes(bytes));
    // A 24-byte header, then the component's eight bytes and the controller's eight, 40 in all.
    // Bytes 8 and 16 of the header carry those two lengths, and the component's state starts at
    // offset 24 with its own tag.
    ASSERT_EQ(bytes.size(), 24u + 8u + 8u);
    EXPECT_EQ(bytes.substr(0, 4), "VTSC");
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(bytes[8], 8);   // component state
    EXPECT_EQ(bytes[16], 8);  // controller state
    EXPECT_EQ(bytes.substr(24, 4), "QVTS");

    const std::string file = (dir / "gain.vstate").string();
    ASSERT_TRUE(gain.SaveChunk(file.c_str()));
    // The file holds exactly the bytes of the in-memory snapshot, so either can be compared with
    // the other.
    EXPECT_EQ(ReadFile(file), bytes);
    // The write went through a temporary file that is gone now.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    // Missing parent directories are not created. This and the empty path are reported by the
    // return value, not by an exception.
    EXPECT_FALSE(gain.SaveChunk((dir / "no" / "such" / "dir.vstate").string().c_str()));
    EXPECT_FALSE(gain.SaveChunk(""));

    // Moves the gain away from the saved 1.5 to 0.5, so the 1.5 measured after LoadChunk can only
    // come from the file.
    ASSERT_TRUE(gain.setParameter(0, 0.25));
    EXPECT_FLOAT_EQ(gain.processChunk(in.ptrs, 2, 2, kBlock)[0][0], 0.5f);
    gain.LoadChunk(file.c_str());
    EXPECT_FLOAT_EQ(gain.processChunk(in.ptrs, 2, 2, kBlock)[0][0], 1.5f);

    // A legacy file holds the component's state alone.
    const std::string legacy = (dir / "legacy.bin").string();
    {
        // The inner scope closes the stream, and so flushes it, before LoadChunk reads the file.
        // The content is the four-character tag and a float of 0.125, which gives a gain of 0.25.
        std::ofstream out(legacy, std::ios::binary);
        const float value = 0.125f;
        out.write("QVTS", 4);
        out.write(reinterpret_cast<const char*>(&value), 4);
    }
    gain.LoadChunk(legacy.c_str());
    EXPECT_FLOAT_EQ(gain.processChunk(in.ptrs, 2, 2, kBlock)[0][0], 0.25f);
    // Files that hold nothing usable leave the state alone.
    const std::string empty = (dir / "empty.bin").string();
    std::ofstream(empty).close();
    gain.LoadChunk(empty.c_str());
    gain.LoadChunk((dir / "absent.bin").string().c_str());
    EXPECT_FLOAT_EQ(gain.processChunk(in.ptrs, 2, 2, kBlock)[0][0], 0.25f);
    std::filesystem::remove_all(dir);
}

TEST_F(Vst3Host, TeardownRunsOnceInTheSpecifiedOrder) {
    ModuleLog log(kSynth);
    ASSERT_NE(log.handle, nullptr);
    // Held by pointer so that the destructor can be run inside the test, before the log is read
    // for the last time.
    auto synth = std::make_unique<Vst3Plugin>(nullptr, WideFromUtf8(kSynth), EditorParentHandle{}, 44100, kBlock);
    EXPECT_EQ(log.text(),
              "ModuleEntry;initialize;setComponentHandler;setupProcessing;setActive(1);setProcessing(1);");
    log.reset();
    synth->cleanup();
    // The instrument gets its silent warm-up before processing stops; the module is left last.
    EXPECT_EQ(log.text(),
              "setProcessing(0);setComponentHandler(null);setActive(0);terminate;destroyed;ModuleExit;");
    EXPECT_FALSE(synth->isLoaded());
    Block in;
    EXPECT_EQ(synth->processChunk(in.ptrs, 0, 2, kBlock), nullptr);
    log.reset();
    // Cleanup has already happened, so neither this second call nor the destructor may reach the
    // plug-in again. The empty log proves both at once.
    synth->cleanup();
    synth.reset();
    EXPECT_EQ(log.text(), "");
}

TEST(Vst3Text, PathOrNameContainsIgnoresCaseAndEmptyNeedles) {
    EXPECT_TRUE(PathOrNameContains(L"/p/MASSIVE X.vst3", L"Synth", L"massive"));
    EXPECT_TRUE(PathOrNameContains(L"/p/a.vst3", L"Reaktor 6", L"reaktor"));
    EXPECT_FALSE(PathOrNameContains(L"/p/a.vst3", L"b", L""));
    // 0xD800 is half of a surrogate pair with no partner, so it becomes U+FFFD, the bytes EF BF
    // BD. The literal is split because a "b" right after \xBD would be read as another hexadecimal
    // digit.
    EXPECT_EQ(Utf16ToUtf8Replacing(std::wstring{L'a', static_cast<wchar_t>(0xD800), L'b'}), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(Utf16ToUtf8Replacing(L"Caf\u00e9"), "Caf\xC3\xA9");
}

// Creation through the slot holder: at once on the user-interface thread, posted there otherwise.
TEST_F(Vst3Host, SlotHolderCreatesOnTheUserInterfaceThreadAndReportsTheOutcome) {
    struct Case {
        const char* what;
        PluginType type;
        std::string path;
        bool posted;
        int32_t status;
    };
    const Case cases[] = {
        {"a bundle", PluginType::VST3, kGain, false, kPluginLoadPublished},
        {"a bundle from the core thread", PluginType::VST3, kGain, true, kPluginLoadPublished},
        {"an empty path", PluginType::VST3, "", false, kPluginLoadFailed},
        {"a missing file", PluginType::VST3, kVst3Dir + "/Nope.vst3", false, kPluginLoadFailed},
        {"a VST 2 module", PluginType::VST2, kGain, false, kPluginLoadFailed},
        {"a built-in effect without its creator", PluginType::NATIVE, "native:gain", false, kPluginLoadFailed},
        {"a bundle that fails to initialise", PluginType::VST3, kVst3Dir, true, kPluginLoadFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginFactory holder;
        // Off the user-interface thread, createPlugin only records the request and posts the work.
        // The slot stays empty until RunPosted, and a failure is likewise reported only then.
        g_on_ui = !c.posted;
        holder.createPlugin(c.type, WideFromUtf8(c.path), 44100, kBlock, 0);
        if (c.posted) {
            EXPECT_EQ(holder.getLoadStatus(), kPluginLoadRequested);
            EXPECT_FALSE(holder.hasPlugin());
            RunPosted();
        }
        EXPECT_EQ(holder.getLoadStatus(), c.status);
        EXPECT_EQ(holder.hasPlugin(), c.status == kPluginLoadPublished);
        if (holder.hasPlugin()) EXPECT_EQ(holder.getPlugin()->owner, &holder);
    }
}

TEST_F(Vst3Host, BuiltInEffectsComeFromTheInstalledCreator) {
    // Static storage lets the lambda record the id without capturing anything.
    static std::wstring seen;
    InstallNativePluginCreator([](PluginFactory* owner, const std::wstring& id, double, int) -> std::shared_ptr<IPlugin> {
        seen = id;
        if (id != L"native:gain") return nullptr;
        auto plugin = std::make_shared<FakePlugin>(owner);
        plugin->loaded = true;
        return plugin;
    });
    PluginFactory holder;
    holder.createPlugin(PluginType::NATIVE, L"native:gain", 44100, kBlock, 3);
    EXPECT_EQ(holder.getLoadStatus(), kPluginLoadPublished);
    EXPECT_EQ(seen, L"native:gain");
    // Creating into an occupied slot clears the bypass and removes the old plug-in first.
    holder.setBypassed(true);
    // The creator returns null for this id. The slot ends up empty, not with the earlier effect
    // back in it, and the bypass set just above is gone although the creation failed.
    holder.createPlugin(PluginType::NATIVE, L"native:nothing", 44100, kBlock, 3);
    EXPECT_EQ(holder.getLoadStatus(), kPluginLoadFailed);
    EXPECT_FALSE(holder.hasPlugin());
    EXPECT_FALSE(holder.isBypassed());
}

// Show and Hide called away from the user-interface thread (the master's slots ask from the core thread)
// run there later, holding the plug-in, and only while its slot still holds it.
TEST_F(Vst3Host, EditorCallsFromOtherThreadsArePostedWhileTheSlotHoldsThePlugin) {
    PluginFactory holder;
    holder.createPlugin(PluginType::VST3, WideFromUtf8(kGain), 44100, kBlock, 0);
    std::shared_ptr<IPlugin> gain = holder.getPlugin();
    ASSERT_TRUE(gain);
    g_on_ui = false;
    gain->Show();
    gain->Hide();
    EXPECT_EQ(g_posted.size(), 2u);
    std::weak_ptr<IPlugin> watched = gain;
    // The slot gives up the plug-in here and the test drops its own reference next, which leaves
    // the two posted calls as its only owners. Running them releases it, so the weak pointer then
    // expires.
    holder.exchangePlugin(std::make_shared<FakePlugin>());
    gain.reset();
    EXPECT_FALSE(watched.expired()) << "a posted call keeps the plug-in alive until it has run";
    RunPosted();
    EXPECT_TRUE(watched.expired());

    // A plug-in its slot no longer holds posts nothing.
    Vst3Plugin loose(&holder, WideFromUtf8(kGain), {}, 44100, kBlock);
    loose.Show();
    loose.Hide();
    EXPECT_TRUE(g_posted.empty());
}

TEST_F(Vst3Host, DeferredSnapshotApplyRunsOnceForThePluginItWasScheduledFor) {
    const std::string file = (std::filesystem::temp_directory_path() / ("qv_vst3_deferred_" + std::to_string(getpid()))).string();
    PluginFactory holder;
    holder.createPlugin(PluginType::VST3, WideFromUtf8(kGain), 44100, kBlock, 0);
    std::shared_ptr<IPlugin> gain = holder.getPlugin();
    ASSERT_TRUE(gain);
    ASSERT_TRUE(gain->setParameter(0, 0.5));
    Block in(1.0f);
    // The processor must take the value in a block before the save. The file then holds 0.5, a
    // gain of 1, and the value is set to 0 afterwards so that a successful apply can be heard.
    gain->processChunk(in.ptrs, 2, 2, kBlock);
    ASSERT_TRUE(gain->SaveChunk(file.c_str()));
    gain->setParameter(0, 0.0);
    EXPECT_FLOAT_EQ(gain->processChunk(in.ptrs, 2, 2, kBlock)[0][0], 0.0f);

    g_on_ui = false;
    // Only schedules the work: the status stays at scheduled, and a second request is refused,
    // until the posted task has run.
    EXPECT_TRUE(holder.beginDeferredSnapshotApply(file));
    EXPECT_FALSE(holder.beginDeferredSnapshotApply(file));  // one at a time
    EXPECT_EQ(holder.getDeferredSnapshotStatus(), kSnapshotScheduled);
    RunPosted();
    EXPECT_EQ(holder.getDeferredSnapshotStatus(), kSnapshotApplied);
    EXPECT_FLOAT_EQ(gain->processChunk(in.ptrs, 2, 2, kBlock)[0][0], 1.0f);

    // The plug-in was replaced before the task ran: the apply is abandoned.
    holder.resetDeferredSnapshotStatus_();
    EXPECT_TRUE(holder.beginDeferredSnapshotApply(file));
    // The task is already queued for the first plug-in when the slot changes hands. It must end as
    // failed and must not apply the file to the replacement.
    holder.exchangePlugin(std::make_shared<FakePlugin>());
    RunPosted();
    EXPECT_EQ(holder.getDeferredSnapshotStatus(), kSnapshotFailed);
    std::filesystem::remove(file);
}
