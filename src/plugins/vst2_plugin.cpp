// Vst2Plugin: hosting of one VST 2 module. Load, parameters, state files and the editor run on the
// user-interface thread; processChunk and the MIDI delivery on the core thread; the host callback on
// any thread the plug-in calls it from.
#include "plugins/vst2_plugin.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "plugins/plugin_editor_host.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_text.h"
#include "plugins/vst2_chunk_file.h"
#include "plugins/vst3_host_objects.h"

#ifndef QUILLVAR_VST2_SUPPORT
// A build can set this to 0 beforehand; Vst2SupportEnabled then answers false, while the rest of
// the file is compiled all the same.
#define QUILLVAR_VST2_SUPPORT 1
#endif

bool Vst2SupportEnabled() { return QUILLVAR_VST2_SUPPORT != 0; }

namespace {

// Room the MIDI vectors keep, so that a burst of all-notes-off on every channel and note still
// arrives without allocating on the core thread.
constexpr size_t kReservedEvents = 16 * 128 + 64;

// The destination needs room for 64 bytes: strncpy fills up to 63, padding with zeros, and the
// last byte is set by hand because strncpy does not terminate a text that fills its limit.
void CopyHostString(void* ptr, const char* text) {
    if (ptr == nullptr) return;
    std::strncpy(static_cast<char*>(ptr), text, 63);
    static_cast<char*>(ptr)[63] = 0;
}

// The plain function whose address the plug-in gets. Once the constructor has stored the host
// object in `user`, calls go on to hostCallback; until then the fixed answers below serve a
// plug-in that asks about its host while it is still being created.
intptr_t Vst2HostCallbackEntry(vst2::AEffect* effect, int32_t opcode, int32_t index, intptr_t value,
                               void* ptr, float opt) {
    if (effect != nullptr && effect->user != nullptr) {
        return static_cast<Vst2Plugin*>(effect->user)->hostCallback(opcode, index, value, ptr, opt);
    }
    // Inside the entry point the effect does not know its host object yet.
    switch (opcode) {
        case vst2::audioMasterVersion:
            return 2400;
        case vst2::audioMasterGetVendorString:
            if (ptr == nullptr) return 0;
            CopyHostString(ptr, "DefaultVendor");
            return 1;
        case vst2::audioMasterGetProductString:
            if (ptr == nullptr) return 0;
            CopyHostString(ptr, "DefaultProduct");
            return 1;
        case vst2::audioMasterCanDo:
            return ptr != nullptr && std::strcmp(static_cast<const char*>(ptr), "supplyIdle") == 0 ? 1 : 0;
        default:
            return 0;
    }
}

// Runs a teardown call; a C++ exception escaping the plug-in is caught and reported as a fault.
// (Hardware faults inside the plug-in cannot be caught safely on this platform.)
intptr_t GuardedDispatch(vst2::AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                         float opt, bool* faulted) {
    // Reset on entry, so that cleanup can pass the same flag to several calls in a row. A result
    // of 0 may mean a missing effect, a caught exception or the plug-in's own answer; the flag
    // tells the exception apart.
    if (faulted != nullptr) *faulted = false;
    if (effect == nullptr || effect->dispatcher == nullptr) return 0;
    try {
        return effect->dispatcher(effect, opcode, index, value, ptr, opt);
    } catch (...) {
        if (faulted != nullptr) *faulted = true;
        return 0;
    }
}

bool GuardedFreeLibrary(void* module, bool* faulted) {
    if (faulted != nullptr) *faulted = false;
    if (module == nullptr) return false;
    try {
        return ::dlclose(module) == 0;
    } catch (...) {
        if (faulted != nullptr) *faulted = true;
        return false;
    }
}

// The posted closure holds a shared reference, so the plug-in object outlives the wait in the
// queue. If no owner can be locked, the call is dropped.
template <typename Call>
void PostOwned(IPlugin* self, Call call) {
    if (std::shared_ptr<IPlugin> held = LockOwnedPlugin(self)) {
        PostToUi([held, call] { call(*held); });
    }
}

}  // namespace

// Loads the module, finds its entry point, creates the effect, switches it on and then sizes the
// buffers from its channel counts. A module that cannot be opened or has no entry point leaves an
// object without an effect, and the other methods check for that. A wrong magic number throws
// instead.
Vst2Plugin::Vst2Plugin(PluginFactory* owner_factory, const std::wstring& path, EditorParentHandle parent,
                       int sample_rate, int block_size, int)
    : IPlugin(owner_factory, static_cast<double>(sample_rate), block_size) {
    type = PluginType::VST2;
    setEditorParent(parent);
    path_ = path;
    pathUtf8_ = Utf16ToUtf8Replacing(path);
    // A rate or block size of zero or less is replaced here, so the buffers sized from blockSize_
    // below are not empty.
    sampleRate_ = sample_rate > 0 ? static_cast<uint64_t>(sample_rate) : 44100;
    blockSize_ = block_size > 0 ? static_cast<uint64_t>(block_size) : 64;

    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(pathUtf8_), ec);
    if (!ec) {
        pluginDirectory_ = full.parent_path().string();
        // The closing slash lets a plug-in append a file name straight to the text it gets from
        // audioMasterGetDirectory.
        if (pluginDirectory_.empty() || pluginDirectory_.back() != '/') pluginDirectory_ += '/';
    }

    // RTLD_NOW makes an unresolved symbol fail here rather than at its first call during audio.
    // RTLD_LOCAL keeps the module's symbols from serving other modules, which matters since
    // plug-ins export the same entry name.
    moduleHandle_ = ::dlopen(pathUtf8_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (moduleHandle_ == nullptr) {
        const char* why = ::dlerror();
        QV_LOG_AS(3, 1) << "init: Error: Failed to load VST module from path: " << pathUtf8_
                        << (why != nullptr ? std::string(" (") + why + ")" : std::string()) << std::endl;
        QV_LOG(1) << "init: [DIAG] PluginError name=" << pathUtf8_ << " code=load_module_failed" << std::endl;
        return;
    }
    void* symbol = ::dlsym(moduleHandle_, "VSTPluginMain");
    // Some older plug-ins export their entry point as "main".
    if (symbol == nullptr) symbol = ::dlsym(moduleHandle_, "main");
    if (symbol == nullptr) {
        QV_LOG(1) << "init: [DIAG] PluginError name=" << pathUtf8_ << " code=entry_point_missing"
                  << std::endl;
        ::dlclose(moduleHandle_);
        moduleHandle_ = nullptr;
        return;
    }
    vst2::EntryProc entry = nullptr;
    static_assert(sizeof(entry) == sizeof(symbol));
    // Copying the bits turns the object pointer from dlsym into a function pointer without a cast
    // between the two kinds; the assertion above guarantees equal sizes.
    std::memcpy(&entry, &symbol, sizeof(entry));
    try {
        aEffect = entry(&Vst2HostCallbackEntry);
    } catch (...) {
        aEffect = nullptr;
    }
    if (aEffect == nullptr || aEffect->magic != vst2::kEffectMagic) {
        // Nothing of the module may stay mapped once it is known not to be a plug-in.
        aEffect = nullptr;
        ::dlclose(moduleHandle_);
        moduleHandle_ = nullptr;
        cleanupStarted_.store(true);
        // The destructor does not run for an object whose constructor throws, so the module had to
        // be closed by hand before this point.
        throw std::runtime_error("Not a VST plugin");
    }
    // Set before effOpen, because a plug-in may call its host from inside that call. From here on
    // those calls reach hostCallback.
    aEffect->user = this;

    // Rate and block size are passed while the plug-in is still switched off; effMainsChanged with
    // 1 then turns it on with these values, and effStartProcess follows. cleanup runs the closing
    // steps in the opposite order.
    dispatcher(vst2::effOpen, 0, 0, nullptr, 0.0f);
    dispatcher(vst2::effSetSampleRate, 0, 0, nullptr, static_cast<float>(getSampleRate()));
    dispatcher(vst2::effSetBlockSize, 0, static_cast<intptr_t>(getBlockSize()), nullptr, 0.0f);
    dispatcher(vst2::effSetProcessPrecision, 0, 0, nullptr, 0.0f);
    dispatcher(vst2::effMainsChanged, 0, 1, nullptr, 0.0f);
    dispatcher(vst2::effStartProcess, 0, 0, nullptr, 0.0f);
    // Has to come before the channel counts are read below: getNumInputs and getNumOutputs return
    // 0 while loaded_ is false, and the buffers would come out empty.
    setLoaded(true);

    isInstrument_ = (aEffect->flags & vst2::effFlagsIsSynth) != 0;
    isEffect_ = !isInstrument_;
    {
        std::ostringstream line;
        // The hexadecimal mode is set on a separate stream so that it does not stick to the log
        // stream.
        line << std::hex << aEffect->flags;
        QV_LOG(3) << "[VST2] classify: flags=0x" << line.str() << " => isVSTi=" << (isInstrument_ ? 1 : 0)
                  << " isFx=" << (isEffect_ ? 1 : 0) << std::endl;
    }

    // Outside 1 to 8192 parameters no cache is made. setParameter then returns false,
    // cachedParameter returns -1, and SaveChunk can store the plug-in only if it offers chunks.
    if (aEffect->getParameter != nullptr && aEffect->numParams >= 1 && aEffect->numParams <= 8192) {
        paramCache_ = std::make_unique<std::atomic<float>[]>(static_cast<size_t>(aEffect->numParams));
        for (int32_t i = 0; i < aEffect->numParams; ++i) {
            const float v = aEffect->getParameter(aEffect, i);
            paramCache_[static_cast<size_t>(i)].store(std::isfinite(v) ? v : 0.0f);
        }
        paramCount_ = aEffect->numParams;
    }

    const int inputs = getNumInputs();
    const int outputs = getNumOutputs();
    // processChunk compares these sizes with the effect's current channel counts on each block,
    // and passes the audio through if the plug-in has changed them since.
    inputPointers_.assign(static_cast<size_t>(inputs), nullptr);
    silence_.assign(blockSize_, 0.0f);
    outputBuffers_.assign(static_cast<size_t>(outputs), std::vector<float>(blockSize_, 0.0f));
    outputPointers_.clear();
    // The pointers refer into outputBuffers_, so resizing that vector or its buffers later would
    // leave them dangling.
    for (auto& buffer : outputBuffers_) outputPointers_.push_back(buffer.data());

    midiDelivery_.reserve(kReservedEvents);
    midiQueue_.reserve(kReservedEvents);
    // Room for 2112 event pointers (16 * 128 + 64). While a burst stays within that, the resize in
    // processEvents does not allocate.
    eventBlock_.reserve(vst2::kVstEventsHeaderBytes + sizeof(void*) * kReservedEvents);
    // This capacity is also the limit in trackActiveNote, which stops remembering notes once it is
    // used up.
    heldNotes_.reserve(256);

    char name[32] = {};
    dispatcher(vst2::effGetEffectName, 0, 0, name, 0.0f);
    // The loop ends at the array's size as well, in case the name has no terminator. Going through
    // unsigned char keeps a byte such as 0xE9 from turning into a negative character.
    for (size_t i = 0; i < sizeof(name) && name[i] != 0; ++i)
        effectName_.push_back(static_cast<wchar_t>(static_cast<unsigned char>(name[i])));

    // The transport runs from load on, so a plug-in that reads the time info sees the position
    // move without a separate start.
    startTransport();
}

// An exception leaving a destructor would end the process, so it is swallowed here. After an
// explicit cleanup the call returns at once.
Vst2Plugin::~Vst2Plugin() {
    try {
        cleanup();
    } catch (...) {
    }
}

// The constructor has already done the loading from its own path; the path given here is not used.
bool Vst2Plugin::load(const std::wstring&) {
    setLoaded(true);
    return true;
}

// A missing effect gives 0 and is logged once per object, so repeated calls do not flood the log.
// Exceptions from the plug-in pass through, which is why cleanup uses GuardedDispatch.
intptr_t Vst2Plugin::dispatcher(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
    if (aEffect != nullptr && aEffect->dispatcher != nullptr) {
        return aEffect->dispatcher(aEffect, opcode, index, value, ptr, opt);
    }
    bool expected = false;
    if (nullDispatchLogged_.compare_exchange_strong(expected, true)) {
        QV_LOG_AS(3, 1) << "dispatcher: Vst2Plugin::dispatcher skipped (aEffect/dispatcher null) opcode="
                        << opcode << std::endl;
    }
    return 0;
}

intptr_t Vst2Plugin::hostCallback(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
    switch (opcode) {
        case vst2::audioMasterAutomate: {
            const bool loads_pending = vst3host::PluginLoadsPending();
            // Changes the host makes itself come back through this same callback;
            // hostSettingParameter_ keeps them from being reported as edits by the user. Changes
            // during pending loads, foreign indexes and non-finite values are left out too.
            if (!hostSettingParameter_.load(std::memory_order_acquire) && !loads_pending && paramCache_ &&
                index >= 0 && index < paramCount_ && std::isfinite(opt)) {
                const float value01 = std::clamp(opt, 0.0f, 1.0f);
                // The exchange stores the new value and yields the old one in a single step, so
                // the command carries a matching pair even when callbacks arrive on several
                // threads. Going from 0.5 to 0.6 pushes both values; repeating 0.6 pushes nothing.
                const float old = paramCache_[static_cast<size_t>(index)].exchange(value01);
                if (std::abs(static_cast<double>(value01) - static_cast<double>(old)) >
                    1.0000000116860974e-07) {
                    UiCommand cmd;
                    ui_cmd::PluginParameterEditedPayload p;
                    p.plugin = static_cast<const IPlugin*>(this);
                    p.sessionInstanceId = songInstanceId;
                    p.parameter = static_cast<uint32_t>(index);
                    p.oldValue = old;
                    p.newValue = value01;
                    p.continuous = 1;
                    cmd.emplace<143>(p);
                    TryPushUiCommand(cmd);
                }
            }
            // Stands outside the test above: a change the host set itself, or one with an index
            // out of range, still marks the song as modified. Pending loads do not.
            if (!loads_pending) vst3host::MarkSessionSongModified();
            return 0;
        }
        case vst2::audioMasterVersion:
            return 2400;
        case vst2::audioMasterCurrentId:
            return aEffect != nullptr ? aEffect->uniqueID : 0;
        // The plug-in gets a pointer to a member, so it stays valid after the return; the next
        // request overwrites the contents.
        case vst2::audioMasterGetTime: {
            const bool is_playing = playing_.load(std::memory_order_acquire);
            const double position = static_cast<double>(transportPosition_.load(std::memory_order_acquire));
            const double rate = static_cast<double>(getSampleRate());
            timeInfo_.flags = vst2::kVstPpqPosValid | vst2::kVstTempoValid | vst2::kVstTimeSigValid;
            timeInfo_.samplePos = position;
            timeInfo_.sampleRate = rate;
            timeInfo_.tempo = tempo_;
            timeInfo_.timeSigNumerator = timeSigNumerator_;
            timeInfo_.timeSigDenominator = timeSigDenominator_;
            // Samples divided by samples per quarter note. At 48000 Hz and 120 bpm a quarter lasts
            // 24000 samples, so position 36000 gives 1.5. A tempo or rate of zero gives 0 instead
            // of a division by zero.
            timeInfo_.ppqPos = tempo_ > 0.0 && rate > 0.0 ? position / (rate * 60.0 / tempo_) : 0.0;
            if (is_playing) timeInfo_.flags |= vst2::kVstTransportPlaying;
            // The change flag goes out with the first request after the transport started or
            // stopped; the requests after it see the state as already reported.
            if (is_playing != lastReportedPlaying_) {
                timeInfo_.flags |= vst2::kVstTransportChanged;
                lastReportedPlaying_ = is_playing;
            }
            return reinterpret_cast<intptr_t>(&timeInfo_);
        }
        case vst2::audioMasterSizeWindow: {
            // The plug-in may ask from any thread, so the resize is posted and the answer 1 means
            // accepted, not done. By the time it runs the owner may hold another plug-in, hence
            // the comparison inside the closure.
            std::shared_ptr<IPlugin> held = LockOwnedPlugin(this);
            if (!held) return 0;
            const int width = index;
            const int height = static_cast<int>(value);
            PostToUi([held, width, height] {
                if (held->owner != nullptr && held->owner->getPlugin() == held)
                    held->owner->resizeEditor(width, height);
            });
            return 1;
        }
        case vst2::audioMasterGetSampleRate:
            return static_cast<intptr_t>(getSampleRate());
        case vst2::audioMasterGetBlockSize:
            return static_cast<intptr_t>(getBlockSize());
        case vst2::audioMasterGetAutomationState:
            return 1;
        case vst2::audioMasterGetVendorString:
            CopyHostString(ptr, "TEST_VENDOR");
            return 1;
        case vst2::audioMasterGetProductString:
            CopyHostString(ptr, "TEST_PRODUCT");
            return 1;
        case vst2::audioMasterGetVendorVersion:
            return 1;
        case vst2::audioMasterCanDo: {
            if (ptr == nullptr) return 0;
            const char* what = static_cast<const char*>(ptr);
            // The texts must match exactly; a capability not listed here is answered with 0.
            for (const char* known : {"sendVstEvents", "sendVstMidiEvent", "receiveVstEvents",
                                      "receiveVstMidiEvent", "supplyIdle", "sizeWindow"}) {
                if (std::strcmp(what, known) == 0) return 1;
            }
            return 0;
        }
        case vst2::audioMasterGetLanguage:
            return 1;
        case vst2::audioMasterGetDirectory:
            // Points into pluginDirectory_, so it stays valid for the plug-in as long as this
            // object lives and the string is not changed.
            return reinterpret_cast<intptr_t>(pluginDirectory_.c_str());
        default:
            return 0;
    }
}

bool Vst2Plugin::setTempo(double bpm) {
    // tempo_ is what audioMasterGetTime reads; both copies are set together so that they agree.
    tempo_ = bpm;
    tempo = bpm;
    return true;
}

bool Vst2Plugin::startProcessing() {
    dispatcher(vst2::effStartProcess, 0, 0, nullptr, 0.0f);
    return true;
}

bool Vst2Plugin::stopProcessing() {
    dispatcher(vst2::effStopProcess, 0, 0, nullptr, 0.0f);
    return true;
}

bool Vst2Plugin::startTransport() {
    playing_.store(true, std::memory_order_release);
    playing = true;
    transportPosition_.exchange(0);
    return true;
}

// The position stays where it is; the two start methods are what put it back to zero.
bool Vst2Plugin::stopTransport() {
    playing_.store(false, std::memory_order_release);
    playing = false;
    return true;
}

bool Vst2Plugin::startTransportWithTempo(double bpm) {
    tempo_ = bpm;
    tempo = bpm;
    // The position is reset before playing_ is set with release order, so a block that sees a
    // stopped transport start playing also sees position 0.
    transportPosition_.exchange(0);
    playing_.store(true, std::memory_order_release);
    playing = true;
    return true;
}

int Vst2Plugin::getNumInputs() { return loaded_ && aEffect != nullptr ? std::max(0, aEffect->numInputs) : 0; }

int Vst2Plugin::getNumOutputs() {
    return loaded_ && aEffect != nullptr ? std::max(0, aEffect->numOutputs) : 0;
}

int Vst2Plugin::getNumChannels() {
    if (!loaded_ || aEffect == nullptr) return 0;
    // The wider side counts: 2 inputs and 6 outputs give 6.
    return std::max(aEffect->numInputs, aEffect->numOutputs);
}

// Call it after raising editorTransition_ or cleanupStarted_; without one of them a new block
// could begin right after the wait. The wait is bounded at 200 sleeps of one millisecond, so the
// user interface does not hang on a block that fails to end.
void Vst2Plugin::waitForProcessing_() {
    for (int i = 0; i < 200 && processing_.load(std::memory_order_seq_cst); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool Vst2Plugin::setParameter(int index, double normalized) {
    // The cast to unsigned covers both ends of the range in one comparison: index -1 becomes a
    // huge number and fails like one past the end.
    if (!IsUiThread() || aEffect == nullptr || aEffect->setParameter == nullptr || !paramCache_ ||
        static_cast<unsigned>(index) >= static_cast<unsigned>(paramCount_) || !std::isfinite(normalized)) {
        return false;
    }
    const float value = static_cast<float>(std::clamp(normalized, 0.0, 1.0));
    // Raised around the call because many plug-ins answer setParameter with audioMasterAutomate,
    // which would otherwise come back as an edit by the user.
    hostSettingParameter_.store(true, std::memory_order_release);
    paramCache_[static_cast<size_t>(index)].store(value);
    aEffect->setParameter(aEffect, index, value);
    hostSettingParameter_.store(false, std::memory_order_release);
    return true;
}

float Vst2Plugin::cachedParameter(int index) const {
    // Parameter values lie in 0 to 1, so -1 cannot be mistaken for one.
    if (!paramCache_ || index < 0 || index >= paramCount_) return -1.0f;
    return paramCache_[static_cast<size_t>(index)].load();
}

void Vst2Plugin::refreshParameterCache() {
    if (!paramCache_ || aEffect == nullptr || aEffect->getParameter == nullptr) return;
    for (int32_t i = 0; i < paramCount_; ++i) {
        const float v = aEffect->getParameter(aEffect, i);
        // A non-finite answer leaves the previous cached value in place.
        if (std::isfinite(v)) paramCache_[static_cast<size_t>(i)].store(v);
    }
}

// Returns either the caller's own channels, untouched, or this object's output buffers, which the
// next processed block overwrites. The caller has to go on with the returned pointers, since the
// plug-in's output is not copied back into `channels`.
float** Vst2Plugin::processChunk(float** channels, int channel_count, int, int frames) {
    // Announce the block first, then look at the hold, so the user-interface side either sees the
    // block running and waits for it, or the block sees the hold and keeps out.
    processing_.store(true, std::memory_order_seq_cst);
    // Each early return has to lower the flag; left up, it would make waitForProcessing_ run to
    // its full limit.
    auto pass_through = [&]() {
        processing_.store(false, std::memory_order_release);
        return channels;
    };
    // This thread stores processing_ and then reads the holds, while the other side stores a hold
    // and then reads processing_. Sequential consistency is needed here: with weaker ordering both
    // could read the old value and miss each other.
    if (editorTransition_.load(std::memory_order_seq_cst) || cleanupStarted_.load(std::memory_order_seq_cst))
        return pass_through();
    vst2::AEffect* effect = aEffect;
    if (effect == nullptr || channels == nullptr || channel_count <= 0 || frames <= 0) return pass_through();
    const int inputs = std::max(0, effect->numInputs);
    const int outputs = std::max(0, effect->numOutputs);
    // An instrument without audio inputs still plays: only a plug-in without outputs is skipped.
    if (outputs == 0 || static_cast<uint64_t>(frames) > blockSize_ ||
        inputPointers_.size() != static_cast<size_t>(inputs) ||
        outputPointers_.size() != static_cast<size_t>(outputs) ||
        outputBuffers_.size() != static_cast<size_t>(outputs) ||
        silence_.size() < static_cast<size_t>(frames) ||
        outputBuffers_.front().size() < static_cast<size_t>(frames) || effect->processReplacing == nullptr) {
        return pass_through();
    }
    bool any = false;
    // With no usable channel at all the block is passed through, and queued MIDI events wait for a
    // later one.
    for (int c = 0; c < channel_count; ++c) any = any || channels[c] != nullptr;
    if (!any) return pass_through();
    for (int j = 0; j < inputs; ++j) {
        float* source = nullptr;
        if (j < channel_count && channels[j] != nullptr) {
            // Input j takes channel j if it exists. A mono source also feeds the second input, so
            // a stereo plug-in hears it on both sides; further inputs, and those with a null
            // channel, read silence.
            source = channels[j];
        } else if (channel_count == 1 && j == 1) {
            source = channels[0];
        }
        inputPointers_[static_cast<size_t>(j)] = source != nullptr ? source : silence_.data();
    }
    // Events go in before the audio call so that they take effect in this block, at their offsets.
    // The plug-in may keep the event pointers until processReplacing ends; midiDelivery_ is left
    // alone until the next delivery.
    processEvents();
    // A plug-in without inputs still gets a valid (empty) input array.
    float* no_inputs[1] = {silence_.data()};
    effect->processReplacing(effect, inputs > 0 ? inputPointers_.data() : no_inputs, outputPointers_.data(),
                             frames);
    // The plug-in reads the transport position through the time info; it moves on with every block
    // while the transport plays.
    if (playing_.load(std::memory_order_acquire)) {
        // Moved after the audio call, so during a block the plug-in sees the position of its first
        // sample: with blocks of 64 it reads 0, then 64, then 128.
        transportPosition_.fetch_add(static_cast<uint64_t>(frames), std::memory_order_acq_rel);
    }
    processing_.store(false, std::memory_order_release);
    return outputPointers_.data();
}

// Callers on any thread share the queue under the lock. The count is stored beside it so that
// processEvents can see an empty queue without taking the mutex.
void Vst2Plugin::queueEvent_(const vst2::VstMidiEvent& e) {
    std::lock_guard<std::mutex> lock(midiQueueMutex_);
    midiQueue_.push_back(e);
    midiQueueCount_.store(static_cast<int32_t>(midiQueue_.size()), std::memory_order_release);
}

void Vst2Plugin::sendMidiNote(int channel, int note, bool note_on, float velocity, int sample_offset) {
    vst2::VstMidiEvent e{};
    e.type = vst2::kVstMidiType;
    e.byteSize = sizeof(vst2::VstMidiEvent);
    e.deltaFrames = sample_offset;
    e.flags = vst2::kVstMidiEventIsRealtime;
    // A channel outside 0..15 would change the status byte into another message.
    e.midiData[0] = static_cast<char>((note_on ? 0x90 : 0x80) | (channel & 0x0F));
    e.midiData[1] = static_cast<char>(note & 0xFF);
    // The velocity is expected on the MIDI scale, not as 0 to 1: 100.7 becomes 100, while 0.8
    // would become 0. A non-finite value is replaced first because converting it to int is
    // undefined.
    const int v = std::isfinite(velocity) ? static_cast<int>(velocity) : 0;
    e.midiData[2] = static_cast<char>(v & 0xFF);
    queueEvent_(e);
}

// Values are masked, not clamped: channel 1, controller 7 and value 130 give the bytes B1 07 02.
void Vst2Plugin::sendMidiControlChange(int channel, int controller, int value, int sample_offset) {
    vst2::VstMidiEvent e{};
    e.type = vst2::kVstMidiType;
    e.byteSize = sizeof(vst2::VstMidiEvent);
    e.deltaFrames = sample_offset;
    e.flags = vst2::kVstMidiEventIsRealtime;
    e.midiData[0] = static_cast<char>(0xB0 | (channel & 0x0F));
    e.midiData[1] = static_cast<char>(controller & 0x7F);
    e.midiData[2] = static_cast<char>(value & 0x7F);
    queueEvent_(e);
}

void Vst2Plugin::processEvents() {
    // The common case of a block without events ends here without touching the mutex.
    if (midiQueueCount_.load(std::memory_order_acquire) == 0) return;
    midiDelivery_.clear();
    {
        std::lock_guard<std::mutex> lock(midiQueueMutex_);
        // Swapping keeps the lock short and allocates nothing: the queue receives the emptied
        // delivery vector along with its reserved room, and the two trade places at each delivery.
        midiQueue_.swap(midiDelivery_);
        midiQueueCount_.store(0, std::memory_order_release);
    }
    const size_t n = midiDelivery_.size();
    if (n == 0) return;
    // Beyond this count the whole batch is dropped, as the plug-in receives the number of events
    // as a 32-bit integer.
    if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()) / 32) {
        QV_LOG_AS(3, 1) << "processEvents: [VST2] processEvents skipped: too many MIDI events for VstInt32: "
                        << n << std::endl;
        midiDelivery_.clear();
        return;
    }
    const size_t need = vst2::kVstEventsHeaderBytes + sizeof(void*) * n;
    // The block grows but does not shrink here; the count written at its start tells the plug-in
    // how many pointers are current.
    if (eventBlock_.size() < need) eventBlock_.resize(need, 0);
    uint8_t* block = eventBlock_.data();
    const int32_t count = static_cast<int32_t>(n);
    // Layout: the count in the first four bytes, zeros for the rest of the header, then one
    // pointer per event. memcpy is used because the block is a plain byte array.
    std::memcpy(block, &count, sizeof(count));
    std::memset(block + sizeof(int32_t), 0, vst2::kVstEventsHeaderBytes - sizeof(int32_t));
    for (size_t i = 0; i < n; ++i) {
        // The address of an element in midiDelivery_, so the vector must not grow until the
        // plug-in has finished with the events.
        void* event = &midiDelivery_[i];
        std::memcpy(block + vst2::kVstEventsHeaderBytes + sizeof(void*) * i, &event, sizeof(void*));
    }
    dispatcher(vst2::effProcessEvents, 0, 0, block, 0.0f);
}

// Queues a note-off for each remembered note first, for plug-ins that ignore the channel-wide
// messages. Then controllers 123 (all notes off) and 120 (all sound off) follow on the 16
// channels, 32 events more.
void Vst2Plugin::sendAllNotesOff() {
    for (HeldNote& held : heldNotes_) {
        if (held.released) continue;
        sendMidiNote(held.channel, held.note, false, 0.0f, 0);
        held.released = true;
    }
    for (int channel = 0; channel < 16; ++channel) {
        sendMidiControlChange(channel, 123, 0, 0);
        sendMidiControlChange(channel, 120, 0, 0);
    }
    // Delivered only while no state change, editor transition or teardown holds the plug-in; the
    // events otherwise wait in the queue for the next block.
    processing_.store(true, std::memory_order_seq_cst);
    if (!editorTransition_.load(std::memory_order_seq_cst) &&
        !cleanupStarted_.load(std::memory_order_seq_cst))
        processEvents();
    processing_.store(false, std::memory_order_release);
    // Clearing keeps the capacity, so trackActiveNote has its full room again.
    heldNotes_.clear();
}

void Vst2Plugin::trackActiveNote(int channel, int note, int value_a, int value_b, int value_c) {
    // Reserved at load: a note beyond the room is not remembered rather than allocating in a block.
    if (heldNotes_.size() >= heldNotes_.capacity()) return;
    heldNotes_.push_back({note, channel, value_a, value_b, value_c, false});
}

// Takes the plug-in's own chunk if its flags promise one, and otherwise its parameter values. Any
// failure is logged with a short code and gives false.
bool Vst2Plugin::SaveChunk(const char* path) {
    const std::string file = path != nullptr ? path : "";
    auto fail = [&](const char* code) {
        QV_LOG(1) << "SaveChunk: [DIAG] PluginSnapshotSaveError scope=vst2 code=" << code << " path=\""
                  << file << "\"" << std::endl;
        return false;
    };
    if (file.empty() || aEffect == nullptr) return fail("open_failed");
    Vst2BankIdentity id;
    id.uniqueId = aEffect->uniqueID;
    id.version = aEffect->version;
    id.numPrograms = aEffect->numPrograms;
    std::vector<uint8_t> bytes;
    if ((aEffect->flags & vst2::effFlagsProgramChunks) != 0) {
        void* data = nullptr;
        // The buffer belongs to the plug-in, so it is copied into the file image before anything
        // else is called. The limit below leaves room for the 160 header bytes within a 32-bit
        // size.
        const intptr_t n = dispatcher(vst2::effGetChunk, 0, 0, &data, 0.0f);
        if (n <= 0 || data == nullptr || n > std::numeric_limits<int32_t>::max() - 160)
            return fail("empty_chunk");
        bytes = BuildVst2BankFile(id, data, static_cast<size_t>(n));
    } else if (paramCache_) {
        // A plug-in that keeps no chunk is restored from its parameter values.
        refreshParameterCache();
        std::vector<float> values(static_cast<size_t>(paramCount_));
        for (int32_t i = 0; i < paramCount_; ++i) values[static_cast<size_t>(i)] = paramCache_[i].load();
        bytes = BuildVst2ParameterFile(id, values);
    } else {
        return fail("empty_chunk");
    }
    std::string error;
    if (!WriteFileAtomically(file, bytes, &error)) return fail(error.c_str());
    return true;
}

// Sets as many parameters as both sides have: 10 stored values on a plug-in with 8 parameters set
// 8, and a shorter list leaves the rest as they are. Non-finite values are skipped. paramCache_ is
// not touched; LoadChunk refreshes it afterwards.
void Vst2Plugin::applyParameters_(const std::vector<float>& values) {
    if (aEffect == nullptr || aEffect->setParameter == nullptr) return;
    const size_t count = std::min(values.size(), static_cast<size_t>(std::max(0, aEffect->numParams)));
    hostSettingParameter_.store(true, std::memory_order_release);
    for (size_t i = 0; i < count; ++i) {
        if (std::isfinite(values[i]))
            aEffect->setParameter(aEffect, static_cast<int32_t>(i), std::clamp(values[i], 0.0f, 1.0f));
    }
    hostSettingParameter_.store(false, std::memory_order_release);
}

void Vst2Plugin::LoadChunk(const char* path) {
    const std::string file = path != nullptr ? path : "";
    // The file is read before the hold goes up, so slow storage does not keep the plug-in out of
    // the audio.
    Vst2StateFile state = ReadVst2StateFile(file);
    if (state.kind == Vst2StateKind::Refused) {
        if (state.error == "open_failed") {
            QV_LOG(1) << "LoadChunk: [DIAG] PluginError name=" << pathUtf8_
                      << " code=restore_snapshot_open_failed snapshot=" << file << std::endl;
        } else {
            QV_LOG(1) << "LoadChunk: [DIAG] PluginError name=" << pathUtf8_
                      << " code=restore_snapshot_refused"
                      << " reason=" << state.error << " snapshot=" << file << std::endl;
        }
        return;
    }
    if (aEffect == nullptr) return;
    // The block keeps out while the state changes under it.
    editorTransition_.store(true, std::memory_order_seq_cst);
    waitForProcessing_();
    if (state.kind == Vst2StateKind::Parameters) {
        applyParameters_(state.values);
    } else {
        // The bytes are not empty here: ReadVst2StateFile refuses an empty file and accepts a
        // framed chunk only with a size above zero. They live until this method returns.
        dispatcher(vst2::effSetChunk, 0, static_cast<intptr_t>(state.bytes.size()), state.bytes.data(), 0.0f);
    }
    editorTransition_.store(false, std::memory_order_release);
    // Loading a state changes parameters without a callback for each one, so the cache is read
    // back from the plug-in.
    refreshParameterCache();
}

void Vst2Plugin::UpdateWindowSize(int width, int height) {
    if (editorOpen_.load() && owner != nullptr) FitEditorChildren(getEditorParent(), width, height, false);
}

// Opens the editor inside the parent window set earlier. Calling it while the editor is open does
// nothing, and a plug-in without an editor just has its flags reset.
void Vst2Plugin::Show() {
    if (aEffect == nullptr || aEffect->dispatcher == nullptr || owner == nullptr) return;
    if ((aEffect->flags & vst2::effFlagsHasEditor) == 0) {
        QV_LOG_AS(3, 1) << "Show: Vst2Plugin::Show() - Plugin reports no editor; skipping effEditOpen"
                        << std::endl;
        editorAttached_ = false;
        editorOpen_.store(false);
        editorTransition_.store(false);
        return;
    }
    if (editorOpen_.load()) return;
    if (editorAttached_) {
        QV_LOG_AS(3, 1) << "Show: Vst2Plugin::Show() - clearing stale editor flags before reopen"
                        << std::endl;
        editorAttached_ = false;
        editorOpen_.store(false);
    }
    if (!IsUiThread()) {
        // The posted call runs through all the checks above again, since the state may have
        // changed by then.
        PostOwned(this, [](IPlugin& p) { p.Show(); });
        return;
    }
    // Audio blocks are kept out while the editor opens; both ways out below must lower this hold,
    // or the plug-in would stay bypassed.
    editorTransition_.store(true, std::memory_order_seq_cst);
    waitForProcessing_();
    EditorPlatformView view;
    int width = 0, height = 0;
    if (!PrepareEditorParentForAttach(getEditorParent(), view, width, height)) {
        editorTransition_.store(false);
        return;
    }
    QV_LOG_AS(3, 1) << "Show: Vst2Plugin::Show() calling effEditOpen" << std::endl;
    dispatcher(vst2::effEditOpen, 0, 0, view.nativeWindow, 0.0f);
    editorAttached_ = true;
    editorOpen_.store(true);
    editorTransition_.store(false);
    // UpdateWindowSize does nothing until editorOpen_ is set, so the fit has to come after the
    // stores above.
    if (width > 0 && height > 0) UpdateWindowSize(width, height);
    dispatcher(vst2::effEditIdle, 0, 0, nullptr, 0.0f);
}

// Must run on the user-interface thread, so a call from elsewhere is posted there. Calling it
// without an attached editor just clears the parent.
void Vst2Plugin::Hide() {
    if (!IsUiThread()) {
        PostOwned(this, [](IPlugin& p) { p.Hide(); });
        return;
    }
    if (!loaded_ || aEffect == nullptr || aEffect->dispatcher == nullptr) {
        // Without a loaded effect there is nobody to send effEditClose to, so the flags alone are
        // reset.
        editorAttached_ = false;
        editorOpen_.store(false);
        editorTransition_.store(false);
    } else if (editorAttached_) {
        editorTransition_.store(true, std::memory_order_seq_cst);
        waitForProcessing_();
        dispatcher(vst2::effEditClose, 0, 0, nullptr, 0.0f);
        editorTransition_.store(false);
        editorAttached_ = false;
        editorOpen_.store(false);
    }
    // Given up after effEditClose, because the plug-in's view sits in that window until then. The
    // next Show needs a parent to be set again.
    setEditorParent(EditorParentHandle{});
}

void Vst2Plugin::OnEditorIdle() {
    // The test of editorTransition_ keeps idle calls out while the editor is being opened or
    // closed or a state is loaded.
    if (aEffect == nullptr || aEffect->dispatcher == nullptr ||
        (aEffect->flags & vst2::effFlagsHasEditor) == 0 || !editorOpen_.load() || editorTransition_.load()) {
        return;
    }
    if (IsUiThread()) {
        dispatcher(vst2::effEditIdle, 0, 0, nullptr, 0.0f);
    } else {
        PostOwned(this, [](IPlugin& p) { p.OnEditorIdle(); });
    }
}

bool Vst2Plugin::isEditorWindowVisible() {
    return owner != nullptr && editorOpen_.load() && owner->isEditorWindowOpen();
}

// Tears down in a fixed order: keep audio out, stop processing, close the editor, switch off,
// close the effect, unload the module. Each step relies on the later ones not having happened yet.
void Vst2Plugin::cleanup() {
    // The first caller wins and later calls return at once. The flag is not lowered again, so it
    // also keeps processChunk out for good after the hold is released at the end.
    if (cleanupStarted_.exchange(true)) return;
    const std::string tail = "path='" + pathUtf8_ + "'";
    editorOpen_.store(false);
    editorTransition_.store(true, std::memory_order_seq_cst);
    waitForProcessing_();
    stopTransport();
    bool faulted = false;
    // Teardown uses the guarded call so that an exception in one step is logged and the remaining
    // steps still run.
    GuardedDispatch(aEffect, vst2::effStopProcess, 0, 0, nullptr, 0.0f, &faulted);
    if (faulted)
        QV_LOG_AS(3, 1) << "cleanup: [VST2][CLEANUP] SEH fault in effStopProcess " << tail << std::endl;
    // The plug-in is told to close its editor only on the user-interface thread and while the
    // interface runtime exists; otherwise the editor is just forgotten here.
    if (editorAttached_) {
        if (aEffect != nullptr && aEffect->dispatcher != nullptr &&
            (aEffect->flags & vst2::effFlagsHasEditor) != 0 && IsUiThread() && IsUiRuntimePublished()) {
            GuardedDispatch(aEffect, vst2::effEditClose, 0, 0, nullptr, 0.0f, &faulted);
            if (faulted)
                QV_LOG_AS(3, 1) << "cleanup: [VST2][CLEANUP] SEH fault in effEditClose " << tail << std::endl;
        }
        editorAttached_ = false;
        setEditorParent(EditorParentHandle{});
    }
    setLoaded(false);
    GuardedDispatch(aEffect, vst2::effMainsChanged, 0, 0, nullptr, 0.0f, &faulted);
    if (faulted)
        QV_LOG_AS(3, 1) << "cleanup: [VST2][CLEANUP] SEH fault in effMainsChanged " << tail << std::endl;
    bool close_faulted = false;
    if (!effectClosed_ && aEffect != nullptr && aEffect->dispatcher != nullptr) {
        // An answer of 0 is only worth a warning; the effect counts as closed either way.
        const intptr_t r = GuardedDispatch(aEffect, vst2::effClose, 0, 0, nullptr, 0.0f, &close_faulted);
        if (close_faulted) {
            QV_LOG_AS(3, 1) << "cleanup: [VST2][CLEANUP] SEH fault in effClose " << tail << std::endl;
        } else if (r == 0) {
            QV_LOG_AS(3, 1)
                << "cleanup: Warning: effClose returned 0. Plugin may not have cleaned up properly. " << tail
                << std::endl;
        }
        // The effect's memory belongs to the plug-in, which may free it in effClose, so the
        // pointer is dropped even after an exception.
        aEffect = nullptr;
        effectClosed_ = true;
    } else {
        QV_LOG_AS(3, 1) << "cleanup: Error: aEffect or dispatcher is null or effClose was already called. "
                        << tail << std::endl;
    }
    midiDelivery_.clear();
    eventBlock_.clear();
    if (moduleHandle_ != nullptr) {
        // After a failed effClose the plug-in's code may still be in use, for example by a thread
        // of its own, so the module stays mapped. The handle is forgotten all the same.
        if (close_faulted) {
            QV_LOG_AS(3, 1) << "cleanup: [VST2][CLEANUP] Skipping FreeLibrary after effClose fault " << tail
                            << std::endl;
        } else {
            bool free_faulted = false;
            // Unloading comes last because the effect and its dispatcher live in the module's
            // memory.
            const bool freed = GuardedFreeLibrary(moduleHandle_, &free_faulted);
            if (free_faulted) {
                QV_LOG_AS(3, 1) << "cleanup: [VST2][CLEANUP] SEH fault in FreeLibrary " << tail << std::endl;
            } else if (!freed) {
                QV_LOG_AS(3, 1) << "cleanup: [VST2][CLEANUP] FreeLibrary returned false " << tail
                                << std::endl;
            }
        }
        moduleHandle_ = nullptr;
    } else {
        QV_LOG_AS(3, 1) << "cleanup: Warning: moduleHandle_ is already null. " << tail << std::endl;
    }
    editorTransition_.store(false);
}
