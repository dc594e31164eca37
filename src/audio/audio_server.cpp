// The audio server's configuration, its rings and their renderer side, the channel maps, the Song it
// renders and the pause scope. Core thread (configuration, renderer side), any thread (getters, Song).
#include "audio/audio_server.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <new>
#include <stdexcept>
#include <thread>

#include "audio/audio_stream.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "song/song.h"
#include "tracks/track.h"
#include "tracks/track_eq.h"

namespace {

// `channels` must be the count the block was allocated with. Null entries are fine, so a
// half-built block can be released too, and the caller's pointer is cleared so that a second call
// does nothing.
void FreeBlock(float**& block, uint64_t channels) {
    if (block == nullptr) return;
    for (uint64_t ch = 0; ch < channels; ++ch) delete[] block[ch];
    delete[] block;
    block = nullptr;
}

// A zeroed block of `channels` zeroed buffers; throws std::bad_alloc with nothing left allocated.
float** AllocateBlock(uint64_t channels, uint64_t frames) {
    // The parentheses zero the pointer table. If the third of four buffers fails, the last two
    // entries are null and FreeBlock can still walk all four.
    float** block = new float*[channels]();
    try {
        for (uint64_t ch = 0; ch < channels; ++ch) block[ch] = new float[frames]();
    } catch (...) {
        FreeBlock(block, channels);
        throw;
    }
    return block;
}

// Keeps a ring lookup in range for any slot value; the -1 that acquireOutputSlot returns on
// refusal maps to slot 0.
int32_t ClampSlot(int32_t slot) { return std::clamp(slot, 0, kAudioRingBlocks - 1); }

// Decrements a counter that must not go below zero; returns the value it had.
int32_t DecrementToZero(std::atomic<int32_t>& value) {
    // A failed exchange reloads `current`, so the zero test runs again on the fresh value. A
    // result of 0 means nothing was left to take, which acquireInputBlock uses to tell an underrun
    // from a grace block.
    int32_t current = value.load();
    while (current > 0 && !value.compare_exchange_weak(current, current - 1)) {
    }
    return current;
}

}  // namespace

// Rounds up, so the blocks cover at least the time asked for. At 48000 Hz with 256 frames, 60 ms
// is 2880000 / 256000 = 11.25, giving 12 blocks, and 6 ms is 1.125, giving 2. A zero rate counts
// as 44100, zero frames as 1, and the result is at least 1.
int32_t BlocksForMilliseconds(uint64_t sampleRate, uint64_t frames, uint64_t milliseconds) {
    const uint64_t rate = sampleRate == 0 ? 44100 : sampleRate;
    const uint64_t size = std::max<uint64_t>(frames, 1);
    const uint64_t denominator = size * 1000;
    const uint64_t blocks = (rate * milliseconds + denominator - 1) / denominator;
    return static_cast<int32_t>(std::clamp<uint64_t>(blocks, 1, 0x7fffffff));
}

// Turns the chosen pairs into the device channels to open and the maps to find them again. The
// input map goes from device channel to position in the opened stream, with -1 for a channel left
// closed; the output map goes the other way, from stream position to device channel. Input pairs
// starting at 0 and 4 on a device with 6 inputs give the selectors 0, 1, 4, 5 and the input map 0,
// 1, -1, -1, 2, 3.
AsioChannelSelection BuildAsioChannelSelection(const std::vector<int32_t>& inputMonoPairs,
                                               const std::vector<int32_t>& inputStereoPairs,
                                               const std::vector<int32_t>& outputMonoPairs,
                                               const std::vector<int32_t>& outputStereoPairs,
                                               int64_t numInputChannels, int64_t numOutputChannels) {
    const auto collect = [](const std::vector<int32_t>& mono, const std::vector<int32_t>& stereo,
                            int64_t count) {
        std::vector<int32_t> selectors;
        for (const std::vector<int32_t>* list : {&mono, &stereo}) {
            for (int32_t c : *list) {
                // Each entry is the first channel of a pair, for mono as well as stereo, and both
                // channels must exist: with 4 channels, an entry of 3 is dropped. Widening to 64
                // bits keeps the addition from overflowing on a huge entry.
                if (c >= 0 && static_cast<int64_t>(c) + 1 < count) {
                    selectors.push_back(c);
                    selectors.push_back(c + 1);
                }
            }
        }
        // Pairs may overlap or appear in both lists: entries 0 and 1 yield 0, 1, 1, 2, which must
        // shrink to 0, 1, 2 so that no channel is opened twice and positions stay in device order.
        std::sort(selectors.begin(), selectors.end());
        selectors.erase(std::unique(selectors.begin(), selectors.end()), selectors.end());
        return selectors;
    };
    AsioChannelSelection selection;
    selection.inputSelectors = collect(inputMonoPairs, inputStereoPairs, numInputChannels);
    selection.outputSelectors = collect(outputMonoPairs, outputStereoPairs, numOutputChannels);
    selection.inputChannelMap.assign(static_cast<size_t>(std::max<int64_t>(0, numInputChannels)), -1);
    for (size_t i = 0; i < selection.inputSelectors.size(); ++i) {
        selection.inputChannelMap[static_cast<size_t>(selection.inputSelectors[i])] = static_cast<int32_t>(i);
    }
    selection.outputChannelMap = selection.outputSelectors;
    return selection;
}

// Holds the callback off the rings: with output paused a callback only writes silence, and once no
// callback is in flight none touches a ring counter until the pause ends. The pause flag is raised
// before the in-flight count is read and the callback counts itself before it reads the flag, so no
// callback can slip in between.
class AudioServer::CallbackExclusion {
public:
    explicit CallbackExclusion(AudioServer& server) : server_(server) {
        // The earlier flag is kept so that the destructor lifts only a pause this object began; an
        // output that was already paused stays paused.
        wasPaused_ = server_.outputPaused_.exchange(true);
        // The wait is bounded, so a callback that never returns delays the core thread but cannot
        // hang it. When the bound is reached the scope goes on with a warning.
        for (int i = 0; i < 250 && server_.callbacksInFlight_.load() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (server_.callbacksInFlight_.load() > 0) {
            QV_LOG(1) << "[AUDIO][WARN] ring reset: callback still running after 250ms" << std::endl;
        }
    }
    ~CallbackExclusion() {
        if (!wasPaused_) server_.outputPaused_.store(false);
    }

private:
    AudioServer& server_;
    bool wasPaused_ = false;
};

// The object is never deleted, so it outlives static destruction and threads still running at exit
// can go on using it. The language makes the first call's construction run once even if several
// threads arrive together.
AudioServer* AudioServer::instance() {
    static AudioServer* const server = new AudioServer();
    return server;
}

AudioServer::AudioServer() = default;

AudioServer::~AudioServer() {
    // PortAudio is shut down before the rings are freed, because the callback works on those
    // blocks.
    terminatePortAudio();
    freeRingBuffers();
    setSong(nullptr);
}

// ---- Session

std::shared_ptr<Song> AudioServer::getSong() const {
    std::lock_guard<std::mutex> lock(songMutex_);
    return song_;
}

void AudioServer::setSong(std::shared_ptr<Song> song) {
    // Declared outside the locked block so that the old Song is let go after the mutex is
    // released. If this was its last owner, its destructor runs here, and it would deadlock on
    // getSong if the lock were still held.
    std::shared_ptr<Song> previous;
    {
        std::lock_guard<std::mutex> lock(songMutex_);
        previous = std::exchange(song_, std::move(song));
    }
}

// ---- IAudioConfig

double AudioServer::getSampleRate() const { return sampleRate_.load(std::memory_order_relaxed); }
int AudioServer::getFramesPerBuffer() const {
    return static_cast<int>(framesPerBuffer_.load(std::memory_order_relaxed));
}
int AudioServer::getNumInputChannels() const {
    return static_cast<int>(numInputChannels_.load(std::memory_order_relaxed));
}
int AudioServer::getNumOutputChannels() const {
    return static_cast<int>(numOutputChannels_.load(std::memory_order_relaxed));
}
// The acquire load pairs with the release store in the setter: a thread that sees the new flag
// also sees what the setting thread wrote before it.
bool AudioServer::hasSelectedDevice() const { return hasSelectedDevice_.load(std::memory_order_acquire); }
void AudioServer::setHasSelectedDevice(bool selected) {
    hasSelectedDevice_.store(selected, std::memory_order_release);
}

// While the renderer has no captured block the current slot is the silent one, and readers get a
// block of zeros in place of stale ring samples.
const float* const* AudioServer::getInputBuffer() const {
    const int32_t slot = currentInputIndex_.load(std::memory_order_relaxed);
    if (slot == kSilentInputSlot && silentInputBlock_ != nullptr) return silentInputBlock_;
    return inputRing_[ClampSlot(slot)];
}

float* const* AudioServer::getOutputBuffer() const {
    return outputRing_[ClampSlot(currentOutputIndex_.load(std::memory_order_relaxed))];
}

// ---- Rings and configuration

void AudioServer::computeLeadBlocks_(uint64_t sampleRate, uint64_t frames) {
    // The lead is kept in blocks, so a new rate or block size changes it. The running counts below
    // are cleared as well, since they were counted in blocks of the old size.
    blocksPer60Ms_.store(BlocksForMilliseconds(sampleRate, frames, 60));
    blocksPer6Ms_.store(BlocksForMilliseconds(sampleRate, frames, 6));
    silenceBlocksRemaining_.store(0);
    rampBlocksRemaining_.store(0);
    immediatePlayCount_.store(0);
}

// Write and read counts only make sense together: a ring's depth is their unsigned difference, so
// a read count left above a cleared write count would show an enormous depth. Slots are taken from
// the counts by masking, which is why the indices go back to 0 along with them. No callback may be
// advancing the counts meanwhile.
void AudioServer::resetRingCountersAndIndices_() {
    inputWriteCount_.store(0);
    inputReadCount_.store(0);
    outputWriteCount_.store(0);
    outputReadCount_.store(0);
    lastInputIndexWritten_.store(0);
    lastInputIndexRead_.store(0);
    inputDebt_ = 0;
    currentInputIndex_.store(0);
    currentOutputIndex_.store(0);
    lastOutputIndex_.store(0);
    currentInputBlock_ = inputRing_[0];
    currentOutputBlock_ = outputRing_[0];
}

// Sets the whole configuration and builds the rings for it. Bad parameters are refused before
// anything changes; one direction may have no channels, but not both. If memory runs out the rings
// are left empty while the configured values stay, so buffersMatchConfiguration reports false
// afterwards.
void AudioServer::init(int sampleRate, int framesPerBuffer, int inputChannels, int outputChannels) {
    QV_LOG(3) << "AudioServer::init" << std::endl;
    QV_LOG(3) << "INIT MARKER 12345" << std::endl;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (framesPerBuffer <= 0 || inputChannels < 0 || outputChannels < 0 ||
        (inputChannels == 0 && outputChannels == 0)) {
        QV_LOG(1) << "init: parámetros inválidos SR=" << sampleRate << " FPB=" << framesPerBuffer
                  << " in=" << inputChannels << " out=" << outputChannels << std::endl;
        return;
    }
    const uint64_t frames = static_cast<uint64_t>(framesPerBuffer);
    sampleRate_.store(static_cast<double>(sampleRate));
    framesPerBuffer_.store(frames);
    numInputChannels_.store(inputChannels);
    numOutputChannels_.store(outputChannels);

    // Left and right samples share this buffer, so it needs two per frame: 512 floats for a
    // 256-frame block.
    recordInterleave_.assign(2 * frames, 0.0f);
    masterCaptureL_.assign(frames, 0.0f);
    masterCaptureR_.assign(frames, 0.0f);
    for (int bus = 0; bus < 4; ++bus) {
        sendBusL_[bus].assign(frames, 0.0f);
        sendBusR_[bus].assign(frames, 0.0f);
    }
    // Reserving here means that these lists need no allocation later until they outgrow the sizes
    // given.
    normalTracks_.reserve(64);
    returnTracks_.reserve(8);
    trackOrder_.reserve(64);
    inDegree_.reserve(64);
    orderQueue_.reserve(64);

    computeLeadBlocks_(sampleRate > 0 ? static_cast<uint64_t>(sampleRate) : 0, frames);

    // The old blocks have to go before new ones are made: freeing relies on the allocated channel
    // counts, and allocateAudioBuffers overwrites both those counts and the ring pointers.
    freeRingBuffers();
    try {
        for (int i = 0; i < kAudioRingBlocks; ++i) {
            allocateAudioBuffers(static_cast<uint64_t>(inputChannels), static_cast<uint64_t>(outputChannels),
                                 frames, inputRing_[i], outputRing_[i]);
        }
        if (inputChannels > 0)
            silentInputBlock_ = AllocateBlock(static_cast<uint64_t>(inputChannels), frames);
    } catch (const std::exception& e) {
        std::cerr << "Failed to allocate audio buffers: " << e.what() << std::endl;
        freeRingBuffers();
        return;
    }
    // freeRingBuffers left the current block pointers null; this second reset points them at slot
    // 0 of the new rings.
    resetRingCountersAndIndices_();
    QV_LOG(3) << "STARTED SERVER: FPB=" << framesPerBuffer << " in=" << inputChannels
              << " out=" << outputChannels << " SR=" << sampleRate << std::endl;
    if (std::shared_ptr<Song> song = getSong()) {
        QV_LOG(3) << "Song->is_playing: " << song->transport_running.load() << std::endl;
    }
}

// Builds one slot of both rings. The blocks are held in locals until both exist, so a failure
// leaves the caller's pointers untouched. A direction without channels gets a null block. The
// allocated sizes are stored once for the whole ring, so each slot must be requested with the same
// sizes.
void AudioServer::allocateAudioBuffers(uint64_t inputChannels, uint64_t outputChannels, uint64_t frames,
                                       float**& inputBlock, float**& outputBlock) {
    if (frames == 0 || (inputChannels == 0 && outputChannels == 0)) {
        throw std::invalid_argument("allocateAudioBuffers: FPB=0 o no hay ningún canal (in=0 y out=0).");
    }
    float** in = nullptr;
    float** out = nullptr;
    try {
        if (inputChannels > 0) in = AllocateBlock(inputChannels, frames);
        if (outputChannels > 0) out = AllocateBlock(outputChannels, frames);
    } catch (...) {
        // Only the input block can need freeing here: if the output allocation was the one that
        // failed, AllocateBlock has already released its own part.
        FreeBlock(in, inputChannels);
        throw std::bad_alloc();
    }
    inputBlock = in;
    outputBlock = out;
    // Stored by every slot that succeeds, so when a later slot fails freeRingBuffers already has
    // the counts it needs to release the earlier ones.
    allocatedInputChannels_.store(inputChannels);
    allocatedOutputChannels_.store(outputChannels);
    allocatedFrames_.store(frames);
}

// Releases the blocks and returns the counters to the empty state; calling it again is harmless
// because the pointers are then null. The mutex is recursive, which lets init and reconfigure call
// this while holding it. No callback may be using the blocks at this point.
void AudioServer::freeRingBuffers() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Read before anything is cleared, because these counts say how many channel buffers each
    // block owns.
    const uint64_t inChannels = allocatedInputChannels_.load();
    const uint64_t outChannels = allocatedOutputChannels_.load();
    for (int i = 0; i < kAudioRingBlocks; ++i) {
        FreeBlock(inputRing_[i], inChannels);
        FreeBlock(outputRing_[i], outChannels);
    }
    FreeBlock(silentInputBlock_, inChannels);
    resetRingCountersAndIndices_();
    allocatedInputChannels_.store(0);
    allocatedOutputChannels_.store(0);
    allocatedFrames_.store(0);
    underflowEvents_.store(0);
    overflowEvents_.store(0);
    currentInputBlock_ = nullptr;
    currentOutputBlock_ = nullptr;
}

// Empties the output ring without reallocating it. The input ring and its counts are not touched,
// so captured input keeps its place.
void AudioServer::resetRingBuffers() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A read count stored by a callback after the reset would stand above the new write count.
    CallbackExclusion exclusion(*this);
    silenceBlocksRemaining_.store(0);
    rampBlocksRemaining_.store(0);
    immediatePlayCount_.store(0);
    const uint64_t outChannels = allocatedOutputChannels_.load();
    const uint64_t frames = allocatedFrames_.load();
    if (outChannels > 0 && outputRing_[0] != nullptr) {
        // The old samples are wiped as well as the counts, so a slot handed out again starts as
        // silence and not as sound from before the reset.
        for (float** block : outputRing_) {
            if (block == nullptr) continue;
            for (uint64_t ch = 0; ch < outChannels; ++ch) std::fill_n(block[ch], frames, 0.0f);
        }
        outputWriteCount_.store(0);
        outputReadCount_.store(0);
        underflowCount_.store(0);
        outputFullCount_.store(0);
        underflowEvents_.store(0);
        overflowEvents_.store(0);
        currentOutputIndex_.store(0);
        lastOutputIndex_.store(0);
        currentOutputBlock_ = outputRing_[0];
    } else {
        outputWriteCount_.store(0);
        outputReadCount_.store(0);
        currentOutputIndex_.store(0);
        lastOutputIndex_.store(0);
    }
}

// Tells whether the blocks in memory still fit the configured channels and frames. Looking at slot
// 0 is enough because init and reconfigure either fill the whole ring or free it. A direction with
// no channels has no block and still counts as a match.
bool AudioServer::buffersMatchConfiguration() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const int64_t in = numInputChannels_.load();
    const int64_t out = numOutputChannels_.load();
    const bool inputOk = inputRing_[0] != nullptr || in == 0;
    const bool outputOk = outputRing_[0] != nullptr || out == 0;
    return inputOk && outputOk &&
           allocatedInputChannels_.load() == static_cast<uint64_t>(std::max<int64_t>(in, 0)) &&
           allocatedOutputChannels_.load() == static_cast<uint64_t>(std::max<int64_t>(out, 0)) &&
           allocatedFrames_.load() == framesPerBuffer_.load();
}

// Changes rate and block size and rebuilds the rings with the channel counts already configured.
// False means the values were refused and nothing changed.
bool AudioServer::reconfigure(double sampleRate, int32_t framesPerBuffer) {
    QV_LOG(3) << "[AUDIO] reconfigure sr=" << sampleRate << " fpb=" << framesPerBuffer << std::endl;
    // Written as a negated comparison so that NaN is refused too.
    if (!(sampleRate > 0.0) || framesPerBuffer < 1) return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const uint64_t frames = static_cast<uint64_t>(framesPerBuffer);
    sampleRate_.store(sampleRate);
    framesPerBuffer_.store(frames);
    recordInterleave_.assign(2 * frames, 0.0f);
    masterCaptureL_.assign(frames, 0.0f);
    masterCaptureR_.assign(frames, 0.0f);
    computeLeadBlocks_(static_cast<uint64_t>(sampleRate), frames);

    freeRingBuffers();
    const uint64_t in = static_cast<uint64_t>(std::max<int64_t>(0, numInputChannels_.load()));
    const uint64_t out = static_cast<uint64_t>(std::max<int64_t>(0, numOutputChannels_.load()));
    try {
        for (int i = 0; i < kAudioRingBlocks; ++i)
            allocateAudioBuffers(in, out, frames, inputRing_[i], outputRing_[i]);
        if (in > 0) silentInputBlock_ = AllocateBlock(in, frames);
    } catch (...) {
        // Unlike init, a failed allocation reaches the caller as an exception. The rings are freed
        // first, while the new rate and block size stay stored.
        freeRingBuffers();
        throw;
    }
    resetRingCountersAndIndices_();
    // A silent output counts as a selected device, so the server can run with no PortAudio device
    // chosen.
    hasSelectedDevice_.store(inputDeviceInfoSet_ || outputDeviceInfoSet_ || silentOutputSelected_.load());
    return true;
}

// Starts from maps in which each configured channel is opened at its own position, then narrows
// them for an ASIO host. The configured channel counts must be set beforehand, as they size the
// maps. With 8 ASIO inputs and one pair at 2, two channels are opened and the input map is -1, -1,
// 0, 1, -1, -1, -1, -1.
void AudioServer::setChannelMaps(const std::vector<int32_t>& inputMonoPairs,
                                 const std::vector<int32_t>& inputStereoPairs,
                                 const std::vector<int32_t>& outputMonoPairs,
                                 const std::vector<int32_t>& outputStereoPairs) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const int64_t in = std::max<int64_t>(0, numInputChannels_.load());
    const int64_t out = std::max<int64_t>(0, numOutputChannels_.load());
    openedInputChannels_.store(static_cast<int32_t>(in));
    openedOutputChannels_.store(static_cast<int32_t>(out));
    inputChannelMap_.resize(static_cast<size_t>(in));
    for (int64_t i = 0; i < in; ++i) inputChannelMap_[static_cast<size_t>(i)] = static_cast<int32_t>(i);
    outputChannelMap_.resize(static_cast<size_t>(out));
    for (int64_t i = 0; i < out; ++i) outputChannelMap_[static_cast<size_t>(i)] = static_cast<int32_t>(i);
    // Other hosts open their channels without selectors, so any left from an earlier ASIO choice
    // are cleared.
    if (!isAsioHostSelected()) {
        inputSelectors_.clear();
        outputSelectors_.clear();
        return;
    }
    AsioChannelSelection selection = BuildAsioChannelSelection(inputMonoPairs, inputStereoPairs,
                                                               outputMonoPairs, outputStereoPairs, in, out);
    openedInputChannels_.store(static_cast<int32_t>(selection.inputSelectors.size()));
    openedOutputChannels_.store(static_cast<int32_t>(selection.outputSelectors.size()));
    inputChannelMap_ = std::move(selection.inputChannelMap);
    outputChannelMap_ = std::move(selection.outputChannelMap);
    inputSelectors_ = std::move(selection.inputSelectors);
    outputSelectors_ = std::move(selection.outputSelectors);
}

// The map and the opened count are copied under one lock, so the caller never gets a map from one
// selection with the count of another.
void AudioServer::inputChannelSelection(std::vector<int32_t>& map, int32_t& opened) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    map = inputChannelMap_;
    opened = openedInputChannels_.load();
}

// The counts keep growing and are never wrapped to the ring size, so their difference is the
// number of blocks waiting, and a full ring can be told from an empty one.
uint64_t AudioServer::inputDepth() const { return inputWriteCount_.load() - inputReadCount_.load(); }
uint64_t AudioServer::outputDepth() const { return outputWriteCount_.load() - outputReadCount_.load(); }

// Queues silent blocks before the transport starts, to give the output a lead when very small
// buffers are used with a recording or live-monitored track. Returns how many blocks were queued;
// 0 is also the answer when the engine is not ready or the ring does not fit the configuration.
int AudioServer::primeTransportStartEdgeWithSilence(Song* song) {
    if (song == nullptr || !streamStarted_.load(std::memory_order_acquire) || !engineReady_.load()) return 0;
    const uint64_t frames = framesPerBuffer_.load();
    // The smaller of the allocated and configured counts, so the loop never indexes past a block's
    // channel table.
    const uint64_t channels =
        std::min<uint64_t>(allocatedOutputChannels_.load(),
                           static_cast<uint64_t>(std::max<int64_t>(0, numOutputChannels_.load())));
    if (frames == 0 || channels == 0 || allocatedFrames_.load() != frames) return 0;
    const std::vector<Track*>& tracks = song->get_audio_track_snapshot();
    bool recording = false;
    for (const Track* track : tracks) recording = recording || (track != nullptr && track->recording);
    const bool live = anyTrackNeedsLiveInput(tracks);
    if (!recording && !live) return 0;
    // The target is a depth, not a number to add: with 32 frames and 4 blocks already waiting, 6
    // are queued if none is played meanwhile. Above 32 frames the target is 0 and the loop does
    // not run.
    const uint64_t target = frames <= 16 ? 12 : (frames <= 32 ? 10 : 0);
    int primed = 0;
    while (outputDepth() < target && outputDepth() < kAudioRingBlocks) {
        const uint64_t written = outputWriteCount_.load(std::memory_order_relaxed);
        const auto slot = static_cast<int32_t>(written & kAudioRingMask);
        float** block = outputRing_[slot];
        if (block == nullptr) break;
        for (uint64_t ch = 0; ch < channels; ++ch) {
            if (block[ch] != nullptr) std::fill_n(block[ch], frames, 0.0f);
        }
        currentOutputBlock_ = block;
        currentOutputIndex_.store(slot, std::memory_order_relaxed);
        lastOutputIndex_.store(slot, std::memory_order_relaxed);
        // Raised last and with release order, so a thread that reads the count with acquire order
        // also sees the zeroed samples.
        outputWriteCount_.fetch_add(1, std::memory_order_release);
        ++primed;
    }
    if (primed > 0) {
        QV_LOG(2) << "[DIAG] TransportStartEdgeSilencePrime primedBlocks=" << primed
                  << " outDepth=" << outputDepth() << " targetLead=" << target
                  << " liveInput=" << (live ? 1 : 0) << " recording=" << (recording ? 1 : 0) << std::endl;
    }
    return primed;
}

// Only ever raises the silence count. With a target of 12, a count of 5 becomes 12 and a count of
// 20 stays; the loop repeats the comparison if another thread changes the count in between.
void AudioServer::raiseMinimumLead_() {
    const uint32_t target =
        static_cast<uint32_t>(std::max(1, blocksPer60Ms_.load(std::memory_order_relaxed)));
    uint32_t current = silenceBlocksRemaining_.load();
    while (current < target && !silenceBlocksRemaining_.compare_exchange_weak(current, target)) {
    }
}

// Answers at the first ready track that listens to the device input. MIDI tracks, return tracks
// and tracks fed from an internal input are passed over. A recording track counts whatever its
// monitor setting, while the others count only if their monitor gain can be heard.
bool AudioServer::anyTrackNeedsLiveInput(const std::vector<Track*>& tracks) {
    for (const Track* track : tracks) {
        if (track == nullptr || !track->ready.load()) continue;
        const int type = track->content_type.load();
        if (type == kTrackMidi || type == kTrackReturnFx || track->internal_input_mode != 0) continue;
        if (track->recording) return true;
        float gain = 0.0f;
        // Style 1 monitors at full gain and style 0 decides from the track's state; any other
        // style leaves the gain at 0, so that track does not ask for input.
        if (track->monitor_style == 1) {
            gain = 1.0f;
        } else if (track->monitor_style == 0) {
            bool active = track->is_record_monitor();
            if (!active) {
                const int behaviour = track->monitor_auto_behavior;
                // A track's own behaviour overrides the preference: -1 takes the preference, 0
                // monitors without arming, and other values require the track to be armed.
                const bool independent = behaviour == -1 ? IsMonitorAutoIndependentOfArm() : behaviour == 0;
                active = track->is_armed() || independent;
            }
            if (active) gain = PanLawGains(track->mon, GetMonMixCurve()).first;
        }
        // 0.0001 is -80 dB, so a track whose monitor level is turned right down does not keep the
        // input in use.
        if (gain > 0.0001f) return true;
    }
    return false;
}

// ---- Renderer side of the rings

int32_t AudioServer::acquireOutputSlot() {
    // The write count belongs to the renderer side and can be read relaxed; the read count is
    // moved by the callback, and acquire order ensures it has finished with a block before the
    // slot is used again. A result of -1 means the ring is full or has no block, and only the full
    // case is counted as an overflow. A slot obtained here is filled and then handed to
    // publishOutputSlot.
    const uint64_t w = outputWriteCount_.load(std::memory_order_relaxed);
    if (w - outputReadCount_.load(std::memory_order_acquire) >= static_cast<uint64_t>(kAudioRingBlocks)) {
        outputFullCount_.fetch_add(1);
        overflowEvents_.fetch_add(1);
        return -1;
    }
    const int32_t slot = static_cast<int32_t>(w & kAudioRingMask);
    return outputRing_[slot] != nullptr ? slot : -1;
}

// Takes the slot acquireOutputSlot gave, once its samples are complete. The count goes up last,
// since that is what makes the block playable.
void AudioServer::publishOutputSlot(int32_t slot) {
    currentOutputIndex_.store(slot, std::memory_order_relaxed);
    lastOutputIndex_.store(slot, std::memory_order_relaxed);
    currentOutputBlock_ = outputRing_[ClampSlot(slot)];
    outputWriteCount_.fetch_add(1, std::memory_order_acq_rel);
}

bool AudioServer::readInputLead_(uint64_t& written, uint64_t& outRead) const {
    // The callback counts its input block before the output block it plays; a pair read while one runs
    // could be a block apart, so a pair counts only when no callback ran across the reads.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const bool busyBefore = inCallback_.load(std::memory_order_acquire);
        const uint64_t w = inputWriteCount_.load(std::memory_order_acquire);
        const uint64_t r = outputReadCount_.load(std::memory_order_acquire);
        const bool busyAfter = inCallback_.load(std::memory_order_acquire);
        // The counts are read a second time because a whole callback could start and finish
        // between the two flag reads and leave both flags clear. After 64 failed attempts the
        // caller gets false and keeps the input position it had.
        if (!busyBefore && !busyAfter && w == inputWriteCount_.load(std::memory_order_acquire) &&
            r == outputReadCount_.load(std::memory_order_acquire)) {
            written = w;
            outRead = r;
            return true;
        }
    }
    return false;
}

// Picks the input block for one render and returns its slot, or the silent slot when that block
// has not been captured. While nothing needs the input, the reader is first moved to the place
// that matches the output queue; once something does, that distance is held and each call moves on
// by one block. `inputDebt_` carries how far the wanted block lies past the read count from one
// call to the next.
int32_t AudioServer::acquireInputBlock(bool liveInputNeeded, bool takeRecording) {
    uint64_t r = inputReadCount_.load(std::memory_order_acquire);
    if (!liveInputNeeded && !takeRecording) {
        // Re-anchor: the block being rendered is heard after the blocks queued before it, and it gets
        // the input captured `inputLeadBlocks_` callbacks before that. The first block a take records
        // thus always sits at the same distance from the input, however far ahead the renderer ran
        // while nothing needed the input; blocks before it are skipped, ones not yet captured become
        // debt that the reader skips when they arrive.
        uint64_t written = 0, outRead = 0;
        if (readInputLead_(written, outRead)) {
            const int64_t queued =
                static_cast<int64_t>(outputWriteCount_.load(std::memory_order_relaxed) - outRead);
            const int64_t lead = std::max<int32_t>(1, inputLeadBlocks_.load(std::memory_order_relaxed));
            // With 100 blocks written, 3 queued and a lead of 4, the target is 99 and the reader
            // moves there. With 6 queued the target is 102: the reader stops at 100 and the debt
            // becomes 2.
            const int64_t target = static_cast<int64_t>(written) + queued - lead;
            for (;;) {
                // The reader moves forward only and never past what has been written. A target
                // behind it, or below zero early on, leaves it in place.
                const int64_t from = std::min<int64_t>(target, static_cast<int64_t>(written));
                if (from <= static_cast<int64_t>(r)) break;
                // A failed exchange reloads `r`, so the comparison is made again against the count
                // as it now stands.
                if (inputReadCount_.compare_exchange_weak(
                        r, static_cast<uint64_t>(from), std::memory_order_acq_rel, std::memory_order_acquire))
                    break;
            }
            inputDebt_ = target > static_cast<int64_t>(written) ? static_cast<uint64_t>(target) - written : 0;
        }
    }
    // The next block is the one `inputDebt_` blocks past the reader. Each render takes exactly one,
    // present or not, so the input of a running take never moves against what plays.
    int32_t slot = kSilentInputSlot;
    for (;;) {
        const uint64_t w = inputWriteCount_.load(std::memory_order_acquire);
        const uint64_t next = r + inputDebt_;
        if (next >= w) {
            // Not captured yet: silence now, and the block is skipped when it comes.
            if (r < w && !inputReadCount_.compare_exchange_weak(r, w, std::memory_order_acq_rel,
                                                                std::memory_order_acquire))
                continue;
            // Measured from the write count and including the block this render just missed. With
            // 100 written and read and a debt of 2, block 102 is wanted and the debt becomes 3, so
            // the next call asks for 103.
            inputDebt_ = next + 1 - w;
            // Input that stays away for a whole ring has lost its place: take the oldest block again
            // once blocks come.
            if (inputDebt_ > static_cast<uint64_t>(kAudioRingBlocks)) inputDebt_ = 0;
            break;
        }
        // Moving the count to `next + 1` drops the skipped blocks and takes this one in a single
        // step, which settles the debt. With a read count of 100, a debt of 2 and 105 written,
        // block 102 is taken and the count becomes 103.
        if (inputReadCount_.compare_exchange_weak(r, next + 1, std::memory_order_acq_rel,
                                                  std::memory_order_acquire)) {
            slot = static_cast<int32_t>(next & kAudioRingMask);
            inputDebt_ = 0;
            break;
        }
    }
    if (slot != kSilentInputSlot) {
        // The first real block ends the grace period. Until then each missing block uses up one
        // grace block, and only a miss with none left is counted as an underrun.
        if (liveInputNeeded) inputGraceBlocks_.store(0);
        lastInputIndexRead_.store(slot, std::memory_order_relaxed);
    } else if (liveInputNeeded && engineReady_.load()) {
        if (DecrementToZero(inputGraceBlocks_) == 0) inputUnderrunCount_.fetch_add(1);
    }
    // There is no silent block when the server has no inputs, so the slot falls back to the last
    // one read, keeping the stored index a ring position.
    if (silentInputBlock_ == nullptr && slot == kSilentInputSlot) slot = lastInputIndexRead_.load();
    currentInputIndex_.store(slot, std::memory_order_relaxed);
    currentInputBlock_ = slot == kSilentInputSlot ? silentInputBlock_ : inputRing_[ClampSlot(slot)];
    return slot;
}

float** AudioServer::inputBlockAt(int32_t slot) const { return inputRing_[ClampSlot(slot)]; }
float** AudioServer::outputBlockAt(int32_t slot) const { return outputRing_[ClampSlot(slot)]; }

// Each value is loaded on its own, so with a callback running the set is not a picture of one
// instant and related counts may be slightly apart.
AudioRingCounters AudioServer::counters() const {
    AudioRingCounters c;
    c.framesPlayed = framesPlayed_.load();
    c.lastStatusFlags = lastStatusFlags_.load();
    c.statusFlagCallbacks = statusFlagCallbacks_.load();
    c.underflowEvents = underflowEvents_.load();
    c.overflowEvents = overflowEvents_.load();
    c.underflowsTotal = underflowsTotal_.load();
    c.underflowCount = underflowCount_.load();
    c.outputFullCount = outputFullCount_.load();
    c.inputUnderrunCount = inputUnderrunCount_.load();
    c.inputOverflowCount = inputOverflowCount_.load();
    c.inputWriteCount = inputWriteCount_.load();
    c.inputReadCount = inputReadCount_.load();
    c.outputWriteCount = outputWriteCount_.load();
    c.outputReadCount = outputReadCount_.load();
    c.silenceBlocksRemaining = silenceBlocksRemaining_.load();
    c.rampBlocksRemaining = rampBlocksRemaining_.load();
    c.pausedCallbacks = pausedCallbacks_.load();
    c.lostDeviceCycles = lostDeviceCycles_.load(std::memory_order_relaxed);
    return c;
}

// Clears the measurement for a new stream, whose device frames have no relation to the old ones.
// The public total in `lostDeviceCycles_` is kept.
void AudioServer::resetDeviceClock_() {
    deviceClockStarted_ = false;
    deviceClockFramesGiven_ = 0;
    deviceClockLastFrame_ = 0;
    deviceClockBase_ = 0;
    deviceClockLost_ = 0;
}

// The device frame a callback reports is its cycle's first frame plus how far into the cycle the
// callback started. Less the frames given to earlier callbacks, that is a constant phase while no cycle
// is lost, and grows by a whole cycle for each one lost. The least value seen is the phase itself (some
// callback starts on time), so the whole cycles above it are the cycles lost; a callback that starts
// more than a cycle late has let the device move on without it, which is a lost cycle as well. Two
// callbacks with one device frame share a device cycle (the stream cuts it into smaller blocks): only
// the first of them is measured.
void AudioServer::noteDeviceFrameTime(int64_t deviceFrame, uint64_t frames) {
    // Taken before this callback's frames are added, because the phase is measured against what
    // earlier callbacks received.
    const int64_t given = deviceClockFramesGiven_;
    deviceClockFramesGiven_ += static_cast<int64_t>(frames);
    if (frames == 0) return;
    // The frames of such a callback were already added above, so the next device cycle is still
    // compared with the right total.
    if (deviceClockStarted_ && deviceFrame == deviceClockLastFrame_) return;
    const int64_t ahead = deviceFrame - given;
    if (!deviceClockStarted_ || ahead < deviceClockBase_) deviceClockBase_ = ahead;
    deviceClockStarted_ = true;
    deviceClockLastFrame_ = deviceFrame;
    // The division discards lateness of less than a cycle. With 256 frames and device frames 1000,
    // 1256 and 1768, the differences are 1000, 1000 and 1256, so the third callback shows one lost
    // cycle.
    const int64_t lost = (ahead - deviceClockBase_) / static_cast<int64_t>(frames);
    // `lost` is a running total, so only its growth is added; in the same example a next frame of
    // 2024 still gives 1 and adds nothing.
    if (lost > deviceClockLost_) {
        lostDeviceCycles_.fetch_add(static_cast<uint64_t>(lost - deviceClockLost_),
                                    std::memory_order_relaxed);
        deviceClockLost_ = lost;
    }
}

// ---- Pause scope

AudioPauseScope::AudioPauseScope(bool pause, AudioServer* server)
    : server_(server != nullptr ? server : AudioServer::instance()) {
    if (!pause) return;
    // Read before pausing, so that an engine which was not ready is not started when the scope
    // ends.
    resume_ = server_->isEngineReady();
    server_->pause_engine(false);
}

AudioPauseScope::~AudioPauseScope() {
    if (resume_) server_->resume_engine();
}
