// The VST 2 host: state files (header bytes, malformed inputs, atomic writes), the host against the
// in-tree fake module (entry point and magic, MIDI channels, transport, automation, chunks,
// allocation-free blocks) and against Debian's DPF plug-ins when they are installed.
#include "plugins/vst2_plugin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/alloc_counter.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_folders.h"
#include "plugins/vst2_chunk_file.h"
#include "plugins/vst3_host_objects.h"

namespace fs = std::filesystem;

namespace {

// These strings are built from one another when the program starts, in the order written, so the
// folder must stay above the two modules made from it.
const std::string kVst2Dir = QUILLVAR_TEST_VST2_DIR;
const std::string kFake = kVst2Dir + "/QvFakeVst2.so";
const std::string kNotVst2 = kVst2Dir + "/QvNotVst2.so";
const std::string kMVerb = "/usr/lib/vst/MVerb-vst.so";
const std::string kEq = "/usr/lib/vst/3BandEQ-vst.so";
const std::string kKars = "/usr/lib/vst/Kars-vst.so";
// The block size given to each host built here and the length Block() feeds it, so transport
// positions come out as multiples of 256.
constexpr int kBlock = 256;

// Counts whichever thread asks as the UI thread, so the tests can call the host directly from the
// test body.
bool OnUi() { return true; }
int g_marks = 0;
void MarkModified() { ++g_marks; }

// Widens byte by byte, which is right for ASCII paths only; a multi-byte UTF-8 character would
// become several wrong ones.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A folder of its own for one test. The process id separates test programs running at the same
// time, and the counter separates folders within one program.
class TempFolder {
public:
    TempFolder() {
        path_ = fs::temp_directory_path() /
                ("qv_vst2_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Counts direct entries only, without descending, which is enough to notice a temporary file
    // left beside the real one.
    size_t count() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(path_), fs::directory_iterator()));
    }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

// Reads the fake module's own log (the host loads the same module, so both see one copy).
struct FakeLog {
    // Opening the same path again gives another reference to the module already mapped, not a
    // second copy. Tests declare the log before the plug-in, so it is destroyed last and the
    // module's data stays readable after the host has let go. The pointers stay null if the open
    // fails; each test first asserts that the host loaded the same file.
    FakeLog() {
        handle = dlopen(kFake.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        midiCount = reinterpret_cast<int (*)()>(dlsym(handle, "FakeVst2MidiCount"));
        midi = reinterpret_cast<uint32_t (*)(int)>(dlsym(handle, "FakeVst2Midi"));
        positionCount = reinterpret_cast<int (*)()>(dlsym(handle, "FakeVst2PositionCount"));
        position = reinterpret_cast<double (*)(int)>(dlsym(handle, "FakeVst2Position"));
        calls = reinterpret_cast<const char* (*)()>(dlsym(handle, "FakeVst2Calls"));
        lastSetChunkSize = reinterpret_cast<int (*)()>(dlsym(handle, "FakeVst2LastSetChunkSize"));
    }
    ~FakeLog() {
        if (handle != nullptr) dlclose(handle);
    }
    void* handle = nullptr;
    int (*midiCount)() = nullptr;
    uint32_t (*midi)(int) = nullptr;
    int (*positionCount)() = nullptr;
    double (*position)(int) = nullptr;
    const char* (*calls)() = nullptr;
    int (*lastSetChunkSize)() = nullptr;
};

class Vst2Host : public ::testing::Test {
protected:
    // Queues come first, then the hooks and context, and the edit hooks last; TearDown undoes this
    // in exact reverse. The mark counter is cleared before its hook is installed, so each test
    // counts from zero.
    void SetUp() override {
        CreateUiBusQueues();
        UiRuntimeHooks hooks;
        hooks.isUiThread = &OnUi;
        PublishUiRuntimeHooks(hooks);
        UiRuntimeContext context;
        context.published = true;
        SetUiRuntimeContext(context);
        g_marks = 0;
        vst3host::SetVst3EditSessionHooks({nullptr, &MarkModified});
    }
    void TearDown() override {
        vst3host::SetVst3EditSessionHooks({});
        ClearUiRuntimeContext();
        UnpublishUiRuntimeHooks();
        DestroyUiBusQueues();
    }

    // Gives null when the module could not be loaded. A module that loads but is no plug-in makes
    // the constructor throw instead, and that exception passes through to the caller.
    static std::unique_ptr<Vst2Plugin> Load(const std::string& path) {
        auto plugin = std::make_unique<Vst2Plugin>(nullptr, Wide(path), EditorParentHandle{}, 44100, kBlock);
        return plugin->isLoaded() ? std::move(plugin) : nullptr;
    }

    // One block of a constant input; returns the output's left channel.
    static std::vector<float> Block(IPlugin& plugin, float level) {
        std::vector<float> left(kBlock, level), right(kBlock, level);
        float* in[2] = {left.data(), right.data()};
        float** out = plugin.processChunk(in, 2, 2, kBlock);
        // The samples are copied before returning because the host may hand back the input array
        // itself, whose buffers end with this function.
        return std::vector<float>(out[0], out[0] + kBlock);
    }
};

}  // namespace

// --- state files -----------------------------------------------------------------------------------

TEST(Vst2ChunkFile, BankHeaderBytesAreTheBigEndianLayout) {
    Vst2BankIdentity id;
    id.uniqueId = 0x51764B31;
    id.version = 0x0102;
    id.numPrograms = 3;
    const auto h = BuildVst2BankHeader(id, 0x1234);
    // The second field is the size of all that follows it: the 160-byte header less its first 8
    // bytes, plus the chunk, so 152 + 0x1234 = 0x12CC. The identity then fills bytes 16 to 27: id,
    // version and program count.
    const uint8_t expected_head[32] = {'C',  'c',  'n', 'K', 0x00, 0x00, 0x12, 0xCC, 'F',  'B', 'C',
                                       'h',  0,    0,   0,   2,    0x51, 0x76, 0x4B, 0x31, 0,   0,
                                       0x01, 0x02, 0,   0,   0,    3,    0,    0,    0,    0};
    EXPECT_EQ(std::memcmp(h.data(), expected_head, 32), 0);
    // ASSERT stops at the first wrong byte, so a shifted layout gives one message and not over a
    // hundred.
    for (size_t i = 32; i < 156; ++i) ASSERT_EQ(h[i], 0) << "future byte " << i;
    // The chunk's own size takes the last four header bytes, 156 to 159, so the chunk starts at
    // byte 160.
    const uint8_t expected_size[4] = {0, 0, 0x12, 0x34};
    EXPECT_EQ(std::memcmp(h.data() + 156, expected_size, 4), 0);
}

TEST(Vst2ChunkFile, ReadsBanksRawChunksAndParameterFiles) {
    TempFolder dir;
    const std::vector<uint8_t> chunk = {1, 2, 3, 4, 5};
    const std::vector<uint8_t> bank = BuildVst2BankFile({}, chunk.data(), chunk.size());
    std::vector<uint8_t> oversized = bank;
    // Byte 159 is the low byte of the big-endian chunk size, so the claim rises from 5 to 200
    // while 5 bytes follow.
    oversized[159] = 200;  // the header claims more chunk than the file holds
    std::vector<uint8_t> wrong_magic = bank;
    wrong_magic[8] = 'X';
    const std::vector<uint8_t> raw(100, 0x5A);
    // `handed` is what the reader must return: only the chunk for a well-formed bank, otherwise
    // the file unchanged, header included, since it may be a raw chunk.
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::vector<uint8_t> handed;
    } cases[] = {
        {"bank", bank, chunk},
        {"raw 100 bytes", raw, raw},
        {"chunk size beyond the file", oversized, oversized},
        {"other magic", wrong_magic, wrong_magic},
    };
    for (const Case& c : cases) {
        // One name serves all cases; WriteBytes truncates, so the 165-byte bank leaves no tail
        // behind the 100 raw bytes.
        const std::string path = dir.file("case.fxb");
        WriteBytes(path, c.file);
        const Vst2StateFile state = ReadVst2StateFile(path);
        EXPECT_EQ(state.kind, Vst2StateKind::Chunk) << c.name;
        EXPECT_EQ(state.bytes, c.handed) << c.name;
    }
    const std::string params = dir.file("params.fxb");
    // These values are exact in binary, so they can be compared for equality after the round trip.
    WriteBytes(params, BuildVst2ParameterFile({}, {0.25f, 1.0f, 0.0f}));
    const Vst2StateFile p = ReadVst2StateFile(params);
    ASSERT_EQ(p.kind, Vst2StateKind::Parameters);
    EXPECT_EQ(p.values, (std::vector<float>{0.25f, 1.0f, 0.0f}));
}

TEST(Vst2ChunkFile, RefusesUnreadableFilesWithAReason) {
    TempFolder dir;
    std::vector<uint8_t> lying_params = BuildVst2ParameterFile({}, {0.5f});
    // Byte 27 is the low byte of the big-endian count, which was 1.
    lying_params[27] = 50;  // claims 50 values, holds one
    struct Case {
        const char* name;
        bool create;
        std::vector<uint8_t> file;
        const char* error;
    } cases[] = {
        {"missing", false, {}, "open_failed"},
        {"empty", true, {}, "empty_file"},
        {"parameter count beyond the file", true, lying_params, "bad_parameter_count"},
    };
    for (const Case& c : cases) {
        // Each case has its own file name, so "missing" cannot find a file written by another
        // case.
        const std::string path = dir.file(std::string(c.name) + ".fxb");
        if (c.create) WriteBytes(path, c.file);
        const Vst2StateFile state = ReadVst2StateFile(path);
        EXPECT_EQ(state.kind, Vst2StateKind::Refused) << c.name;
        EXPECT_EQ(state.error, c.error) << c.name;
    }
}

TEST(Vst2ChunkFile, AtomicWriteReplacesWholeOrLeavesNothing) {
    TempFolder dir;
    const std::string path = dir.file("state.fxb");
    // An older file is put there first, so the write has to replace something and none of its
    // bytes may remain.
    WriteBytes(path, {9, 9, 9});
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(path, {1, 2, 3, 4}, &error));
    EXPECT_EQ(ReadAll(path), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(dir.count(), 1u) << "no temporary file stays behind";
    // The missing parent folders must not be created: the write fails, and the folder still holds
    // just the one file.
    EXPECT_FALSE(WriteFileAtomically(dir.file("no/such/folder/state.fxb"), {1}, &error));
    EXPECT_EQ(error, "open_failed");
    EXPECT_EQ(dir.count(), 1u);
}

TEST(Vst2Folders, ModulesCountOnlyInsideTheVst2Folders) {
    // IsVst2ModulePath judges the path text, as none of these files needs to exist. The extension
    // is matched without regard to case, and a library inside a .vst3 bundle does not count.
    EXPECT_TRUE(IsVst2ModulePath("/x/Plug.so"));
    EXPECT_TRUE(IsVst2ModulePath("/x/Plug.DLL"));
    EXPECT_FALSE(IsVst2ModulePath("/x/Plug.vst3/Contents/x86_64-linux/Plug.so"));
    EXPECT_FALSE(IsVst2ModulePath("/x/Plug.vst3"));
    EXPECT_FALSE(IsVst2ModuleInPluginFolders(kFake)) << "the build folder is no plug-in folder";
    if (fs::exists(kMVerb)) {
        EXPECT_TRUE(IsVst2ModuleInPluginFolders(kMVerb));
        // The text begins with a plug-in folder, but the parent steps lead to /etc/passwd, so a
        // plain prefix comparison would not be enough.
        EXPECT_FALSE(IsVst2ModuleInPluginFolders("/usr/lib/vst/../vst/../../../etc/passwd"));
    }
}

// --- the host against the fake module ---------------------------------------------------------------

TEST_F(Vst2Host, AModuleThatIsNotAPluginIsUnloadedBeforeTheError) {
    // A missing file would not throw but only leave the plug-in unloaded, so the module has to
    // exist for the next check to mean anything.
    ASSERT_TRUE(fs::exists(kNotVst2));
    EXPECT_THROW(Vst2Plugin(nullptr, Wide(kNotVst2), EditorParentHandle{}, 44100, kBlock),
                 std::runtime_error);
    // RTLD_NOLOAD yields a handle only if the module is still mapped; a plain dlopen would map it
    // again and prove nothing. As the constructor threw, no destructor ran, so the constructor
    // itself must have unloaded it. A handle found here is a new reference and needs its own
    // dlclose.
    void* still = dlopen(kNotVst2.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr) << "the module stayed mapped";
    if (still != nullptr) dlclose(still);
    // A missing module or a library without an entry point is simply not loaded.
    EXPECT_FALSE(
        Vst2Plugin(nullptr, L"/nonexistent/Plug.so", EditorParentHandle{}, 44100, kBlock).isLoaded());
}

TEST_F(Vst2Host, LoadsOpensAndClassifies) {
    FakeLog log;
    auto plugin = Load(kFake);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName(), L"QvFakeVst2");
    EXPECT_EQ(plugin->getType(), PluginType::VST2);
    EXPECT_TRUE(plugin->isEffect());
    EXPECT_EQ(plugin->getNumInputs(), 2);
    EXPECT_EQ(plugin->parameterCount(), 2);
    // effOpen, sample rate, block size, precision, resume, start; then the name.
    EXPECT_EQ(std::string(log.calls()), "0;10;11;77;12;71;45;");
    // The second call must add nothing to the log, which the log's own module handle keeps
    // readable after the first one.
    plugin->cleanup();
    plugin->cleanup();
    EXPECT_EQ(std::string(log.calls()), "0;10;11;77;12;71;45;72;12;1;") << "teardown runs once";
}

TEST_F(Vst2Host, MidiChannelsAreMaskedAndNotesOffReachThePluginAtOnce) {
    FakeLog log;
    auto plugin = Load(kFake);
    ASSERT_NE(plugin, nullptr);
    // 17 & 15 is 1, giving status 0x91. Added unmasked, 0x90 + 17 would be 0xA1, a different kind
    // of message.
    plugin->sendMidiNote(17, 60, true, 100.0f, 0);  // channel 17 must not become another status
    plugin->sendMidiControlChange(3, 7, 90, 5);
    // Queued messages reach the plug-in with the next block, so one has to run before the log is
    // read.
    Block(*plugin, 0.0f);
    ASSERT_EQ(log.midiCount(), 2);
    // Messages are packed with the status in the low byte, then the two data bytes.
    EXPECT_EQ(log.midi(0), 0x91u | (60u << 8) | (100u << 16));
    EXPECT_EQ(log.midi(1), 0xB3u | (7u << 8) | (90u << 16));
    // Only records the note as held and sends nothing, as the total below shows.
    plugin->trackActiveNote(2, 64, 0, 0, 0);
    plugin->sendAllNotesOff();
    // The 2 earlier messages, 1 note off and 16 channels times 2 controllers make 35, so the last
    // index is 34. No block runs in between: waiting for one would leave notes sounding when
    // processing has stopped.
    ASSERT_EQ(log.midiCount(), 2 + 1 + 32) << "held note off and two controllers per channel, delivered now";
    EXPECT_EQ(log.midi(2), 0x82u | (64u << 8));
    EXPECT_EQ(log.midi(3), 0xB0u | (123u << 8));
    EXPECT_EQ(log.midi(34), 0xBFu | (120u << 8));
}

TEST_F(Vst2Host, TransportPositionAdvancesWithEveryPlayingBlock) {
    FakeLog log;
    auto plugin = Load(kFake);
    ASSERT_NE(plugin, nullptr);
    // Positions are read relative to this count, so earlier entries in the log do no harm.
    const int before = log.positionCount();
    for (int i = 0; i < 3; ++i) Block(*plugin, 0.0f);
    plugin->stopTransport();
    Block(*plugin, 0.0f);
    // The transport already runs after loading. Each block reports its position before advancing,
    // so the blocks see 0, 256 and 512, and the stopped fourth sees 768 and leaves it there.
    ASSERT_EQ(log.positionCount() - before, 4);
    EXPECT_EQ(log.position(before + 0), 0.0);
    EXPECT_EQ(log.position(before + 1), kBlock);
    EXPECT_EQ(log.position(before + 2), 2.0 * kBlock);
    EXPECT_EQ(log.position(before + 3), 3.0 * kBlock) << "a stopped transport stands still";
    EXPECT_EQ(plugin->getTransportPosition(), 3 * kBlock);
    // Starting rewinds to zero; it does not resume at 768.
    plugin->startTransport();
    EXPECT_EQ(plugin->getTransportPosition(), 0);
}

TEST_F(Vst2Host, TimeInfoReportsTransportChangesOnce) {
    auto plugin = Load(kFake);
    ASSERT_NE(plugin, nullptr);
    // Asking for the time also uses up the changed flag, so each call affects what the next one
    // returns.
    auto flags = [&] {
        return reinterpret_cast<vst2::VstTimeInfo*>(
                   plugin->hostCallback(vst2::audioMasterGetTime, 0, 0, nullptr, 0))
            ->flags;
    };
    plugin->stopTransport();
    // Uses up the change from the stop, so the next answer can only report the start.
    flags();
    plugin->startTransport();
    EXPECT_EQ(flags(), 0x2600 | vst2::kVstTransportPlaying | vst2::kVstTransportChanged);
    EXPECT_EQ(flags(), 0x2600 | vst2::kVstTransportPlaying);
    plugin->stopTransport();
    EXPECT_EQ(flags(), 0x2600 | vst2::kVstTransportChanged);
    EXPECT_EQ(plugin->hostCallback(vst2::audioMasterCanDo, 0, 0, const_cast<char*>("sizeWindow"), 0), 1);
    EXPECT_EQ(plugin->hostCallback(vst2::audioMasterCanDo, 0, 0, const_cast<char*>("offline"), 0), 0);
}

TEST_F(Vst2Host, AutomationFromThePluginBecomesOneHistoryCommandAndTheHostsOwnEchoNone) {
    auto plugin = Load(kFake);
    ASSERT_NE(plugin, nullptr);
    plugin->songInstanceId = 9;
    UiCommand cmd;
    // Empties the queue of whatever loading posted, so that what is popped later comes from this
    // test.
    while (TryPopUiCommand(cmd)) {
    }
    ASSERT_TRUE(plugin->setParameter(0, 0.8));  // the fake echoes it back as automation
    EXPECT_FALSE(TryPopUiCommand(cmd)) << "the host's own change is no edit of the plug-in";
    EXPECT_FLOAT_EQ(plugin->cachedParameter(0), 0.8f);
    // Parameter 1 still has its initial 0.25, which the command must carry as the old value for
    // undo.
    plugin->hostCallback(vst2::audioMasterAutomate, 1, 0, nullptr, 0.75f);
    plugin->hostCallback(vst2::audioMasterAutomate, 1, 0, nullptr, 0.75f);  // unchanged: nothing
    plugin->hostCallback(vst2::audioMasterAutomate, 5, 0, nullptr, 0.1f);   // no such parameter
    int edits = 0;
    while (TryPopUiCommand(cmd)) {
        // Other commands may share the queue; they are popped and ignored, and only this kind is
        // counted.
        if (const auto* p = cmd.get_if<143>()) {
            ++edits;
            EXPECT_EQ(p->plugin, static_cast<const void*>(plugin.get()));
            EXPECT_EQ(p->sessionInstanceId, 9u);
            EXPECT_EQ(p->parameter, 1u);
            EXPECT_DOUBLE_EQ(p->oldValue, 0.25);
            EXPECT_DOUBLE_EQ(p->newValue, 0.75);
            EXPECT_EQ(p->continuous, 1);
        }
    }
    EXPECT_EQ(edits, 1);
    EXPECT_GE(g_marks, 3) << "every automation marks the song modified";
    // With two parameters, index 2 is the first one out of range.
    EXPECT_FALSE(plugin->setParameter(2, 0.5));
    EXPECT_FALSE(plugin->setParameter(0, std::nan("")));
}

TEST_F(Vst2Host, ChunkRoundTripGivesThePluginItsOwnBytesBack) {
    FakeLog log;
    TempFolder dir;
    auto plugin = Load(kFake);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->setParameter(0, 0.125));
    const std::string path = dir.file("Track_1_VstSlot_0.fxb");
    ASSERT_TRUE(plugin->SaveChunk(path.c_str()));
    const std::vector<uint8_t> file = ReadAll(path);
    // The 160-byte header and the fake's 12-byte chunk, with no padding between them.
    ASSERT_EQ(file.size(), 160u + 12u);
    EXPECT_EQ(std::memcmp(file.data() + 160, "QVFK", 4), 0);
    EXPECT_EQ(file[19], 'k') << "the plug-in's id is in the header";
    // Moves the value away first, so the load has something to restore.
    ASSERT_TRUE(plugin->setParameter(0, 0.9));
    plugin->LoadChunk(path.c_str());
    // 12 and not 172: the header is stripped before the plug-in gets its bytes.
    EXPECT_EQ(log.lastSetChunkSize(), 12);
    EXPECT_FLOAT_EQ(plugin->cachedParameter(0), 0.125f) << "the cache follows the applied state";
    // The fake's gain is twice parameter 0, so an input of 1.0 comes out as 2 x 0.125 = 0.25. This
    // shows that the plug-in took the state, not just the host's cache.
    EXPECT_NEAR(Block(*plugin, 1.0f)[0], 0.25f, 1e-6);
    // A raw file is handed over whole.
    const std::string raw = dir.file("raw.fxb");
    WriteBytes(raw, std::vector<uint8_t>(100, 1));
    plugin->LoadChunk(raw.c_str());
    EXPECT_EQ(log.lastSetChunkSize(), 100);
}

TEST_F(Vst2Host, BlocksWithMidiAllocateNothing) {
    auto plugin = Load(kFake);
    ASSERT_NE(plugin, nullptr);
    std::vector<float> left(kBlock, 0.5f), right(kBlock, 0.5f);
    float* in[2] = {left.data(), right.data()};
    // Runs before counting starts, so one-time work in the first block is not held against the
    // later ones.
    plugin->processChunk(in, 2, 2, kBlock);
    AllocationScope scope;
    for (int i = 0; i < 50; ++i) {
        // Even rounds start notes 40 to 79 and odd rounds end them, each at its own sample offset,
        // so every block carries 40 messages.
        for (int n = 0; n < 40; ++n) plugin->sendMidiNote(0, 40 + n, (i & 1) == 0, 90.0f, n);
        plugin->processChunk(in, 2, 2, kBlock);
    }
    plugin->sendAllNotesOff();
    EXPECT_EQ(scope.count(), 0u);
}

TEST_F(Vst2Host, UnusableBlocksPassTheInputThrough) {
    auto plugin = Load(kFake);
    ASSERT_NE(plugin, nullptr);
    // Twice the block size, so the overlong call still points at valid samples.
    std::vector<float> mono(kBlock * 2, 1.0f);
    float* in[1] = {mono.data()};
    // Compares the pointers: a refused block returns the caller's own array, not a copy.
    EXPECT_EQ(plugin->processChunk(in, 1, 2, kBlock * 2), in) << "longer than the block size";
    float** out = plugin->processChunk(in, 1, 2, kBlock);
    // Must stop the test on failure: the input array has one channel, so reading out[1] from it
    // would run past its end.
    ASSERT_NE(out, in);
    EXPECT_NEAR(out[1][0], 1.0f, 1e-6) << "a mono source feeds both inputs (gain 0.5 x 2)";
}

TEST_F(Vst2Host, TheFactoryBuildsVst2PluginsWhenTheOptionIsOn) {
    if (!Vst2SupportEnabled()) GTEST_SKIP() << "built without VST 2 support";
    PluginFactory factory;
    factory.createPlugin(PluginType::VST2, Wide(kFake), 44100, kBlock, 0);
    ASSERT_EQ(factory.getLoadStatus(), kPluginLoadPublished);
    EXPECT_EQ(factory.getPlugin()->getType(), PluginType::VST2);
    // The constructor's exception must end up as a status here, and the fake published before must
    // not remain as the current plug-in.
    factory.createPlugin(PluginType::VST2, Wide(kNotVst2), 44100, kBlock, 0);
    EXPECT_EQ(factory.getLoadStatus(), kPluginLoadFailed);
    EXPECT_FALSE(factory.hasPlugin());
}

// --- Debian's DPF plug-ins -------------------------------------------------------------------------

TEST_F(Vst2Host, DpfPluginsLoadProcessAndKeepTheirParametersThroughAStateFile) {
    // All three are checked before any is loaded, so the test is skipped as a whole and never
    // halfway through.
    for (const std::string& path : {kMVerb, kEq, kKars}) {
        if (!fs::exists(path)) GTEST_SKIP() << path << " is missing: install dpf-plugins-vst";
    }
    TempFolder dir;
    for (const std::string& path : {kMVerb, kEq, kKars}) {
        SCOPED_TRACE(path);
        auto plugin = Load(path);
        ASSERT_NE(plugin, nullptr);
        EXPECT_FALSE(plugin->getName().empty());
        EXPECT_EQ(plugin->isInstrument(), path == kKars);
        ASSERT_GT(plugin->parameterCount(), 0);
        // The instrument gets silent input below, so this note is its only source of sound.
        if (plugin->isInstrument()) plugin->sendMidiNote(0, 60, true, 100.0f, 0);
        // Squares are summed so that positive and negative samples cannot cancel; eight blocks
        // give a delayed or slowly rising output time to appear.
        float energy = 0.0f;
        for (int i = 0; i < 8; ++i)
            for (float v : Block(*plugin, path == kKars ? 0.0f : 0.3f)) energy += v * v;
        EXPECT_GT(energy, 0.0f) << "the plug-in made sound";
        const int last = plugin->parameterCount() - 1;
        ASSERT_TRUE(plugin->setParameter(last, 0.3125));
        const std::string file = dir.file(fs::path(path).stem().string() + ".fxb");
        ASSERT_TRUE(plugin->SaveChunk(file.c_str()));
        // Read before the instance goes away, and used instead of 0.3125 so that both instances
        // are compared by what the host cached.
        const float set = plugin->cachedParameter(last);
        plugin.reset();
        auto again = Load(path);
        ASSERT_NE(again, nullptr);
        // If a fresh instance already had this value, the comparison after loading would pass even
        // with a load that did nothing.
        EXPECT_NE(again->cachedParameter(last), set) << "a fresh instance starts elsewhere";
        again->LoadChunk(file.c_str());
        EXPECT_FLOAT_EQ(again->cachedParameter(last), set);
    }
}
