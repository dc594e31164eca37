// The VST 3 host with plug-ins whose component and controller are separate objects that talk only
// through the host's messages: the host makes the messages and attribute lists, connects the two
// halves and disconnects them before terminating them; a value the host sets, and an edit made in the
// plug-in's editor, reach the processor (and the edit the session history, once). Processing hands
// every plug-in the output lists of the processing contract, so none writes to standard error from
// the audio thread, and the processor's output parameters reach the controller.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/alloc_counter.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "plugins/plugin_text.h"
#include "plugins/vst3_abi.h"
#include "plugins/vst3_host_objects.h"
#include "plugins/vst3_module.h"
#include "plugins/vst3_plugin.h"

namespace {

const std::string kMessages = std::string(QUILLVAR_TEST_MESSAGES_VST3_DIR) + "/QvTestMessages.vst3";
const std::string kGain = std::string(QUILLVAR_TEST_VST3_DIR) + "/QvTestGain.vst3";
const std::string kSynth = std::string(QUILLVAR_TEST_VST3_DIR) + "/QvTestSynth.vst3";
constexpr int kBlock = 128;

bool OnUi() { return true; }

// The test plug-in's own functions, from the module the host loads (the same handle).
struct MessagesAccess {
    MessagesAccess() {
        handle = dlopen(Vst3BinaryPath(kMessages).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        log = reinterpret_cast<const char* (*)()>(dlsym(handle, "QvTestPluginCallLog"));
        reset = reinterpret_cast<void (*)()>(dlsym(handle, "QvTestPluginResetLog"));
        drag = reinterpret_cast<bool (*)(double, double)>(dlsym(handle, "QvTestMessagesEditorDrag"));
        processor = reinterpret_cast<bool (*)(double*, int*)>(dlsym(handle, "QvTestMessagesProcessor"));
        level = reinterpret_cast<bool (*)(double*, int*)>(dlsym(handle, "QvTestMessagesControllerLevel"));
        refused = reinterpret_cast<int (*)()>(dlsym(handle, "QvTestMessagesRefused"));
        if (reset != nullptr) reset();
    }
    ~MessagesAccess() {
        if (handle != nullptr) dlclose(handle);
    }
    bool ready() const { return log && reset && drag && processor && level && refused; }
    double processorGain() const {
        double gain = -1.0;
        int messages = 0;
        processor(&gain, &messages);
        return gain;
    }
    void* handle = nullptr;
    const char* (*log)() = nullptr;
    void (*reset)() = nullptr;
    bool (*drag)(double, double) = nullptr;
    bool (*processor)(double*, int*) = nullptr;
    bool (*level)(double*, int*) = nullptr;
    int (*refused)() = nullptr;
};

struct Block {
    std::vector<float> left, right;
    float* ptrs[2];
    explicit Block(float value)
        : left(kBlock, value), right(kBlock, value), ptrs{left.data(), right.data()} {}
};

float Level(Vst3Plugin& plugin, float input) {
    Block in(input);
    float** out = plugin.processChunk(in.ptrs, 2, 2, kBlock);
    return out != nullptr ? out[0][kBlock - 1] : -1.0f;
}

class Vst3Messages : public ::testing::Test {
protected:
    void SetUp() override {
        CreateUiBusQueues();
        UiRuntimeHooks hooks;
        hooks.isUiThread = &OnUi;
        PublishUiRuntimeHooks(hooks);
        UiRuntimeContext context;
        context.published = true;
        SetUiRuntimeContext(context);
        ASSERT_TRUE(access_.ready()) << "the messages test plug-in was not built";
    }
    void TearDown() override {
        ClearUiRuntimeContext();
        UnpublishUiRuntimeHooks();
        DestroyUiBusQueues();
    }
    MessagesAccess access_;
};

}  // namespace

TEST(Vst3HostMessages, TheHostContextMakesMessagesWithTheirAttributeLists) {
    vst3::IHostApplication* host = vst3host::HostContext();
    char message_id[16];
    std::memcpy(message_id, vst3::kMessageIid.data(), 16);
    void* obj = nullptr;
    ASSERT_EQ(host->createInstance(message_id, message_id, &obj), vst3::kResultOk);
    auto* message = static_cast<vst3::IMessage*>(obj);
    EXPECT_EQ(message->getMessageID(), nullptr);
    message->setMessageID("gain");
    EXPECT_STREQ(message->getMessageID(), "gain");
    vst3::IAttributeList* a = message->getAttributes();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->setInt("n", -7), vst3::kResultOk);
    EXPECT_EQ(a->setFloat("x", 0.625), vst3::kResultOk);
    EXPECT_EQ(a->setString("s", u"Qué"), vst3::kResultOk);
    const char bytes[3] = {1, 0, 2};
    EXPECT_EQ(a->setBinary("b", bytes, 3), vst3::kResultOk);
    int64_t n = 0;
    double x = 0.0;
    EXPECT_EQ(a->getInt("n", &n), vst3::kResultOk);
    EXPECT_EQ(n, -7);
    EXPECT_EQ(a->getFloat("x", &x), vst3::kResultOk);
    EXPECT_EQ(x, 0.625);
    // Missing ids and values of another type are refused, not converted.
    EXPECT_EQ(a->getFloat("n", &x), vst3::kResultFalse);
    EXPECT_EQ(a->getInt("missing", &n), vst3::kResultFalse);
    vst3::char16 text[8] = {};
    EXPECT_EQ(a->getString("s", text, sizeof(text)), vst3::kResultOk);
    EXPECT_EQ(std::u16string(text), u"Qué");
    // The size is in bytes: room for two characters and the terminator cuts the text.
    EXPECT_EQ(a->getString("s", text, 3 * sizeof(vst3::char16)), vst3::kResultOk);
    EXPECT_EQ(std::u16string(text), u"Qu");
    const void* data = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(a->getBinary("b", &data, &size), vst3::kResultOk);
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(data, bytes, 3), 0);
    EXPECT_EQ(message->release(), 0u);

    char list_id[16];
    std::memcpy(list_id, vst3::kAttributeListIid.data(), 16);
    ASSERT_EQ(host->createInstance(list_id, list_id, &obj), vst3::kResultOk);
    EXPECT_EQ(static_cast<vst3::IAttributeList*>(obj)->release(), 0u);
    // Classes the host does not make, and a message asked for as another interface.
    char other[16];
    std::memcpy(other, vst3::kEventListIid.data(), 16);
    EXPECT_NE(host->createInstance(other, other, &obj), vst3::kResultOk);
    EXPECT_EQ(obj, nullptr);
    EXPECT_NE(host->createInstance(message_id, other, &obj), vst3::kResultOk);
    EXPECT_EQ(obj, nullptr);
}

TEST_F(Vst3Messages, ValuesAndEditorEditsReachTheProcessorThroughMessages) {
    {
        Vst3Plugin plugin(nullptr, WideFromUtf8(kMessages), {}, 44100, kBlock);
        plugin.songInstanceId = 3;
        EXPECT_EQ(plugin.getName(), L"QV Test Messages");
        EXPECT_NE(std::string(access_.log()).find("component.connect;controller.connect;"), std::string::npos)
            << access_.log();
        EXPECT_FLOAT_EQ(Level(plugin, 0.5f), 0.25f);

        // The host's own setting (what an undo does) goes through the controller, which tells the
        // processor by message.
        ASSERT_TRUE(plugin.setParameter(0, 0.75));
        EXPECT_FLOAT_EQ(Level(plugin, 0.5f), 0.75f);

        // A drag in the editor: the editor tells the controller, the controller the processor and the
        // host; the whole drag is one history entry.
        UiCommand cmd;
        while (TryPopUiCommand(cmd)) cmd.reset_payload();
        ASSERT_TRUE(access_.drag(0.2, 0.6));
        EXPECT_NEAR(access_.processorGain(), 0.6, 1e-6);
        EXPECT_FLOAT_EQ(Level(plugin, 0.5f), 0.6f);
        ASSERT_TRUE(TryPopUiCommand(cmd));
        const auto* edited = cmd.get_if<143>();
        ASSERT_NE(edited, nullptr);
        EXPECT_EQ(edited->plugin, static_cast<const void*>(&plugin));
        EXPECT_EQ(edited->sessionInstanceId, 3u);
        EXPECT_EQ(edited->parameter, 0u);
        EXPECT_DOUBLE_EQ(edited->oldValue, 0.75);
        EXPECT_DOUBLE_EQ(edited->newValue, 0.6);
        cmd.reset_payload();
        EXPECT_FALSE(TryPopUiCommand(cmd));
        EXPECT_EQ(access_.refused(), 0);
        access_.reset();
    }
    // The two halves are disconnected before either is terminated.
    const std::string log = access_.log();
    const size_t disconnected = log.find("controller.disconnect;");
    EXPECT_NE(log.find("component.disconnect;"), std::string::npos) << log;
    EXPECT_LT(disconnected, log.find("controller.terminate;")) << log;
    EXPECT_LT(disconnected, log.find("component.terminate;")) << log;
}

TEST_F(Vst3Messages, ProcessingWritesNothingToStandardErrorAndOutputParametersReachTheController) {
    for (const std::string& path : {kMessages, kGain, kSynth}) {
        SCOPED_TRACE(path);
        Vst3Plugin plugin(nullptr, WideFromUtf8(path), {}, 44100, kBlock);
        Block in(0.5f);
        // Everything the plug-in writes to fd 2 while its blocks run is kept in a file.
        std::FILE* captured = std::tmpfile();
        ASSERT_NE(captured, nullptr);
        std::fflush(stderr);
        const int saved = dup(2);
        ASSERT_GE(saved, 0);
        ASSERT_GE(dup2(fileno(captured), 2), 0);
        for (int i = 0; i < 8; ++i) {
            plugin.sendMidiNote(0, 60, i % 2 == 0, 100.0f, 0);
            plugin.processChunk(in.ptrs, 2, 2, kBlock);
        }
        plugin.releaseHeldNotes_();
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::string text(4096, '\0');
        std::rewind(captured);
        text.resize(std::fread(text.data(), 1, text.size(), captured));
        std::fclose(captured);
        EXPECT_EQ(text, "") << "the plug-in wrote to standard error while processing";
    }

    // The processor reports its output peak (0.5 x gain 0.5) as the output parameter "Level"; the
    // blocks allocate nothing for it, and the controller gets the latest value on the user-interface
    // thread.
    Vst3Plugin plugin(nullptr, WideFromUtf8(kMessages), {}, 44100, kBlock);
    Block quiet(0.1f), loud(0.5f);
    {
        AllocationScope scope;
        for (int i = 0; i < 4; ++i) plugin.processChunk(quiet.ptrs, 2, 2, kBlock);
        plugin.processChunk(loud.ptrs, 2, 2, kBlock);
        EXPECT_EQ(scope.count(), 0u);
    }
    double level = -1.0;
    int updates = 0;
    ASSERT_TRUE(access_.level(&level, &updates));
    EXPECT_EQ(updates, 0);
    plugin.applyOutputParametersToController_();
    ASSERT_TRUE(access_.level(&level, &updates));
    EXPECT_DOUBLE_EQ(level, 0.25);
    EXPECT_EQ(updates, 1) << "only the latest value of the five blocks";
    plugin.applyOutputParametersToController_();
    ASSERT_TRUE(access_.level(&level, &updates));
    EXPECT_EQ(updates, 1) << "nothing new since";
}
