// The master recorder: start and stop on the user-interface thread, pause on the core thread, the
// lock-free block push inside the renderer, and the writer thread that appends queued blocks to the
// float WAV file.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <system_error>
#include <thread>

#include "audio/audio_server.h"
#include "audio/master.h"
#include "audio/master_recording_file.h"
#include "foundation/logging.h"
#include "song/song.h"

namespace fs = std::filesystem;

namespace {

// Records the master output to a WAV file without letting disk work reach the renderer.
// start_recording opens the file, prepares a pool of sample blocks and starts a writer thread.
// pushRecordBlock then copies each rendered block into a pool slot and queues its index, and the
// writer appends the slot to the file and hands the index back through a second ring. Stopping
// runs in a fixed order: flag off, pushes finished, writer drained and joined, file closed. The
// name helpers decide which file names and paths a recording may use.
constexpr size_t kMaxRecordingNameBytes = 200;

bool EndsWithWav(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".wav";
}

}  // namespace

// Maps each control byte, DEL, slash, backslash and colon to '_', drops leading dots and spaces,
// and adds ".wav" unless the name already ends so in any case. The result is a fixed point:
// running it again changes nothing, and IsProgramMadeRecordingPath depends on that.
std::string SanitizeMasterRecordingName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        out.push_back(c < 0x20 || c == 0x7F || ch == '/' || ch == '\\' || ch == ':' ? '_' : ch);
    }
    const size_t first = out.find_first_not_of(". ");
    out = first == std::string::npos ? std::string() : out.substr(first);
    if (!EndsWithWav(out)) out += ".wav";
    if (out.size() > kMaxRecordingNameBytes) {
        // Cut before the extension and never inside a UTF-8 sequence.
        size_t keep = kMaxRecordingNameBytes - 4;
        while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
        out = out.substr(0, keep) + ".wav";
    }
    // A bare ".wav" means nothing of the stem survived, as with an empty name or "...".
    if (out == ".wav") out = "Master.wav";
    return out;
}

fs::path MakeMasterRecordingPath(const fs::path& folder, const std::string& name) {
    return folder / SanitizeMasterRecordingName(name);
}

// Accepts an absolute path with no "." or ".." part whose file name the sanitizer would leave
// unchanged.
bool IsProgramMadeRecordingPath(const fs::path& path) {
    if (!path.is_absolute() || !path.has_filename()) return false;
    for (const fs::path& part : path) {
        if (part == "." || part == "..") return false;
    }
    const std::string name = path.filename().string();
    return SanitizeMasterRecordingName(name) == name;
}

// The thread keeps a plain pointer to the master, so it has to be joined before the master is
// destroyed.
std::thread Master::StartRecordWriterThread_(Master& master) {
    return std::thread(&Master::recordWriterLoop_, &master);
}

bool Master::start_recording(const std::string& path, int requested_sample_rate) {
    if (path.empty()) {
        QV_LOG_AS(3, 1) << "[MasterRec] start_recording: ruta vacía" << std::endl;
        return false;
    }
    if (!IsProgramMadeRecordingPath(fs::path(path))) {
        QV_LOG_AS(1, 1) << "[MasterRec] start_recording: refused path not named by the program: " << path
                        << std::endl;
        return false;
    }
    // Pushed samples are stored as rendered, with no resampling, so the header must carry the
    // engine's rate. The song's rate is the second choice and the caller's the last: an engine at
    // 48000 asked for 44100 writes a 48000 file.
    int rate = static_cast<int>(AudioServer::instance()->getSampleRate());
    if (rate <= 0 && song_ != nullptr && song_->audio_config != nullptr) {
        rate = static_cast<int>(song_->audio_config->getSampleRate());
    }
    if (rate > 0) {
        if (requested_sample_rate > 0 && requested_sample_rate != rate) {
            QV_LOG_AS(3, 1) << "[MasterRec] start_recording: overriding SR " << requested_sample_rate
                            << " -> engine SR " << rate << std::endl;
        }
    } else {
        rate = requested_sample_rate;
    }
    if (rate <= 0) {
        QV_LOG_AS(3, 1) << "[MasterRec] start_recording: sampleRate inválido: " << rate << std::endl;
        return false;
    }

    // Ends any recording still running, because prepareRecordBuffers replaces the pool and rings
    // that a push or the writer could be using.
    stop_recording();
    prepareRecordBuffers(std::max(block_frames_(), 1));

    {
        std::lock_guard<std::mutex> lock(recordFileMutex_);
        if (recordFile_ && recordFile_->is_open()) {
            QV_LOG_AS(3, 1) << "[MasterRec] start_recording: ya estaba abierto" << std::endl;
            return false;
        }
        // Set before the open, so recording_path() names the latest attempt even when that attempt
        // fails.
        recordPath_ = path;
        const fs::path parent = fs::path(path).parent_path();
        std::error_code ec;
        if (!parent.empty()) fs::create_directories(parent, ec);
        auto file = std::make_unique<FloatWavStream>();
        if (!file->open(path, rate, 2)) {
            QV_LOG_AS(3, 1) << "[MasterRec] ERROR abriendo WAV: " << path << std::endl;
            recordFile_.reset();
            recording_.store(false, std::memory_order_release);
            return false;
        }
        recordFile_ = std::move(file);
    }

    joinRecordWriter();
    // joinRecordWriter leaves the stop flag raised. It has to be lowered before the thread starts,
    // or the new writer would quit on its first empty pass.
    recordStop_.store(false, std::memory_order_release);
    try {
        recordWriter_ = record_writer_starter(*this);
    } catch (const std::exception& e) {
        // Without a writer nothing would ever reach the file: close it (a valid empty WAV) and say so.
        {
            std::lock_guard<std::mutex> lock(recordFileMutex_);
            if (recordFile_) recordFile_->close();
            recordFile_.reset();
        }
        recording_.store(false, std::memory_order_release);
        QV_LOG_AS(1, 1) << "[MasterRec] ERROR writer thread could not start: " << e.what() << " file=" << path
                        << std::endl;
        return false;
    }
    recordSampleRate_ = rate;
    recordingPaused_.store(false, std::memory_order_release);
    // Raised last: a push that sees it also sees the finished buffers, and the writer is already
    // there to empty the queue.
    recording_.store(true, std::memory_order_release);
    QV_LOG_AS(3, 1) << "[MasterRec] START sr=" << rate << " -> " << path << std::endl;
    return true;
}

void Master::stop_recording() {
    // Sequentially consistent with the push's count and load: either a push sees recording off, or
    // this sees the push and waits the few microseconds it takes.
    recording_.store(false);
    recordingPaused_.store(false, std::memory_order_release);
    while (recordPushes_.load() != 0) std::this_thread::yield();
    // The writer empties the queue before it exits, so the file is complete when it is closed
    // below. The file mutex must not be held here, since the writer takes it for each block and
    // the join would never return.
    joinRecordWriter();
    std::lock_guard<std::mutex> lock(recordFileMutex_);
    if (recordFile_ && recordFile_->is_open()) {
        if (!recordFile_->close()) {
            QV_LOG_AS(1, 1) << "[MasterRec] ERROR finalising WAV: " << recordPath_ << std::endl;
        }
        QV_LOG_AS(3, 1) << "[Master] Recording stopped. File: " << recordPath_ << std::endl;
    }
    recordFile_.reset();
}

// Returns true only when the state really changed; it is false with no recording running. Paused
// blocks are never queued, so the file simply continues after the pause with no silence in
// between.
bool Master::set_recording_paused(bool paused) {
    if (!recording_.load(std::memory_order_acquire)) return false;
    return recordingPaused_.exchange(paused, std::memory_order_acq_rel) != paused;
}

std::string Master::recording_path() const {
    std::lock_guard<std::mutex> lock(recordFileMutex_);
    return recordPath_;
}

// Needs pushes and writer at rest. Each slot holds interleaved stereo, so 512 frames take 1024
// floats, and every slot index starts out in the free ring.
void Master::prepareRecordBuffers(int frames) {
    recordBlockFrames_ = frames > 0 ? frames : 64;
    recordPool_.resize(kMasterRecordPoolBlocks);
    for (std::vector<float>& block : recordPool_)
        block.assign(2 * static_cast<size_t>(recordBlockFrames_), 0.0f);
    recordFree_ = std::make_unique<BoundedMpmcRing<uint64_t>>(kMasterRecordQueueCells);
    recordFilled_ = std::make_unique<BoundedMpmcRing<uint64_t>>(kMasterRecordQueueCells);
    for (uint64_t i = 0; i < kMasterRecordPoolBlocks; ++i) {
        uint64_t index = i;
        recordFree_->try_push(index);
    }
    // This counter is in blocks, the next one in frames.
    recordDropped_.store(0, std::memory_order_relaxed);
    recordFramesOverLimit_.store(0, std::memory_order_relaxed);
}

void Master::joinRecordWriter() {
    recordStop_.store(true, std::memory_order_release);
    if (recordWriter_.joinable()) {
        // A thread cannot join itself; std::thread would throw.
        if (recordWriter_.get_id() == std::this_thread::get_id()) return;
        recordWriter_.join();
    }
    recordWriter_ = std::thread();
}

void Master::pushRecordBlock(const float* interleaved, int frames) {
    if (interleaved == nullptr || frames <= 0) return;
    // Counted before the flag is read, so that a stop on another thread either is seen here or waits.
    struct Counted {
        std::atomic<int32_t>& pushes;
        explicit Counted(std::atomic<int32_t>& p) : pushes(p) { pushes.fetch_add(1); }
        ~Counted() { pushes.fetch_sub(1, std::memory_order_release); }
    } counted(recordPushes_);
    if (!recording_.load() || recordingPaused_.load(std::memory_order_relaxed) || !recordFree_ ||
        !recordFilled_ || recordPool_.empty()) {
        return;
    }
    // A block larger than its slot is dropped whole, as the copy would run past the slot's end.
    if (frames > recordBlockFrames_) {
        recordDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    uint64_t index = 0;
    // No free slot means the writer has fallen behind. The block is counted as lost instead of
    // making the renderer wait.
    if (!recordFree_->try_pop(index) || index >= recordPool_.size()) {
        recordDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::copy_n(interleaved, 2 * static_cast<size_t>(frames), recordPool_[index].begin());
    // The low 32 bits hold the slot and the high 32 the frame count: slot 5 with 512 frames
    // becomes 0x0000020000000005.
    uint64_t entry = index | (static_cast<uint64_t>(frames) << 32);
    if (!recordFilled_->try_push(entry)) {
        recordDropped_.fetch_add(1, std::memory_order_relaxed);
        // Returns the slot, or the pool would be one smaller for the rest of the recording.
        recordFree_->try_push(index);
    }
}

void Master::recordWriterLoop_(Master* master) {
    const auto write_entry = [master](uint64_t entry) {
        const uint64_t index = entry & 0xFFFFFFFFull;
        const uint64_t frames = entry >> 32;
        if (index >= master->recordPool_.size()) return;
        if (frames >= 1) {
            std::lock_guard<std::mutex> lock(master->recordFileMutex_);
            if (master->recordFile_ && master->recordFile_->is_open()) {
                const uint64_t written =
                    master->recordFile_->append(master->recordPool_[index].data(), frames);
                // append returns less at the size limit and zero after a failed write, so this
                // counter takes in both losses.
                if (written < frames) {
                    master->recordFramesOverLimit_.fetch_add(frames - written, std::memory_order_relaxed);
                }
            }
        }
        uint64_t free_index = index;
        // The slot is released only after the append, so a push cannot overwrite samples still
        // being written.
        master->recordFree_->try_push(free_index);
    };
    for (;;) {
        // The stop waits for every push under way before it sets the stop flag, so a drain that begins
        // after the flag was seen finds every queued block.
        const bool stopping = master->recordStop_.load(std::memory_order_acquire);
        bool any = false;
        uint64_t entry = 0;
        while (master->recordFilled_->try_pop(entry)) {
            any = true;
            write_entry(entry);
        }
        // Leaving takes a pass that found nothing and began with the stop flag already seen.
        if (any) continue;
        if (stopping) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
