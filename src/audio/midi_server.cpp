// The MIDI server: port rebuilds (core thread), the output ring (core thread produces, the sender
// thread consumes), the sender thread itself and the MIDI clock sender (core thread).
#include "audio/midi_server.h"

#include <chrono>
#include <cmath>

#include "foundation/logging.h"
#include "song/song.h"
#include "tracks/metro.h"

namespace {

constexpr uint32_t kRingMask = MidiServer::kOutputQueueSize - 1;
constexpr uint64_t kEmptyEntry = uint64_t{1} << 32;

uint64_t PackEntry(uint8_t status, uint8_t data1, uint8_t data2, uint8_t mask) {
    return static_cast<uint64_t>(status) | (static_cast<uint64_t>(data1) << 8) |
           (static_cast<uint64_t>(data2) << 16) | (static_cast<uint64_t>(mask) << 32);
}

bool HasRole(const MidiRoutingEntry& e) { return e.track || e.sync || e.remote; }

}  // namespace

MidiServer::MidiServer(Song* song) : MidiServer(song, ProcessMidiPorts()) {}

MidiServer::MidiServer(Song* song, std::shared_ptr<MidiPorts> ports) : ports_(std::move(ports)), song_(song) {
    outRing_.fill(kEmptyEntry);
    // PortTime and PortMidi start once per process, on the program's start-up thread for devices or at
    // the first lookup here, whichever comes first; building a session does not wait for them.
    startSender();
}

MidiServer::~MidiServer() {
    stopSender();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (MidiPortRecord& port : inputs_) ports_->close(port.stream);
        inputs_.clear();
        openInputCount_.store(0);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (MidiPortRecord& port : outputs_) ports_->close(port.stream);
        outputs_.clear();
        openOutputCount_.store(0);
    }
    // PortTime and PortMidi stay up: they start once per process, and the next Song's server needs them.
    QV_LOG(3) << "Destroying MidiServer" << std::endl;
}

int32_t MidiServer::findDevice_(const std::string& name, bool input) {
    if (name.empty() || !ports_->initialize()) return -1;
    const int32_t count = ports_->deviceCount();
    for (int32_t i = 0; i < count; ++i) {
        MidiDeviceInfo info;
        if (!ports_->deviceInfo(i, info)) continue;
        if ((input ? info.input : info.output) && info.name == name) return i;
    }
    return -1;
}

bool MidiServer::rebuildInputPorts(const std::vector<MidiRoutingEntry>& entries) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (MidiPortRecord& port : inputs_) ports_->close(port.stream);
    inputs_.clear();
    primaryInput_ = nullptr;
    primaryInputIndex_ = -1;
    clockSourcePort_ = -1;
    clockRunning_ = false;
    clockTicks_.store(0);
    lastTickUs_.store(0);
    clockStopSent_.store(false);

    int requested = 0;
    int opened = 0;
    for (const MidiRoutingEntry& entry : entries) {
        if (!HasRole(entry)) continue;
        ++requested;
        const int32_t device = findDevice_(entry.name, true);
        if (device < 0) {
            QV_LOG(1) << "[MIDI][ROUTING] Input device not found: '" << entry.name << "'" << std::endl;
            continue;
        }
        MidiStream* stream = nullptr;
        const int32_t error = ports_->openInput(device, kPortBufferEvents, stream);
        if (error != 0 || stream == nullptr) {
            QV_LOG(1) << "[MIDI][ROUTING] Failed to open input device '" << entry.name << "' error=" << error
                      << std::endl;
            continue;
        }
        inputs_.push_back(MidiPortRecord{device, entry.name, stream, entry.track, entry.sync, entry.remote});
        ++opened;
        if (entry.track && primaryInput_ == nullptr) {
            primaryInput_ = stream;
            primaryInputIndex_ = device;
        }
    }
    openInputCount_.store(static_cast<int32_t>(inputs_.size()));
    anyTrackInput_ = anySyncInput_ = anyRemoteInput_ = false;
    for (const MidiPortRecord& port : inputs_) {
        anyTrackInput_ = anyTrackInput_ || port.track;
        anySyncInput_ = anySyncInput_ || port.sync;
        anyRemoteInput_ = anyRemoteInput_ || port.remote;
    }
    return opened == requested;
}

bool MidiServer::rebuildOutputPorts(const std::vector<MidiRoutingEntry>& entries) {
    // The sender reads the output list without the lock, so it must not run while the list changes.
    const bool restart = senderRunning_.load();
    if (restart) stopSender();

    bool allOpened = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const MidiPortRecord& port : outputs_) {
            if (!port.track || port.stream == nullptr) continue;
            for (uint8_t channel = 0; channel < 16; ++channel) {
                const uint8_t status = static_cast<uint8_t>(0xB0 | channel);
                ports_->writeShort(port.stream, 0, PackMidiMessage(status, 123, 0));
                ports_->writeShort(port.stream, 0, PackMidiMessage(status, 120, 0));
            }
        }
        outRead_.store(outWrite_.load(std::memory_order_acquire), std::memory_order_release);
        for (MidiPortRecord& port : outputs_) ports_->close(port.stream);
        outputs_.clear();
        defaultOutput_ = nullptr;
        defaultOutputIndex_ = -1;

        int requested = 0;
        int opened = 0;
        for (const MidiRoutingEntry& entry : entries) {
            if (!HasRole(entry)) continue;
            ++requested;
            const int32_t device = findDevice_(entry.name, false);
            if (device < 0) {
                QV_LOG(1) << "[MIDI][ROUTING] Output device not found: '" << entry.name << "'" << std::endl;
                continue;
            }
            MidiStream* stream = nullptr;
            const int32_t error = ports_->openOutput(device, kPortBufferEvents, kOutputLatencyMs, stream);
            if (error != 0 || stream == nullptr) {
                QV_LOG(1) << "[MIDI][ROUTING] Failed to open output device '" << entry.name
                          << "' error=" << error << std::endl;
                continue;
            }
            outputs_.push_back(
                MidiPortRecord{device, entry.name, stream, entry.track, entry.sync, entry.remote});
            ++opened;
            if (entry.track && defaultOutput_ == nullptr) {
                defaultOutput_ = stream;
                defaultOutputIndex_ = device;
            }
        }
        anyTrackOutput_ = anySyncOutput_ = anyRemoteOutput_ = false;
        for (const MidiPortRecord& port : outputs_) {
            anyTrackOutput_ = anyTrackOutput_ || port.track;
            anySyncOutput_ = anySyncOutput_ || port.sync;
            anyRemoteOutput_ = anyRemoteOutput_ || port.remote;
        }
        openOutputCount_.store(static_cast<int32_t>(outputs_.size()));
        allOpened = opened == requested;
    }
    if (restart) startSender();
    return allOpened;
}

std::vector<MidiPortRecord> MidiServer::snapshotOpenPorts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inputs_;
}

std::vector<MidiPortRecord> MidiServer::snapshotOpenOutputPorts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
}

bool MidiServer::queueOutputMessage(uint8_t status, uint8_t data1, uint8_t data2, uint8_t port_mask) {
    const uint32_t write = outWrite_.load(std::memory_order_relaxed);
    const uint32_t next = (write + 1) & kRingMask;
    if (next == outRead_.load(std::memory_order_acquire)) return false;
    outRing_[write] = PackEntry(status, data1, data2, port_mask);
    outWrite_.store(next, std::memory_order_release);
    return true;
}

bool MidiServer::takeOutputMessage(MidiOutEntry& out) {
    const uint32_t read = outRead_.load(std::memory_order_relaxed);
    if (read == outWrite_.load(std::memory_order_acquire)) return false;
    const uint64_t entry = outRing_[read];
    outRead_.store((read + 1) & kRingMask, std::memory_order_release);
    out = MidiOutEntry{static_cast<uint8_t>(entry & 0xFF), static_cast<uint8_t>((entry >> 8) & 0xFF),
                       static_cast<uint8_t>((entry >> 16) & 0xFF), static_cast<uint8_t>((entry >> 32) & 0xFF),
                       1};
    return true;
}

uint32_t MidiServer::queued_count() const {
    const uint32_t write = outWrite_.load(std::memory_order_acquire);
    const uint32_t read = outRead_.load(std::memory_order_acquire);
    return (write - read) & kRingMask;
}

void MidiServer::startSender() {
    if (senderRunning_.exchange(true)) return;
    sender_ = std::thread([this] { senderLoop_(); });
}

void MidiServer::stopSender() {
    if (!senderRunning_.exchange(false)) return;
    {
        std::lock_guard<std::mutex> lock(senderWakeMutex_);
        senderWake_.notify_all();
    }
    if (sender_.get_id() == std::this_thread::get_id()) {
        // Joining itself would never return; the loop ends on its own now that the flag is clear.
        QV_LOG(1) << "[MIDI][ERR] stopSender called from the sender thread" << std::endl;
        sender_.detach();
        return;
    }
    if (sender_.joinable()) sender_.join();
}

// While no output is open nothing could be delivered, and a rebuild that opens one discards what is
// queued; the messages are left in the ring (a full ring drops new ones) instead of being taken only
// to be thrown away. The output list only changes with the sender stopped (a rebuild stops it and
// starts a new one), so without an output the loop sleeps until it is stopped: a session on a machine
// without MIDI ports does not wake a core at all for MIDI output.
void MidiServer::senderLoop_() {
    while (senderRunning_.load()) {
        const uint32_t read = outRead_.load(std::memory_order_relaxed);
        if (outputs_.empty()) {
            std::unique_lock<std::mutex> lock(senderWakeMutex_);
            senderWake_.wait(lock, [this] { return !senderRunning_.load(); });
            continue;
        }
        if (read == outWrite_.load(std::memory_order_acquire)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const uint64_t entry = outRing_[read];
        outRead_.store((read + 1) & kRingMask, std::memory_order_release);
        deliver_(entry);
    }
}

void MidiServer::deliver_(uint64_t entry) {
    const uint32_t message = static_cast<uint32_t>(entry & 0xFFFFFF);
    const uint8_t mask = static_cast<uint8_t>((entry >> 32) & 0xFF);
    bool sent = false;
    for (const MidiPortRecord& port : outputs_) {
        if (port.stream == nullptr) continue;
        const bool matches = ((mask & kMidiRoleTrack) && port.track) ||
                             ((mask & kMidiRoleSync) && port.sync) ||
                             ((mask & kMidiRoleRemote) && port.remote);
        if (!matches) continue;
        ports_->writeShort(port.stream, 0, message);
        sent = true;
    }
    if (!sent && defaultOutput_ != nullptr) {
        ports_->writeShort(defaultOutput_, 0, message);
        sent = true;
    }
    if (sent) messagesSent_.fetch_add(1);
}

void MidiServer::sendMidiClock(int64_t nowNs) {
    bool playing = false;
    double bpm = 120.0;
    if (song_ != nullptr) {
        playing = song_->transport_running.load();
        if (song_->metro != nullptr) bpm = song_->metro->get_bpm();
    }
    sendMidiClockAt(playing, bpm, nowNs);
}

// Runs on the core thread between blocks: no lock, no allocation.
void MidiServer::sendMidiClockAt(bool playing, double bpm, int64_t nowNs) {
    if (anySyncOutput_ && (defaultOutput_ != nullptr || !outputs_.empty())) {
        const double tempo = std::isfinite(bpm) && bpm > 1.0 ? bpm : 120.0;
        const int64_t interval = static_cast<int64_t>((60.0 / (tempo * 24.0)) * 1e9);
        if (playing && !clockWasPlaying_) {
            queueOutputMessage(0xFA, 0, 0, kMidiRoleSync);
            nextClockTickNs_ = nowNs;
            clockArmed_ = true;
        } else if (!playing && clockWasPlaying_) {
            queueOutputMessage(0xFC, 0, 0, kMidiRoleSync);
        }
        // A sync output that appears while the transport already runs starts ticking from now: an
        // unarmed tick time would otherwise release every tick since the epoch at once.
        if (playing && !clockArmed_) {
            nextClockTickNs_ = nowNs;
            clockArmed_ = true;
        }
        while (playing && nowNs >= nextClockTickNs_) {
            queueOutputMessage(0xF8, 0, 0, kMidiRoleSync);
            nextClockTickNs_ += interval;
        }
        if (!playing) clockArmed_ = false;
    } else {
        clockArmed_ = false;
    }
    clockWasPlaying_ = playing;
}

std::string MidiServer::nameOfDevice_(int32_t deviceIndex) const {
    if (deviceIndex < 0) return {};
    MidiDeviceInfo info;
    return ports_->deviceInfo(deviceIndex, info) ? info.name : std::string();
}

int32_t MidiServer::getMidiInDevice() const { return primaryInputIndex_; }
std::string MidiServer::getMidiInDeviceName() const { return nameOfDevice_(primaryInputIndex_); }
int32_t MidiServer::getMidiOutDevice() const { return defaultOutputIndex_; }
std::string MidiServer::getMidiOutDeviceName() const { return nameOfDevice_(defaultOutputIndex_); }
