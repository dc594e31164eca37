// PortMidi and PortTime behind the MIDI port interface, and the process's choice of ports. PortTime
// and PortMidi start once per process and stay up until it ends: a later MidiServer (a new project)
// must find them running. Core thread and the MIDI sender thread.
#include <portmidi.h>
#include <porttime.h>

#include <atomic>
#include <mutex>

#include "audio/midi_ports.h"
#include "foundation/logging.h"

namespace {

PortMidiStream* Native(MidiStream* stream) { return reinterpret_cast<PortMidiStream*>(stream); }

class PortMidiPortsImpl final : public MidiPorts {
public:
    bool initialize() override {
        std::call_once(once_, [this] {
            const PtError clock = Pt_Start(1, nullptr, nullptr);
            QV_LOG_AS(3, 1) << "[MIDI] Pt_Start -> " << clock << std::endl;
            const PmError result = Pm_Initialize();
            QV_LOG(3) << "[MIDI] Pm_Initialize -> " << result << std::endl;
            initialized_.store(result == pmNoError, std::memory_order_release);
        });
        return initialized_.load(std::memory_order_acquire);
    }
    // Read while another thread may still be starting PortMidi: false until it has.
    bool isInitialized() const override { return initialized_.load(std::memory_order_acquire); }

    int32_t deviceCount() override { return isInitialized() ? Pm_CountDevices() : 0; }

    bool deviceInfo(int32_t index, MidiDeviceInfo& out) override {
        if (!isInitialized() || index < 0 || index >= Pm_CountDevices()) return false;
        const PmDeviceInfo* info = Pm_GetDeviceInfo(index);
        if (info == nullptr) return false;
        out.name = info->name != nullptr ? info->name : "";
        out.input = info->input != 0;
        out.output = info->output != 0;
        return true;
    }

    int32_t openInput(int32_t device, int32_t bufferEvents, MidiStream*& stream) override {
        PortMidiStream* native = nullptr;
        // A null time procedure makes PortMidi stamp events with PortTime.
        const PmError error = Pm_OpenInput(&native, device, nullptr, bufferEvents, nullptr, nullptr);
        stream = error == pmNoError ? reinterpret_cast<MidiStream*>(native) : nullptr;
        return error;
    }

    int32_t openOutput(int32_t device, int32_t bufferEvents, int32_t latencyMs,
                       MidiStream*& stream) override {
        PortMidiStream* native = nullptr;
        const PmError error =
            Pm_OpenOutput(&native, device, nullptr, bufferEvents, nullptr, nullptr, latencyMs);
        stream = error == pmNoError ? reinterpret_cast<MidiStream*>(native) : nullptr;
        return error;
    }

    void close(MidiStream* stream) override {
        if (stream != nullptr) Pm_Close(Native(stream));
    }

    bool poll(MidiStream* stream) override {
        return stream != nullptr && Pm_Poll(Native(stream)) == pmGotData;
    }

    int32_t read(MidiStream* stream, MidiInputEvent* events, int32_t maxEvents) override {
        if (stream == nullptr || maxEvents <= 0) return 0;
        PmEvent buffer[64];
        if (maxEvents > 64) maxEvents = 64;
        const int count = Pm_Read(Native(stream), buffer, maxEvents);
        if (count <= 0) return 0;
        for (int i = 0; i < count; ++i) {
            events[i].message = static_cast<uint32_t>(buffer[i].message);
            events[i].timestamp = buffer[i].timestamp;
        }
        return count;
    }

    int32_t writeShort(MidiStream* stream, int32_t timestamp, uint32_t message) override {
        if (stream == nullptr) return pmBadPtr;
        return Pm_WriteShort(Native(stream), timestamp, static_cast<PmMessage>(message));
    }

    int32_t timeMs() override { return Pt_Time(); }

    std::string hostErrorText() override {
        char text[256] = {};
        Pm_GetHostErrorText(text, sizeof(text));
        return text;
    }

private:
    std::once_flag once_;
    std::atomic<bool> initialized_{false};
};

std::mutex g_ports_mutex;
std::shared_ptr<MidiPorts> g_ports;

}  // namespace

std::shared_ptr<MidiPorts> PortMidiPorts() {
    static const std::shared_ptr<MidiPorts> ports = std::make_shared<PortMidiPortsImpl>();
    return ports;
}

std::shared_ptr<MidiPorts> ProcessMidiPorts() {
    std::lock_guard<std::mutex> lock(g_ports_mutex);
    if (!g_ports) g_ports = PortMidiPorts();
    return g_ports;
}

void SetProcessMidiPorts(std::shared_ptr<MidiPorts> ports) {
    std::lock_guard<std::mutex> lock(g_ports_mutex);
    g_ports = std::move(ports);
}

bool EnsurePortMidiInitialized() { return ProcessMidiPorts()->initialize(); }

#ifdef __SANITIZE_ADDRESS__
// PortMidi's Linux start-up loses a string while it looks for a default device, and a JACK client
// whose server's metadata database cannot be opened (another server removed its folder) loses the
// database's environment. The leaks are the libraries', once per process, and would otherwise fail
// every sanitized program that starts MIDI or opens a JACK client.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:find_default_device\nleak:libdb-5.3.so\n";
}
#endif
