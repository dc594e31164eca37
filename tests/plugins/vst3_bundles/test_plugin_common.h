// The shared frame of the in-tree VST 3 test plug-ins: one object that is component, audio processor
// and edit controller at once, a factory with one class, the Linux module entry points, and a call
// log tests read through an extra exported function. Written against our own interface
// declarations, so the host is tested against the same binary interface a real module has. The host
// calls process on its core thread and everything else on its user-interface thread.
#pragma once

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "plugins/vst3_abi.h"

// Supplies what a test plug-in needs besides its sound: a subclass of PluginBase fills in a few
// hooks, Factory creates it, and the macro at the end exports the module's C entry points. In
// process the host's parameter changes go into an atomic value, then the events go to the
// subclass, then it renders. The value shown by the controller side is stored apart from the one
// that is heard, so the host has to keep the two in step. setupProcessing must come before
// process, which refuses blocks above the agreed size. Calls are recorded in one log per module,
// guarded by a mutex.
#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace qvtest {

using namespace vst3;

// Every interesting call, in order, as "name;" entries.
inline std::mutex g_log_mutex;
// Read and written only under the mutex above; it grows until the reset function clears it.
inline std::string g_log;
// Takes a lock and may allocate, so process must not call it.
inline void Log(const char* what) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log += what;
    g_log += ';';
}

// Clears the whole field first, so the rest of a fixed-size record is zero. At most cap - 1 bytes
// are copied, which always leaves a terminator: with cap 4, "Main" becomes "Mai". cap must be at
// least 1.
inline void CopyText(char* dst, size_t cap, const char* src) {
    std::memset(dst, 0, cap);
    std::strncpy(dst, src, cap - 1);
}

// cap counts characters, not bytes, hence the multiplication. The loop stops one short of cap, so
// the last character stays zero.
inline void CopyText16(char16* dst, size_t cap, const char16_t* src) {
    std::memset(dst, 0, cap * sizeof(char16));
    for (size_t i = 0; i + 1 < cap && src[i] != 0; ++i) dst[i] = src[i];
}

// IComponent and IEditController both declare setState and getState with one signature; these two
// adapters give the component's (the processor state) and the controller's their own names.
class ComponentPart : public IComponent {
public:
    // Final behaviour comes from the renamed method, so PluginBase can override both state pairs
    // separately although their signatures are equal.
    tresult setState(IBStream* s) override { return componentSetState(s); }
    tresult getState(IBStream* s) override { return componentGetState(s); }
    virtual tresult componentSetState(IBStream* s) = 0;
    virtual tresult componentGetState(IBStream* s) = 0;
};
class ControllerPart : public IEditController {
public:
    // The same detour for the controller's state, which is stored in a different format from the
    // component's.
    tresult setState(IBStream* s) override { return controllerSetState(s); }
    tresult getState(IBStream* s) override { return controllerGetState(s); }
    virtual tresult controllerSetState(IBStream* s) = 0;
    virtual tresult controllerGetState(IBStream* s) = 0;
};

// The plug-in object; subclasses describe buses and do the processing.
class PluginBase : public ComponentPart, public IAudioProcessor, public ControllerPart {
public:
    // Needed because release deletes through this base while the object is a subclass.
    virtual ~PluginBase() = default;

    // The double casts pick one path to each interface and give the caller the address of exactly
    // that base. Identity queries are answered from the component side, so they return the same
    // pointer each time.
    tresult queryInterface(const char* iid, void** obj) override {
        if (SameId(iid, kFUnknownIid.data()) || SameId(iid, kComponentIid.data()) ||
            SameId(iid, kPluginBaseIid.data())) {
            *obj = static_cast<IComponent*>(static_cast<ComponentPart*>(this));
        } else if (SameId(iid, kAudioProcessorIid.data())) {
            *obj = static_cast<IAudioProcessor*>(this);
        } else if (SameId(iid, kEditControllerIid.data())) {
            *obj = static_cast<IEditController*>(static_cast<ControllerPart*>(this));
        } else {
            *obj = nullptr;
            return kNoInterface;
        }
        ++refs_;
        return kResultOk;
    }
    uint32_t addRef() override { return ++refs_; }
    uint32_t release() override {
        // Kept in a local because refs_ is gone once the object has been deleted.
        const uint32_t left = --refs_;
        if (left == 0) {
            // Logged before the delete, so a test can see that the host gave back its last
            // reference.
            Log("destroyed");
            delete this;
        }
        return left;
    }

    tresult initialize(FUnknown* context) override {
        Log("initialize");
        return context != nullptr ? kResultOk : kInvalidArgument;
    }
    tresult terminate() override {
        Log("terminate");
        return kResultOk;
    }

    // IComponent
    tresult getControllerClassId(char*) override { return kNotImplemented; }
    tresult setIoMode(int32_t) override { return kResultOk; }
    // There is always one audio output and never an event output; only the inputs depend on the
    // subclass. A type other than audio is treated as events.
    int32_t getBusCount(int32_t type, int32_t dir) override {
        if (type == kAudio) return dir == kInput ? audioInputs() : 1;
        return dir == kInput ? eventInputs() : 0;
    }
    tresult getBusInfo(int32_t type, int32_t dir, int32_t index, BusInfo* bus) override {
        // Uses getBusCount for the range, so a plug-in without audio inputs refuses index 0 there.
        if (bus == nullptr || index < 0 || index >= getBusCount(type, dir)) return kInvalidArgument;
        std::memset(bus, 0, sizeof(*bus));
        bus->mediaType = type;
        bus->direction = dir;
        // Two channels for stereo audio, sixteen for the MIDI channels of an event bus.
        bus->channelCount = type == kAudio ? 2 : 16;
        CopyText16(bus->name, 128, type == kAudio ? u"Main" : u"Notes");
        bus->busType = kMain;
        bus->flags = kDefaultActive;
        return kResultOk;
    }
    tresult getRoutingInfo(RoutingInfo*, RoutingInfo*) override { return kNotImplemented; }
    tresult activateBus(int32_t, int32_t, int32_t, TBool) override { return kResultOk; }
    tresult setActive(TBool state) override {
        Log(state ? "setActive(1)" : "setActive(0)");
        return kResultOk;
    }
    // Expects the tag QVTS and then the four raw bytes of a float. The byte count is checked too,
    // since a short read may still report success, and a value that is not finite is refused.
    // value_ is written only after all checks; the controller's copy is not touched here.
    tresult componentSetState(IBStream* stream) override {
        float v = 0.0f;
        char magic[4] = {};
        int32_t got = 0;
        if (stream == nullptr || stream->read(magic, 4, &got) != kResultOk || got != 4 ||
            std::memcmp(magic, "QVTS", 4) != 0 || stream->read(&v, 4, &got) != kResultOk || got != 4 ||
            !std::isfinite(v)) {
            return kResultFalse;
        }
        Log("setState");
        value_.store(v);
        return kResultOk;
    }
    // Writes the same eight bytes that componentSetState reads.
    tresult componentGetState(IBStream* stream) override {
        float v = value_.load();
        return stream != nullptr && stream->write(const_cast<char*>("QVTS"), 4, nullptr) == kResultOk &&
                       stream->write(&v, 4, nullptr) == kResultOk
                   ? kResultOk
                   : kResultFalse;
    }

    // IAudioProcessor
    tresult setBusArrangements(SpeakerArrangement* ins, int32_t num_ins, SpeakerArrangement* outs,
                               int32_t num_outs) override {
        // One bus that is not stereo refuses the whole request. Empty lists pass, as an instrument
        // without inputs needs.
        for (int32_t i = 0; i < num_ins; ++i) {
            if (ins[i] != kStereo) return kResultFalse;
        }
        for (int32_t i = 0; i < num_outs; ++i) {
            if (outs[i] != kStereo) return kResultFalse;
        }
        return kResultOk;
    }
    tresult getBusArrangement(int32_t, int32_t, SpeakerArrangement* arr) override {
        *arr = kStereo;
        return kResultOk;
    }
    tresult canProcessSampleSize(int32_t size) override { return size == kSample32 ? kResultOk : kResultFalse; }
    uint32_t getLatencySamples() override { return 0; }
    tresult setupProcessing(ProcessSetup* setup) override {
        // Refuses a rate of zero or less because a subclass may divide by it, as the synth does
        // for its phase step.
        if (setup == nullptr || setup->sampleRate <= 0.0) return kInvalidArgument;
        sampleRate_ = setup->sampleRate;
        maxBlock_ = setup->maxSamplesPerBlock;
        Log("setupProcessing");
        return kResultOk;
    }
    tresult setProcessing(TBool state) override {
        // The log takes a lock; the host calls setProcessing on its user-interface thread only.
        Log(state ? "setProcessing(1)" : "setProcessing(0)");
        return kResultOk;
    }
    tresult process(ProcessData* data) override {
        // Counted before the check, so refused blocks are included.
        processCalls_.fetch_add(1);
        // maxBlock_ is 0 until setupProcessing, so earlier blocks with samples in them are
        // refused.
        if (data == nullptr || data->numSamples > maxBlock_) return kInvalidArgument;
        if (IParameterChanges* changes = data->inputParameterChanges) {
            for (int32_t i = 0; i < changes->getParameterCount(); ++i) {
                IParamValueQueue* q = changes->getParameterData(i);
                int32_t offset = 0;
                double v = 0.0;
                // Only the last point of a queue counts and its offset is ignored: with 0.2 at
                // sample 0 and 0.7 at sample 100, the whole block uses 0.7.
                if (q != nullptr && q->getParameterId() == 0 && q->getPointCount() > 0 &&
                    q->getPoint(q->getPointCount() - 1, &offset, &v) == kResultOk) {
                    value_.store(static_cast<float>(v));
                }
            }
        }
        // Comes after the parameters, so onEvent already sees the block's new value.
        if (IEventList* events = data->inputEvents) {
            for (int32_t i = 0; i < events->getEventCount(); ++i) {
                // Made anew for each event, so no field of the previous one can show through.
                Event e{};
                if (events->getEvent(i, &e) == kResultOk) onEvent(e);
            }
        }
        render(*data);
        return kResultOk;
    }
    uint32_t getTailSamples() override { return 0; }

    // IEditController
    tresult setComponentState(IBStream* stream) override {
        // Only records that the host handed the state over; the stream is not read and
        // controllerValue_ stays as it was.
        Log("setComponentState");
        return stream != nullptr ? kResultOk : kInvalidArgument;
    }
    // The controller keeps one record: the value it last showed.
    tresult controllerSetState(IBStream* stream) override {
        // The controller's record is the eight raw bytes of a double, without a tag, unlike the
        // component's state.
        double v = 0.0;
        int32_t got = 0;
        if (stream == nullptr || stream->read(&v, 8, &got) != kResultOk || got != 8) return kResultFalse;
        Log("controllerSetState");
        controllerValue_ = v;
        return kResultOk;
    }
    tresult controllerGetState(IBStream* stream) override {
        double v = controllerValue_;
        return stream != nullptr && stream->write(&v, 8, nullptr) == kResultOk ? kResultOk : kResultFalse;
    }
    int32_t getParameterCount() override { return 1; }
    tresult getParameterInfo(int32_t index, ParameterInfo* info) override {
        if (index != 0 || info == nullptr) return kInvalidArgument;
        // Also leaves the parameter's id at 0, the id that process and setParamNormalized compare
        // with.
        std::memset(info, 0, sizeof(*info));
        CopyText16(info->title, 128, u"Value");
        info->defaultNormalizedValue = defaultValue();
        info->flags = 1;
        return kResultOk;
    }
    tresult getParamStringByValue(ParamID, ParamValue, char16*) override { return kNotImplemented; }
    tresult getParamValueByString(ParamID, char16*, ParamValue*) override { return kNotImplemented; }
    ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
    ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return v; }
    ParamValue getParamNormalized(ParamID id) override { return id == 0 ? controllerValue_ : 0.0; }
    // Changes only what the controller shows. The sound follows when the host also sends the value
    // to process as a parameter change.
    tresult setParamNormalized(ParamID id, ParamValue v) override {
        if (id != 0) return kInvalidArgument;
        controllerValue_ = v;
        return kResultOk;
    }
    tresult setComponentHandler(IComponentHandler* handler) override {
        Log(handler != nullptr ? "setComponentHandler" : "setComponentHandler(null)");
        // Held without a reference and may be null, so a subclass has to test componentHandler()
        // before using it.
        handler_ = handler;
        return kResultOk;
    }
    // The editor view of plug-ins that have one; null otherwise.
    virtual IPlugView* makeView(const char*) { return nullptr; }
    IComponentHandler* componentHandler() const { return handler_; }
    void setControllerValue(double v) { controllerValue_ = v; }
    IPlugView* createView(const char* name) override { return makeView(name); }

    // Atomic, so it can be read while process is running.
    std::atomic<int64_t> processCalls_{0};

protected:
    // Number of audio input buses, which getBusCount and getBusInfo pass on to the host.
    virtual int32_t audioInputs() = 0;
    virtual int32_t eventInputs() = 0;
    virtual double defaultValue() = 0;
    // Called from process once per event and before render, so it must not block or allocate.
    virtual void onEvent(const Event& e) = 0;
    // The block size has been checked by now, but the buses have not, so an implementation has to
    // look at them itself.
    virtual void render(ProcessData& data) = 0;

    std::atomic<uint32_t> refs_{1};
    IComponentHandler* handler_ = nullptr;
    // The value that is heard, atomic because a state can be restored while process reads it. It
    // starts at zero because a base constructor cannot reach the subclass's defaultValue; a
    // subclass sets its own start value.
    std::atomic<float> value_{0.0f};
    double controllerValue_ = 0.0;
    double sampleRate_ = 44100.0;
    int32_t maxBlock_ = 0;
};

// The factory: one "Audio Module Class" class, described through both class-info calls.
template <typename T>
class Factory final : public IPluginFactory2 {
public:
    // Keeps the two text pointers without copying, so they must outlive the factory; string
    // literals do.
    Factory(const Iid& cid, const char* name, const char* sub) : cid_(cid), name_(name), sub_(sub) {}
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
    // The factory is a static object made by the macro below, so its counts are fixed and a
    // release never deletes it.
    uint32_t release() override { return 1; }
    tresult getFactoryInfo(PFactoryInfo* info) override {
        std::memset(info, 0, sizeof(*info));
        CopyText(info->vendor, 64, "Quillvar tests");
        return kResultOk;
    }
    int32_t countClasses() override { return 1; }
    tresult getClassInfo(int32_t index, PClassInfo* info) override {
        if (index != 0 || info == nullptr) return kInvalidArgument;
        std::memcpy(info->cid, cid_.data(), 16);
        info->cardinality = 0x7FFFFFFF;
        CopyText(info->category, 32, kVstAudioEffectClass);
        CopyText(info->name, 64, name_);
        return kResultOk;
    }
    tresult getClassInfo2(int32_t index, PClassInfo2* info) override {
        if (index != 0 || info == nullptr) return kInvalidArgument;
        // Clears the fields that are not filled in below.
        std::memset(info, 0, sizeof(*info));
        std::memcpy(info->cid, cid_.data(), 16);
        info->cardinality = 0x7FFFFFFF;
        CopyText(info->category, 32, kVstAudioEffectClass);
        CopyText(info->name, 64, name_);
        info->classFlags = 1;
        CopyText(info->subCategories, 128, sub_);
        CopyText(info->vendor, 64, "Quillvar tests");
        CopyText(info->version, 64, "1.0.0");
        CopyText(info->sdkVersion, 64, "VST 3.7");
        return kResultOk;
    }
    tresult createInstance(const char* cid, const char* iid, void** obj) override {
        *obj = nullptr;
        // The output pointer is already null here, so a caller with an unknown class id finds no
        // stale object.
        if (!SameId(cid, cid_.data())) return kInvalidArgument;
        T* plugin = new T();
        // Adds the caller's reference, and the release that follows drops the one from
        // construction. If the interface is unknown, that release deletes the plug-in and logs
        // "destroyed".
        const tresult r = plugin->queryInterface(iid, obj);
        plugin->release();
        return r;
    }

private:
    Iid cid_;
    const char* name_;
    const char* sub_;
};

}  // namespace qvtest

// Use it once per module, outside any namespace, because it defines functions with fixed C names.
// The arguments after the type go to the factory's constructor on the first GetPluginFactory call.
// The text returned by QvTestPluginCallLog is a static copy that holds until the next call.
#define QV_TEST_PLUGIN_ENTRY_POINTS(FACTORY_TYPE, ...)                                     \
    QV_EXPORT bool ModuleEntry(void*) {                                                 \
        qvtest::Log("ModuleEntry");                                                     \
        return true;                                                                    \
    }                                                                                   \
    QV_EXPORT bool ModuleExit() {                                                       \
        qvtest::Log("ModuleExit");                                                      \
        return true;                                                                    \
    }                                                                                   \
    QV_EXPORT vst3::IPluginFactory* GetPluginFactory() {                                \
        static FACTORY_TYPE factory(__VA_ARGS__);                                       \
        return &factory;                                                                \
    }                                                                                   \
    QV_EXPORT const char* QvTestPluginCallLog() {                                       \
        static std::string copy;                                                        \
        std::lock_guard<std::mutex> lock(qvtest::g_log_mutex);                          \
        copy = qvtest::g_log;                                                           \
        return copy.c_str();                                                            \
    }                                                                                   \
    QV_EXPORT void QvTestPluginResetLog() {                                             \
        std::lock_guard<std::mutex> lock(qvtest::g_log_mutex);                          \
        qvtest::g_log.clear();                                                          \
    }
