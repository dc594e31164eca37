// Scripted MIDI ports for the MIDI server tests: a fixed device table, streams that can be made to
// fail, queued input events and a record of every message written with the fake clock's time.
// The sender thread writes while a test reads, so everything is under one mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "audio/midi_ports.h"

class FakeMidiPorts : public MidiPorts {
public:
    // How often someone asked the ports to start (the real ones start once and then only answer).
    std::atomic<int> initializeCalls{0};

    struct Written {
        int32_t device;
        uint32_t message;
        int32_t timeMs;
    };

    explicit FakeMidiPorts(std::vector<MidiDeviceInfo> devices, bool initializes = true)
        : devices_(std::move(devices)), initializes_(initializes) {}

    bool initialize() override {
        initializeCalls.fetch_add(1);
        return initializes_;
    }
    bool isInitialized() const override { return initializes_; }
    int32_t deviceCount() override { return static_cast<int32_t>(devices_.size()); }
    bool deviceInfo(int32_t index, MidiDeviceInfo& out) override {
        if (index < 0 || index >= deviceCount()) return false;
        out = devices_[static_cast<size_t>(index)];
        return true;
    }
    int32_t openInput(int32_t device, int32_t, MidiStream*& stream) override { return open_(device, stream); }
    int32_t openOutput(int32_t device, int32_t, int32_t latencyMs, MidiStream*& stream) override {
        lastLatencyMs = latencyMs;
        return open_(device, stream);
    }
    void close(MidiStream* stream) override {
        std::lock_guard<std::mutex> lock(mutex_);
        open_streams_.erase(stream);
    }
    bool poll(MidiStream* stream) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return !input_[device_of_(stream)].empty();
    }
    int32_t read(MidiStream* stream, MidiInputEvent* events, int32_t maxEvents) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& queue = input_[device_of_(stream)];
        int32_t n = 0;
        while (n < maxEvents && !queue.empty()) {
            events[n++] = queue.front();
            queue.pop_front();
        }
        return n;
    }
    int32_t writeShort(MidiStream* stream, int32_t, uint32_t message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        written_.push_back({device_of_(stream), message, now_ms_});
        written_cv_.notify_all();
        return 0;
    }
    int32_t timeMs() override {
        if (follow_steady_clock) return SteadyMs_();
        std::lock_guard<std::mutex> lock(mutex_);
        return now_ms_;
    }
    std::string hostErrorText() override { return {}; }

    // ---- Script

    void failOpening(int32_t device) {
        std::lock_guard<std::mutex> lock(mutex_);
        failing_.push_back(device);
    }
    // Queues one message on an input device; the next read of an open stream on it returns it.
    void queueInput(int32_t device, uint32_t message, int32_t timestamp = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        input_[device].push_back(MidiInputEvent{message, timestamp});
    }
    void setNowMs(int32_t now) {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ms_ = now;
    }
    // Waits (bounded, so a broken sender fails the test instead of hanging it) until `count` messages
    // have been written in all.
    bool waitForWritten(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return written_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return written_.size() >= count; });
    }
    std::vector<Written> written() {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }
    void clearWritten() {
        std::lock_guard<std::mutex> lock(mutex_);
        written_.clear();
    }
    size_t openStreamCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_streams_.size();
    }

    int32_t lastLatencyMs = 0;
    // The clock reads the steady clock (milliseconds since the ports were built) instead of `setNowMs`.
    bool follow_steady_clock = false;

private:
    int32_t SteadyMs_() const {
        return static_cast<int32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin_)
                .count());
    }
    int32_t open_(int32_t device, MidiStream*& stream) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int32_t f : failing_) {
            if (f == device) {
                stream = nullptr;
                return -10000;
            }
        }
        // Any distinct non-null address will do as a handle.
        stream = reinterpret_cast<MidiStream*>(static_cast<uintptr_t>(0x1000 + 0x10 * ++serial_));
        open_streams_[stream] = device;
        return 0;
    }
    int32_t device_of_(MidiStream* stream) {
        auto it = open_streams_.find(stream);
        return it != open_streams_.end() ? it->second : -1;
    }

    std::vector<MidiDeviceInfo> devices_;
    bool initializes_;
    std::mutex mutex_;
    std::condition_variable written_cv_;
    std::map<MidiStream*, int32_t> open_streams_;
    std::map<int32_t, std::deque<MidiInputEvent>> input_;
    std::vector<Written> written_;
    std::vector<int32_t> failing_;
    int32_t now_ms_ = 0;
    int serial_ = 0;
    std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
};
