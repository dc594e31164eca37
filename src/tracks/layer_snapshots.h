// The two records a Layer publishes for other threads (its playback state and its view state) and
// the sequence-counter cell they are published through. The core thread is the single writer; any
// thread may read, without locks, with at most four attempts.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Playback state of the last block, as fractions of the loop and of the clip.
struct LayerPlaybackSnapshot {
    double position = -1.0;        // playhead, 0..1 of the loop
    double leadInPosition = -1.0;  // playhead as a fraction of the clip while a lead-in runs
    double loopBeats = -1.0;       // loop length in beats at the current tempo
    double regionStart = 0.0;
    double regionEnd = 1.0;
    double renderPosition = -1.0;  // position in the warp render in use
    double renderBeats = -1.0;     // its length in beats
    uint8_t renderPositionValid = 0;
    uint64_t renderToken = 0;  // identity of the render in use
    double songBeat = -1.0;
    uint64_t epoch = 0;        // the Song's transport epoch the block used
    uint64_t changeCount = 0;  // the layer's change count when the block began
    // Derived by the reader.
    bool renderBeatsUsable = false;
    bool valid = false;
};

// What the page's waveform view shows, published by the track's MIDI playback.
struct LayerViewSnapshot {
    double position = -1.0;
    double loopBeats = -1.0;
    double regionStart = 0.0;
    double regionEnd = 1.0;
    double songBeat = -1.0;
    uint64_t epoch = 0;
    uint64_t changeCount = 0;
    uint8_t loops = 1;
    bool valid = false;
};

// A record published under a sequence counter: odd while the writer stores, even when stable.
// The record is kept as relaxed atomic words so that a reader racing the writer reads stale or
// mixed words (which the counter then rejects) rather than undefined values.
template <typename Record>
class SequencedRecord {
    static_assert(std::is_trivially_copyable_v<Record>);
    static constexpr std::size_t kWords = (sizeof(Record) + 7) / 8;

public:
    static constexpr int kReadAttempts = 4;

    // Holds the default record until the first write.
    SequencedRecord() {
        std::array<uint64_t, kWords> words{};
        const Record initial{};
        std::memcpy(words.data(), &initial, sizeof(Record));
        for (std::size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_relaxed);
    }

    // Single writer. Real-time safe.
    void write(const Record& record) {
        std::array<uint64_t, kWords> words{};
        std::memcpy(words.data(), &record, sizeof(Record));
        begin_write();
        for (std::size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_relaxed);
        end_write();
    }
    // With a single writer the counter needs no locked read-modify-write: a layer writes its records
    // every block, and thousands of layers pay for every locked instruction.
    void begin_write() {
        sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    void end_write() {
        sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // True with a consistent copy; false after kReadAttempts collisions with the writer (out is
    // untouched then). `attempts` reports how many attempts were made.
    bool read(Record& out, int* attempts = nullptr) const {
        for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
            if (attempts != nullptr) *attempts = attempt;
            const uint64_t before = sequence_.load(std::memory_order_acquire);
            if (before & 1u) continue;
            std::array<uint64_t, kWords> words;
            for (std::size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            const uint64_t after = sequence_.load(std::memory_order_relaxed);
            if (before != after) continue;
            std::memcpy(static_cast<void*>(&out), words.data(), sizeof(Record));
            return true;
        }
        return false;
    }

    uint64_t sequence() const { return sequence_.load(std::memory_order_acquire); }

private:
    std::atomic<uint64_t> sequence_{0};
    std::array<std::atomic<uint64_t>, kWords> words_{};
};
