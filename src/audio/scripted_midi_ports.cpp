// Scripted MIDI ports. The reader thread polls the script file and dates each message as it queues
// it; the core thread reads the queue under a try-lock, so a busy reader costs it one empty read,
// never a wait.
#include "audio/scripted_midi_ports.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

struct ScriptedStream {};

class ScriptedMidiPorts : public MidiPorts {
public:
    explicit ScriptedMidiPorts(std::string path) : path_(std::move(path)) {
        reader_ = std::thread([this] { Follow_(); });
    }
    ~ScriptedMidiPorts() override {
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
    }

    bool initialize() override { return true; }
    bool isInitialized() const override { return true; }
    int32_t deviceCount() override { return 1; }
    bool deviceInfo(int32_t index, MidiDeviceInfo& out) override {
        if (index != 0) return false;
        out = MidiDeviceInfo{kScriptedMidiInputName, true, false};
        return true;
    }
    int32_t openInput(int32_t device, int32_t, MidiStream*& stream) override {
        if (device != 0) return -1;
        stream = reinterpret_cast<MidiStream*>(&input_);
        return 0;
    }
    int32_t openOutput(int32_t, int32_t, int32_t, MidiStream*&) override { return -1; }
    void close(MidiStream*) override {}
    // Runs on the core thread: a try-lock only.
    bool poll(MidiStream*) override {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        return lock.owns_lock() && head_ != tail_;
    }
    int32_t read(MidiStream*, MidiInputEvent* events, int32_t maxEvents) override {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return 0;
        int32_t n = 0;
        while (n < maxEvents && head_ != tail_) {
            events[n++] = queue_[head_ % queue_.size()];
            ++head_;
        }
        return n;
    }
    int32_t writeShort(MidiStream*, int32_t, uint32_t) override { return -1; }
    int32_t timeMs() override {
        return static_cast<int32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
                .count());
    }
    std::string hostErrorText() override { return {}; }

private:
    void Follow_() {
        std::streamoff offset = 0;
        std::string pending;
        while (!stop_.load()) {
            std::ifstream in(path_, std::ios::binary);
            if (in) {
                in.seekg(offset);
                std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                offset += static_cast<std::streamoff>(chunk.size());
                pending += chunk;
                size_t end;
                while ((end = pending.find('\n')) != std::string::npos) {
                    Queue_(pending.substr(0, end));
                    pending.erase(0, end + 1);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // A line may end in "@<ms>", the steady clock's reading in milliseconds (the same clock in every
    // process here) at which the message arrives, as a device driver would date it: a test that paces
    // a clock then gives the follower its own timing, whatever delays the file and this thread add on
    // a loaded machine. Without it, the message arrives when this thread reads it.
    void Queue_(const std::string& line) {
        unsigned status = 0, data1 = 0, data2 = 0;
        const size_t at = line.find('@');
        if (std::sscanf(line.substr(0, at).c_str(), "%x %x %x", &status, &data1, &data2) < 1 || status < 0x80 ||
            status > 0xFF)
            return;
        int32_t stamp = timeMs();
        if (at != std::string::npos) {
            long long steady_ms = 0;
            if (std::sscanf(line.c_str() + at + 1, "%lld", &steady_ms) != 1) return;
            const long long start_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(start_.time_since_epoch()).count();
            stamp = static_cast<int32_t>(std::max(0LL, steady_ms - start_ms));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (tail_ - head_ == queue_.size()) return;  // a script far ahead of the engine loses the excess
        queue_[tail_++ % queue_.size()] =
            MidiInputEvent{PackMidiMessage(static_cast<uint8_t>(status), static_cast<uint8_t>(data1 & 0x7F),
                                           static_cast<uint8_t>(data2 & 0x7F)),
                           stamp};
    }

    const std::string path_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    int input_ = 0;
    std::mutex mutex_;
    // Fixed storage: the core thread's reads never free memory.
    std::array<MidiInputEvent, 1024> queue_{};
    uint64_t head_ = 0, tail_ = 0;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

}  // namespace

std::shared_ptr<MidiPorts> MakeScriptedMidiPorts(const std::string& script_path) {
    return std::make_shared<ScriptedMidiPorts>(script_path);
}
