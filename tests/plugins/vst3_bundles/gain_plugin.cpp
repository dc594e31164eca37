// "QV Test Gain": a stereo effect whose one parameter (id 0, normalized 0..1) sets a gain of twice
// its value, 0.5 by default; the gain is part of the component state. process runs on the host's
// core thread and allocates nothing. Its editor view is a plain X11 window made inside the parent
// window id the host gives; exported test functions let a test act as the user of that editor: ask
// the host for another size, or move the parameter with a whole edit gesture.
#include <X11/Xlib.h>

#include "test_plugin_common.h"

namespace {

using namespace vst3;

class GainPlugin;
class GainView;
GainView* g_view = nullptr;
GainPlugin* g_plugin = nullptr;  // the newest instance

class GainView final : public IPlugView {
public:
    explicit GainView(GainPlugin* plugin) : plugin_(plugin) {}

    tresult queryInterface(const char* iid, void** obj) override {
        if (SameId(iid, kFUnknownIid.data()) || SameId(iid, kPlugViewIid.data())) {
            addRef();
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32_t addRef() override { return ++refs_; }
    uint32_t release() override {
        const uint32_t left = --refs_;
        if (left == 0) {
            if (g_view == this) g_view = nullptr;
            delete this;
        }
        return left;
    }
    tresult isPlatformTypeSupported(const char* type) override {
        return type != nullptr && std::strcmp(type, kPlatformTypeX11EmbedWindowID) == 0 ? kResultOk
                                                                                        : kResultFalse;
    }
    tresult attached(void* parent, const char* type) override {
        if (isPlatformTypeSupported(type) != kResultOk || parent == nullptr) return kResultFalse;
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr) return kResultFalse;
        const int screen = DefaultScreen(display_);
        window_ = XCreateSimpleWindow(display_, reinterpret_cast<::Window>(parent), 0, 0,
                                      static_cast<unsigned>(width_), static_cast<unsigned>(height_), 0,
                                      WhitePixel(display_, screen), WhitePixel(display_, screen));
        XMapWindow(display_, window_);
        XSync(display_, False);
        qvtest::Log("view.attached");
        return kResultOk;
    }
    tresult removed() override {
        if (display_ != nullptr) {
            if (window_ != 0) XDestroyWindow(display_, window_);
            XCloseDisplay(display_);
        }
        display_ = nullptr;
        window_ = 0;
        qvtest::Log("view.removed");
        return kResultOk;
    }
    tresult onWheel(float) override { return kResultFalse; }
    tresult onKeyDown(char16, int16_t, int16_t) override { return kResultFalse; }
    tresult onKeyUp(char16, int16_t, int16_t) override { return kResultFalse; }
    tresult getSize(ViewRect* size) override {
        if (size == nullptr) return kInvalidArgument;
        *size = {0, 0, width_, height_};
        return kResultOk;
    }
    tresult onSize(ViewRect* size) override {
        if (size == nullptr) return kInvalidArgument;
        width_ = size->right - size->left;
        height_ = size->bottom - size->top;
        ++onSizeCalls_;
        qvtest::Log("view.onSize");
        return kResultOk;
    }
    tresult onFocus(TBool) override { return kResultOk; }
    tresult setFrame(IPlugFrame* frame) override {
        frame_ = frame;
        return kResultOk;
    }
    tresult canResize() override { return kResultOk; }
    tresult checkSizeConstraint(ViewRect*) override { return kResultOk; }

    // The plug-in asks for a new size, as its own resize handle would.
    tresult requestResize(int32_t width, int32_t height) {
        if (frame_ == nullptr) return kResultFalse;
        ViewRect rect{0, 0, width, height};
        const tresult r = frame_->resizeView(this, &rect);
        if (r == kResultOk) {
            width_ = width;
            height_ = height;
        }
        return r;
    }

    GainPlugin* plugin_;
    std::atomic<uint32_t> refs_{1};
    IPlugFrame* frame_ = nullptr;
    Display* display_ = nullptr;
    ::Window window_ = 0;
    int32_t width_ = 320;
    int32_t height_ = 200;
    int onSizeCalls_ = 0;
};

class GainPlugin final : public qvtest::PluginBase {
public:
    GainPlugin() {
        value_.store(0.25f);
        controllerValue_ = 0.25;
        g_plugin = this;
    }
    ~GainPlugin() override {
        if (g_plugin == this) g_plugin = nullptr;
    }

    IPlugView* makeView(const char* name) override {
        if (name == nullptr || std::strcmp(name, kEditorViewType) != 0) return nullptr;
        g_view = new GainView(this);
        return g_view;
    }

    // One whole edit gesture, as a knob in the editor makes it.
    bool edit(double value) {
        IComponentHandler* handler = componentHandler();
        if (handler == nullptr) return false;
        handler->beginEdit(0);
        setControllerValue(value);
        handler->performEdit(0, value);
        handler->endEdit(0);
        return true;
    }

protected:
    int32_t audioInputs() override { return 1; }
    int32_t eventInputs() override { return 0; }
    double defaultValue() override { return 0.25; }
    void onEvent(const Event&) override {}
    void render(ProcessData& data) override {
        if (data.numOutputs < 1 || data.outputs == nullptr) return;
        const float gain = 2.0f * value_.load();
        AudioBusBuffers& out = data.outputs[0];
        const AudioBusBuffers* in = data.numInputs > 0 ? &data.inputs[0] : nullptr;
        for (int32_t c = 0; c < out.numChannels; ++c) {
            float* o = out.channelBuffers32[c];
            const float* i = in != nullptr && c < in->numChannels ? in->channelBuffers32[c] : nullptr;
            for (int32_t n = 0; n < data.numSamples; ++n) o[n] = i != nullptr ? i[n] * gain : 0.0f;
        }
    }
};

constexpr Iid kGainCid{0x51564741, 0x494E0001, 0x8A7E5EED, 0x00000001};

}  // namespace

QV_TEST_PLUGIN_ENTRY_POINTS(qvtest::Factory<GainPlugin>, kGainCid, "QV Test Gain", "Fx")

// Test access to the open editor; each answers false (or 0) while no editor view exists.
QV_EXPORT bool QvTestGainEditorRequestResize(int width, int height) {
    return g_view != nullptr && g_view->requestResize(width, height) == vst3::kResultOk;
}
QV_EXPORT bool QvTestGainEditorEdit(double value) {
    return g_view != nullptr && g_view->plugin_->edit(value);
}
QV_EXPORT bool QvTestGainEditorSize(int* width, int* height, int* on_size_calls) {
    if (g_view == nullptr) return false;
    *width = g_view->width_;
    *height = g_view->height_;
    *on_size_calls = g_view->onSizeCalls_;
    return true;
}
// The component handler the host gave the newest instance, or null.
QV_EXPORT vst3::IComponentHandler* QvTestGainComponentHandler() {
    return g_plugin != nullptr ? g_plugin->componentHandler() : nullptr;
}
QV_EXPORT unsigned long QvTestGainEditorWindow() { return g_view != nullptr ? g_view->window_ : 0; }
