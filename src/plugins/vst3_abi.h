// Our own declarations of the VST 3 binary interface as an x86_64 Linux host and plug-in see it:
// interface identifiers, vtable order, structure layouts and constants. Written from the published
// facts of the interface; the static assertions pin every size and offset the host relies on.
// Header only, no threads of its own: the host and the in-tree test plug-ins both include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vst3 {

using tresult = int32_t;
using TBool = uint8_t;
using char16 = char16_t;
using ParamID = uint32_t;
using ParamValue = double;
using SpeakerArrangement = uint64_t;
using TUID = char[16];

// Linux is not COM-compatible: the result codes are small integers, not HRESULTs.
inline constexpr tresult kNoInterface = -1;
inline constexpr tresult kResultOk = 0;
// Same value as kResultOk, so a test against either name accepts both. kResultFalse and the error
// codes below it are positive, so a COM-style "less than zero" test would catch just kNoInterface;
// compare with kResultOk instead.
inline constexpr tresult kResultTrue = 0;
inline constexpr tresult kResultFalse = 1;
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;
inline constexpr tresult kInternalError = 4;
inline constexpr tresult kNotInitialized = 5;
inline constexpr tresult kOutOfMemory = 6;

// An interface id: four 32-bit words, each stored big-endian (the non-COM layout).
struct Iid {
    char bytes[16];
    // Shifting the values, rather than copying the words from memory, makes the byte order
    // independent of the host's. For example, 0x22888DDB is stored as 22 88 8D DB, where a plain
    // copy on x86_64 would give DB 8D 88 22 and match no plug-in.
    constexpr Iid(uint32_t l1, uint32_t l2, uint32_t l3, uint32_t l4)
        : bytes{static_cast<char>(l1 >> 24), static_cast<char>(l1 >> 16), static_cast<char>(l1 >> 8),
                static_cast<char>(l1),       static_cast<char>(l2 >> 24), static_cast<char>(l2 >> 16),
                static_cast<char>(l2 >> 8),  static_cast<char>(l2),       static_cast<char>(l3 >> 24),
                static_cast<char>(l3 >> 16), static_cast<char>(l3 >> 8),  static_cast<char>(l3),
                static_cast<char>(l4 >> 24), static_cast<char>(l4 >> 16), static_cast<char>(l4 >> 8),
                static_cast<char>(l4)} {}
    // Yields 16 raw bytes with no terminator. Ids may contain zero bytes (kFUnknownIid starts with
    // eight), so string functions must not be used on them.
    const char* data() const { return bytes; }
};

// A null on either side, or on both, counts as no match. Otherwise both pointers must have 16
// readable bytes behind them, since the comparison does not stop at a zero byte.
inline bool SameId(const char* a, const char* b) { return a != nullptr && b != nullptr && std::memcmp(a, b, 16) == 0; }

inline constexpr Iid kFUnknownIid{0x00000000, 0x00000000, 0xC0000000, 0x00000046};
inline constexpr Iid kPluginBaseIid{0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625};
inline constexpr Iid kPluginFactoryIid{0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F};
inline constexpr Iid kPluginFactory2Iid{0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB};
inline constexpr Iid kPluginFactory3Iid{0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931};
inline constexpr Iid kBStreamIid{0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B};
inline constexpr Iid kComponentIid{0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802};
inline constexpr Iid kAudioProcessorIid{0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D};
inline constexpr Iid kEditControllerIid{0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E};
inline constexpr Iid kComponentHandlerIid{0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6};
inline constexpr Iid kConnectionPointIid{0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1};
inline constexpr Iid kMessageIid{0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613};
inline constexpr Iid kAttributeListIid{0x1E5F0AEB, 0xCC7F4533, 0xA2544011, 0x38AD5EE4};
inline constexpr Iid kHostApplicationIid{0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5};
inline constexpr Iid kEventListIid{0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44};
inline constexpr Iid kParameterChangesIid{0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D};
inline constexpr Iid kParamValueQueueIid{0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA};
inline constexpr Iid kPlugViewIid{0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29};
inline constexpr Iid kPlugFrameIid{0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3};
inline constexpr Iid kPlugViewContentScaleSupportIid{0x65ED9690, 0x8AC44525, 0x8AADEF7A, 0x72EA703F};
inline constexpr Iid kRunLoopIid{0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389};
inline constexpr Iid kEventHandlerIid{0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983};
inline constexpr Iid kTimerHandlerIid{0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9};

// Interfaces: abstract classes with no destructor and no data, so slot 0 is queryInterface.
class FUnknown {
public:
    // The order of the virtual methods is the binary contract: these three take slots 0 to 2, and
    // each derived interface goes on from the last slot of its base. Inserting, removing or
    // reordering a method makes calls land on the wrong function. A successful query returns a
    // pointer that carries its own reference, to be given back with release(); with no virtual
    // destructor here, objects must not be deleted through an interface pointer.
    virtual tresult queryInterface(const char* iid, void** obj) = 0;
    virtual uint32_t addRef() = 0;
    virtual uint32_t release() = 0;
};

// Takes slots 3 and 4, so the methods of IComponent and IEditController start at slot 5. A
// successful initialize is paired with terminate before the last release.
class IPluginBase : public FUnknown {
public:
    virtual tresult initialize(FUnknown* context) = 0;
    virtual tresult terminate() = 0;
};

struct PFactoryInfo {
    char vendor[64];
    char url[256];
    char email[128];
    int32_t flags;
};
static_assert(sizeof(PFactoryInfo) == 452);

// The fields are packed without padding: 16 + 4 + 32 puts name at 52, and 64 more bytes give 116.
// cid is the raw id to hand to createInstance, not text.
struct PClassInfo {
    char cid[16];
    int32_t cardinality;
    char category[32];
    char name[64];
};
static_assert(sizeof(PClassInfo) == 116 && offsetof(PClassInfo, name) == 52);

class IPluginFactory : public FUnknown {
public:
    virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
    virtual int32_t countClasses() = 0;
    virtual tresult getClassInfo(int32_t index, PClassInfo* info) = 0;
    virtual tresult createInstance(const char* cid, const char* iid, void** obj) = 0;
};

// Begins with the same four fields as PClassInfo, which is why classFlags sits at 116, the size of
// that structure. The text arrays then follow without gaps: 120 + 128 = 248, + 64 = 312, + 64 =
// 376, + 64 = 440.
struct PClassInfo2 {
    char cid[16];
    int32_t cardinality;
    char category[32];
    char name[64];
    uint32_t classFlags;
    char subCategories[128];
    char vendor[64];
    char version[64];
    char sdkVersion[64];
};
static_assert(sizeof(PClassInfo2) == 440 && offsetof(PClassInfo2, classFlags) == 116 &&
              offsetof(PClassInfo2, subCategories) == 120 && offsetof(PClassInfo2, vendor) == 248 &&
              offsetof(PClassInfo2, version) == 312 && offsetof(PClassInfo2, sdkVersion) == 376);

// Adds slot 7 to the base factory. A factory that implements just IPluginFactory has no such slot,
// so the pointer must come from queryInterface with kPluginFactory2Iid and never from a cast.
class IPluginFactory2 : public IPluginFactory {
public:
    virtual tresult getClassInfo2(int32_t index, PClassInfo2* info) = 0;
};

class IBStream : public FUnknown {
public:
    enum { kIBSeekSet = 0, kIBSeekCur = 1, kIBSeekEnd = 2 };
    // The count is a signed 32-bit number, so a block of 2 GiB or more has to be split, although
    // seek and tell use 64-bit positions. The transfer may be shorter than asked; the out
    // parameter tells how many bytes moved.
    virtual tresult read(void* buffer, int32_t bytes, int32_t* bytes_read) = 0;
    virtual tresult write(void* buffer, int32_t bytes, int32_t* bytes_written) = 0;
    virtual tresult seek(int64_t pos, int32_t mode, int64_t* result) = 0;
    virtual tresult tell(int64_t* pos) = 0;
};

// Media type, direction and bus type are all plain int32_t with overlapping values, so swapped
// arguments still compile. getBusCount(kAudio, kOutput) passes (0, 1); reversed, (1, 0) asks for
// the event inputs.
inline constexpr int32_t kAudio = 0;
inline constexpr int32_t kEvent = 1;
inline constexpr int32_t kInput = 0;
inline constexpr int32_t kOutput = 1;
inline constexpr int32_t kMain = 0;
// A bit in ParameterInfo::flags, to be tested with & because other bits may be set beside it.
inline constexpr int32_t kParameterIsReadOnly = 2;
inline constexpr int32_t kAux = 1;
inline constexpr uint32_t kDefaultActive = 1;

// name counts 128 UTF-16 units of two bytes each, so it spans offsets 12 to 268, and the two last
// fields bring the size to 276.
struct BusInfo {
    int32_t mediaType;
    int32_t direction;
    int32_t channelCount;
    char16 name[128];
    int32_t busType;
    uint32_t flags;
};
static_assert(sizeof(BusInfo) == 276 && offsetof(BusInfo, busType) == 268);

struct RoutingInfo {
    int32_t mediaType;
    int32_t busIndex;
    int32_t channel;
};
static_assert(sizeof(RoutingInfo) == 12);

// Audio processing is not part of this interface: IAudioProcessor derives from FUnknown separately
// and is reached through queryInterface. The index of a bus counts within its own media type and
// direction.
class IComponent : public IPluginBase {
public:
    virtual tresult getControllerClassId(char* class_id) = 0;
    virtual tresult setIoMode(int32_t mode) = 0;
    virtual int32_t getBusCount(int32_t type, int32_t dir) = 0;
    virtual tresult getBusInfo(int32_t type, int32_t dir, int32_t index, BusInfo* bus) = 0;
    virtual tresult getRoutingInfo(RoutingInfo* in, RoutingInfo* out) = 0;
    virtual tresult activateBus(int32_t type, int32_t dir, int32_t index, TBool state) = 0;
    virtual tresult setActive(TBool state) = 0;
    virtual tresult setState(IBStream* state) = 0;
    // Writing moves the stream's position on, so a stream filled here must be rewound with seek(0,
    // kIBSeekSet, ...) before it is passed to setState or to the controller's setComponentState.
    virtual tresult getState(IBStream* state) = 0;
};

inline constexpr int32_t kRealtime = 0;
inline constexpr int32_t kSample32 = 0;

// Three 32-bit fields end at offset 12; four bytes of padding follow so that the double lands on
// 16. maxSamplesPerBlock is the upper limit for the numSamples of later process calls.
struct ProcessSetup {
    int32_t processMode;
    int32_t symbolicSampleSize;
    int32_t maxSamplesPerBlock;
    double sampleRate;
};
static_assert(sizeof(ProcessSetup) == 24 && offsetof(ProcessSetup, sampleRate) == 16);

struct AudioBusBuffers {
    int32_t numChannels;
    // One bit per channel, with bit n for channel n: a stereo bus that is silent on both channels
    // has 0x3.
    uint64_t silenceFlags;
    float** channelBuffers32;  // a union with double** in the published layout; we use 32-bit only
};
static_assert(sizeof(AudioBusBuffers) == 24 && offsetof(AudioBusBuffers, channelBuffers32) == 16);

// These bits are combined in ProcessContext::state. A playing transport with tempo and time
// signature filled in has 0x2 | 0x400 | 0x2000 = 0x2402; without its valid bit, a plug-in is to
// ignore the matching field.
inline constexpr uint32_t kPlaying = 0x2;
inline constexpr uint32_t kTempoValid = 0x400;
inline constexpr uint32_t kTimeSigValid = 0x2000;

struct ProcessContext {
    uint32_t state;
    double sampleRate;
    int64_t projectTimeSamples;
    int64_t systemTime;
    int64_t continousTimeSamples;
    // Musical positions count quarter notes, not samples or beats of the time signature. At 120
    // BPM and 48000 Hz, sample 48000 is one second in, which is position 2.0.
    double projectTimeMusic;
    double barPositionMusic;
    double cycleStartMusic;
    double cycleEndMusic;
    double tempo;
    int32_t timeSigNumerator;
    int32_t timeSigDenominator;
    struct {
        uint8_t keyNote;
        uint8_t rootNote;
        int16_t chordMask;
    } chord;
    int32_t smpteOffsetSubframes;
    struct {
        uint32_t framesPerSecond;
        uint32_t flags;
    } frameRate;
    int32_t samplesToNextClock;
};
static_assert(sizeof(ProcessContext) == 112 && offsetof(ProcessContext, tempo) == 72 &&
              offsetof(ProcessContext, chord) == 88 && offsetof(ProcessContext, samplesToNextClock) == 104);

inline constexpr uint16_t kNoteOnEvent = 0;
inline constexpr uint16_t kNoteOffEvent = 1;
inline constexpr uint16_t kLegacyMIDICCOutEvent = 65535;

// The field order differs from NoteOffEvent: velocity is at offset 8 here but at offset 4 there,
// where this structure has tuning. Filling or reading the wrong union member therefore mixes up
// the values without any error.
struct NoteOnEvent {
    int16_t channel;
    int16_t pitch;
    float tuning;
    float velocity;
    int32_t length;
    int32_t noteId;
};
struct NoteOffEvent {
    int16_t channel;
    int16_t pitch;
    float velocity;
    int32_t noteId;
    float tuning;
};
// controlNumber is unsigned and can go above 127, while the signed value fields end at 127, the
// range of a 7-bit MIDI data byte.
struct LegacyMIDICCOutEvent {
    uint8_t controlNumber;
    int8_t channel;
    int8_t value;
    int8_t value2;
};

// type selects the union member that is valid. kNoteOnEvent is 0, so a zeroed Event is already a
// note-on for pitch 0, and type must be set explicitly for the other kinds. sampleOffset counts
// from the start of the block.
struct Event {
    int32_t busIndex;
    int32_t sampleOffset;
    double ppqPosition;
    uint16_t flags;
    uint16_t type;
    // Some members of the published union hold pointers, which puts it at offset 24.
    union alignas(8) {
        NoteOnEvent noteOn;
        NoteOffEvent noteOff;
        LegacyMIDICCOutEvent midiCCOut;
        unsigned char raw[24];
    };
};
static_assert(sizeof(Event) == 48 && offsetof(Event, noteOn) == 24 && offsetof(Event, type) == 18);

class IEventList : public FUnknown {
public:
    virtual int32_t getEventCount() = 0;
    // Where the published interface takes a C++ reference, these declarations take a pointer. Both
    // are passed as an address, so the call is the same in binary form, but a null pointer must
    // not be passed.
    virtual tresult getEvent(int32_t index, Event* e) = 0;
    virtual tresult addEvent(Event* e) = 0;
};

// Holds the changes of one parameter within one block. Offsets are relative to the block start and
// values are normalized to 0..1.
class IParamValueQueue : public FUnknown {
public:
    virtual ParamID getParameterId() = 0;
    virtual int32_t getPointCount() = 0;
    virtual tresult getPoint(int32_t index, int32_t* sample_offset, ParamValue* value) = 0;
    virtual tresult addPoint(int32_t sample_offset, ParamValue value, int32_t* index) = 0;
};

class IParameterChanges : public FUnknown {
public:
    virtual int32_t getParameterCount() = 0;
    // The queue is returned directly instead of through a tresult, so a null pointer is the sign
    // of failure. It comes without an added reference, so the caller does not release it.
    virtual IParamValueQueue* getParameterData(int32_t index) = 0;
    virtual IParamValueQueue* addParameterData(const ParamID* id, int32_t* index) = 0;
};

// numInputs and numOutputs count buses, not channels: one stereo input is numInputs = 1 with
// inputs[0].numChannels = 2. The five integers end at 20 and are padded to 24, where seven
// pointers bring the size to 80.
struct ProcessData {
    int32_t processMode;
    int32_t symbolicSampleSize;
    int32_t numSamples;
    int32_t numInputs;
    int32_t numOutputs;
    AudioBusBuffers* inputs;
    AudioBusBuffers* outputs;
    IParameterChanges* inputParameterChanges;
    IParameterChanges* outputParameterChanges;
    IEventList* inputEvents;
    IEventList* outputEvents;
    ProcessContext* processContext;
};
static_assert(sizeof(ProcessData) == 80 && offsetof(ProcessData, inputs) == 24 &&
              offsetof(ProcessData, processContext) == 72);

class IAudioProcessor : public FUnknown {
public:
    virtual tresult setBusArrangements(SpeakerArrangement* inputs, int32_t num_ins, SpeakerArrangement* outputs,
                                       int32_t num_outs) = 0;
    virtual tresult getBusArrangement(int32_t dir, int32_t index, SpeakerArrangement* arr) = 0;
    virtual tresult canProcessSampleSize(int32_t symbolic_sample_size) = 0;
    virtual uint32_t getLatencySamples() = 0;
    // Must come while the component is inactive. The order is setupProcessing,
    // IComponent::setActive(1), setProcessing(1), then process; stopping runs back through
    // setProcessing(0) and setActive(0).
    virtual tresult setupProcessing(ProcessSetup* setup) = 0;
    virtual tresult setProcessing(TBool state) = 0;
    virtual tresult process(ProcessData* data) = 0;
    virtual uint32_t getTailSamples() = 0;
};

struct ParameterInfo {
    ParamID id;
    char16 title[128];
    char16 shortTitle[128];
    char16 units[128];
    // Number of steps, not of values: 0 means continuous, 1 a switch, and 3 gives four values at
    // 0, 1/3, 2/3 and 1 on the normalized scale.
    int32_t stepCount;
    ParamValue defaultNormalizedValue;
    int32_t unitId;
    int32_t flags;
};
static_assert(sizeof(ParameterInfo) == 792 && offsetof(ParameterInfo, defaultNormalizedValue) == 776);

// Holds edges, not a size: the width is right - left and the height is bottom - top.
struct ViewRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};
static_assert(sizeof(ViewRect) == 16);

// The view type asked of createView and the platform type of an X11 parent window id.
inline constexpr const char* kEditorViewType = "editor";
inline constexpr const char* kPlatformTypeX11EmbedWindowID = "X11EmbedWindowID";

// Declared ahead because IPlugView::setFrame and IPlugFrame::resizeView name each other's type.
class IPlugFrame;
class IPlugView : public FUnknown {
public:
    virtual tresult isPlatformTypeSupported(const char* type) = 0;
    // For the X11 type, parent is the window id itself converted to a pointer, not the address of
    // a variable holding it. Call setFrame first, because a Linux editor may ask the frame for its
    // run loop while attaching.
    virtual tresult attached(void* parent, const char* type) = 0;
    virtual tresult removed() = 0;
    virtual tresult onWheel(float distance) = 0;
    virtual tresult onKeyDown(char16 key, int16_t key_code, int16_t modifiers) = 0;
    virtual tresult onKeyUp(char16 key, int16_t key_code, int16_t modifiers) = 0;
    virtual tresult getSize(ViewRect* size) = 0;
    virtual tresult onSize(ViewRect* new_size) = 0;
    virtual tresult onFocus(TBool state) = 0;
    virtual tresult setFrame(IPlugFrame* frame) = 0;
    // Yes is kResultTrue, which is 0, so using the result directly as a condition would turn the
    // answer round.
    virtual tresult canResize() = 0;
    // The plug-in may write a corrected size into rect, so the caller should read it back after
    // the call.
    virtual tresult checkSizeConstraint(ViewRect* rect) = 0;
};

class IPlugFrame : public FUnknown {
public:
    // Called by the plug-in on the host. The host resizes its window and then reports the new size
    // through the view's onSize.
    virtual tresult resizeView(IPlugView* view, ViewRect* new_size) = 0;
};

// The Linux run loop a plug-in's editor asks of the plug frame: it watches file descriptors and runs
// timers on the host's user-interface thread.
namespace linux_ui {
class IEventHandler : public FUnknown {
public:
    virtual void onFDIsSet(int fd) = 0;
};
class ITimerHandler : public FUnknown {
public:
    virtual void onTimer() = 0;
};
class IRunLoop : public FUnknown {
public:
    virtual tresult registerEventHandler(IEventHandler* handler, int fd) = 0;
    // The handler pointer is the key, without the descriptor, so it must be the one given at
    // registration. Unregister before the handler is destroyed, or the loop would call a dead
    // object.
    virtual tresult unregisterEventHandler(IEventHandler* handler) = 0;
    virtual tresult registerTimer(ITimerHandler* handler, uint64_t milliseconds) = 0;
    virtual tresult unregisterTimer(ITimerHandler* handler) = 0;
};
}  // namespace linux_ui

class IPlugViewContentScaleSupport : public FUnknown {
public:
    virtual tresult setContentScaleFactor(float factor) = 0;
};

// Implemented by the host and called by the controller. beginEdit and endEdit enclose the
// performEdit calls of one user gesture, so that the host can treat a whole knob drag as one
// change.
class IComponentHandler : public FUnknown {
public:
    virtual tresult beginEdit(ParamID id) = 0;
    virtual tresult performEdit(ParamID id, ParamValue value) = 0;
    virtual tresult endEdit(ParamID id) = 0;
    virtual tresult restartComponent(int32_t flags) = 0;
};

class IEditController : public IPluginBase {
public:
    // Takes the state written by the component, so that the controller can show its values;
    // setState and getState below deal with the controller's own separate state.
    virtual tresult setComponentState(IBStream* state) = 0;
    virtual tresult setState(IBStream* state) = 0;
    virtual tresult getState(IBStream* state) = 0;
    virtual int32_t getParameterCount() = 0;
    virtual tresult getParameterInfo(int32_t index, ParameterInfo* info) = 0;
    // No length is passed: the caller must supply room for 128 UTF-16 units, terminator included.
    virtual tresult getParamStringByValue(ParamID id, ParamValue value, char16* string) = 0;
    virtual tresult getParamValueByString(ParamID id, char16* string, ParamValue* value) = 0;
    virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue value) = 0;
    virtual ParamValue plainParamToNormalized(ParamID id, ParamValue value) = 0;
    virtual ParamValue getParamNormalized(ParamID id) = 0;
    // Updates the controller's side. To change the sound, the host must also deliver the value to
    // the processor through ProcessData::inputParameterChanges.
    virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
    virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
    // The caller owns one reference to the returned view and must release it; null means that
    // there is no such view.
    virtual IPlugView* createView(const char* name) = 0;
};

// The typed values of a message; every attribute id is a C string. getString's size is in bytes.
class IAttributeList : public FUnknown {
public:
    virtual tresult setInt(const char* id, int64_t value) = 0;
    virtual tresult getInt(const char* id, int64_t* value) = 0;
    virtual tresult setFloat(const char* id, double value) = 0;
    virtual tresult getFloat(const char* id, double* value) = 0;
    virtual tresult setString(const char* id, const char16* text) = 0;
    virtual tresult getString(const char* id, char16* text, uint32_t size_in_bytes) = 0;
    virtual tresult setBinary(const char* id, const void* data, uint32_t size_in_bytes) = 0;
    // Hands out a pointer to the list's own storage rather than filling a buffer, so the caller
    // must not free it or use it after the list is gone.
    virtual tresult getBinary(const char* id, const void** data, uint32_t* size_in_bytes) = 0;
};

// A message between a plug-in's component and controller, made by the host (createInstance with the
// message's id as both class and interface id). getAttributes hands out the list without a reference.
class IMessage : public FUnknown {
public:
    virtual const char* getMessageID() = 0;
    virtual void setMessageID(const char* id) = 0;
    virtual IAttributeList* getAttributes() = 0;
};

// A link needs two calls, one on each side, since connect tells just the called object about its
// peer. Disconnect both sides before either object goes away.
class IConnectionPoint : public FUnknown {
public:
    virtual tresult connect(IConnectionPoint* other) = 0;
    virtual tresult disconnect(IConnectionPoint* other) = 0;
    virtual tresult notify(IMessage* message) = 0;
};

class IHostApplication : public FUnknown {
public:
    // As with parameter strings, the buffer has no length argument and holds 128 UTF-16 units,
    // which the host must not exceed.
    virtual tresult getName(char16* name) = 0;
    virtual tresult createInstance(char* cid, char* iid, void** obj) = 0;
};

// Compared with PClassInfo::category to tell the classes of a factory apart. The text must match
// exactly.
inline constexpr const char* kVstAudioEffectClass = "Audio Module Class";
inline constexpr const char* kVstComponentControllerClass = "Component Controller Class";

inline constexpr SpeakerArrangement kEmpty = 0;
// Each set bit is one speaker, so the channel count is the number of set bits. Mono is bit 19, not
// bit 0, so a mask cannot be built as (1 << channels) - 1: that gives 0x3 for stereo and 0x3F for
// six channels, but 0x1 for mono.
inline constexpr SpeakerArrangement kMono = 0x80000;
inline constexpr SpeakerArrangement kStereo = 0x3;
inline constexpr SpeakerArrangement kAmbi1stOrderACN = 0xF00000;
inline constexpr SpeakerArrangement k51 = 0x3F;

}  // namespace vst3
