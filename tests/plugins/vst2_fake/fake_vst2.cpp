// A VST 2 plug-in for the host's tests: two inputs, two outputs, gain by parameter 0, a chunk of its
// own, and a log of the MIDI events, time info and calls it received, read through exported
// functions. Built with QV_WRONG_MAGIC its entry point hands out a record that is not a plug-in.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/vst2_abi.h"

namespace {

// The entry point resets one static state, fills in its effect record and returns that record to
// the host. The record's object pointer leads the callbacks back to the state, where they log what
// the host sent, while the exported readers reach the same state through g_state. Because there is
// a single state, a second call of the entry point wipes the first one's log and reuses its
// record.
struct FakeState {
    vst2::AEffect effect{};
    vst2::HostCallback host = nullptr;
    // The audio is scaled by gain * 2, so the default 0.5 passes it unchanged and 1.0 doubles it.
    float gain = 0.5f;
    float other = 0.25f;
    std::vector<uint8_t> chunk;
    std::vector<uint8_t> lastSetChunk;
    std::vector<uint32_t> midi;  // status | data1 << 8 | data2 << 16
    std::vector<double> samplePositions;
    std::string calls;
    uintptr_t editorParent = 0;
    int editorOpens = 0, editorCloses = 0, editorIdles = 0;
};

// Null until the entry point has accepted a host.
FakeState* g_state = nullptr;

FakeState& State(vst2::AEffect* e) { return *static_cast<FakeState*>(e->object); }

intptr_t Dispatch(vst2::AEffect* e, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
    FakeState& s = State(e);
    // Editor idles come every 33 ms and would flood the call log.
    if (opcode != vst2::effEditIdle) s.calls += std::to_string(opcode) + ";";
    switch (opcode) {
        // Nothing is freed here: the state is static, so the log can still be read after the host
        // closes the effect.
        case vst2::effClose:
            return 1;
        case vst2::effEditOpen:
            s.editorParent = reinterpret_cast<uintptr_t>(ptr);
            ++s.editorOpens;
            return 1;
        case vst2::effEditClose:
            ++s.editorCloses;
            return 1;
        case vst2::effEditIdle:
            ++s.editorIdles;
            return 0;
        case vst2::effGetEffectName:
            // Writes 11 bytes including the terminator, so the host's buffer must hold at least
            // that many.
            std::strcpy(static_cast<char*>(ptr), "QvFakeVst2");
            return 1;
        case vst2::effGetChunk: {
            // Layout: bytes 0-3 the tag, 4-7 gain, 8-11 other, with the floats in the machine's
            // own byte order. The buffer lives in the state, so the pointer handed out outlasts
            // this call.
            s.chunk.assign(12, 0);
            std::memcpy(s.chunk.data(), "QVFK", 4);
            std::memcpy(s.chunk.data() + 4, &s.gain, 4);
            std::memcpy(s.chunk.data() + 8, &s.other, 4);
            *static_cast<void**>(ptr) = s.chunk.data();
            return static_cast<intptr_t>(s.chunk.size());
        }
        case vst2::effSetChunk: {
            const auto* bytes = static_cast<const uint8_t*>(ptr);
            // Recorded before the check below, so even a chunk that is not applied shows up in
            // FakeVst2LastSetChunkSize.
            s.lastSetChunk.assign(bytes, bytes + value);
            // A chunk of another length or tag leaves both parameters as they were, though the
            // call still returns 1.
            if (value == 12 && std::memcmp(bytes, "QVFK", 4) == 0) {
                std::memcpy(&s.gain, bytes + 4, 4);
                std::memcpy(&s.other, bytes + 8, 4);
            }
            return 1;
        }
        case vst2::effProcessEvents: {
            const auto* events = static_cast<const vst2::VstEvents*>(ptr);
            for (int32_t i = 0; i < events->numEvents; ++i) {
                const auto* m = static_cast<const vst2::VstMidiEvent*>(events->events[i]);
                // The bytes 0x90, 60, 100 become 0x643C90. Going through uint8_t matters where
                // char is signed: 0x90 would otherwise sign-extend and set all the upper bits.
                s.midi.push_back(static_cast<uint8_t>(m->midiData[0]) |
                                 (static_cast<uint32_t>(static_cast<uint8_t>(m->midiData[1])) << 8) |
                                 (static_cast<uint32_t>(static_cast<uint8_t>(m->midiData[2])) << 16));
            }
            return 1;
        }
        default:
            return 0;
    }
}

void SetParameter(vst2::AEffect* e, int32_t index, float value) {
    FakeState& s = State(e);
    if (index == 0) s.gain = value;
    if (index == 1) s.other = value;
    // Plug-ins echo the host's own change back as automation.
    if (s.host != nullptr) s.host(e, vst2::audioMasterAutomate, index, 0, nullptr, value);
}

float GetParameter(vst2::AEffect* e, int32_t index) {
    FakeState& s = State(e);
    // Every index other than 0 reads the second parameter.
    return index == 0 ? s.gain : s.other;
}

void ProcessReplacing(vst2::AEffect* e, float** in, float** out, int32_t frames) {
    FakeState& s = State(e);
    auto* time =
        reinterpret_cast<vst2::VstTimeInfo*>(s.host(e, vst2::audioMasterGetTime, 0, 0, nullptr, 0.0f));
    // Stores only into capacity reserved at start-up, so the audio call never allocates; once that
    // is full, further positions are dropped.
    if (time != nullptr && s.samplePositions.size() < s.samplePositions.capacity())
        s.samplePositions.push_back(time->samplePos);
    for (int c = 0; c < 2; ++c)
        for (int32_t i = 0; i < frames; ++i) out[c][i] = in[c][i] * s.gain * 2.0f;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) vst2::AEffect* VSTPluginMain(vst2::HostCallback host) {
    // A host that reports version 0 is refused before the state is touched, so an earlier log
    // survives.
    if (host(nullptr, vst2::audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;
    static FakeState state;
    state = FakeState{};
    // Has to follow the reset above, which replaces the vectors and the capacity they held.
    state.samplePositions.reserve(4096);
    state.midi.reserve(4096);
    state.calls.reserve(4096);
    g_state = &state;
    state.host = host;
    vst2::AEffect& e = state.effect;
#ifdef QV_WRONG_MAGIC
    // The rest of the record is filled in as usual, so the magic is the only thing that tells the
    // host to reject it.
    e.magic = vst2::FourCc('N', 'o', 'p', 'e');
#else
    e.magic = vst2::kEffectMagic;
#endif
    e.dispatcher = &Dispatch;
    e.setParameter = &SetParameter;
    e.getParameter = &GetParameter;
    e.numPrograms = 1;
    e.numParams = 2;
    e.numInputs = 2;
    e.numOutputs = 2;
    e.flags = vst2::effFlagsProgramChunks | vst2::effFlagsHasEditor;
    e.object = &state;
    e.uniqueID = vst2::FourCc('Q', 'v', 'F', 'k');
    e.version = 7;
    e.processReplacing = &ProcessReplacing;
    return &e;
}

extern "C" __attribute__((visibility("default"))) int FakeVst2MidiCount() {
    return g_state != nullptr ? static_cast<int>(g_state->midi.size()) : 0;
}
// The index must be below FakeVst2MidiCount, which also implies that the entry point has run.
extern "C" __attribute__((visibility("default"))) uint32_t FakeVst2Midi(int i) { return g_state->midi[i]; }
extern "C" __attribute__((visibility("default"))) int FakeVst2PositionCount() {
    return g_state != nullptr ? static_cast<int>(g_state->samplePositions.size()) : 0;
}
extern "C" __attribute__((visibility("default"))) double FakeVst2Position(int i) {
    return g_state->samplePositions[i];
}
extern "C" __attribute__((visibility("default"))) const char* FakeVst2Calls() {
    // The log reads as opcodes each followed by a semicolon; the pointer holds only until the next
    // logged call, which may move the string.
    return g_state != nullptr ? g_state->calls.c_str() : "";
}
extern "C" __attribute__((visibility("default"))) int FakeVst2LastSetChunkSize() {
    // -1 means the entry point has not run, while 0 means no chunk bytes have arrived.
    return g_state != nullptr ? static_cast<int>(g_state->lastSetChunk.size()) : -1;
}
// The window the editor was opened in and how often it was opened, closed and idled.
extern "C" __attribute__((visibility("default"))) bool FakeVst2Editor(uintptr_t* parent, int* opens,
                                                                      int* closes, int* idles) {
    // On false the four outputs are left unwritten.
    if (g_state == nullptr) return false;
    *parent = g_state->editorParent;
    *opens = g_state->editorOpens;
    *closes = g_state->editorCloses;
    *idles = g_state->editorIdles;
    return true;
}
