// The session's MIDI device layer: input and output ports opened by name with their roles, the
// output ring of short messages drained by the sender thread, the MIDI clock sender and the state of
// the external clock follower. Built and destroyed by the Song.
// Threads: ports are rebuilt and read on the core thread; the core thread is the ring's only producer
// and the sender thread its only consumer.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/midi_ports.h"
#include "foundation/song_settings.h"
#include "tracks/session_engine.h"

class Song;

// One requested port and its roles, as the preferences keep it.
using MidiRoutingEntry = MidiPortRoutingEntry;

// One open port. The device index is also the port number MIDI events carry.
struct MidiPortRecord {
    int32_t deviceIndex = -1;
    std::string name;
    MidiStream* stream = nullptr;
    bool track = false;   // input feeds tracks / output receives track MIDI
    bool sync = false;    // input drives the clock follower / output receives MIDI clock
    bool remote = false;  // input feeds MIDI mapping / output takes messages queued with mask 4
};

// A message taken from the output ring.
struct MidiOutEntry {
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    uint8_t port_mask = 0;  // 1 track, 2 sync, 4 remote
    uint8_t valid = 0;
};

inline constexpr uint8_t kMidiRoleTrack = 1;
inline constexpr uint8_t kMidiRoleSync = 2;
inline constexpr uint8_t kMidiRoleRemote = 4;

class MidiServer : public ISongMidiServer {
public:
    static constexpr uint32_t kOutputQueueSize = 4096;
    static constexpr int32_t kPortBufferEvents = 128;
    static constexpr int32_t kOutputLatencyMs = 32;

    // Uses the process's MIDI ports (PortMidi in the program).
    explicit MidiServer(Song* song);
    MidiServer(Song* song, std::shared_ptr<MidiPorts> ports);
    ~MidiServer();

    MidiServer(const MidiServer&) = delete;
    MidiServer& operator=(const MidiServer&) = delete;

    // Closes every input and opens the entries that have a role; true when all of them opened. Ports
    // that opened stay open either way.
    bool rebuildInputPorts(const std::vector<MidiRoutingEntry>& entries);
    // The same for outputs. The old track outputs get all-notes-off and all-sound-off on 16 channels
    // first, and queued messages are discarded.
    bool rebuildOutputPorts(const std::vector<MidiRoutingEntry>& entries);
    std::vector<MidiPortRecord> snapshotOpenPorts() const;
    std::vector<MidiPortRecord> snapshotOpenOutputPorts() const;

    // Appends one message; false (dropped without notice) when the ring is full, that is when it holds
    // 4095 messages. Single producer: the core thread. Runs inside a block: no lock, no allocation.
    bool queueOutputMessage(uint8_t status, uint8_t data1, uint8_t data2, uint8_t port_mask) override;
    // Takes the oldest message; false when the ring is empty. The sender thread is the consumer; others
    // may take only while it is stopped or no output is open.
    bool takeOutputMessage(MidiOutEntry& out);
    uint32_t queued_count() const;

    void startSender();
    void stopSender();
    bool isSenderRunning() const { return senderRunning_.load(); }

    // Once per engine cycle on the core thread: 0xFA when the transport starts, 0xF8 every 1/24 beat
    // while it runs (ticks a late cycle missed go out together), 0xFC when it stops; only to outputs
    // with the sync role. `nowNs` is the steady clock.
    void sendMidiClock(int64_t nowNs);
    void sendMidiClockAt(bool playing, double bpm, int64_t nowNs);

    // Tracks send only while the output is enabled and an output is open.
    bool output_enabled() const override { return output_enabled_.load(std::memory_order_relaxed); }
    bool has_open_output() const override { return openOutputCount_.load(std::memory_order_relaxed) > 0; }
    bool has_open_input() const { return openInputCount_.load(std::memory_order_relaxed) > 0; }

    // The primary input (first opened input with the track role) and the default output (first opened
    // output with the track role): device index (-1 none) and device name (empty none).
    int32_t getMidiInDevice() const;
    std::string getMidiInDeviceName() const;
    int32_t getMidiOutDevice() const;
    std::string getMidiOutDeviceName() const;

    bool anyTrackInput() const { return anyTrackInput_; }
    bool anySyncInput() const { return anySyncInput_; }
    bool anyRemoteInput() const { return anyRemoteInput_; }
    bool anyTrackOutput() const { return anyTrackOutput_; }
    bool anySyncOutput() const { return anySyncOutput_; }
    bool anyRemoteOutput() const { return anyRemoteOutput_; }
    int32_t deviceCount() const { return ports_->initialize() ? ports_->deviceCount() : 0; }
    int64_t messagesSent() const { return messagesSent_.load(); }
    int64_t eventsRead() const { return eventsRead_.load(); }

    // The open inputs, read by the block renderer on the core thread (the only thread that rebuilds
    // them).
    const std::vector<MidiPortRecord>& inputs() const { return inputs_; }
    MidiPorts& ports() { return *ports_; }

private:
    friend class AudioServer;
    friend class CoreThread;

    void senderLoop_();
    void deliver_(uint64_t entry);
    std::string nameOfDevice_(int32_t deviceIndex) const;
    int32_t findDevice_(const std::string& name, bool input);

    std::shared_ptr<MidiPorts> ports_;
    mutable std::mutex mutex_;
    std::vector<MidiPortRecord> inputs_;
    std::vector<MidiPortRecord> outputs_;
    MidiStream* primaryInput_ = nullptr;
    int32_t primaryInputIndex_ = -1;
    MidiStream* defaultOutput_ = nullptr;
    int32_t defaultOutputIndex_ = -1;
    bool anyTrackInput_ = true;
    bool anyRemoteInput_ = true;
    bool anySyncInput_ = false;
    bool anyTrackOutput_ = true;
    bool anyRemoteOutput_ = false;
    bool anySyncOutput_ = false;

    // External clock follower, driven by the block renderer.
    int32_t clockSourcePort_ = -1;
    bool clockRunning_ = false;
    std::atomic<int64_t> clockTicks_{0};
    std::atomic<int64_t> lastTickUs_{0};
    double followedTempo_ = 120.0;
    std::atomic<int32_t> clockStarts_{0};
    std::atomic<int32_t> clockContinues_{0};
    std::atomic<int32_t> clockStops_{0};
    std::atomic<bool> clockStopSent_{false};

    std::atomic<int64_t> eventsRead_{0};
    std::atomic<int64_t> messagesSent_{0};
    Song* song_;

    // MIDI clock sender state (core thread).
    bool clockWasPlaying_ = false;
    bool clockArmed_ = false;
    int64_t nextClockTickNs_ = 0;

    // Bits 0-7 status, 8-15 data1, 16-23 data2, 32-39 role mask.
    std::array<uint64_t, kOutputQueueSize> outRing_{};
    std::atomic<uint32_t> outWrite_{0};
    std::atomic<uint32_t> outRead_{0};
    std::atomic<bool> senderRunning_{false};
    std::thread sender_;
    // Wakes the sender's long wait while no output is open, so that stopping it never waits that out.
    std::mutex senderWakeMutex_;
    std::condition_variable senderWake_;
    std::atomic<bool> output_enabled_{true};
    std::atomic<int32_t> openOutputCount_{0};
    std::atomic<int32_t> openInputCount_{0};
};
