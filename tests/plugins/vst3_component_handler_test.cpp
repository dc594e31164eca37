// The component handler the VST 3 host gives a plug-in, driven as the test gain plug-in's own editor
// would drive it: every edit reaches the next block at once, and each finished gesture that moved
// the value is reported once for the session history, unless plug-in loads are pending.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "plugins/vst3_host_objects.h"
#include "plugins/vst3_module.h"
#include "plugins/vst3_plugin.h"

namespace {

const std::string kGain = std::string(QUILLVAR_TEST_VST3_DIR) + "/QvTestGain.vst3";
constexpr int kBlock = 64;

bool OnUi() { return true; }
int g_marks = 0;
bool g_loads_pending = false;
void MarkModified() { ++g_marks; }
bool LoadsPending() { return g_loads_pending; }

class ComponentHandlerGestures : public ::testing::Test {
protected:
    void SetUp() override {
        CreateUiBusQueues();
        UiRuntimeHooks hooks;
        hooks.isUiThread = &OnUi;
        PublishUiRuntimeHooks(hooks);
        UiRuntimeContext context;
        context.published = true;
        SetUiRuntimeContext(context);
        g_marks = 0;
        g_loads_pending = false;
        vst3host::SetVst3EditSessionHooks({&LoadsPending, &MarkModified});
        module_ = dlopen(Vst3BinaryPath(kGain).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr);
        plugin_ = std::make_unique<Vst3Plugin>(nullptr, std::wstring(kGain.begin(), kGain.end()),
                                               EditorParentHandle{}, 44100, kBlock);
        plugin_->songInstanceId = 3;
        auto get =
            reinterpret_cast<vst3::IComponentHandler* (*)()>(dlsym(module_, "QvTestGainComponentHandler"));
        ASSERT_NE(get, nullptr);
        handler_ = get();
        ASSERT_NE(handler_, nullptr);
    }
    void TearDown() override {
        plugin_.reset();
        if (module_ != nullptr) dlclose(module_);
        vst3host::SetVst3EditSessionHooks({});
        ClearUiRuntimeContext();
        UnpublishUiRuntimeHooks();
        DestroyUiBusQueues();
    }

    // The gain the plug-in applied in the next block.
    float Gain() {
        std::vector<float> left(kBlock, 1.0f), right(kBlock, 1.0f);
        float* in[2] = {left.data(), right.data()};
        float** out = plugin_->processChunk(in, 2, 2, kBlock);
        return out != nullptr ? out[0][kBlock - 1] : -1.0f;
    }
    // The reported edits, as (parameter, old, new).
    std::vector<std::tuple<uint32_t, double, double>> Reported() {
        std::vector<std::tuple<uint32_t, double, double>> out;
        UiCommand cmd;
        while (TryPopUiCommand(cmd)) {
            if (const auto* p = cmd.get_if<143>()) {
                EXPECT_EQ(p->plugin, static_cast<const void*>(plugin_.get()));
                EXPECT_EQ(p->sessionInstanceId, 3u);
                EXPECT_EQ(p->continuous, 0);
                out.emplace_back(p->parameter, p->oldValue, p->newValue);
            }
            cmd.reset_payload();
        }
        return out;
    }

    void* module_ = nullptr;
    std::unique_ptr<Vst3Plugin> plugin_;
    vst3::IComponentHandler* handler_ = nullptr;
};

}  // namespace

TEST_F(ComponentHandlerGestures, AGestureReachesProcessingAndIsReportedOnce) {
    handler_->beginEdit(0);
    handler_->performEdit(0, 0.5);
    EXPECT_FLOAT_EQ(Gain(), 1.0f);
    handler_->performEdit(0, 0.75);
    handler_->endEdit(0);
    EXPECT_FLOAT_EQ(Gain(), 1.5f);
    using Edit = std::tuple<uint32_t, double, double>;
    EXPECT_EQ(Reported(), (std::vector<Edit>{{0u, 0.25, 0.75}}));
    EXPECT_EQ(g_marks, 2);
    // A second endEdit has no gesture left to close.
    handler_->endEdit(0);
    EXPECT_TRUE(Reported().empty());
}

TEST_F(ComponentHandlerGestures, GesturesThatMustNotEnterTheHistoryAreNotReported) {
    // Back where it began.
    handler_->beginEdit(0);
    handler_->performEdit(0, 0.9);
    handler_->performEdit(0, 0.25);
    handler_->endEdit(0);
    // An edit outside a gesture.
    handler_->performEdit(0, 0.6);
    EXPECT_FLOAT_EQ(Gain(), 1.2f);
    // A gesture that changed nothing.
    handler_->beginEdit(0);
    handler_->endEdit(0);
    EXPECT_TRUE(Reported().empty());
    EXPECT_EQ(g_marks, 3);
    // While plug-in loads are pending: processing yes, song and history no.
    g_loads_pending = true;
    handler_->beginEdit(0);
    handler_->performEdit(0, 0.1);
    handler_->endEdit(0);
    EXPECT_FLOAT_EQ(Gain(), 0.2f);
    EXPECT_TRUE(Reported().empty());
    EXPECT_EQ(g_marks, 3);
}

TEST_F(ComponentHandlerGestures, AThirtyThirdGestureIsProcessedButNotReported) {
    for (uint32_t id = 0; id < 33; ++id) handler_->beginEdit(id);
    for (uint32_t id = 0; id < 33; ++id) handler_->performEdit(id, 0.75);
    for (uint32_t id = 0; id < 33; ++id) handler_->endEdit(id);
    const auto reported = Reported();
    ASSERT_EQ(reported.size(), 32u);
    EXPECT_EQ(std::get<0>(reported.back()), 31u);
    EXPECT_EQ(g_marks, 33);
}

TEST_F(ComponentHandlerGestures, AnswersOnlyItsOwnInterfaceAndOutlivesTheHostQuietly) {
    void* obj = reinterpret_cast<void*>(1);
    EXPECT_EQ(handler_->queryInterface(vst3::kFUnknownIid.data(), &obj), vst3::kNoInterface);
    EXPECT_EQ(obj, nullptr);
    ASSERT_EQ(handler_->queryInterface(vst3::kComponentHandlerIid.data(), &obj), vst3::kResultOk);
    EXPECT_EQ(obj, static_cast<void*>(handler_));
    // The plug-in keeps this reference past the host's teardown.
    plugin_->cleanup();
    EXPECT_EQ(handler_->beginEdit(0), vst3::kResultOk);
    EXPECT_EQ(handler_->performEdit(0, 0.9), vst3::kResultOk);
    EXPECT_EQ(handler_->endEdit(0), vst3::kResultOk);
    EXPECT_TRUE(Reported().empty());
    EXPECT_EQ(g_marks, 0);
    handler_->release();
}
