// The process-wide stock of capture memory and its thread, and the release of a layer's capture
// lane. The take, retire, request and poll operations run on the core thread and are lock-free; the
// capture memory thread (and start, on the thread that applies the audio configuration) allocates,
// recycles and frees.
#include "tracks/layer_capture.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"

namespace {

// Stock levels: refilled up to the high mark when a pass finds fewer than the low mark. Blocks are
// 256 KB (stereo audio) and 32 KB (MIDI); initial storage holds five stereo blocks of audio, enough
// for a random-length take without growth.
constexpr uint64_t kAudioBlocksLow = 16;
constexpr uint64_t kAudioBlocksHigh = 24;
constexpr uint64_t kMidiBlocksLow = 8;
constexpr uint64_t kMidiBlocksHigh = 16;
constexpr uint64_t kRingsLow = 4;
constexpr uint64_t kRingsHigh = 8;
constexpr uint64_t kStorageLow = 2;
constexpr uint64_t kStorageHigh = 3;
constexpr uint64_t kMidiDirectHigh = 1;
constexpr uint64_t kStockedAudioStorageElements =
    5ull * kAudioCaptureBlockFrames * kStockedAudioBlockChannels;
constexpr uint64_t kStockedMidiStorageElements = 4ull * kMidiCaptureBlockEvents;
constexpr auto kPassInterval = std::chrono::milliseconds(2);
// After this many passes in a row found nothing to do (half a second), nothing is being recorded and
// the thread looks less often; the stock holds seconds of capture, so the first blocks of a new take
// never wait for it, and the first pass with work brings the short interval back.
constexpr int kQuietPasses = 250;
// A quiet thread sleeps until something is asked of it: a request, a take from the stock or a retired
// item wakes it at once (NudgeQuietThread). The interval only bounds a wait whose wake-up was lost.
constexpr auto kQuietPassInterval = std::chrono::milliseconds(2000);
// The longest a held first fill waits (see start_with_fill_held).
constexpr auto kHeldFillLimit = std::chrono::milliseconds(1000);
// The fade preferences are re-read about every 100 ms.
constexpr auto kFadeRefreshInterval = std::chrono::milliseconds(100);

template <typename Sample>
CaptureBlock<Sample>* NewBlock(uint32_t capacity, int32_t channels) {
    auto* block = new CaptureBlock<Sample>();
    block->data.reset(new Sample[capacity]());  // value-initialised: pages committed here
    block->capacity = capacity;
    block->channels = channels;
    return block;
}

template <typename Sample>
std::vector<Sample>* NewStorage(uint64_t elements) {
    auto* storage = new std::vector<Sample>();
    // Writing every element commits the pages; clearing keeps the capacity.
    storage->resize(static_cast<size_t>(elements));
    storage->clear();
    return storage;
}

// Sleeps until `word` is no longer `expected` (or a wake comes) or `interval` passes.
void WaitOnWord(std::atomic<uint32_t>& word, uint32_t expected, std::chrono::milliseconds interval) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(interval.count() / 1000);
    ts.tv_nsec = static_cast<long>(interval.count() % 1000) * 1000000L;
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void WakeWord(std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Any thread, the core thread's blocks among them: one exchange, and a futex wake only while the
// memory thread sleeps its quiet interval (no lock, no allocation). The exchange comes first, so a
// thread about to sleep either sees the word set or is seen quiet here.
void NudgeQuietThread(std::atomic<uint32_t>& wake, const std::atomic<bool>& quiet) {
    if (wake.exchange(1, std::memory_order_seq_cst) == 0 && quiet.load(std::memory_order_seq_cst))
        WakeWord(wake);
}

template <typename T>
bool PushCounted(BoundedMpmcRing<T>& ring, std::atomic<uint64_t>& count, T item) {
    if (!ring.try_push(item)) return false;
    count.fetch_add(1, std::memory_order_relaxed);
    return true;
}

template <typename T>
T PopCounted(BoundedMpmcRing<T>& ring, std::atomic<uint64_t>& count) {
    T item{};
    if (!ring.try_pop(item)) return T{};
    count.fetch_sub(1, std::memory_order_relaxed);
    return item;
}

}  // namespace

LayerCaptureMemory& LayerCaptureMemory::instance() {
    static LayerCaptureMemory* memory = new LayerCaptureMemory();
    return *memory;
}

LayerCaptureMemory::LayerCaptureMemory() { fade_preferences_.write(LayerFadePreferences{}); }

void LayerCaptureMemory::start_with_fill_held() {
    {
        std::lock_guard<std::mutex> lock(start_mutex_);
        if (started_.load(std::memory_order_acquire)) return;
        fill_held_.store(true, std::memory_order_release);
    }
    start(false);
}

void LayerCaptureMemory::release_held_fill() {
    if (!fill_held_.exchange(false, std::memory_order_acq_rel)) return;
    wake_.store(1, std::memory_order_seq_cst);
    WakeWord(wake_);
}

void LayerCaptureMemory::start(bool fill_here) {
    std::lock_guard<std::mutex> lock(start_mutex_);
    if (started_.load(std::memory_order_acquire)) return;
    refresh_fade_preferences();
    if (fill_here) {
        fill_held_.store(false, std::memory_order_release);
        run_pass();
    }
    try {
        thread_ = std::thread([this] { loop_(); });
        started_.store(true, std::memory_order_release);
    } catch (const std::exception& e) {
        QV_LOG_AS(1, 1) << "[REC] capture memory thread not started: " << e.what() << std::endl;
        return;
    }
    // Constructed after the preferences snapshot the thread reads, so destroyed (and the thread
    // joined) before it at process exit.
    static struct Stopper {
        LayerCaptureMemory* memory;
        ~Stopper() {
            memory->stop_.store(true, std::memory_order_release);
            memory->wake_.store(1, std::memory_order_seq_cst);
            WakeWord(memory->wake_);
            if (memory->thread_.joinable()) memory->thread_.join();
        }
    } stopper{this};
}

void LayerCaptureMemory::loop_() {
    // A held first fill waits for its release, a request (which sets the wake word) or the limit.
    const auto hold_until = std::chrono::steady_clock::now() + kHeldFillLimit;
    while (fill_held_.load(std::memory_order_acquire) && !stop_.load(std::memory_order_acquire) &&
           wake_.load(std::memory_order_seq_cst) == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= hold_until) break;
        WaitOnWord(wake_, 0, std::chrono::duration_cast<std::chrono::milliseconds>(hold_until - now) +
                                 std::chrono::milliseconds(1));
    }
    fill_held_.store(false, std::memory_order_release);
    int quiet = 0;
    auto next_fade_refresh = std::chrono::steady_clock::now() + kFadeRefreshInterval;
    while (!stop_.load(std::memory_order_acquire)) {
        wake_.exchange(0, std::memory_order_seq_cst);
        try {
            quiet = run_pass() ? 0 : std::min(quiet + 1, kQuietPasses);
            if (std::chrono::steady_clock::now() >= next_fade_refresh) {
                next_fade_refresh = std::chrono::steady_clock::now() + kFadeRefreshInterval;
                refresh_fade_preferences();
            }
        } catch (const std::exception& e) {
            quiet = 0;
            // Out of memory: the stock stays short and the core thread falls back; try again later.
            QV_LOG_AS(1, 1) << "[REC] capture memory pass failed: " << e.what() << std::endl;
        }
        if (quiet >= kQuietPasses) {
            // A request made since the pass began has set the word: the wait returns at once.
            quiet_.store(true, std::memory_order_seq_cst);
            WaitOnWord(wake_, 0, std::chrono::duration_cast<std::chrono::milliseconds>(kQuietPassInterval));
            quiet_.store(false, std::memory_order_relaxed);
        } else {
            std::this_thread::sleep_for(kPassInterval);
        }
    }
}

bool LayerCaptureMemory::run_pass() {
    std::lock_guard<std::mutex> lock(pass_mutex_);
    bool worked = false;
    Retired retired;
    while (retired_.try_pop(retired)) {
        recycle_(retired);
        worked = true;
    }
    if (serve_requests_()) worked = true;
    if (refill_()) worked = true;
    return worked;
}

void LayerCaptureMemory::free_item_(Kind kind, void* item) {
    switch (kind) {
        case Kind::AudioBlock:
            delete static_cast<AudioCaptureBlock*>(item);
            break;
        case Kind::MidiBlock:
            delete static_cast<MidiCaptureBlock*>(item);
            break;
        case Kind::AudioRings:
            delete static_cast<CaptureRings<float>*>(item);
            break;
        case Kind::MidiRings:
            delete static_cast<CaptureRings<MidiEvent>*>(item);
            break;
        case Kind::AudioStorage:
            delete static_cast<std::vector<float>*>(item);
            break;
        case Kind::MidiStorage:
            delete static_cast<std::vector<MidiEvent>*>(item);
            break;
    }
}

void LayerCaptureMemory::recycle_(Retired r) {
    bool kept = false;
    switch (r.kind) {
        case Kind::AudioBlock: {
            auto* block = static_cast<AudioCaptureBlock*>(r.item);
            if (block->channels == kStockedAudioBlockChannels &&
                audio_block_count_.load(std::memory_order_relaxed) < kAudioBlocksHigh) {
                block->count = 0;
                block->next_owned = block->next_collected = nullptr;
                kept = PushCounted(audio_blocks_, audio_block_count_, block);
            }
            break;
        }
        case Kind::MidiBlock: {
            auto* block = static_cast<MidiCaptureBlock*>(r.item);
            if (midi_block_count_.load(std::memory_order_relaxed) < kMidiBlocksHigh) {
                block->count = 0;
                block->next_owned = block->next_collected = nullptr;
                kept = PushCounted(midi_blocks_, midi_block_count_, block);
            }
            break;
        }
        case Kind::AudioRings:
            if (audio_rings_count_.load(std::memory_order_relaxed) < kRingsHigh)
                kept =
                    PushCounted(audio_rings_, audio_rings_count_, static_cast<CaptureRings<float>*>(r.item));
            break;
        case Kind::MidiRings:
            if (midi_rings_count_.load(std::memory_order_relaxed) < kRingsHigh)
                kept = PushCounted(midi_rings_, midi_rings_count_,
                                   static_cast<CaptureRings<MidiEvent>*>(r.item));
            break;
        case Kind::AudioStorage: {
            auto* storage = static_cast<std::vector<float>*>(r.item);
            if (storage->capacity() == kStockedAudioStorageElements &&
                audio_storage_count_.load(std::memory_order_relaxed) < kStorageHigh) {
                storage->clear();
                kept = PushCounted(audio_storages_, audio_storage_count_, storage);
            }
            break;
        }
        case Kind::MidiStorage: {
            auto* storage = static_cast<std::vector<MidiEvent>*>(r.item);
            storage->clear();
            if (storage->capacity() == kStockedMidiStorageElements &&
                midi_storage_count_.load(std::memory_order_relaxed) < kStorageHigh) {
                kept = PushCounted(midi_storages_, midi_storage_count_, storage);
            } else if (storage->capacity() == kMidiDirectCaptureEvents &&
                       midi_direct_storage_count_.load(std::memory_order_relaxed) < kMidiDirectHigh) {
                kept = PushCounted(midi_direct_storages_, midi_direct_storage_count_, storage);
            }
            break;
        }
    }
    if (!kept) free_item_(r.kind, r.item);
}

bool LayerCaptureMemory::serve_requests_() {
    bool served = false;
    for (RequestSlot& slot : requests_) {
        const uint32_t state = slot.state.load(std::memory_order_acquire);
        if (state == 4) {
            slot.state.store(0, std::memory_order_release);
            served = true;
            continue;
        }
        if (state == 1) served = true;  // being filled in by the core thread: look again soon
        if (state != 2) continue;
        served = true;
        void* result = slot.kind == Kind::AudioStorage
                           ? static_cast<void*>(NewStorage<float>(slot.elements))
                           : static_cast<void*>(NewStorage<MidiEvent>(slot.elements));
        slot.result = result;
        uint32_t expected = 2;
        if (!slot.state.compare_exchange_strong(expected, 3, std::memory_order_acq_rel)) {
            // Abandoned while it was being made.
            slot.result = nullptr;
            free_item_(slot.kind, result);
            slot.state.store(0, std::memory_order_release);
        }
    }
    return served;
}

bool LayerCaptureMemory::refill_() {
    bool made = false;
    auto top_up = [&made](auto& ring, std::atomic<uint64_t>& count, uint64_t low, uint64_t high, auto make) {
        if (count.load(std::memory_order_relaxed) >= low) return;
        while (count.load(std::memory_order_relaxed) < high) {
            auto* item = make();
            if (!PushCounted(ring, count, item)) {
                delete item;
                return;
            }
            made = true;
        }
    };
    top_up(audio_blocks_, audio_block_count_, kAudioBlocksLow, kAudioBlocksHigh, [] {
        return NewBlock<float>(kAudioCaptureBlockFrames * kStockedAudioBlockChannels,
                               kStockedAudioBlockChannels);
    });
    top_up(midi_blocks_, midi_block_count_, kMidiBlocksLow, kMidiBlocksHigh,
           [] { return NewBlock<MidiEvent>(kMidiCaptureBlockEvents, 1); });
    top_up(audio_rings_, audio_rings_count_, kRingsLow, kRingsHigh, [] { return new CaptureRings<float>(); });
    top_up(midi_rings_, midi_rings_count_, kRingsLow, kRingsHigh,
           [] { return new CaptureRings<MidiEvent>(); });
    top_up(audio_storages_, audio_storage_count_, kStorageLow, kStorageHigh,
           [] { return NewStorage<float>(kStockedAudioStorageElements); });
    top_up(midi_storages_, midi_storage_count_, kStorageLow, kStorageHigh,
           [] { return NewStorage<MidiEvent>(kStockedMidiStorageElements); });
    top_up(midi_direct_storages_, midi_direct_storage_count_, kMidiDirectHigh, kMidiDirectHigh,
           [] { return NewStorage<MidiEvent>(kMidiDirectCaptureEvents); });
    return made;
}

AudioCaptureBlock* LayerCaptureMemory::take_audio_block(int32_t channels) {
    if (channels > kStockedAudioBlockChannels) return nullptr;
    NudgeQuietThread(wake_, quiet_);
    return PopCounted(audio_blocks_, audio_block_count_);
}

MidiCaptureBlock* LayerCaptureMemory::take_midi_block() {
    NudgeQuietThread(wake_, quiet_);
    return PopCounted(midi_blocks_, midi_block_count_);
}

CaptureRings<float>* LayerCaptureMemory::take_audio_rings() {
    NudgeQuietThread(wake_, quiet_);
    return PopCounted(audio_rings_, audio_rings_count_);
}

CaptureRings<MidiEvent>* LayerCaptureMemory::take_midi_rings() {
    NudgeQuietThread(wake_, quiet_);
    return PopCounted(midi_rings_, midi_rings_count_);
}

std::vector<float>* LayerCaptureMemory::take_audio_storage(uint64_t elements) {
    if (elements > kStockedAudioStorageElements) return nullptr;
    NudgeQuietThread(wake_, quiet_);
    return PopCounted(audio_storages_, audio_storage_count_);
}

std::vector<MidiEvent>* LayerCaptureMemory::take_midi_storage(uint64_t elements) {
    NudgeQuietThread(wake_, quiet_);
    if (elements <= kStockedMidiStorageElements) return PopCounted(midi_storages_, midi_storage_count_);
    if (elements <= kMidiDirectCaptureEvents)
        return PopCounted(midi_direct_storages_, midi_direct_storage_count_);
    return nullptr;
}

void LayerCaptureMemory::retire_(Kind kind, void* item) {
    if (item == nullptr) return;
    Retired r{kind, item};
    if (retired_.try_push(r)) {
        NudgeQuietThread(wake_, quiet_);
        return;
    }
    count_fallback();
    free_item_(kind, item);
}

void LayerCaptureMemory::retire(AudioCaptureBlock* block) { retire_(Kind::AudioBlock, block); }
void LayerCaptureMemory::retire(MidiCaptureBlock* block) { retire_(Kind::MidiBlock, block); }
void LayerCaptureMemory::retire(CaptureRings<float>* rings) { retire_(Kind::AudioRings, rings); }
void LayerCaptureMemory::retire(CaptureRings<MidiEvent>* rings) { retire_(Kind::MidiRings, rings); }
void LayerCaptureMemory::retire(std::vector<float>* storage) { retire_(Kind::AudioStorage, storage); }
void LayerCaptureMemory::retire(std::vector<MidiEvent>* storage) { retire_(Kind::MidiStorage, storage); }

int32_t LayerCaptureMemory::request_(Kind kind, uint64_t elements) {
    for (int32_t i = 0; i < kRequestSlots; ++i) {
        RequestSlot& slot = requests_[static_cast<size_t>(i)];
        uint32_t expected = 0;
        if (!slot.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
        slot.kind = kind;
        slot.elements = elements;
        slot.result = nullptr;
        slot.state.store(2, std::memory_order_release);
        // Only the first request after a pass, and only while the thread sleeps its quiet interval,
        // makes the wake call: one futex wake, no lock, no allocation.
        NudgeQuietThread(wake_, quiet_);
        return i;
    }
    return -1;
}

int32_t LayerCaptureMemory::request_audio_storage(uint64_t elements) {
    return request_(Kind::AudioStorage, elements);
}

int32_t LayerCaptureMemory::request_midi_storage(uint64_t elements) {
    return request_(Kind::MidiStorage, elements);
}

void* LayerCaptureMemory::poll_(int32_t index, Kind kind) {
    if (index < 0 || index >= kRequestSlots) return nullptr;
    RequestSlot& slot = requests_[static_cast<size_t>(index)];
    if (slot.state.load(std::memory_order_acquire) != 3 || slot.kind != kind) return nullptr;
    void* result = slot.result;
    slot.result = nullptr;
    slot.state.store(0, std::memory_order_release);
    return result;
}

std::vector<float>* LayerCaptureMemory::poll_audio_storage(int32_t slot) {
    return static_cast<std::vector<float>*>(poll_(slot, Kind::AudioStorage));
}

std::vector<MidiEvent>* LayerCaptureMemory::poll_midi_storage(int32_t slot) {
    return static_cast<std::vector<MidiEvent>*>(poll_(slot, Kind::MidiStorage));
}

void LayerCaptureMemory::abandon_request(int32_t index) {
    if (index < 0 || index >= kRequestSlots) return;
    RequestSlot& slot = requests_[static_cast<size_t>(index)];
    uint32_t expected = 2;
    if (slot.state.compare_exchange_strong(expected, 4, std::memory_order_acq_rel)) return;
    if (expected == 3) {
        // Delivered meanwhile: hand the storage back.
        void* result = slot.result;
        slot.result = nullptr;
        const Kind kind = slot.kind;
        slot.state.store(0, std::memory_order_release);
        if (kind == Kind::AudioStorage)
            retire(static_cast<std::vector<float>*>(result));
        else
            retire(static_cast<std::vector<MidiEvent>*>(result));
    }
}

LayerFadePreferences LayerCaptureMemory::fade_preferences() const {
    LayerFadePreferences out;
    // The writer publishes about ten times a second, so a reader practically never collides twice.
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (fade_preferences_.read(out)) return out;
    }
    return LayerFadePreferences{};
}

void LayerCaptureMemory::refresh_fade_preferences() {
    const SongSettings prefs = GetPreferencesSnapshot();
    LayerFadePreferences p;
    p.fade_in_percent_mode = prefs.layerFadeInDefaultMode == "PERCENT" ? 1 : 0;
    p.fade_out_percent_mode = prefs.layerFadeOutDefaultMode == "PERCENT" ? 1 : 0;
    p.fade_in_percent = prefs.layerFadeInPercent;
    p.fade_out_percent = prefs.layerFadeOutPercent;
    p.fade_in_ms = prefs.layerFadeInMs;
    p.fade_out_ms = prefs.layerFadeOutMs;
    p.fade_ms_max = prefs.layerFadeMsMax;
    static std::mutex writer_mutex;  // the sequence counter has one writer at a time
    std::lock_guard<std::mutex> lock(writer_mutex);
    fade_preferences_.write(p);
}

template <typename Sample>
void CaptureLane<Sample>::release() {
    LayerCaptureMemory& memory = LayerCaptureMemory::instance();
    if (rings != nullptr) {
        // Empty the rings: every block in them is on the owned list as well.
        CaptureBlock<Sample>* block = nullptr;
        while (rings->free_ring.try_pop(block)) {
        }
        FilledCaptureBlock<Sample> filled;
        while (rings->filled_ring.try_pop(filled)) {
        }
        memory.retire(rings);
        rings = nullptr;
    }
    CaptureBlock<Sample>* block = owned;
    while (block != nullptr) {
        CaptureBlock<Sample>* next = block->next_owned;
        memory.retire(block);
        block = next;
    }
    owned = nullptr;
    collected_head = collected_tail = nullptr;
    current.store(nullptr, std::memory_order_relaxed);
    fill.store(0, std::memory_order_relaxed);
    free_blocks.store(0, std::memory_order_relaxed);
    captured.store(0, std::memory_order_relaxed);
    note_ons.store(0, std::memory_order_relaxed);
    lost.store(0, std::memory_order_relaxed);
    if (storage != nullptr) {
        memory.retire(storage);
        storage = nullptr;
    }
    direct = false;
    if (growth_slot >= 0) {
        memory.abandon_request(growth_slot);
        growth_slot = -1;
    }
}

template struct CaptureLane<float>;
template struct CaptureLane<MidiEvent>;
