// Vst3Plugin: construction and teardown (user-interface thread), block processing and events (core
// thread, no locks, no allocation), state snapshots (user-interface thread or the saver's thread).
#include "plugins/vst3_plugin.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "foundation/logging.h"
#include "foundation/regular_file.h"
#include "foundation/runtime_flags.h"
#include "foundation/ui_runtime.h"
#include "plugins/plugin_editor_host.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_text.h"
#include "plugins/vst3_module.h"

namespace {

// Size of the snapshot header that CaptureProjectSnapshotBytes writes and
// loadChunkWithWarmupPolicy_ reads: a 4-byte tag, a 4-byte version, then two 8-byte lengths, 4 + 4
// + 8 + 8 = 24. Changing it makes existing snapshot files fail the structured check.
constexpr size_t kHeaderBytes = 24;
// Largest signed 32-bit value. The stream's read takes an int32_t byte count, so a state above
// this limit could not be fetched in the single read the snapshot code makes.
constexpr uint64_t kMaxStateBytes = 2147483647ULL;
// Notes reserved for heldNotes_ in init_. trackActiveNote compares against the vector's capacity,
// so this reservation is what keeps the block free of allocation.
constexpr size_t kHeldNoteCapacity = 512;

// Picks the arrangement to request for a bus by its channel count. Counts without a case of their
// own, such as 3 or 8, ask for stereo. That is just the request: the buffers are sized later from
// what the plug-in reports.
vst3::SpeakerArrangement ArrangementForChannels(int32_t channels) {
    switch (channels) {
        case 1:
            return vst3::kMono;
        case 4:
            return vst3::kAmbi1stOrderACN;
        case 6:
            return vst3::k51;
        default:
            return vst3::kStereo;
    }
}

// Reverse mapping, used when a bus reports no channel count of its own. Zero means the arrangement
// is not one of the four known here, and the buffer builder then leaves that bus out.
int32_t ChannelsForArrangement(vst3::SpeakerArrangement arr) {
    if (arr == vst3::kMono) return 1;
    if (arr == vst3::kStereo) return 2;
    if (arr == vst3::kAmbi1stOrderACN) return 4;
    if (arr == vst3::k51) return 6;
    return 0;
}

// The value goes through uint32_t so a negative result prints as its bit pattern: -1 gives
// "ffffffff". Eight digits and the terminator fit well inside the 16 bytes.
std::string Hex(int32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%x", static_cast<uint32_t>(value));
    return text;
}

// Drops one counted reference and nulls the caller's pointer, so a second call on the same
// variable does nothing. The destructor relies on this when it repeats the releases cleanup() has
// already made.
template <typename T>
void ReleaseRef(T*& ref) {
    if (ref != nullptr) ref->release();
    ref = nullptr;
}

// Asks an object for another interface. By the VST 3 convention a successful query adds a
// reference, so the caller owns the result and has to pass it to ReleaseRef. A null object or a
// refused query gives null.
template <typename T>
T* Query(vst3::FUnknown* object, const vst3::Iid& iid) {
    if (object == nullptr) return nullptr;
    void* out = nullptr;
    if (object->queryInterface(iid.data(), &out) != vst3::kResultOk) return nullptr;
    return static_cast<T*>(out);
}

// Writes the lowest byte first whatever the byte order of the machine, so the header reads the
// same everywhere: the version 1 becomes the bytes 01 00 00 00.
void PutU32(char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutU64(char* at, uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Rebuilds the value from the highest byte down. The unsigned char cast matters: a byte such as
// 0x80 would otherwise be sign-extended and set the bits above it.
uint32_t GetU32(const char* at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(at[i]);
    return v;
}
// Same scheme as GetU32 over eight bytes. The result comes straight from a file, so callers must
// check it against the data size before using it as a length.
uint64_t GetU64(const char* at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(at[i]);
    return v;
}

// The size of a stream: seek to its end and back to the start.
bool StreamSize(vst3host::MemoryStream& stream, int64_t& size) {
    if (stream.seek(0, vst3::IBStream::kIBSeekEnd, &size) != vst3::kResultOk) return false;
    // The rewind is part of the result: the snapshot code reads the stream from its current
    // position right after measuring it, and would get no bytes if it still stood at the end.
    return stream.seek(0, vst3::IBStream::kIBSeekSet, nullptr) == vst3::kResultOk;
}

}  // namespace

// Case-insensitive search in the path and the class name together. The space between them keeps a
// needle without spaces from matching across the join, say on the tail of the path plus the head
// of the name. An empty needle is refused because find() would report it as present in everything.
bool PathOrNameContains(const std::wstring& path, const std::wstring& name, const std::wstring& needle) {
    if (needle.empty()) return false;
    std::wstring text = path + L" " + name;
    std::wstring lowered = needle;
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    for (wchar_t& c : lowered) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text.find(lowered) != std::wstring::npos;
}

// Does the full set-up or throws, so a constructed plug-in is ready to process. When init_ fails,
// this object's destructor will not run, because its constructor never finished; the partly built
// state therefore has to be undone here with cleanup() before the throw.
Vst3Plugin::Vst3Plugin(PluginFactory* owner, const std::wstring& path, EditorParentHandle parent, int sample_rate,
                       int block_size)
    : IPlugin(owner, static_cast<double>(sample_rate), block_size), path_(path) {
    type = PluginType::VST3;
    editorParent = parent;
    if (!init_(sample_rate, block_size)) {
        QV_LOG(1) << "[DIAG] PluginInitError scope=vst3 code=constructor_init_failed path=" << pathUtf8_()
                  << std::endl;
        try {
            cleanup();
        } catch (...) {
            // The constructor throws next; nothing more can be saved here.
        }
        throw std::runtime_error("VST3 init failed");
    }
    // Set before the transport starts and only after init_ has succeeded; the destructor uses it
    // to decide whether cleanup() is still due.
    loaded = true;
    startTransport();
}

// After a completed cleanup() the references are already null and the buses empty, so the releases
// below find nothing to do. They matter when cleanup() was left early by an exception.
Vst3Plugin::~Vst3Plugin() {
    if (loaded) {
        try {
            cleanup();
        } catch (...) {
            // A destructor must not throw; the references below are released either way.
        }
    }
    freeBuses_();
    ReleaseRef(processor_);
    ReleaseRef(controller_);
    ReleaseRef(component_);
    ReleaseRef(stateComponent_);
    // The module goes last: release() on the objects above runs code inside the library, which
    // must still be mapped at that point.
    module_.reset();
}

std::string Vst3Plugin::pathUtf8_() const { return Utf16ToUtf8Replacing(path_); }

// Writes the diagnostic line and nothing else. The caller in init_ still has to return false, and
// undoing the partial set-up is left to the constructor.
void Vst3Plugin::fail_(const char* code, int sample_rate, int block_size) {
    QV_LOG(1) << "[DIAG] PluginInitError scope=vst3 code=" << code << " path=" << pathUtf8_()
              << " sampleRate=" << sample_rate << " blockSize=" << block_size << std::endl;
}

// Brings the plug-in up in a fixed order: module, component, controller, their connection,
// processor, bus arrangements and activation, processing set-up, setActive, buffers,
// classification, setProcessing. A false return may leave objects and flags from the earlier steps
// behind; cleanup() copes with that by testing its pointers before using them.
bool Vst3Plugin::init_(int sample_rate, int block_size) {
    if (sample_rate < 1 || block_size < 1) {
        fail_("invalid_init_args", sample_rate, block_size);
        return false;
    }
    sampleRate_ = sample_rate;
    blockSize_ = block_size;
    componentHandler_ = new vst3host::ComponentHandler(this);
    eventList_ = std::make_unique<vst3host::EventList>();
    parameterChanges_ = std::make_unique<vst3host::RtParameterChanges>();
    // Carries parameter changes from pushParameterChange_ to processChunk, which empties it at the
    // start of a block. The processor receives host and editor changes through this ring.
    parameterRing_ = std::make_unique<vst3host::ParamChangeRing>(vst3host::kParamRingCapacity);
    heldNotes_.reserve(kHeldNoteCapacity);

    // The structure keeps raw pointers to the lists owned by the unique_ptrs here, so the lists
    // must outlive its use. cleanup() clears these pointers before it destroys the lists.
    processData_ = {};
    processData_.processMode = vst3::kRealtime;
    processData_.symbolicSampleSize = vst3::kSample32;
    processData_.inputParameterChanges = parameterChanges_.get();
    processData_.inputEvents = eventList_.get();
    // Plug-ins may write parameter values (meters, values the processor changes itself) and events
    // back in every process call; many assert on a missing list, from the audio thread.
    outputParameterChanges_ = std::make_unique<vst3host::RtParameterChanges>();
    outputEvents_ = std::make_unique<vst3host::EventList>();
    processData_.outputParameterChanges = outputParameterChanges_.get();
    processData_.outputEvents = outputEvents_.get();

    const std::string path = pathUtf8_();
    std::string error;
    module_ = Vst3Module::Load(path, error);
    if (!module_) {
        QV_LOG_AS(3, 1) << "Failed to load module: " << error << std::endl;
        QV_LOG(1) << "[DIAG] PluginError name=" << path << " code=load_module_failed detail=" << error
                  << std::endl;
        return false;
    }
    // A reference into the module's own list. The class pointers chosen below point into it and
    // are good while module_ is held.
    const std::vector<Vst3ClassInfo>& classes = module_->classInfos();
    if (classes.empty()) {
        fail_("no_class_infos", sample_rate, block_size);
        return false;
    }
    const Vst3ClassInfo* effect_class = nullptr;
    const Vst3ClassInfo* controller_class = nullptr;
    // There is no break, so when a factory lists several classes of one category the last one
    // wins.
    for (const Vst3ClassInfo& info : classes) {
        if (info.category == vst3::kVstAudioEffectClass) effect_class = &info;
        if (info.category == vst3::kVstComponentControllerClass) controller_class = &info;
    }
    if (effect_class == nullptr) {
        fail_("no_audio_effect_component_class", sample_rate, block_size);
        return false;
    }
    // Class names are UTF-8; decoding them keeps accented and non-Latin names readable.
    className_ = WideFromUtf8(effect_class->name);

    void* raw = nullptr;
    // The return code is not looked at. raw starts as null, so a factory that creates nothing
    // leaves component_ null and the check below catches it.
    module_->factory()->createInstance(effect_class->cid, vst3::kComponentIid.data(), &raw);
    component_ = static_cast<vst3::IComponent*>(raw);
    if (component_ == nullptr) {
        fail_("create_component_failed", sample_rate, block_size);
        return false;
    }
    // On failure the release also nulls component_, which makes the later cleanup() skip setActive
    // and terminate for an object that never finished initialising.
    if (component_->initialize(vst3host::HostContext()) != vst3::kResultOk) {
        fail_("component_initialize_failed", sample_rate, block_size);
        // A component whose initialize failed is released without terminate.
        ReleaseRef(component_);
        return false;
    }
    // stateComponent_ is a second counted reference to the same object. The snapshot methods use
    // this one, and it needs a release of its own, separate from that of component_.
    component_->addRef();
    stateComponent_ = component_;

    // First choice is a controller class of its own. If creating it or initialising it fails,
    // controller_ ends up null and the component itself is asked next.
    if (controller_class != nullptr) {
        raw = nullptr;
        module_->factory()->createInstance(controller_class->cid, vst3::kEditControllerIid.data(), &raw);
        controller_ = static_cast<vst3::IEditController*>(raw);
        if (controller_ != nullptr && controller_->initialize(vst3host::HostContext()) != vst3::kResultOk) {
            ReleaseRef(controller_);
        }
    }
    if (controller_ == nullptr) {
        // Some plug-ins implement component and controller in one object. controllerIsComponent_
        // records that, so the object is not connected to itself below and is not terminated twice
        // in cleanup().
        controller_ = Query<vst3::IEditController>(component_, vst3::kEditControllerIid);
        controllerIsComponent_ = controller_ != nullptr;
    }
    // The handler is set before the two halves are connected and before state is loaded, so edits
    // the controller reports from here on have somewhere to go.
    if (controller_ != nullptr) controller_->setComponentHandler(componentHandler_);
    if (controller_ != nullptr && !controllerIsComponent_) {
        vst3::IConnectionPoint* a = Query<vst3::IConnectionPoint>(component_, vst3::kConnectionPointIid);
        vst3::IConnectionPoint* b = Query<vst3::IConnectionPoint>(controller_, vst3::kConnectionPointIid);
        // Both halves must offer a connection point. The two references are then kept, because
        // cleanup() needs them to disconnect; if one side lacks the interface, the other's
        // reference is given back and the halves stay unconnected.
        if (a != nullptr && b != nullptr) {
            a->connect(b);
            b->connect(a);
            componentConnection_ = a;
            controllerConnection_ = b;
        } else {
            ReleaseRef(a);
            ReleaseRef(b);
        }
    }
    // A separate counted reference to another interface of the component. Without it no audio can
    // be processed, so a failure here ends the set-up.
    processor_ = Query<vst3::IAudioProcessor>(component_, vst3::kAudioProcessorIid);
    if (processor_ == nullptr) {
        fail_("query_audio_processor_failed", sample_rate, block_size);
        return false;
    }

    // Builds one requested arrangement per bus, starting from stereo and replacing it where the
    // bus reports channels: 1 channel asks for mono, 6 for 5.1, a failed query stays stereo. A
    // negative count yields an empty list.
    auto choose = [&](int32_t dir, int32_t count) {
        std::vector<vst3::SpeakerArrangement> arr(static_cast<size_t>(std::max(0, count)), vst3::kStereo);
        for (int32_t i = 0; i < count; ++i) {
            vst3::BusInfo info{};
            if (component_->getBusInfo(vst3::kAudio, dir, i, &info) == vst3::kResultOk && info.channelCount > 0) {
                arr[static_cast<size_t>(i)] = ArrangementForChannels(info.channelCount);
            }
        }
        return arr;
    };
    const int32_t in_count = component_->getBusCount(vst3::kAudio, vst3::kInput);
    const int32_t out_count = component_->getBusCount(vst3::kAudio, vst3::kOutput);
    std::vector<vst3::SpeakerArrangement> in_arr = choose(vst3::kInput, in_count);
    std::vector<vst3::SpeakerArrangement> out_arr = choose(vst3::kOutput, out_count);
    if (in_count > 0 || out_count > 0) {
        // A refusal is not an error: the plug-in keeps its own arrangements, and the buffers are
        // built later from the channel counts it reports then. Empty lists are passed as null with
        // a count of zero.
        if (processor_->setBusArrangements(in_arr.empty() ? nullptr : in_arr.data(), in_count,
                                           out_arr.empty() ? nullptr : out_arr.data(),
                                           out_count) != vst3::kResultOk) {
            QV_LOG(3) << "[VST3] setBusArrangements rejected, using plugin default arrangements path=" << path
                      << std::endl;
        }
    }
    // Auxiliary buses are activated along with the main ones. A refused bus is logged and set-up
    // goes on.
    for (int32_t i = 0; i < in_count; ++i) {
        if (component_->activateBus(vst3::kAudio, vst3::kInput, i, 1) != vst3::kResultOk) {
            QV_LOG(3) << "[VST3] input activateBus rejected bus=" << i << " path=" << path << std::endl;
        }
    }
    for (int32_t i = 0; i < out_count; ++i) {
        if (component_->activateBus(vst3::kAudio, vst3::kOutput, i, 1) != vst3::kResultOk) {
            QV_LOG(3) << "[VST3] output activateBus rejected bus=" << i << " path=" << path << std::endl;
        }
    }
    // The announced maximum block is rounded up to a multiple of 64: 480 gives (480 + 63) / 64 =
    // 8, times 64 = 512, while 512 stays 512. The buffers themselves hold blockSize_ samples, and
    // processChunk does not process a longer block.
    vst3::ProcessSetup setup{vst3::kRealtime, vst3::kSample32, ((blockSize_ + 63) / 64) * 64,
                             static_cast<double>(sampleRate_)};
    if (processor_->setupProcessing(&setup) != vst3::kResultOk) {
        fail_("setup_processing_failed", sample_rate, block_size);
        return false;
    }
    // Has to come after setupProcessing, which VST 3 allows only while the component is inactive.
    // Changing the sample rate or block size later would need setActive(0) first.
    if (component_->setActive(1) != vst3::kResultOk) {
        fail_("set_active_true_failed", sample_rate, block_size);
        return false;
    }

    // Counted again because the plug-in may present a different set of buses after the arrangement
    // and activation calls. The lists are cut or extended to match, new entries starting as
    // stereo.
    const int32_t in_after = component_->getBusCount(vst3::kAudio, vst3::kInput);
    const int32_t out_after = component_->getBusCount(vst3::kAudio, vst3::kOutput);
    in_arr.resize(static_cast<size_t>(std::max(0, in_after)), vst3::kStereo);
    out_arr.resize(static_cast<size_t>(std::max(0, out_after)), vst3::kStereo);
    // Allocates the owned sample buffers for one direction. The channel count the bus reports now
    // wins over the one requested earlier, and the arrangement serves as a fallback; a bus with no
    // count from either source is skipped.
    auto build = [&](int32_t dir, const std::vector<vst3::SpeakerArrangement>& arr,
                     std::vector<vst3::AudioBusBuffers>& buses) {
        buses.clear();
        for (size_t i = 0; i < arr.size(); ++i) {
            if (arr[i] == vst3::kEmpty) continue;
            vst3::BusInfo info{};
            int32_t channels = 0;
            if (component_->getBusInfo(vst3::kAudio, dir, static_cast<int32_t>(i), &info) == vst3::kResultOk) {
                channels = info.channelCount;
            }
            if (channels < 1) channels = ChannelsForArrangement(arr[i]);
            if (channels < 1) continue;
            float** pointers = new float*[static_cast<size_t>(channels)];
            // The empty parentheses zero the samples, so a channel that has not been written yet
            // holds silence. These arrays belong to inputBuses_ and outputBuses_ and are freed in
            // freeBuses_.
            for (int32_t c = 0; c < channels; ++c) pointers[c] = new float[static_cast<size_t>(blockSize_)]();
            buses.push_back({channels, 0, pointers});
        }
    };
    build(vst3::kInput, in_arr, inputBuses_);
    build(vst3::kOutput, out_arr, outputBuses_);
    // An instrument or an effect has to produce sound here, so a plug-in without a usable output
    // bus is refused.
    if (outputBuses_.empty()) {
        fail_("no_audio_outputs_after_activation", sample_rate, block_size);
        return false;
    }
    totalIn_ = 0;
    totalOut_ = 0;
    for (const vst3::AudioBusBuffers& b : inputBuses_) totalIn_ += b.numChannels;
    for (const vst3::AudioBusBuffers& b : outputBuses_) totalOut_ += b.numChannels;
    if (totalOut_ == 0) {
        fail_("zero_audio_output_channels_after_activation", sample_rate, block_size);
        return false;
    }
    // One flat list of output channels over all output buses: a stereo main bus plus a mono
    // auxiliary bus gives three vectors of blockSize_ samples. processChunk hands the pointers to
    // these to its caller.
    outputScratch_.assign(static_cast<size_t>(totalOut_), std::vector<float>(static_cast<size_t>(blockSize_), 0.0f));
    outputScratchPointers_.clear();
    // These pointers stay good only while outputScratch_ keeps its size; resizing it means
    // rebuilding this list.
    for (std::vector<float>& s : outputScratch_) outputScratchPointers_.push_back(s.data());
    // A second description of the same buses whose channel pointers can be aimed at outside memory
    // per block. The originals keep pointing to the owned arrays; redirecting those instead would
    // lose the addresses freeBuses_ has to delete.
    inputBusesDirect_ = inputBuses_;
    outputBusesDirect_ = outputBuses_;
    inputChannelPointers_.clear();
    outputChannelPointers_.clear();
    for (size_t i = 0; i < inputBuses_.size(); ++i) {
        // The pointer table lives in the inner vector's heap storage. That storage stays in place
        // when the outer vector grows and moves its elements, so the address taken on the next
        // line remains valid.
        inputChannelPointers_.emplace_back(static_cast<size_t>(inputBuses_[i].numChannels), nullptr);
        inputBusesDirect_[i].channelBuffers32 = inputChannelPointers_.back().data();
    }
    for (size_t i = 0; i < outputBuses_.size(); ++i) {
        outputChannelPointers_.emplace_back(static_cast<size_t>(outputBuses_[i].numChannels), nullptr);
        outputBusesDirect_[i].channelBuffers32 = outputChannelPointers_.back().data();
    }
    // The owned buffers are the starting set-up. processChunk chooses between these and the direct
    // tables again for each block it processes.
    processData_.numInputs = static_cast<int32_t>(inputBuses_.size());
    processData_.inputs = inputBuses_.empty() ? nullptr : inputBuses_.data();
    processData_.numOutputs = static_cast<int32_t>(outputBuses_.size());
    processData_.outputs = outputBuses_.data();
    processData_.numSamples = blockSize_;
    processData_.processContext = &processContext_;

    // Classification: an event input and a main output without a main input make an instrument.
    const int32_t event_ins = component_->getBusCount(vst3::kEvent, vst3::kInput);
    // Looks for a main bus with at least one channel. Auxiliary buses, such as a sidechain, do not
    // count, which is what lets a synthesizer with a sidechain input still pass as an instrument.
    auto has_main = [&](int32_t dir, int32_t count) {
        for (int32_t i = 0; i < count; ++i) {
            vst3::BusInfo info{};
            if (component_->getBusInfo(vst3::kAudio, dir, i, &info) == vst3::kResultOk &&
                info.busType == vst3::kMain && info.channelCount > 0) {
                return true;
            }
        }
        return false;
    };
    const bool main_in = has_main(vst3::kInput, in_after);
    const bool main_out = has_main(vst3::kOutput, out_after);
    const bool hybrid = PathOrNameContains(path_, className_, L"reaktor") ||
                        PathOrNameContains(path_, className_, L"solaris");
    // The normal case needs an event input, a main output and no main input. The two names matched
    // above are let through with a main input present and with an output bus that is not a main
    // one. An ordinary effect that also accepts MIDI has a main input and lands in the else
    // branch.
    if (event_ins >= 1 && (main_out || (hybrid && !outputBuses_.empty())) && (!main_in || hybrid)) {
        isInstrument_ = true;
        isEffect_ = false;
        if (hybrid) {
            QV_LOG(2) << "[VST3] classify: known hybrid/instrument accepted as VSTi name="
                      << Utf16ToUtf8Replacing(className_) << " path=" << path << std::endl;
        }
    } else {
        isInstrument_ = false;
        isEffect_ = in_after > 0 || out_after > 0;
    }

    // A refusal here does not end the set-up. processChunk still calls process() while the
    // transport plays or events wait, and the warm-up tries setProcessing again when the flag is
    // false.
    const vst3::tresult r = processor_->setProcessing(1);
    processingStarted_ = r == vst3::kResultOk;
    if (!processingStarted_) {
        QV_LOG(1) << "[DIAG] PluginInitWarning scope=vst3 code=set_processing_true_failed_continuing path=" << path
                  << " sampleRate=" << sampleRate_ << " blockSize=" << blockSize_ << " result=0x" << Hex(r)
                  << std::endl;
    }
    QV_LOG(3) << "[VST3] classify: actEventIn=" << event_ins << " actAudioIn=" << in_after
              << " actAudioOut=" << out_after << " hasMainIn=" << main_in << " hasMainOut=" << main_out
              << " hasAnyAudioOut=" << !outputBuses_.empty() << " => isVSTi=" << isInstrument_
              << " isFx=" << isEffect_ << " path=" << path << std::endl;
    QV_LOG(3) << "Init OK  |  IN buses: " << inputBuses_.size() << "  OUT buses: " << outputBuses_.size()
              << "  OUT channels: " << totalOut_ << std::endl;
    return true;
}

// The path is ignored: the constructor has already loaded the module, and an instance stays bound
// to it.
bool Vst3Plugin::load(const std::wstring&) {
    setLoaded(true);
    return true;
}

// tempo_ is the copy that processChunk and the warm-up put into the process context, so a change
// takes effect from the next block.
bool Vst3Plugin::setTempo(double bpm) {
    tempo_ = bpm;
    tempo = bpm;
    return true;
}

// May be called repeatedly: the plug-in sees setProcessing(1) only when the flag says it is not
// running.
bool Vst3Plugin::startProcessing() {
    if (processor_ == nullptr) return false;
    if (processingStarted_) return true;
    if (processor_->setProcessing(1) != vst3::kResultOk) return false;
    processingStarted_ = true;
    return true;
}

// If the plug-in refuses to stop, the flag stays true, so a later call tries again instead of
// believing the job done.
bool Vst3Plugin::stopProcessing() {
    if (processor_ == nullptr) return false;
    if (!processingStarted_) return true;
    if (processor_->setProcessing(0) != vst3::kResultOk) return false;
    processingStarted_ = false;
    return true;
}

// Restarts from sample zero and has releaseHeldNotes_ send all-notes-off on the sixteen channels
// at once, through a process call on the calling thread.
bool Vst3Plugin::startTransport() {
    playing_.store(true, std::memory_order_release);
    playing = true;
    transportPosition_.store(0, std::memory_order_release);
    heldNotes_.clear();
    releaseHeldNotes_();
    return true;
}

// Stopping rewinds to zero, so this is not a pause. During cleanup() the release of notes returns
// at once and just the flags, the position and the note list change.
bool Vst3Plugin::stopTransport() {
    playing_.store(false, std::memory_order_release);
    playing = false;
    transportPosition_.store(0, std::memory_order_release);
    heldNotes_.clear();
    releaseHeldNotes_();
    return true;
}

// Sets the tempo before raising the playing flag, so a block that sees the flag finds the new
// tempo. Unlike startTransport it sends no note releases and makes no process call.
bool Vst3Plugin::startTransportWithTempo(double bpm) {
    tempo_ = bpm;
    tempo = bpm;
    playing_.store(true, std::memory_order_release);
    playing = true;
    transportPosition_.store(0, std::memory_order_release);
    return true;
}

// Takes the editor down first when that is possible on this thread. cleanup() runs its body once,
// so a later destructor call does not repeat the teardown.
void Vst3Plugin::unload() {
    if (isEditorWindowVisible() && IsUiThread() && IsUiRuntimePublished()) Hide();
    cleanup();
}

namespace {

// Raised for the whole of an editor operation; the block keeps out of process() meanwhile.
class EditorTransition {
public:
    // Sequentially consistent to match processChunk, which raises processing_ and then reads this
    // flag. A weaker order could let both sides miss each other.
    explicit EditorTransition(std::atomic<bool>& flag) : flag_(flag) {
        flag_.store(true, std::memory_order_seq_cst);
    }
    ~EditorTransition() { flag_.store(false, std::memory_order_release); }
    EditorTransition(const EditorTransition&) = delete;
    EditorTransition& operator=(const EditorTransition&) = delete;

private:
    std::atomic<bool>& flag_;
};

// Posts the operation to the user-interface thread, holding the instance while it waits.
template <typename Call>
void PostOwned(IPlugin* self, Call call) {
    // If the instance is no longer owned, nothing is posted. Otherwise the queued call carries a
    // shared reference, so the plug-in cannot be destroyed between posting and running.
    if (std::shared_ptr<IPlugin> held = LockOwnedPlugin(self)) {
        PostToUi([held, call] { call(*held); });
    }
}

}  // namespace

// Opens the editor: parent, controller, view, frame, attach, then size and scale. A failure up to
// the attach step ends the call, and once a view has been stored it is detached and released
// first. From another thread the call is posted and returns before the editor exists.
void Vst3Plugin::Show() {
    if (!IsUiThread()) {
        PostOwned(this, [](IPlugin& p) { p.Show(); });
        return;
    }
    QV_LOG_AS(3, 1) << "Vst3Plugin::Show() - INICIO" << std::endl;
    // Once teardown has begun, the controller may be on its way out, so no new view may be created
    // from it.
    if (cleanupStarted_.load()) return;
    // From here to the end of the method, processChunk passes its input through and sets note
    // releases aside, because the plug-in is busy building its window.
    EditorTransition transition(editorTransition_);
    const EditorParentHandle parent = getEditorParent();
    EditorPlatformView platform_view;
    int panel_width = 0, panel_height = 0;
    if (!PrepareEditorParentForAttach(parent, platform_view, panel_width, panel_height)) {
        QV_LOG(1) << "[DIAG] PluginUiShowError scope=vst3 code=invalid_editor_parent" << std::endl;
        return;
    }
    if (viewAttached_ && view_ != nullptr) {
        QV_LOG_AS(3, 1) << "Show(): ya está mostrándose, ignorando." << std::endl;
        return;
    }
    if (controller_ == nullptr && component_ != nullptr) {
        void* obj = nullptr;
        if (component_->queryInterface(vst3::kEditControllerIid.data(), &obj) == vst3::kResultOk)
            controller_ = static_cast<vst3::IEditController*>(obj);
    }
    if (controller_ == nullptr) {
        QV_LOG(1) << "[DIAG] PluginUiShowError scope=vst3 code=no_controller" << std::endl;
        return;
    }
    // Leftovers of an earlier, half-finished editor are removed before a new view is made, so the
    // plug-in does not end up with two.
    if (view_ != nullptr || plugFrame_ != nullptr || viewAttached_) detachAndReleaseEditorViewOnUiThread_();
    // Brings the controller up to date with values the processor has reported, so the new view
    // opens showing the current ones.
    applyOutputParametersToController_();
    vst3::IPlugView* view = nullptr;
    try {
        view = controller_->createView(vst3::kEditorViewType);
        // One more try when the first call gives null. An exception from either call is handled
        // like a missing view.
        if (view == nullptr) view = controller_->createView(vst3::kEditorViewType);
    } catch (...) {
        view = nullptr;
    }
    if (view == nullptr) {
        QV_LOG(1) << "[DIAG] PluginUiShowError scope=vst3 code=create_view_failed" << std::endl;
        return;
    }
    if (view_ != nullptr) view_->release();
    view_ = view;
    // The frame must be in place before attached(): on Linux a view gets its run loop and its
    // resize requests through the frame, and it may want them while it is being attached.
    if (plugFrame_ == nullptr) plugFrame_ = new vst3host::HostPlugFrame(this);
    // Any value other than kResultOk counts as failure. Starting with 1, and returning to it in
    // the catch blocks, makes a call that throws look like one that was refused.
    vst3::tresult r = 1;
    try {
        r = view_->setFrame(plugFrame_);
    } catch (...) {
        r = 1;
    }
    QV_LOG_AS(3, 1) << "Show(): setFrame -> 0x" << std::hex << r << std::dec << std::endl;
    if (r != vst3::kResultOk) {
        QV_LOG(1) << "[DIAG] PluginUiShowError scope=vst3 code=set_frame_failed" << std::endl;
        detachAndReleaseEditorViewOnUiThread_();
        return;
    }
    try {
        r = view_->attached(platform_view.nativeWindow, platform_view.type);
    } catch (...) {
        r = 1;
    }
    QV_LOG_AS(3, 1) << "Show(): attached -> 0x" << std::hex << r << std::dec << std::endl;
    if (r != vst3::kResultOk) {
        QV_LOG(1) << "[DIAG] PluginUiShowError scope=vst3 code=attach_failed" << std::endl;
        detachAndReleaseEditorViewOnUiThread_();
        return;
    }
    // Set only after attached() succeeded, because this flag decides whether removed() is called
    // later. A view that was never attached must not be told it was removed.
    viewAttached_ = true;
    editorOpen_.store(true, std::memory_order_release);
    ShowAndFocusEditorParent(parent, true);
    // Asks the view for its size. If it fails, throws or reports an empty rectangle, the size of
    // the panel takes its place: a rectangle of 0 by 0 in an 800 by 600 panel gives 800 by 600.
    int width = 0, height = 0;
    try {
        vst3::ViewRect rect{};
        if (view_->getSize(&rect) == vst3::kResultOk) {
            width = rect.right - rect.left;
            height = rect.bottom - rect.top;
        }
    } catch (...) {
        width = height = 0;
    }
    if ((width < 1 || height < 1) && panel_width > 0 && panel_height > 0) {
        width = panel_width;
        height = panel_height;
    }
    if (width >= 1 && height >= 1 && owner != nullptr) {
        owner->resizeEditor(width, height);
        owner->layoutEditor();
    }
    // Scaling is an optional interface, so a view without it is left alone. The query returned a
    // reference, which is released after use. A scale that is not positive is replaced by 1.0.
    try {
        void* obj = nullptr;
        if (view_->queryInterface(vst3::kPlugViewContentScaleSupportIid.data(), &obj) == vst3::kResultOk &&
            obj != nullptr) {
            auto* scale = static_cast<vst3::IPlugViewContentScaleSupport*>(obj);
            const double dpi = GetEditorParentDpiScale(parent);
            scale->setContentScaleFactor(dpi > 0.0 ? static_cast<float>(dpi) : 1.0f);
            scale->release();
        }
    } catch (...) {
    }
    RedrawEditorParent(parent);
    QV_LOG_AS(3, 1) << "Vst3Plugin::Show() - FINALIZADO" << std::endl;
}

// Closes the editor if any part of it exists, even a frame without a view. With nothing to close
// it just lowers the open flag.
void Vst3Plugin::Hide() {
    if (!IsUiThread()) {
        PostOwned(this, [](IPlugin& p) { p.Hide(); });
        return;
    }
    EditorTransition transition(editorTransition_);
    if (viewAttached_ || view_ != nullptr || plugFrame_ != nullptr) {
        detachAndReleaseEditorViewOnUiThread_();
    } else {
        editorOpen_.store(false, std::memory_order_release);
    }
}

// Undoes Show() in reverse: removed(), then setFrame(nullptr), then release. Each of the first two
// has its own try block, so a plug-in that throws in one still goes through the rest. It can be
// called with no view at all, and callers raise the editor hold beforehand or have already shut
// out the blocks.
void Vst3Plugin::detachAndReleaseEditorViewOnUiThread_() {
    if (view_ != nullptr) {
        if (viewAttached_) {
            try {
                view_->removed();
            } catch (...) {
                QV_LOG_AS(3, 1) << "Vst3Plugin editor removed() threw during detach" << std::endl;
            }
        }
        try {
            view_->setFrame(nullptr);
        } catch (...) {
            QV_LOG_AS(3, 1) << "Vst3Plugin editor setFrame(nullptr) threw during detach" << std::endl;
        }
        view_->release();
        view_ = nullptr;
    }
    viewAttached_ = false;
    editorOpen_.store(false, std::memory_order_release);
    if (plugFrame_ != nullptr) {
        // The view is gone: none of its descriptor or timer handlers may be called again, even when
        // the plug-in forgot to unregister them or still holds the frame.
        plugFrame_->closeRunLoop();
        // The plug-in may hold its own reference, so the release below need not destroy the frame.
        // Cutting the owner first keeps a late call on it from reaching this object.
        plugFrame_->clearOwner();
        plugFrame_->release();
        plugFrame_ = nullptr;
    }
    // Zero makes the first size of the next editor differ by more than the tolerance in
    // UpdateWindowSize, so it reaches the plug-in.
    lastEditorWidth_ = 0;
    lastEditorHeight_ = 0;
}

// Passes a new window size to the view and fits the child windows to it. Sizes of zero or less, a
// detached view and an invalid parent are ignored.
void Vst3Plugin::UpdateWindowSize(int width, int height) {
    if (!IsUiThread()) {
        PostOwned(this, [width, height](IPlugin& p) { p.UpdateWindowSize(width, height); });
        return;
    }
    const EditorParentHandle parent = getEditorParent();
    if (cleanupStarted_.load() || view_ == nullptr || !viewAttached_ || width <= 0 || height <= 0 ||
        !IsEditorParentValid(parent)) {
        return;
    }
    EditorTransition transition(editorTransition_);
    // Takes at most one pending resize off the counter; if there was one, this size is treated as
    // an echo and not sent back with onSize. A failed exchange reloads pending, so the loop ends
    // either with one taken or at zero and the counter cannot go negative.
    int32_t pending = pendingPluginResizes_.load();
    bool echo = false;
    while (pending >= 1) {
        if (pendingPluginResizes_.compare_exchange_weak(pending, pending - 1)) {
            echo = true;
            break;
        }
    }
    // Differences up to 2 pixels are not forwarded: with a last width of 800, 802 is skipped and
    // 803 is sent. The stored size changes only when one is sent, so small steps add up: 800, 802,
    // 804 is sent at 804.
    if (!echo && (std::abs(width - lastEditorWidth_) > 2 || std::abs(height - lastEditorHeight_) > 2)) {
        lastEditorWidth_ = width;
        lastEditorHeight_ = height;
        vst3::ViewRect rect{0, 0, width, height};
        try {
            view_->onSize(&rect);
        } catch (...) {
            QV_LOG_AS(3, 1) << "Vst3Plugin::UpdateWindowSize(): exception in plugView->onSize()" << std::endl;
            return;
        }
    }
    // Runs for echoes and small changes as well, since the child windows have to follow the parent
    // whether or not the view was told.
    FitEditorChildren(parent, width, height, true);
}

// Periodic work for an open editor: meters and other values the processor reported go to the
// controller here, on the user-interface thread, and the parent is redrawn.
void Vst3Plugin::OnEditorIdle() {
    if (!isEditorOpen()) return;
    if (!IsUiThread()) {
        PostOwned(this, [](IPlugin& p) { p.OnEditorIdle(); });
        return;
    }
    applyOutputParametersToController_();
    if (view_ != nullptr && IsEditorParentValid(getEditorParent())) RedrawEditorParent(getEditorParent());
}

bool Vst3Plugin::isEditorWindowVisible() {
    return owner != nullptr && isEditorOpen() && owner->isEditorWindowOpen();
}

// Channels of the first output bus alone. With a stereo main bus and a mono auxiliary bus this is
// 2, while processChunk returns pointers for all 3.
int Vst3Plugin::getNumChannels() { return outputBuses_.empty() ? 0 : outputBuses_.front().numChannels; }

void Vst3Plugin::trackActiveNote(int channel, int note, int value_a, int value_b, int value_c) {
    // The list is reserved at initialisation; a note beyond its capacity is not remembered rather
    // than allocating in the block.
    if (heldNotes_.size() >= heldNotes_.capacity()) return;
    heldNotes_.push_back({note, channel, value_a, value_b, value_c, false});
}

// The outcome of adding is not checked, so the callers that must not lose a note-off test full()
// before they come here.
void Vst3Plugin::addEvent_(vst3::Event& e) {
    if (eventList_) eventList_->addEvent(&e);
}

// Queues a note for the next block. Older deferred note-offs are flushed first; if they came after
// a new note-on of the same pitch, they would cut that note short.
void Vst3Plugin::sendMidiNote(int channel, int note, bool note_on, float velocity, int sample_offset) {
    if (!eventList_) return;
    flushDeferredNoteOffs_();
    // A velocity above 1 is taken as MIDI's 0 to 127 and multiplied by 1/127: 100 becomes about
    // 0.79. Exactly 1.0 counts as full velocity.
    if (velocity > 1.0f) velocity *= 0.007874016f;
    velocity = std::clamp(velocity, 0.0f, 1.0f);
    vst3::Event e{};
    e.sampleOffset = sample_offset;
    if (note_on) {
        e.type = vst3::kNoteOnEvent;
        // The trailing -1 is the note id, meaning none is given, so a note-off is matched to its
        // note by channel and pitch.
        e.noteOn = {static_cast<int16_t>(channel), static_cast<int16_t>(note), 0.0f, velocity, 0, -1};
    } else {
        // A note-off that does not fit this block is kept for the next one, so no note hangs.
        if (eventList_->full() && channel >= 0 && channel < 16 && note >= 0 && note < 128) {
            uint8_t& count = deferredNoteOffs_[static_cast<size_t>(channel)][static_cast<size_t>(note)];
            // Repeated releases of one pitch are counted up to 4, and further ones change nothing.
            // This bounds the events the next flush has to make.
            if (count < 4) ++count;
            deferredReleasePending_ = true;
            return;
        }
        e.type = vst3::kNoteOffEvent;
        e.noteOff = {static_cast<int16_t>(channel), static_cast<int16_t>(note), velocity, -1, 0.0f};
    }
    addEvent_(e);
}

// Values are forced into MIDI's ranges before the narrowing casts: the controller and channel
// wrap, so controller 200 becomes 72 and channel 17 becomes 1, while the value is clamped to 0 to
// 127.
void Vst3Plugin::sendMidiControlChange(int channel, int controller, int value, int sample_offset) {
    if (!eventList_) return;
    flushDeferredNoteOffs_();
    vst3::Event e{};
    e.sampleOffset = sample_offset;
    e.type = vst3::kLegacyMIDICCOutEvent;
    e.midiCCOut = {static_cast<uint8_t>(controller & 0x7F), static_cast<int8_t>(channel & 0x0F),
                   static_cast<int8_t>(std::clamp(value, 0, 127)), 0};
    addEvent_(e);
}

// Moves set-aside releases into the event list, all-notes-off messages first, then single
// note-offs. It stays out while the editor or a state load holds the plug-in, because processChunk
// would just take the events out and defer them again.
void Vst3Plugin::flushDeferredNoteOffs_() {
    if (!deferredReleasePending_ || !eventList_ || editorTransition_.load(std::memory_order_acquire)) return;
    int made = 0;
    bool left = false;
    for (int ch = 0; ch < 16; ++ch) {
        if (!deferredAllNotesOff_[static_cast<size_t>(ch)]) continue;
        // Both loops share one limit of 64 events per call. Remaining channels are still scanned,
        // so that left reports whether more work waits.
        if (made >= 64 || eventList_->full()) {
            left = true;
            continue;
        }
        vst3::Event e{};
        e.type = vst3::kLegacyMIDICCOutEvent;
        // Controller 123 is MIDI's all-notes-off message.
        e.midiCCOut = {123, static_cast<int8_t>(ch), 0, 0};
        addEvent_(e);
        ++made;
        deferredAllNotesOff_[static_cast<size_t>(ch)] = false;
    }
    for (int ch = 0; ch < 16; ++ch) {
        for (int note = 0; note < 128; ++note) {
            uint8_t& count = deferredNoteOffs_[static_cast<size_t>(ch)][static_cast<size_t>(note)];
            // Only an event the list took is counted off: the rest wait for the next block.
            while (count > 0 && made < 64 && !eventList_->full()) {
                vst3::Event e{};
                e.type = vst3::kNoteOffEvent;
                e.noteOff = {static_cast<int16_t>(ch), static_cast<int16_t>(note), 0.0f, -1, 0.0f};
                addEvent_(e);
                ++made;
                --count;
            }
            if (count > 0) left = true;
        }
    }
    // Stays raised when something did not fit. With 70 pending note-offs and room in the list, 64
    // go out now and 6 with the next call.
    deferredReleasePending_ = left;
}

// Sends releases for the remembered notes, then all-notes-off on the 16 channels, and delivers
// them at once. After cleanup() has begun it does nothing, so teardown makes no process call
// through here.
void Vst3Plugin::releaseHeldNotes_() {
    if (cleanupStarted_.load(std::memory_order_acquire) || processor_ == nullptr) return;
    for (HeldNote& n : heldNotes_) {
        if (n.released) continue;
        vst3::Event e{};
        e.type = vst3::kNoteOffEvent;
        e.noteOff = {static_cast<int16_t>(n.channel & 0xFFFF), static_cast<int16_t>(n.note & 0xFFFF), 0.0f, 0, 0.0f};
        addEvent_(e);
        n.released = true;
    }
    heldNotes_.clear();
    for (int ch = 0; ch < 16; ++ch) {
        vst3::Event e{};
        e.type = vst3::kLegacyMIDICCOutEvent;
        e.midiCCOut = {123, static_cast<int8_t>(ch), 0, 0};
        addEvent_(e);
    }
    if (eventList_ && !outputBuses_.empty()) {
        // The events do not wait for the next block: process() is called right here, and the list
        // is emptied afterwards so that block does not send them again.
        processData_.inputEvents = eventList_.get();
        clearOutputLists_();
        // cleanup() and beginHold_ wait on this flag, so it has to be up for as long as the
        // plug-in is inside process().
        processing_.store(true, std::memory_order_seq_cst);
        processor_->process(&processData_);
        eventList_->clear();
        processing_.store(false, std::memory_order_release);
    } else if (eventList_) {
        eventList_->clear();
    }
}

// Must run before each process call. Without it, values and events from the previous call would
// still be in the lists and be read again as new ones.
void Vst3Plugin::clearOutputLists_() {
    processData_.outputParameterChanges = outputParameterChanges_.get();
    processData_.outputEvents = outputEvents_.get();
    if (outputParameterChanges_) outputParameterChanges_->clear();
    if (outputEvents_) outputEvents_->clear();
}

void Vst3Plugin::collectOutputParameters_() {
    if (!outputParameterChanges_) return;
    // Only the value a parameter ends the block on matters to the controller. Output events have no
    // destination in the program: plug-in MIDI output is not routed anywhere, so they are dropped with
    // the next clear.
    const int32_t count = outputParameterChanges_->getParameterCount();
    // Takes the last point of each queue: points of 0.2 at sample 0 and 0.9 at sample 100 publish
    // 0.9. The check for a finite value comes before the clamp, because clamping a NaN returns a
    // NaN.
    for (int32_t i = 0; i < count; ++i) {
        vst3::IParamValueQueue* q = outputParameterChanges_->getParameterData(i);
        const int32_t points = q != nullptr ? q->getPointCount() : 0;
        int32_t offset = 0;
        double value = 0.0;
        if (points > 0 && q->getPoint(points - 1, &offset, &value) == vst3::kResultOk && std::isfinite(value))
            outputValues_.publish(q->getParameterId(), std::clamp(value, 0.0, 1.0));
    }
}

// User-interface side of the values collected after process(): each one that changed is set on the
// controller. Show() calls it before creating a view and OnEditorIdle() while the editor is open.
void Vst3Plugin::applyOutputParametersToController_() {
    if (controller_ == nullptr || cleanupStarted_.load()) return;
    // Marked as the host's own setting: a controller that reports it back as an edit records nothing.
    hostSettingParameter_.store(true, std::memory_order_release);
    outputValues_.takeChanged(
        [this](vst3::ParamID id, double value) { controller_->setParamNormalized(id, value); });
    hostSettingParameter_.store(false, std::memory_order_release);
}

// Clamps and queues a change for the processor. The push is a single attempt that does not wait,
// and the ring is gone after cleanup(), hence the null check.
void Vst3Plugin::pushParameterChange_(uint32_t id, double value) {
    if (!parameterRing_) return;
    vst3host::ParamChange change{id, std::clamp(value, 0.0, 1.0)};
    parameterRing_->try_push(change);
}

void Vst3Plugin::pushParameterChangeFromEditor_(uint32_t id, double value) {
    // The host's own setParamNormalized already queued the value; an echo would queue it twice.
    if (hostSettingParameter_.load(std::memory_order_acquire)) return;
    pushParameterChange_(id, value);
}

// Changes the controller and the processor together. The controller is asked first; if it refuses,
// nothing is queued, so the two halves do not drift apart. User-interface thread only, and a value
// that is not finite is refused before the clamp.
bool Vst3Plugin::setParameter(int index, double normalized) {
    if (!IsUiThread() || controller_ == nullptr || cleanupStarted_.load() || !std::isfinite(normalized)) {
        return false;
    }
    normalized = std::clamp(normalized, 0.0, 1.0);
    hostSettingParameter_.store(true, std::memory_order_release);
    const vst3::tresult r = controller_->setParamNormalized(static_cast<vst3::ParamID>(index), normalized);
    hostSettingParameter_.store(false, std::memory_order_release);
    if (r != vst3::kResultOk) return false;
    pushParameterChange_(static_cast<uint32_t>(index), normalized);
    return true;
}

// Processes one block. Returns the plug-in's output channels on success, the caller's own inputs
// when the block is passed through, and null on a failure or during teardown; the caller must tell
// these apart. The returned channels are reused by the next block. Each exit after processing_ is
// raised must lower it again, or cleanup() and beginHold_ would wait forever.
float** Vst3Plugin::processChunk(float** inputs, int input_count, int, int frames) {
    if (processor_ == nullptr || cleanupStarted_.load(std::memory_order_acquire)) return nullptr;
    // Announce the block first, then look at the hold: see the handshake in the header.
    processing_.store(true, std::memory_order_seq_cst);
    const bool held = editorTransition_.load(std::memory_order_seq_cst);
    // Checked a second time now that processing_ is up. cleanup() sets its flag and then waits for
    // processing_, so either this test sees the flag or cleanup() waits for this block; the first
    // test alone would leave a gap.
    if (cleanupStarted_.load(std::memory_order_seq_cst)) {
        processing_.store(false, std::memory_order_release);
        return nullptr;
    }
    // Kept for the whole block: it is the time given to the plug-in and the expected value when
    // the position is advanced at the end.
    const int64_t p = transportPosition_.load(std::memory_order_acquire);
    processContext_ = {};
    processContext_.projectTimeSamples = p;
    processContext_.tempo = tempo_;
    processContext_.timeSigNumerator = timeSigNumerator_;
    processContext_.timeSigDenominator = timeSigDenominator_;
    if (!held) flushDeferredNoteOffs_();
    const bool has_events = eventList_ && eventList_->getEventCount() > 0;
    const bool is_playing = playing_.load(std::memory_order_acquire);
    // With the transport stopped, no events and processing never started, the plug-in is left
    // alone and the input passes through.
    if (!is_playing && !has_events && !processingStarted_) {
        processing_.store(false, std::memory_order_release);
        return inputs;
    }
    // The plug-in is busy with its editor or a state load, so this block does not reach it.
    // Note-offs and controllers 120 and 123 are set aside for flushDeferredNoteOffs_, since losing
    // them would leave notes hanging; note-ons and other events are dropped.
    if (held) {
        if (has_events) {
            for (int32_t i = 0; i < eventList_->getEventCount(); ++i) {
                vst3::Event e{};
                eventList_->getEvent(i, &e);
                if (e.type == vst3::kNoteOffEvent && e.noteOff.channel >= 0 && e.noteOff.channel < 16 &&
                    e.noteOff.pitch >= 0 && e.noteOff.pitch < 128) {
                    uint8_t& c = deferredNoteOffs_[static_cast<size_t>(e.noteOff.channel)]
                                                  [static_cast<size_t>(e.noteOff.pitch)];
                    if (c < 4) ++c;
                    deferredReleasePending_ = true;
                } else if (e.type == vst3::kLegacyMIDICCOutEvent &&
                           (e.midiCCOut.controlNumber == 120 || e.midiCCOut.controlNumber == 123) &&
                           e.midiCCOut.channel >= 0 && e.midiCCOut.channel < 16) {
                    deferredAllNotesOff_[static_cast<size_t>(e.midiCCOut.channel)] = true;
                    deferredReleasePending_ = true;
                }
            }
            eventList_->clear();
        }
        processing_.store(false, std::memory_order_release);
        return inputs;
    }
    if (is_playing) processContext_.state = vst3::kPlaying;
    processData_.numSamples = frames;
    processData_.processContext = &processContext_;
    // Null tells the plug-in there are no events. The pointer is set again here because the
    // warm-up and the note release leave their own value in it.
    processData_.inputEvents = has_events ? eventList_.get() : nullptr;
    clearOutputLists_();

    // Checks that pass the block through come before the ring is drained, so waiting values are not
    // lost to a block the plug-in never sees.
    auto pass_through = [&]() -> float** {
        if (has_events) eventList_->clear();
        processing_.store(false, std::memory_order_release);
        return inputs;
    };
    if (outputBuses_.empty() || totalOut_ == 0) return pass_through();
    // Guards the loops below against tables that do not match. It also catches blocks longer than
    // blockSize_: with 512-sample buffers, a block of 1024 frames passes through instead of
    // overrunning them.
    if (static_cast<int>(outputScratch_.size()) != totalOut_ ||
        static_cast<int>(outputScratchPointers_.size()) != totalOut_ || frames < 1 ||
        static_cast<int>(outputScratch_[0].size()) < frames || inputBusesDirect_.size() != inputBuses_.size() ||
        inputChannelPointers_.size() != inputBuses_.size() || outputBusesDirect_.size() != outputBuses_.size() ||
        outputChannelPointers_.size() != outputBuses_.size()) {
        return pass_through();
    }

    // Moves up to 256 waiting changes into this block, placed at its first sample. What is left
    // stays in the ring for later blocks, which bounds the work done here.
    parameterChanges_->clear();
    vst3host::ParamChange change;
    for (int i = 0; i < 256 && parameterRing_->try_pop(change); ++i) {
        int32_t index = 0;
        if (vst3::IParamValueQueue* q = parameterChanges_->addParameterData(&change.id, &index)) {
            q->addPoint(0, change.value, &index);
        }
    }
    processData_.inputParameterChanges = parameterChanges_->getParameterCount() > 0 ? parameterChanges_.get() : nullptr;

    // Tries to run without copying: the plug-in reads the caller's inputs and writes straight into
    // the scratch outputs. That needs a non-null input for each plug-in input channel. A stereo
    // input into a plug-in with a stereo main bus and a stereo sidechain supplies 2 of 4, so that
    // block uses the owned buffers.
    bool direct = true;
    int next_in = 0;
    for (size_t b = 0; b < inputBuses_.size() && direct; ++b) {
        std::vector<float*>& ptrs = inputChannelPointers_[b];
        if (static_cast<int>(ptrs.size()) != inputBuses_[b].numChannels) direct = false;
        for (size_t c = 0; c < ptrs.size() && direct; ++c) {
            if (inputs == nullptr || next_in >= input_count || inputs[next_in] == nullptr) {
                direct = false;
                break;
            }
            ptrs[c] = inputs[next_in++];
        }
    }
    int next_out = 0;
    for (size_t b = 0; b < outputBuses_.size() && direct; ++b) {
        std::vector<float*>& ptrs = outputChannelPointers_[b];
        if (static_cast<int>(ptrs.size()) != outputBuses_[b].numChannels) direct = false;
        for (size_t c = 0; c < ptrs.size() && direct; ++c) {
            if (next_out >= totalOut_) {
                direct = false;
                break;
            }
            // Output channels are numbered straight through the buses, in the same order as the
            // copy at the end, so the caller sees one layout on both routes.
            ptrs[c] = outputScratchPointers_[static_cast<size_t>(next_out++)];
        }
    }
    if (direct) {
        processData_.numInputs = static_cast<int32_t>(inputBusesDirect_.size());
        processData_.inputs = inputBusesDirect_.empty() ? nullptr : inputBusesDirect_.data();
        processData_.numOutputs = static_cast<int32_t>(outputBusesDirect_.size());
        processData_.outputs = outputBusesDirect_.data();
    } else {
        // Back to the owned buffers, whose full contents are set below. The tables for the direct
        // route may be half filled at this point and are not used.
        processData_.numInputs = static_cast<int32_t>(inputBuses_.size());
        processData_.inputs = inputBuses_.empty() ? nullptr : inputBuses_.data();
        processData_.numOutputs = static_cast<int32_t>(outputBuses_.size());
        processData_.outputs = outputBuses_.data();
        const size_t bytes = static_cast<size_t>(frames) * sizeof(float);
        int k = 0;
        for (size_t m = 0; m < inputBuses_.size(); ++m) {
            for (int32_t c = 0; c < inputBuses_[m].numChannels; ++c) {
                float* b = inputBuses_[m].channelBuffers32[c];
                if (b == nullptr) {
                    processing_.store(false, std::memory_order_release);
                    return nullptr;
                }
                if (inputs != nullptr && k < input_count && inputs[k] != nullptr) {
                    std::memcpy(b, inputs[k++], bytes);
                } else if (input_count == 1 && inputs != nullptr && inputs[0] != nullptr && m == 0 &&
                           inputBuses_[0].numChannels >= 2 && c == 1) {
                    std::memcpy(b, inputs[0], bytes);  // a mono input feeds both sides of a stereo bus
                } else {
                    // Channels without a source get silence; otherwise the samples of an earlier
                    // block would be heard again. In the sidechain example above, the two
                    // sidechain channels end up here.
                    std::memset(b, 0, bytes);
                }
            }
        }
    }
    // Forgets notes that have been released. Erasing keeps the vector's capacity, so
    // trackActiveNote still has its reserved room.
    heldNotes_.erase(std::remove_if(heldNotes_.begin(), heldNotes_.end(), [](const HeldNote& n) { return n.released; }),
                     heldNotes_.end());

    const vst3::tresult r = processor_->process(&processData_);
    if (r != vst3::kResultOk) {
        processing_.store(false, std::memory_order_release);
        QV_LOG_AS(3, 1) << "Error al procesar audio: 0x" << Hex(r) << std::endl;
        QV_LOG(1) << "[DIAG] PluginError name=" << pathUtf8_() << " code=process_failed result=0x" << Hex(r)
                  << std::endl;
        return nullptr;
    }
    collectOutputParameters_();
    // On the copying route the result moves into the scratch channels, so the pointers returned
    // are the same ones as on the direct route.
    if (!direct) {
        const size_t bytes = static_cast<size_t>(frames) * sizeof(float);
        size_t k = 0;
        for (const vst3::AudioBusBuffers& bus : outputBuses_) {
            for (int32_t c = 0; c < bus.numChannels && k < outputScratchPointers_.size(); ++c, ++k) {
                if (bus.channelBuffers32[c] != nullptr) {
                    std::memcpy(outputScratchPointers_[k], bus.channelBuffers32[c], bytes);
                } else {
                    std::memset(outputScratchPointers_[k], 0, bytes);
                }
            }
        }
    }
    // Advances only if nobody moved the transport meanwhile. From 4800, a block of 480 gives 5280;
    // if stopTransport() set it to 0 during the block, the exchange fails and the 0 stands. A
    // plain store would undo the rewind.
    int64_t expected = p;
    transportPosition_.compare_exchange_strong(expected, p + frames, std::memory_order_acq_rel);
    if (has_events) eventList_->clear();
    processing_.store(false, std::memory_order_release);
    return outputScratchPointers_.data();
}

// Keeps blocks away from the plug-in until endHold_(). It waits with no time limit, so it must not
// be called from inside a block, where processing_ could never fall.
void Vst3Plugin::beginHold_() {
    editorTransition_.store(true, std::memory_order_seq_cst);
    // A block that started before the hold finishes its process call first; the plug-in's state is
    // never written while it processes.
    int waited = 0;
    while (processing_.load(std::memory_order_seq_cst)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // 1000 waits of 200 microseconds come to about 200 ms. The line is logged once, and the
        // waiting goes on.
        if (++waited == 1000) {
            QV_LOG(1) << "[DIAG] PluginHoldWait scope=vst3 waitingForProcessMs=200 path=" << pathUtf8_()
                      << std::endl;
        }
    }
}

// Builds the snapshot in memory: header, component state, controller state. When it returns false,
// out is empty, so a partial snapshot cannot be saved by mistake.
bool Vst3Plugin::CaptureProjectSnapshotBytes(std::string& out) {
    out.clear();
    if (stateComponent_ == nullptr) {
        QV_LOG(1) << "[DIAG] PluginSnapshotSaveError scope=vst3 code=no_component" << std::endl;
        return false;
    }
    // The streams are reference counted because the plug-in may keep one after the call. The
    // Releaser below gives back the references held here on each way out.
    vst3host::MemoryStream* component_stream = new vst3host::MemoryStream();
    vst3host::MemoryStream* controller_stream = new vst3host::MemoryStream();
    struct Releaser {
        vst3host::MemoryStream* a;
        vst3host::MemoryStream* b;
        ~Releaser() {
            a->release();
            b->release();
        }
    } releaser{component_stream, controller_stream};
    if (stateComponent_->getState(component_stream) != vst3::kResultOk) {
        QV_LOG(1) << "[DIAG] PluginSnapshotSaveError scope=vst3 code=processor_state_failed" << std::endl;
        return false;
    }
    int64_t p = 0;
    if (!StreamSize(*component_stream, p) || static_cast<uint64_t>(p) > kMaxStateBytes) return false;
    int64_t c = 0;
    if (controller_ != nullptr) {
        const vst3::tresult r = controller_->getState(controller_stream);
        int64_t size = 0;
        const bool sized = StreamSize(*controller_stream, size);
        // The controller's own state is optional. Success uses its size; a refusal or "not
        // implemented" with nothing written is accepted and stored as zero bytes; any other
        // outcome fails the snapshot, since it could lose settings unnoticed.
        if (r == vst3::kResultOk && sized) {
            if (static_cast<uint64_t>(size) > kMaxStateBytes) return false;
            c = size;
        } else if ((r == vst3::kResultFalse || r == vst3::kNotImplemented) && sized && size == 0) {
            QV_LOG(2) << "[DIAG] PluginSnapshotSaveWarning scope=vst3 code=controller_state_not_provided result=0x"
                      << Hex(r) << " processorBytes=" << p << std::endl;
        } else {
            QV_LOG(1) << "[DIAG] PluginSnapshotSaveError scope=vst3 code=controller_state_failed result=0x" << Hex(r)
                      << " controllerBytes=" << size << std::endl;
            return false;
        }
    }
    // With 100 component bytes and 20 controller bytes the result is 144 bytes: the header at 0,
    // the component state at 24, the controller state at 124.
    out.resize(kHeaderBytes + static_cast<size_t>(p) + static_cast<size_t>(c));
    std::memcpy(out.data(), "VTSC", 4);
    PutU32(out.data() + 4, 1);
    PutU64(out.data() + 8, static_cast<uint64_t>(p));
    PutU64(out.data() + 16, static_cast<uint64_t>(c));
    int32_t got = 0;
    // A short read counts as a failure even when the call reports success, because the header
    // already promises the full length.
    if (p > 0 && (component_stream->read(out.data() + kHeaderBytes, static_cast<int32_t>(p), &got) != vst3::kResultOk ||
                  got != p)) {
        QV_LOG(1) << "[DIAG] PluginSnapshotSaveError scope=vst3 code=processor_read_failed" << std::endl;
        out.clear();
        return false;
    }
    if (c > 0 &&
        (controller_stream->read(out.data() + kHeaderBytes + p, static_cast<int32_t>(c), &got) != vst3::kResultOk ||
         got != c)) {
        QV_LOG(1) << "[DIAG] PluginSnapshotSaveError scope=vst3 code=controller_read_failed" << std::endl;
        out.clear();
        return false;
    }
    return true;
}

// Captures the snapshot before touching the disk, so a plug-in that cannot deliver its state
// leaves no file behind.
bool Vst3Plugin::SaveChunk(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        QV_LOG(1) << "[DIAG] PluginSnapshotSaveError scope=vst3 code=invalid_filename" << std::endl;
        return false;
    }
    std::string bytes;
    if (!CaptureProjectSnapshotBytes(bytes)) return false;
    // Written beside the target and renamed over it: a failed save never destroys a good file.
    const std::string temp = std::string(path) + ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            QV_LOG(1) << "[DIAG] PluginSnapshotSaveError scope=vst3 code=open_failed path=\"" << path << "\""
                      << std::endl;
            return false;
        }
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        // Closed before the check, because an error in writing the last buffered bytes may show up
        // only then.
        out.close();
        if (out.fail()) {
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            QV_LOG(1) << "[DIAG] PluginSnapshotSaveError scope=vst3 code=write_failed path=\"" << path << "\""
                      << std::endl;
            return false;
        }
    }
    std::error_code ec;
    // The temporary file sits in the target's own directory, so this stays within one file system
    // and replaces the old file in a single step.
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        QV_LOG(1) << "[DIAG] PluginSnapshotSaveError scope=vst3 code=write_failed path=\"" << path << "\""
                  << std::endl;
        return false;
    }
    QV_LOG_AS(3, 1) << "SaveChunk: saved processor(" << GetU64(bytes.data() + 8) << " bytes) + controller("
                    << GetU64(bytes.data() + 16) << " bytes) -> " << path << "\n";
    return true;
}

void Vst3Plugin::LoadChunk(const char* path) { loadChunkWithWarmupPolicy_(path, true); }

// Hands the bytes to the component. Empty data is refused without calling the plug-in. The caller
// must have checked stateComponent_ and must hold blocks off while this runs.
bool Vst3Plugin::applyComponentState_(const char* data, size_t size, const char* path) {
    if (data == nullptr || size == 0) {
        QV_LOG(1) << "[DIAG] PluginSnapshotLoadError scope=vst3 code=processor_state_empty" << std::endl;
        return false;
    }
    vst3host::MemoryStream* stream = new vst3host::MemoryStream(data, size);
    const vst3::tresult r = stateComponent_->setState(stream);
    stream->release();
    if (r != vst3::kResultOk) {
        QV_LOG(1) << "[DIAG] PluginSnapshotLoadError scope=vst3 code=processor_setstate_failed snapshot=\"" << path
                  << "\"" << std::endl;
        return false;
    }
    return true;
}

// Gives the controller the component's state, not its own, so that its parameter values match what
// the processor now uses. A refusal is a warning: the sound is already restored and the load still
// counts.
bool Vst3Plugin::syncController_(const char* data, size_t size, const char* path) {
    if (controller_ == nullptr || data == nullptr || size == 0) return false;
    vst3host::MemoryStream* stream = new vst3host::MemoryStream(data, size);
    const vst3::tresult r = controller_->setComponentState(stream);
    stream->release();
    if (r != vst3::kResultOk) {
        QV_LOG(2) << "[DIAG] PluginSnapshotLoadWarning scope=vst3 code=controller_setcomponentstate_failed snapshot=\""
                  << path << "\"" << std::endl;
        return false;
    }
    return true;
}

// Restores a snapshot from a file. The file is read and checked for content before the hold
// begins, so slow storage does not interrupt the audio.
void Vst3Plugin::loadChunkWithWarmupPolicy_(const char* path, bool allow_warmup) {
    if (path == nullptr || path[0] == '\0') {
        QV_LOG(1) << "[DIAG] PluginSnapshotLoadError scope=vst3 code=invalid_filename" << std::endl;
        return;
    }
    if (stateComponent_ == nullptr) {
        QV_LOG(1) << "[DIAG] PluginSnapshotLoadError scope=vst3 code=no_component" << std::endl;
        return;
    }
    std::string data;
    if (!ReadRegularFile(path, data)) {
        QV_LOG(1) << "[DIAG] PluginError name=" << pathUtf8_() << " code=restore_snapshot_open_failed snapshot="
                  << path << std::endl;
        return;
    }
    if (data.empty()) {
        QV_LOG(1) << "[DIAG] PluginSnapshotLoadError scope=vst3 code=empty_file snapshot=\"" << path << "\""
                  << std::endl;
        return;
    }
    beginHold_();
    // Lowers the hold when the method ends, also when an exception leaves it. A hold left up would
    // keep the plug-in out of the audio for good.
    struct Lower {
        Vst3Plugin* self;
        ~Lower() { self->endHold_(); }
    } lower{this};

    bool applied = false;
    const size_t n = data.size();
    // The size test comes first, so the tag and the version are not read from a file shorter than
    // the header.
    if (n >= kHeaderBytes && std::memcmp(data.data(), "VTSC", 4) == 0 && GetU32(data.data() + 4) == 1) {
        const uint64_t p = GetU64(data.data() + 8);
        const uint64_t c = GetU64(data.data() + 16);
        // Compares by subtraction because p + c could wrap around with lengths from a damaged
        // file. For a 144-byte file, p = 100 fits in 120 and c = 20 fits in the remaining 20; the
        // second subtraction is reached only when p fits.
        if (p <= n - kHeaderBytes && c <= n - kHeaderBytes - p) {
            const char* pdata = data.data() + kHeaderBytes;
            applied = applyComponentState_(pdata, static_cast<size_t>(p), path);
            bool controller_applied = false;
            if (controller_ != nullptr && c > 0) {
                vst3host::MemoryStream* stream = new vst3host::MemoryStream(pdata + p, static_cast<size_t>(c));
                controller_applied = controller_->setState(stream) == vst3::kResultOk;
                stream->release();
                if (!controller_applied) {
                    QV_LOG(2) << "[DIAG] PluginSnapshotLoadWarning scope=vst3 code=controller_setstate_failed snapshot=\""
                              << path << "\"" << std::endl;
                }
            }
            const bool synced = applied && syncController_(pdata, static_cast<size_t>(p), path);
            QV_LOG(3) << "[DIAG] PluginChunkLoad mode=structured processorBytes=" << p << " controllerBytes=" << c
                      << " controllerApplied=" << controller_applied << " componentStateSynced=" << synced
                      << " path=" << path << std::endl;
        }
    }
    if (!applied) {
        // A file without a usable header is taken as bare component state, from its first byte to
        // its last. There is no separate controller state in that case.
        applied = applyComponentState_(data.data(), n, path);
        const bool synced = applied && syncController_(data.data(), n, path);
        QV_LOG(3) << "[DIAG] PluginChunkLoad mode=legacy success=" << applied << " componentStateSynced=" << synced
                  << " processorBytes=" << n << " path=" << path << std::endl;
    }
    // Runs one silent block on the new state while the hold is still up, so it cannot meet a real
    // block.
    if (allow_warmup && (isInstrument_ || PathOrNameContains(path_, className_, L"massive"))) {
        runSilentWarmupProcess_("snapshot-load", true);
    }
}

// Runs one block of silence through the processor. It writes the shared process data, context and
// buffers, so the caller must already have shut out processChunk: loading does so with the hold,
// cleanup() with its flag and its wait.
bool Vst3Plugin::runSilentWarmupProcess_(const char* reason, bool force_playing) {
    if (reason == nullptr) reason = "unknown";
    if (processor_ == nullptr || outputBuses_.empty() || blockSize_ < 1) return false;
    try {
        if (!processingStarted_) {
            const vst3::tresult r = processor_->setProcessing(1);
            if (r != vst3::kResultOk) {
                QV_LOG(2) << "[VST3][WARMUP] setProcessing(true) failed reason=" << reason << " result=0x" << Hex(r)
                          << " path=" << pathUtf8_() << std::endl;
                return false;
            }
            // Left true afterwards: a warm-up that had to start processing does not stop it again.
            processingStarted_ = true;
        }
        const size_t bytes = static_cast<size_t>(blockSize_) * sizeof(float);
        // Uses the owned buffers rather than the direct tables, whose pointers may still lead to
        // the caller's memory from an earlier block. The outputs are cleared too, and the result
        // is not passed on.
        for (auto* buses : {&inputBuses_, &outputBuses_}) {
            for (vst3::AudioBusBuffers& b : *buses) {
                for (int32_t c = 0; c < b.numChannels; ++c) std::memset(b.channelBuffers32[c], 0, bytes);
            }
        }
        // Events still waiting are discarded, so the block carries neither notes nor parameter
        // changes.
        eventList_->clear();
        parameterChanges_->clear();
        processContext_ = {};
        // The current position is reported but not advanced, so the warm-up takes no song time.
        processContext_.projectTimeSamples = transportPosition_.load();
        processContext_.tempo = tempo_;
        processContext_.timeSigNumerator = timeSigNumerator_;
        processContext_.timeSigDenominator = timeSigDenominator_;
        processContext_.state = force_playing || playing_.load() ? vst3::kPlaying : 0;
        processData_.numSamples = blockSize_;
        processData_.numInputs = static_cast<int32_t>(inputBuses_.size());
        processData_.inputs = inputBuses_.empty() ? nullptr : inputBuses_.data();
        processData_.numOutputs = static_cast<int32_t>(outputBuses_.size());
        processData_.outputs = outputBuses_.data();
        processData_.processContext = &processContext_;
        processData_.inputEvents = eventList_.get();
        processData_.inputParameterChanges = parameterChanges_.get();
        clearOutputLists_();
        processing_.store(true, std::memory_order_seq_cst);
        const vst3::tresult r = processor_->process(&processData_);
        eventList_->clear();
        processing_.store(false, std::memory_order_release);
        if (r != vst3::kResultOk) {
            QV_LOG(2) << "[VST3][WARMUP] process failed reason=" << reason << " result=0x" << Hex(r)
                      << " path=" << pathUtf8_() << std::endl;
            return false;
        }
        QV_LOG(2) << "[VST3][WARMUP] silent process ok reason=" << reason << " forcePlaying=" << force_playing
                  << " path=" << pathUtf8_() << std::endl;
        return true;
    } catch (...) {
        QV_LOG(1) << "[VST3][WARMUP] exception reason=" << reason << " path=" << pathUtf8_() << std::endl;
        // The flag must come down here as well: an exception out of process() would otherwise
        // leave the next waiter in an endless loop.
        processing_.store(false, std::memory_order_release);
        return false;
    }
}

// Frees what the buffer builder in init_ allocated. The lists are emptied and the process data
// cleared, so a second call is harmless and no pointer to the old bus lists remains there. The
// direct tables own no samples and need no deletion.
void Vst3Plugin::freeBuses_() {
    for (auto* buses : {&inputBuses_, &outputBuses_}) {
        for (vst3::AudioBusBuffers& b : *buses) {
            for (int32_t c = 0; c < b.numChannels; ++c) delete[] b.channelBuffers32[c];
            delete[] b.channelBuffers32;
        }
        buses->clear();
    }
    processData_.inputs = nullptr;
    processData_.outputs = nullptr;
    processData_.numInputs = 0;
    processData_.numOutputs = 0;
}

void Vst3Plugin::cleanup() {
    // The exchange lets one caller through, whether the constructor, unload() or the destructor
    // comes first. It also shuts the door for new blocks before anything else happens.
    if (cleanupStarted_.exchange(true)) return;
    // The name match selects a shorter teardown: no warm-up, setProcessing(0), setActive(0) or
    // terminate(), and module_ stays set. Blocks are still waited for, and the references and
    // buffers are released as usual.
    const bool massive = PathOrNameContains(path_, className_, L"massive");
    const std::string path = pathUtf8_();
    // Used in the log lines and nowhere else; it does not change the steps taken.
    const int app_shutdown = IsAppShuttingDown() || !IsUiRuntimePublished() ? 1 : 0;
    if (massive) {
        QV_LOG(1) << "[VST3][TEARDOWN] begin path=" << path << " appShutdown=" << app_shutdown
                  << " skipBlockingCalls=1" << std::endl;
    }
    editorOpen_.store(false, std::memory_order_release);
    // Decides who may call the view: with this true it is detached properly through Hide(),
    // otherwise it is just released near the end.
    const bool editor_on_ui = IsUiThread() && IsUiRuntimePublished();
    // Off the user-interface thread the view cannot be taken down here; its run-loop handlers at least
    // must not be called into a plug-in that is being terminated.
    if (plugFrame_ != nullptr) plugFrame_->closeRunLoop();
    if (editor_on_ui) Hide();
    // A block already inside process() ends before anything is stopped or freed; new blocks see
    // cleanupStarted_ and keep out. No time limit: freeing under a running block would crash.
    int waited = 0;
    while (processing_.load(std::memory_order_seq_cst)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (++waited == 200) {
            QV_LOG(1) << "[DIAG] PluginTeardownWait scope=vst3 waitingForProcessMs=200 path=" << path << std::endl;
        }
    }
    if (!massive) {
        // The warm-up calls the processor itself; releaseHeldNotes_ (inside stopTransport) stays silent
        // once cleanupStarted_ is set.
        if (isInstrument_) runSilentWarmupProcess_("cleanup-before-stop", true);
        stopTransport();
        stopProcessing();
    } else {
        QV_LOG(1) << "[VST3][TEARDOWN][MASSIVE] skip cleanup warmup path=" << path << " appShutdown=" << app_shutdown
                  << std::endl;
        stopTransport();
        // The flag is cleared directly, since stopProcessing() would call into the processor.
        processingStarted_ = false;
        QV_LOG(1) << "[VST3][TEARDOWN][MASSIVE] skipped stopProcess/setProcessing(false) path=" << path << std::endl;
        QV_LOG(1) << "[VST3][TEARDOWN] after stopProcess path=" << path << std::endl;
    }
    if (editor_on_ui && (view_ != nullptr || plugFrame_ != nullptr || viewAttached_)) {
        detachAndReleaseEditorViewOnUiThread_();
    }
    lastEditorWidth_ = 0;
    lastEditorHeight_ = 0;
    editorParent = {};
    if (controller_ != nullptr) {
        try {
            // Cut off before the handler is released below, so the controller does not report
            // edits while it is being shut down.
            controller_->setComponentHandler(nullptr);
        } catch (...) {
        }
    }
    // Both directions are undone while the two halves are still initialised, so neither can send a
    // message to one that has been terminated.
    if (componentConnection_ != nullptr && controllerConnection_ != nullptr) {
        componentConnection_->disconnect(controllerConnection_);
        controllerConnection_->disconnect(componentConnection_);
    }
    ReleaseRef(componentConnection_);
    ReleaseRef(controllerConnection_);
    if (!massive) {
        if (component_ != nullptr) {
            try {
                // Deactivation has to come before terminate(), and follows the setProcessing(0)
                // made in stopProcessing(). The pause after it blocks the calling thread for 100
                // ms.
                component_->setActive(0);
            } catch (...) {
                QV_LOG_AS(3, 1) << "Exception durante setActive(false)" << std::endl;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        bool controller_threw = false;
        // A single-object plug-in is terminated once, through its component.
        if (controller_ != nullptr && !controllerIsComponent_) {
            try {
                controller_->terminate();
            } catch (...) {
                controller_threw = true;
                QV_LOG_AS(3, 1) << "terminate() lanzó excepción, continuando..." << std::endl;
            }
        }
        // Skipped when the controller threw, so the component is then released without being
        // terminated.
        if (component_ != nullptr && !controller_threw) {
            try {
                component_->terminate();
            } catch (...) {
                QV_LOG_AS(3, 1) << "terminate() lanzó excepción, continuando..." << std::endl;
            }
        }
    } else {
        if (component_ != nullptr) {
            QV_LOG(1) << "[VST3][TEARDOWN][MASSIVE] skipped setActive(false) path=" << path
                      << " appShutdown=" << app_shutdown << std::endl;
        }
        QV_LOG(1) << "[VST3][TEARDOWN] after setActive(false) path=" << path << std::endl;
        QV_LOG(1) << "[VST3][TEARDOWN][MASSIVE] skipped terminate path=" << path << " appShutdown=" << app_shutdown
                  << std::endl;
        QV_LOG(1) << "[VST3][TEARDOWN] after terminate path=" << path << std::endl;
    }
    if (componentHandler_ != nullptr) {
        // The plug-in may still hold the handler after the release here. Without an owner, a late
        // call on it cannot reach this object.
        componentHandler_->clearOwner();
        componentHandler_->release();
        componentHandler_ = nullptr;
    }
    if (!editor_on_ui) {
        // Off the user-interface thread the view is only released, never called.
        if (plugFrame_ != nullptr) {
            plugFrame_->clearOwner();
            plugFrame_->release();
            plugFrame_ = nullptr;
        }
        if (view_ != nullptr) {
            view_->release();
            view_ = nullptr;
        }
        viewAttached_ = false;
    }
    // All references go before module_ is reset, because their release() code lives in the
    // library.
    ReleaseRef(processor_);
    ReleaseRef(controller_);
    ReleaseRef(component_);
    ReleaseRef(stateComponent_);
    // The process data must not keep pointers to the lists destroyed on the next lines.
    processData_.inputEvents = nullptr;
    processData_.inputParameterChanges = nullptr;
    processData_.outputParameterChanges = nullptr;
    processData_.outputEvents = nullptr;
    eventList_.reset();
    outputParameterChanges_.reset();
    outputEvents_.reset();
    parameterChanges_.reset();
    parameterRing_.reset();
    freeBuses_();
    if (!massive) {
        // Gives up this object's share of the module. The library closes when the last share is
        // gone.
        module_.reset();
    } else {
        if (module_) {
            QV_LOG(1) << "[VST3][TEARDOWN][MASSIVE] skipped module reset path=" << path
                      << " appShutdown=" << app_shutdown << std::endl;
        }
        QV_LOG(1) << "[VST3][TEARDOWN] after module reset path=" << path << std::endl;
    }
    heldNotes_.clear();
    setLoaded(false);
    if (massive) QV_LOG(1) << "[VST3][TEARDOWN] end path=" << path << std::endl;
}
