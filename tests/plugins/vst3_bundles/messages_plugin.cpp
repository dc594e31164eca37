// "QV Test Messages": a stereo effect built the way plug-ins of the common open-source frameworks are:
// a component (processor) and an edit controller that are separate objects and share nothing but the
// messages they send each other through the host's connection points. The gain (parameter 0,
// normalized 0..1, gain twice the value, 0.25 by default) reaches the processor only as a "gain"
// message from the controller; the processor ignores the host's parameter changes. The editor, an X11
// window, talks to the controller through "edit" messages too: a button press starts a gesture at the
// pointer's x (value x / width), motion moves it, the release ends it. Every message is made through
// the host context's createInstance; a refused one is counted and lost. The processor writes its output
// peak as the read-only output parameter 1 ("Level") into the block's output parameter changes, and,
// as those frameworks do, complains on standard error from process when the host hands it no output
// parameter changes or no output event list. process allocates nothing.
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>

#include "test_plugin_common.h"

namespace {

using namespace vst3;

// Links a gain knob in an X11 window to an audio callback through two objects that are counted
// separately. A drag runs from drainEvents through editorSends to the controller's notify, on
// through sendGain to the peer's notify, and ends in an atomic that process reads once per block.
// The way back is the output peak, which the controller learns only if the host passes it to
// setParamNormalized. initialize has to supply the host before a message can be made, connect has
// to supply the peer before a gain can cross, and setFrame has to come before attached. The
// exported functions at the end reach the newest objects through namespace-level pointers.
constexpr ParamID kGainId = 0;
constexpr ParamID kLevelId = 1;
// Both halves start from this constant, so they agree before the first message. As heard it is a
// factor of 2 * 0.25 = 0.5.
constexpr double kDefaultGain = 0.25;
constexpr const char* kEditorWindowName = "QvTestMessagesEditor";

class MessagesController;
class MessagesView;
class MessagesComponent;
// Set by the constructors and cleared by a destructor only if it still points at the dying object,
// so destroying an older instance does not hide a newer one. These pointers own nothing and take
// no lock, so the exported functions that use them must not run while an object is being made or
// destroyed.
MessagesController* g_controller = nullptr;  // the newest of each
MessagesView* g_view = nullptr;
MessagesComponent* g_component = nullptr;
std::atomic<int> g_refused_messages{0};

// Asks the context for its application interface; a null context or a refusal gives null. The
// reference that comes with the answer belongs to the caller, which is why both halves release
// host_ in their destructors.
IHostApplication* HostOf(FUnknown* context) {
    void* obj = nullptr;
    if (context == nullptr || context->queryInterface(kHostApplicationIid.data(), &obj) != kResultOk)
        return nullptr;
    return static_cast<IHostApplication*>(obj);
}

// A message made through the host, or null (counted) when the host refuses to make one.
IMessage* MakeMessage(IHostApplication* host, const char* id) {
    void* obj = nullptr;
    // One id serves as both class and interface, and the casts are there because the host's method
    // takes non-const pointers. A null host takes the same path as a refusal, so it is counted
    // too.
    if (host == nullptr ||
        host->createInstance(const_cast<char*>(kMessageIid.data()), const_cast<char*>(kMessageIid.data()),
                             &obj) != kResultOk ||
        obj == nullptr) {
        ++g_refused_messages;
        return nullptr;
    }
    // The caller owns the one reference the host made and has to release the message after
    // delivering it, as editorSends and sendGain do.
    auto* message = static_cast<IMessage*>(obj);
    message->setMessageID(id);
    return message;
}

bool IsMessage(IMessage* message, const char* id) {
    // A null message or a null id simply does not match, which also keeps strcmp away from null.
    const char* got = message != nullptr ? message->getMessageID() : nullptr;
    return got != nullptr && std::strcmp(got, id) == 0;
}

// Both halves count references the same way and answer their connection point.
template <typename Self>
class Counted {
public:
    uint32_t addRefCount() { return ++refs_; }
    // Takes the owner as an argument because the counter is a member of it, not a base. Deleting
    // self destroys this counter as well, so the result is copied to a local first and refs_ is
    // not touched afterwards.
    uint32_t releaseCount(Self* self) {
        const uint32_t left = --refs_;
        if (left == 0) delete self;
        return left;
    }

private:
    // Starts at one, the creator's own reference. The factory's createInstance drops it once
    // queryInterface has added the caller's.
    std::atomic<uint32_t> refs_{1};
};

// The audio half. Its gain can be changed by notify and by setState, while process only reads it.
class MessagesComponent final : public IComponent, public IAudioProcessor, public IConnectionPoint {
public:
    MessagesComponent() { g_component = this; }
    ~MessagesComponent() {
        // A newer component may have taken the pointer over already; then it has to stay.
        if (g_component == this) g_component = nullptr;
        if (host_ != nullptr) host_->release();
    }

    // Each branch casts to the exact base before the pointer becomes void, because the bases sit
    // at different addresses in the object and the caller casts back blindly. The base interface
    // is answered through IComponent each time, so that pointer stays the same for one object.
    tresult queryInterface(const char* iid, void** obj) override {
        if (SameId(iid, kFUnknownIid.data()) || SameId(iid, kComponentIid.data()) ||
            SameId(iid, kPluginBaseIid.data())) {
            *obj = static_cast<IComponent*>(this);
        } else if (SameId(iid, kAudioProcessorIid.data())) {
            *obj = static_cast<IAudioProcessor*>(this);
        } else if (SameId(iid, kConnectionPointIid.data())) {
            *obj = static_cast<IConnectionPoint*>(this);
        } else {
            *obj = nullptr;
            return kNoInterface;
        }
        // Reached only when an interface was found, so a failed query leaves the count as it was.
        addRef();
        return kResultOk;
    }
    uint32_t addRef() override { return refs_.addRefCount(); }
    uint32_t release() override { return refs_.releaseCount(this); }

    tresult initialize(FUnknown* context) override {
        // Stored before the result is decided. A context that lacks the application interface
        // still succeeds here and leaves host_ null.
        host_ = HostOf(context);
        qvtest::Log("component.initialize");
        return context != nullptr ? kResultOk : kInvalidArgument;
    }
    tresult terminate() override {
        // The entry shows the order of the teardown: with peer_ still set it reads
        // "component.terminate(connected)", so a test can tell whether disconnect came first.
        qvtest::Log(peer_ != nullptr ? "component.terminate(connected)" : "component.terminate");
        return kResultOk;
    }

    // IComponent
    tresult getControllerClassId(char*) override { return kNotImplemented; }
    tresult setIoMode(int32_t) override { return kResultOk; }
    // The direction is ignored: one audio bus in, one out, and no event buses.
    int32_t getBusCount(int32_t type, int32_t) override { return type == kAudio ? 1 : 0; }
    tresult getBusInfo(int32_t type, int32_t dir, int32_t index, BusInfo* bus) override {
        if (bus == nullptr || type != kAudio || index != 0) return kInvalidArgument;
        // Clears the fields not set below, so the host reads no leftovers.
        std::memset(bus, 0, sizeof(*bus));
        bus->mediaType = type;
        bus->direction = dir;
        bus->channelCount = 2;
        qvtest::CopyText16(bus->name, 128, u"Main");
        bus->busType = kMain;
        bus->flags = kDefaultActive;
        return kResultOk;
    }
    tresult getRoutingInfo(RoutingInfo*, RoutingInfo*) override { return kNotImplemented; }
    tresult activateBus(int32_t, int32_t, int32_t, TBool) override { return kResultOk; }
    tresult setActive(TBool) override { return kResultOk; }
    // The state is eight bytes: the tag QVTM, then the raw bytes of a float. The count is checked
    // as well as the result because a stream may report success on a short read. A value that is
    // not finite is refused, as it would spoil each sample it multiplies. gain_ changes only after
    // all checks pass, so a bad stream leaves the sound alone.
    tresult setState(IBStream* stream) override {
        char magic[4] = {};
        float v = 0.0f;
        int32_t got = 0;
        if (stream == nullptr || stream->read(magic, 4, &got) != kResultOk || got != 4 ||
            std::memcmp(magic, "QVTM", 4) != 0 || stream->read(&v, 4, &got) != kResultOk || got != 4 ||
            !std::isfinite(v)) {
            return kResultFalse;
        }
        gain_.store(v);
        return kResultOk;
    }
    // Writes the eight bytes that setState here and setComponentState in the controller read back;
    // a change to the layout has to be made in all three.
    tresult getState(IBStream* stream) override {
        float v = gain_.load();
        return stream != nullptr && stream->write(const_cast<char*>("QVTM"), 4, nullptr) == kResultOk &&
                       stream->write(&v, 4, nullptr) == kResultOk
                   ? kResultOk
                   : kResultFalse;
    }

    // IAudioProcessor
    tresult setBusArrangements(SpeakerArrangement*, int32_t, SpeakerArrangement*, int32_t) override {
        return kResultOk;
    }
    tresult getBusArrangement(int32_t, int32_t, SpeakerArrangement* arr) override {
        *arr = kStereo;
        return kResultOk;
    }
    tresult canProcessSampleSize(int32_t size) override {
        // process touches only channelBuffers32, so 64-bit samples must be turned down here.
        return size == kSample32 ? kResultOk : kResultFalse;
    }
    uint32_t getLatencySamples() override { return 0; }
    tresult setupProcessing(ProcessSetup* setup) override {
        if (setup == nullptr) return kInvalidArgument;
        // The limit process holds each block to. It is 0 until this call, so before setup a block
        // with samples in it is refused.
        maxBlock_ = setup->maxSamplesPerBlock;
        return kResultOk;
    }
    tresult setProcessing(TBool) override { return kResultOk; }
    tresult process(ProcessData* data) override {
        // After a setup for 512 samples, a block of 512 runs and one of 513 returns without
        // touching the output.
        if (data == nullptr || data->numSamples > maxBlock_) return kInvalidArgument;
        // The frameworks' assertions: written from the audio thread on every block.
        if (data->outputParameterChanges == nullptr)
            std::fprintf(stderr, "QV Test Messages: assertion failed: outputParameterChanges != nullptr\n");
        if (data->outputEvents == nullptr)
            std::fprintf(stderr, "QV Test Messages: assertion failed: outputEvents != nullptr\n");
        // Loaded once so that the whole block and all its channels share one factor, even if a
        // message arrives midway. A stored 0.25 gives 0.5, and 1.0 gives 2.0.
        const float gain = 2.0f * gain_.load();
        float peak = 0.0f;
        if (data->numOutputs > 0 && data->outputs != nullptr) {
            AudioBusBuffers& out = data->outputs[0];
            // Null when the host passes no input bus; the loop then writes silence.
            const AudioBusBuffers* in = data->numInputs > 0 ? &data->inputs[0] : nullptr;
            for (int32_t c = 0; c < out.numChannels; ++c) {
                float* o = out.channelBuffers32[c];
                // An output channel without a matching input channel gets null: with mono in and
                // stereo out, channel 1 is filled with zeros.
                const float* i = in != nullptr && c < in->numChannels ? in->channelBuffers32[c] : nullptr;
                for (int32_t n = 0; n < data->numSamples; ++n) {
                    // Reads the sample before writing the same position, so it also works when the
                    // host uses one buffer for a channel's input and output.
                    o[n] = i != nullptr ? i[n] * gain : 0.0f;
                    // Measured after the gain and over all output channels, so it is the level
                    // that leaves the plug-in.
                    peak = std::max(peak, std::fabs(o[n]));
                }
            }
        }
        // The peak goes out as a single point at offset 0, limited to 1.0 because parameter values
        // are normalized: an input peak of 0.8 at factor 2.0 makes 1.6 and is reported as 1.0.
        // index only receives positions that nobody reads.
        if (IParameterChanges* changes = data->outputParameterChanges) {
            int32_t index = 0;
            if (IParamValueQueue* q = changes->addParameterData(&kLevelId, &index))
                q->addPoint(0, std::min(1.0f, peak), &index);
        }
        return kResultOk;
    }
    uint32_t getTailSamples() override { return 0; }

    // IConnectionPoint
    tresult connect(IConnectionPoint* other) override {
        if (other == nullptr) return kInvalidArgument;
        // Kept without a reference, so the peer must stay alive until disconnect.
        peer_ = other;
        qvtest::Log("component.connect");
        return kResultOk;
    }
    tresult disconnect(IConnectionPoint* other) override {
        // Only the current peer can be disconnected; another pointer leaves the connection
        // standing.
        if (other != peer_) return kInvalidArgument;
        peer_ = nullptr;
        qvtest::Log("component.disconnect");
        return kResultOk;
    }
    // Accepts only a "gain" message that carries a float called "value"; anything else returns
    // kResultFalse and changes nothing.
    tresult notify(IMessage* message) override {
        double v = 0.0;
        if (IsMessage(message, "gain") && message->getAttributes() != nullptr &&
            message->getAttributes()->getFloat("value", &v) == kResultOk) {
            gain_.store(static_cast<float>(v));
            // Counted after the store and only for accepted messages, so the test export can
            // compare it with the number of steps sent.
            ++gainMessages_;
            return kResultOk;
        }
        return kResultFalse;
    }

    // Atomic because process may read it while a message or a restored state writes it.
    std::atomic<float> gain_{static_cast<float>(kDefaultGain)};
    std::atomic<int> gainMessages_{0};

private:
    Counted<MessagesComponent> refs_;
    IHostApplication* host_ = nullptr;
    IConnectionPoint* peer_ = nullptr;
    int32_t maxBlock_ = 0;
};

// Watches the view's X connection on the host's run loop, as a real editor does to get its events.
class DisplayWatch final : public linux_ui::IEventHandler {
public:
    // Only stores the pointer, which matters because the view passes itself while it is still
    // being constructed.
    explicit DisplayWatch(MessagesView* view) : view_(view) {}
    tresult queryInterface(const char* iid, void** obj) override {
        if (SameId(iid, kFUnknownIid.data()) || SameId(iid, kEventHandlerIid.data())) {
            addRef();
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    // Owned by its view.
    uint32_t addRef() override { return 2; }
    // The fixed counts keep the host from ever deleting an object that is a plain member of the
    // view. The host therefore has to let go through unregisterEventHandler, which removed calls.
    uint32_t release() override { return 1; }
    // Defined further down, because the body needs the complete MessagesView.
    void onFDIsSet(int fd) override;

private:
    MessagesView* view_;
};

// The half the host and the editor talk to. It answers for both parameters, passes gain changes on
// to its peer and reports the editor's gestures to the handler.
class MessagesController final : public IEditController, public IConnectionPoint {
public:
    MessagesController() { g_controller = this; }
    ~MessagesController() {
        if (g_controller == this) g_controller = nullptr;
        if (host_ != nullptr) host_->release();
    }

    tresult queryInterface(const char* iid, void** obj) override {
        if (SameId(iid, kFUnknownIid.data()) || SameId(iid, kEditControllerIid.data()) ||
            SameId(iid, kPluginBaseIid.data())) {
            *obj = static_cast<IEditController*>(this);
        } else if (SameId(iid, kConnectionPointIid.data())) {
            *obj = static_cast<IConnectionPoint*>(this);
        } else {
            *obj = nullptr;
            return kNoInterface;
        }
        addRef();
        return kResultOk;
    }
    uint32_t addRef() override { return refs_.addRefCount(); }
    uint32_t release() override { return refs_.releaseCount(this); }

    tresult initialize(FUnknown* context) override {
        host_ = HostOf(context);
        qvtest::Log("controller.initialize");
        return context != nullptr ? kResultOk : kInvalidArgument;
    }
    tresult terminate() override {
        qvtest::Log(peer_ != nullptr ? "controller.terminate(connected)" : "controller.terminate");
        return kResultOk;
    }

    // Reads the processor's own state, so that the controller shows the gain the processor was
    // restored to. It sends no message: the processor has to get the same bytes through its own
    // setState.
    tresult setComponentState(IBStream* stream) override {
        char magic[4] = {};
        float v = 0.0f;
        int32_t got = 0;
        if (stream == nullptr || stream->read(magic, 4, &got) != kResultOk || got != 4 ||
            std::memcmp(magic, "QVTM", 4) != 0 || stream->read(&v, 4, &got) != kResultOk || got != 4) {
            return kResultFalse;
        }
        gain_ = v;
        return kResultOk;
    }
    // The controller keeps nothing of its own.
    tresult setState(IBStream*) override { return kResultOk; }
    // Reports success without writing a byte, as the gain is saved in the component's state.
    tresult getState(IBStream*) override { return kResultOk; }
    int32_t getParameterCount() override { return 2; }
    tresult getParameterInfo(int32_t index, ParameterInfo* info) override {
        // Index 0 is the gain and index 1 the level. The ids have the same numbers, but the other
        // methods go by id.
        if (index < 0 || index > 1 || info == nullptr) return kInvalidArgument;
        std::memset(info, 0, sizeof(*info));
        info->id = index == 0 ? kGainId : kLevelId;
        qvtest::CopyText16(info->title, 128, index == 0 ? u"Gain" : u"Level");
        info->defaultNormalizedValue = index == 0 ? kDefaultGain : 0.0;
        info->flags = index == 0 ? 1 : kParameterIsReadOnly;
        return kResultOk;
    }
    tresult getParamStringByValue(ParamID, ParamValue, char16*) override { return kNotImplemented; }
    tresult getParamValueByString(ParamID, char16*, ParamValue*) override { return kNotImplemented; }
    // Plain and normalized values are the same here, so the host shows 0.25 where the sound is
    // multiplied by 0.5.
    ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
    ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return v; }
    ParamValue getParamNormalized(ParamID id) override {
        return id == kGainId ? gain_ : id == kLevelId ? level_.load() : 0.0;
    }
    // The host's own setting (an undo, a restore) reaches the processor the one way there is.
    tresult setParamNormalized(ParamID id, ParamValue v) override {
        // The level belongs to the processor, so the value is only recorded and counted for the
        // tests, never sent back.
        if (id == kLevelId) {
            level_.store(v);
            ++levelUpdates_;
            return kResultOk;
        }
        if (id != kGainId) return kInvalidArgument;
        // Set before sending, so getParamNormalized gives the new value even if there is no peer
        // or the host refuses the message.
        gain_ = v;
        // The handler is not called on this path, because the host made the change and already
        // knows it.
        sendGain(v);
        return kResultOk;
    }
    tresult setComponentHandler(IComponentHandler* handler) override {
        // Held without a reference. Null is allowed and detaches the host; notify tests for it
        // before each call.
        handler_ = handler;
        return kResultOk;
    }
    IPlugView* createView(const char* name) override;

    // IConnectionPoint
    tresult connect(IConnectionPoint* other) override {
        if (other == nullptr) return kInvalidArgument;
        peer_ = other;
        qvtest::Log("controller.connect");
        return kResultOk;
    }
    tresult disconnect(IConnectionPoint* other) override {
        if (other != peer_) return kInvalidArgument;
        peer_ = nullptr;
        qvtest::Log("controller.disconnect");
        return kResultOk;
    }
    // The editor's "edit" messages: phase 0 begins a gesture, 1 moves it, 2 ends it.
    tresult notify(IMessage* message) override {
        // May be null, either from a null message or from one without attributes; both are turned
        // away below.
        IAttributeList* a = message != nullptr ? message->getAttributes() : nullptr;
        // Starts at a value that stands for no phase.
        int64_t phase = -1;
        double v = 0.0;
        if (!IsMessage(message, "edit") || a == nullptr || a->getInt("phase", &phase) != kResultOk)
            return kResultFalse;
        if (phase == 0 && handler_ != nullptr) handler_->beginEdit(kGainId);
        // Only this phase reads "value". A move without one is skipped, yet the message still
        // counts as handled.
        if (phase == 1 && a->getFloat("value", &v) == kResultOk) {
            gain_ = v;
            // The processor is told before the host is, and it is told even when no handler is
            // set.
            sendGain(v);
            if (handler_ != nullptr) handler_->performEdit(kGainId, v);
        }
        if (phase == 2 && handler_ != nullptr) handler_->endEdit(kGainId);
        return kResultOk;
    }

    // What the editor sends: one message per step of a gesture.
    void editorSends(int phase, double value) {
        // The message is made by the host but delivered by calling this object's own notify
        // directly. A refusal loses just this step; the others of the gesture still go out.
        IMessage* m = MakeMessage(host_, "edit");
        if (m == nullptr) return;
        m->getAttributes()->setInt("phase", phase);
        // Set for each phase to keep one message shape, though notify ignores it when a gesture
        // begins or ends.
        m->getAttributes()->setFloat("value", value);
        notify(m);
        // Gives up the reference from MakeMessage; notify has returned by then, so the message is
        // no longer in use here.
        m->release();
    }

    // Atomic and public, like the counter below, so that the test export can read it directly.
    std::atomic<double> level_{0.0};
    std::atomic<int> levelUpdates_{0};

private:
    void sendGain(double v) {
        // Leaves before a message is requested, so a missing peer does not raise the count of
        // refused messages.
        if (peer_ == nullptr) return;
        IMessage* m = MakeMessage(host_, "gain");
        if (m == nullptr) return;
        m->getAttributes()->setFloat("value", v);
        peer_->notify(m);
        // Delivery is a direct call, so the message can go as soon as it returns. A receiver that
        // wanted to keep it would need a reference of its own.
        m->release();
    }

    Counted<MessagesController> refs_;
    IHostApplication* host_ = nullptr;
    IConnectionPoint* peer_ = nullptr;
    IComponentHandler* handler_ = nullptr;
    // The controller's copy, kept as a double, whereas the processor rounds what it receives to a
    // float.
    double gain_ = kDefaultGain;
};

// The editor. It has an X connection of its own, opened in attached and closed in removed, and
// turns pointer events into calls of editorSends.
class MessagesView final : public IPlugView {
public:
    explicit MessagesView(MessagesController* controller) : controller_(controller), watch_(this) {
        // Keeps the controller alive for as long as the view exists, even if the host releases the
        // controller first.
        controller_->addRef();
        g_view = this;
    }
    ~MessagesView() {
        if (g_view == this) g_view = nullptr;
        // The reference came from the frame in attached. It is kept past removed, which still
        // needs the run loop to unregister.
        if (runLoop_ != nullptr) runLoop_->release();
        // May be the last reference and delete the controller, so nothing may use controller_
        // after it.
        controller_->release();
    }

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
        if (left == 0) delete this;
        return left;
    }
    tresult isPlatformTypeSupported(const char* type) override {
        return type != nullptr && std::strcmp(type, kPlatformTypeX11EmbedWindowID) == 0 ? kResultOk
                                                                                        : kResultFalse;
    }
    tresult attached(void* parent, const char* type) override {
        // The run loop is asked from the frame, so setFrame must have been called before.
        if (isPlatformTypeSupported(type) != kResultOk || parent == nullptr || frame_ == nullptr)
            return kResultFalse;
        void* obj = nullptr;
        if (frame_->queryInterface(kRunLoopIid.data(), &obj) != kResultOk || obj == nullptr)
            return kResultFalse;
        runLoop_ = static_cast<linux_ui::IRunLoop*>(obj);
        // Null selects the display named by the DISPLAY environment variable.
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr) return kResultFalse;
        const int screen = DefaultScreen(display_);
        // On this platform the parent pointer carries the X window id itself, not an address to
        // read from.
        window_ = XCreateSimpleWindow(display_, reinterpret_cast<::Window>(parent), 0, 0, kWidth, kHeight, 0,
                                      WhitePixel(display_, screen), WhitePixel(display_, screen));
        XStoreName(display_, window_, kEditorWindowName);
        // ButtonMotionMask reports movement only while a button is held, so plain hovering causes
        // no events.
        XSelectInput(display_, window_, ButtonPressMask | ButtonReleaseMask | ButtonMotionMask);
        XMapWindow(display_, window_);
        // Sends the queued requests and waits for the server to handle them, so the window exists
        // before the host starts watching the connection.
        XSync(display_, False);
        // From here on, the host calls onFDIsSet whenever the connection's descriptor has data to
        // read.
        runLoop_->registerEventHandler(&watch_, ConnectionNumber(display_));
        // Reached only when each step above worked, so failed attempts are not counted.
        ++attachCount_;
        return kResultOk;
    }
    tresult removed() override {
        // Has to come before the connection is closed, or the host would go on watching a
        // descriptor that no longer belongs to it.
        if (runLoop_ != nullptr) runLoop_->unregisterEventHandler(&watch_);
        // Null if attached never opened a connection or removed has already run; either way there
        // is nothing to destroy.
        if (display_ != nullptr) {
            // The window may already be gone with its parent; the host's error handler takes that.
            XDestroyWindow(display_, window_);
            XCloseDisplay(display_);
        }
        // Also ends a drainEvents loop still in progress, as its condition looks at this pointer
        // on each round.
        display_ = nullptr;
        // Makes the test export report that no window is open.
        window_ = 0;
        qvtest::Log("view.removed");
        return kResultOk;
    }
    tresult onWheel(float) override { return kResultFalse; }
    tresult onKeyDown(char16, int16_t, int16_t) override { return kResultFalse; }
    tresult onKeyUp(char16, int16_t, int16_t) override { return kResultFalse; }
    tresult getSize(ViewRect* size) override {
        if (size == nullptr) return kInvalidArgument;
        *size = {0, 0, kWidth, kHeight};
        return kResultOk;
    }
    tresult onSize(ViewRect*) override { return kResultOk; }
    tresult onFocus(TBool) override { return kResultOk; }
    tresult setFrame(IPlugFrame* frame) override {
        frame_ = frame;
        return kResultOk;
    }
    tresult canResize() override { return kResultFalse; }
    tresult checkSizeConstraint(ViewRect*) override { return kResultOk; }

    // The pointer's x across the window is the gain.
    void drainEvents() {
        // Empties the whole queue. Xlib can take several events off the socket in one read, after
        // which the descriptor no longer signals, so events left behind would wait until new data
        // arrived.
        while (display_ != nullptr && XPending(display_) > 0) {
            XEvent e{};
            XNextEvent(display_, &e);
            if (e.type == ButtonPress) {
                dragging_ = true;
                controller_->editorSends(0, 0.0);
                // The position is sent right after the start, so a click without movement sets the
                // gain too. A press at x = 100 gives 100 / 400 = 0.25.
                controller_->editorSends(1, valueAt(e.xbutton.x));
            } else if (e.type == MotionNotify && dragging_) {
                controller_->editorSends(1, valueAt(e.xmotion.x));
            } else if (e.type == ButtonRelease && dragging_) {
                dragging_ = false;
                // The final position goes out before the end, so it still belongs to the gesture.
                controller_->editorSends(1, valueAt(e.xbutton.x));
                controller_->editorSends(2, 0.0);
            }
        }
    }

    static constexpr int32_t kWidth = 400;
    static constexpr int32_t kHeight = 80;
    ::Window window_ = 0;
    // Static, so it adds up over all views and outlives each of them.
    static inline int attachCount_ = 0;

private:
    // The clamp is needed because X keeps reporting a held pointer outside the window: x = -20
    // gives 0.0, x = 300 gives 0.75 and x = 450 gives 1.0.
    static double valueAt(int x) { return std::clamp(static_cast<double>(x) / kWidth, 0.0, 1.0); }

    MessagesController* controller_;
    DisplayWatch watch_;
    std::atomic<uint32_t> refs_{1};
    // Held without a reference; the host sets it through setFrame and can clear it with null.
    IPlugFrame* frame_ = nullptr;
    linux_ui::IRunLoop* runLoop_ = nullptr;
    Display* display_ = nullptr;
    bool dragging_ = false;
};

// The descriptor is ignored because each view watches exactly one connection.
void DisplayWatch::onFDIsSet(int) { view_->drainEvents(); }

IPlugView* MessagesController::createView(const char* name) {
    if (name == nullptr || std::strcmp(name, kEditorViewType) != 0) return nullptr;
    // The view starts with a count of one, which passes to the caller.
    return new MessagesView(this);
}

// createInstance picks the class by this id and the next one, so the two must stay different.
constexpr Iid kComponentCid{0x51564D53, 0x47530001, 0x8A7E5EED, 0x00000003};
constexpr Iid kControllerCid{0x51564D53, 0x47530002, 0x8A7E5EED, 0x00000004};

// Two classes: the component and its controller.
class MessagesFactory final : public IPluginFactory2 {
public:
    tresult queryInterface(const char* iid, void** obj) override {
        if (SameId(iid, kFUnknownIid.data()) || SameId(iid, kPluginFactoryIid.data()) ||
            SameId(iid, kPluginFactory2Iid.data())) {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32_t addRef() override { return 1; }
    // The factory is a static object, so a release must never delete it; hence the constant
    // counts, and a queryInterface that adds no reference.
    uint32_t release() override { return 1; }
    tresult getFactoryInfo(PFactoryInfo* info) override {
        std::memset(info, 0, sizeof(*info));
        qvtest::CopyText(info->vendor, 64, "Quillvar tests");
        return kResultOk;
    }
    int32_t countClasses() override { return 2; }
    tresult getClassInfo(int32_t index, PClassInfo* info) override {
        if (index < 0 || index > 1 || info == nullptr) return kInvalidArgument;
        std::memset(info, 0, sizeof(*info));
        // Index 0 describes the component and index 1 its controller, a pairing the category and
        // name below repeat.
        std::memcpy(info->cid, (index == 0 ? kComponentCid : kControllerCid).data(), 16);
        info->cardinality = 0x7FFFFFFF;
        qvtest::CopyText(info->category, 32,
                         index == 0 ? kVstAudioEffectClass : kVstComponentControllerClass);
        qvtest::CopyText(info->name, 64, index == 0 ? "QV Test Messages" : "QV Test Messages Controller");
        return kResultOk;
    }
    tresult getClassInfo2(int32_t index, PClassInfo2* info) override {
        if (index < 0 || index > 1 || info == nullptr) return kInvalidArgument;
        std::memset(info, 0, sizeof(*info));
        PClassInfo basic{};
        // Takes the shared fields from the shorter form, so the two descriptions cannot drift
        // apart. The result can be ignored because index and pointer were checked above.
        getClassInfo(index, &basic);
        std::memcpy(info->cid, basic.cid, 16);
        info->cardinality = basic.cardinality;
        std::memcpy(info->category, basic.category, sizeof(basic.category));
        std::memcpy(info->name, basic.name, sizeof(basic.name));
        info->classFlags = 1;
        qvtest::CopyText(info->subCategories, 128, "Fx");
        qvtest::CopyText(info->vendor, 64, "Quillvar tests");
        qvtest::CopyText(info->version, 64, "1.0.0");
        qvtest::CopyText(info->sdkVersion, 64, "VST 3.7");
        return kResultOk;
    }
    tresult createInstance(const char* cid, const char* iid, void** obj) override {
        *obj = nullptr;
        FUnknown* made = nullptr;
        if (SameId(cid, kComponentCid.data())) {
            // The class has several interface bases, so the cast names the one through which the
            // new object is handled.
            made = static_cast<IComponent*>(new MessagesComponent());
        } else if (SameId(cid, kControllerCid.data())) {
            made = static_cast<IEditController*>(new MessagesController());
        } else {
            return kInvalidArgument;
        }
        // Adds the caller's reference to the one from construction, and the release below removes
        // the latter. On success the count ends at one; for an unknown interface it falls to zero
        // and the object is deleted.
        const tresult r = made->queryInterface(iid, obj);
        made->release();
        return r;
    }
};

}  // namespace

QV_EXPORT bool ModuleEntry(void*) { return true; }
QV_EXPORT bool ModuleExit() { return true; }
QV_EXPORT vst3::IPluginFactory* GetPluginFactory() {
    // Built on the first call and kept for the life of the module, so the same pointer is returned
    // each time.
    static MessagesFactory factory;
    return &factory;
}
QV_EXPORT const char* QvTestPluginCallLog() {
    // Static so that the returned pointer outlives the call. It holds until the next call, which
    // overwrites the text.
    static std::string copy;
    std::lock_guard<std::mutex> lock(qvtest::g_log_mutex);
    copy = qvtest::g_log;
    return copy.c_str();
}
QV_EXPORT void QvTestPluginResetLog() {
    std::lock_guard<std::mutex> lock(qvtest::g_log_mutex);
    qvtest::g_log.clear();
}

// Test access. The editor acts as the user: one whole drag from one value to another.
QV_EXPORT bool QvTestMessagesEditorDrag(double from, double to) {
    // Needs a controller but no open window, because the drag skips the X events and starts at
    // editorSends.
    if (g_controller == nullptr) return false;
    g_controller->editorSends(0, 0.0);
    g_controller->editorSends(1, from);
    // A drag from 0.2 to 0.6 sends 0.2, 0.4 and 0.6 between start and end: five "edit" messages,
    // and three "gain" messages when a peer is connected.
    g_controller->editorSends(1, (from + to) / 2.0);
    g_controller->editorSends(1, to);
    g_controller->editorSends(2, 0.0);
    return true;
}
// The newest processor's gain value and the "gain" messages it received; false without one.
QV_EXPORT bool QvTestMessagesProcessor(double* gain, int* messages) {
    // The output arguments are left untouched when there is no component.
    if (g_component == nullptr) return false;
    *gain = g_component->gain_.load();
    *messages = g_component->gainMessages_.load();
    return true;
}
// The newest controller's view of the output parameter "Level": its value and how often it was set.
QV_EXPORT bool QvTestMessagesControllerLevel(double* level, int* updates) {
    if (g_controller == nullptr) return false;
    *level = g_controller->level_.load();
    *updates = g_controller->levelUpdates_.load();
    return true;
}
// Counts over all instances since the module was loaded; nothing resets it.
QV_EXPORT int QvTestMessagesRefused() { return g_refused_messages.load(); }
// The open editor's window, 0 while none; and how many views were attached so far.
QV_EXPORT unsigned long QvTestMessagesEditorWindow() { return g_view != nullptr ? g_view->window_ : 0; }
QV_EXPORT int QvTestMessagesEditorAttaches() { return MessagesView::attachCount_; }
