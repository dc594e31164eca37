// Record/monitor take capture: the block pool and its two queues, the take writer thread, the take
// file's place and name, and the start and end of a take. Starting and ending run on the core thread
// outside blocks; the writer runs on its own thread; the block routine only fills blocks
// (track_rm_return_blocks.cpp).
#include "tracks/rm_take_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "foundation/audio_config.h"
#include "foundation/logging.h"
#include "platform/folders.h"
#include "tracks/audio_clip.h"
#include "tracks/session_engine.h"
#include "tracks/track.h"
#include "tracks/track_session.h"

namespace {

// The sum of the 12-byte RIFF/WAVE opening, the 24-byte fmt chunk and the 8-byte data chunk
// header. Audio starts at this offset, so the truncation in write_frames and the sizes patched by
// close both depend on it.
constexpr uint32_t kWavHeaderBytes = 44;
constexpr uint32_t kBytesPerFrame = 8;  // two 32-bit floats

// Writes byte by byte, low byte first, because WAV fields are little-endian whatever the host's
// own order.
void PutU16(unsigned char* at, uint16_t v) {
    at[0] = static_cast<unsigned char>(v & 0xFF);
    at[1] = static_cast<unsigned char>(v >> 8);
}

void PutU32(unsigned char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

// `done` holds the bytes that reached the file even when the result is false, which lets
// write_frames work out how many frames survived a failed write. An interrupted call is retried; a
// return of zero counts as failure, so the loop cannot spin.
bool WriteAll(int fd, const void* data, size_t bytes, size_t& done) {
    const auto* p = static_cast<const unsigned char*>(data);
    done = 0;
    while (done < bytes) {
        const ssize_t n = ::write(fd, p + done, bytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Positional writes leave the descriptor's offset alone, so header fields can be patched without
// seeking back from the end of the audio.
bool PwriteAll(int fd, const unsigned char* data, size_t bytes, off_t at) {
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::pwrite(fd, data + done, bytes - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Zero means "no usable rate" and makes start_rm_take try its next source. The bounds keep the
// cast within int, and NaN fails both comparisons; 44100.9 gives 44100, 0.5 gives 0.
int TruncatedRate(double rate) { return rate > 0.0 && rate < 2147483647.0 ? static_cast<int>(rate) : 0; }

// Sets the issue bit that outlasts the thread and the flag that start_rm_capture_writer_nonrt
// polls, so a failed open ends that wait early. fetch_or keeps issue bits set elsewhere.
void MarkWriterError(Track& t) {
    t.rm_capture_issue_mask.fetch_or(2, std::memory_order_acq_rel);
    t.rm_writer_failed.store(true, std::memory_order_release);
}

}  // namespace

// Track 3 at 1700000000000 ms gives "rm_track_3_1700000000000.wav". Only the millisecond separates
// two takes of one track.
std::string RmTakeFileName(int track_id, int64_t unix_ms) {
    return "rm_track_" + std::to_string(track_id) + "_" + std::to_string(unix_ms) + ".wav";
}

RmTakeWavFile::~RmTakeWavFile() { close(); }

// Writes a complete header for an empty file; the real sizes are filled in by close. fd_ is
// assigned only after the header is written in full, so a failed open leaves the object closed.
bool RmTakeWavFile::open(const std::string& path, int sample_rate) {
    if (fd_ >= 0) return false;
    const uint32_t rate = sample_rate > 0 ? static_cast<uint32_t>(sample_rate) : 44100u;
    const int fd = CreatePrivateFileExclusive(path);
    if (fd < 0) return false;
    unsigned char h[kWavHeaderBytes] = {};
    std::memcpy(h, "RIFF", 4);
    PutU32(h + 4, kWavHeaderBytes - 8);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutU32(h + 16, 16);
    PutU16(h + 20, 3);  // IEEE float
    PutU16(h + 22, 2);
    PutU32(h + 24, rate);
    // Bytes per second: 44100 frames of 8 bytes give 352800.
    PutU32(h + 28, rate * kBytesPerFrame);
    PutU16(h + 32, kBytesPerFrame);
    PutU16(h + 34, 32);
    std::memcpy(h + 36, "data", 4);
    PutU32(h + 40, 0);
    size_t done = 0;
    if (!WriteAll(fd, h, sizeof h, done)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    frames_ = 0;
    return true;
}

// Returns the whole frames stored; a result below `frames` is how the caller learns of a failure,
// so WriteAll's own result is not needed.
uint64_t RmTakeWavFile::write_frames(const float* interleaved, uint64_t frames) {
    if (fd_ < 0 || interleaved == nullptr || frames == 0) return 0;
    size_t done = 0;
    WriteAll(fd_, interleaved, static_cast<size_t>(frames * kBytesPerFrame), done);
    const uint64_t whole = done / kBytesPerFrame;
    if (whole * kBytesPerFrame != done) {
        // A torn frame would shift every later frame by a channel: cut the file back to whole frames.
        const off_t keep = static_cast<off_t>(kWavHeaderBytes + (frames_ + whole) * kBytesPerFrame);
        // The seek matters as much as the cut: the offset would otherwise stay past the new end
        // and the next write would leave a gap. With 100 frames stored and 20 more bytes written,
        // 2 frames count and the file is cut to 44 + 102 * 8 = 860 bytes.
        if (::ftruncate(fd_, keep) == 0) ::lseek(fd_, keep, SEEK_SET);
    }
    frames_ += whole;
    return whole;
}

// May be called repeatedly: once closed it returns true without touching anything, so the
// destructor can follow an explicit close.
bool RmTakeWavFile::close() {
    if (fd_ < 0) return true;
    const uint64_t data_bytes = frames_ * kBytesPerFrame;
    // Sizes beyond the 32-bit fields are written as their largest value.
    const uint32_t data32 = data_bytes > 0xFFFFFFFFull - kWavHeaderBytes ? 0xFFFFFFFFu - kWavHeaderBytes
                                                                         : static_cast<uint32_t>(data_bytes);
    unsigned char riff[4];
    unsigned char data[4];
    // The RIFF size counts everything after its own 8 bytes: 1000 frames give 8000 data bytes and
    // 8036 here. The cap on data32 leaves room for this addition without wrapping.
    PutU32(riff, data32 + kWavHeaderBytes - 8);
    PutU32(data, data32);
    bool ok = PwriteAll(fd_, riff, 4, 4) && PwriteAll(fd_, data, 4, 40);
    if (::close(fd_) != 0) ok = false;
    fd_ = -1;
    return ok;
}

// Resets the counters, rebuilds both queues and reserves the first block. No writer may be
// running, since it would still be using the queues replaced here; start_rm_take stops it first.
bool Track::prepare_rm_capture(int sample_rate) {
    rm_capture_sample_rate = sample_rate < 1 ? 44100 : sample_rate;
    rm_capture_written_frames.store(0);
    rm_capture_dropped_frames.store(0);
    rm_capture_issue_mask.store(0);
    rm_current_block.store(-1);
    rm_current_block_frames.store(0);
    constexpr size_t kFloats = static_cast<size_t>(kRmCaptureBlockFrames) * 2;
    if (rm_capture_blocks.size() != static_cast<size_t>(kRmCaptureBlockCount)) {
        rm_capture_blocks.clear();
        rm_capture_blocks.resize(kRmCaptureBlockCount);
    }
    // Blocks of the right size keep their memory and old samples from the previous take. That is
    // harmless because the writer reads only the frame count sent with each block.
    for (std::vector<float>& block : rm_capture_blocks) {
        if (block.size() != kFloats) block.assign(kFloats, 0.0f);
    }
    rm_free_blocks = std::make_unique<RmCaptureQueue>(kRmCaptureQueueCells);
    rm_filled_blocks = std::make_unique<RmCaptureQueue>(kRmCaptureQueueCells);
    // A free-queue entry is a bare block index with the upper 32 bits zero; only filled-queue
    // entries carry a frame count there.
    for (uint64_t i = 0; i < static_cast<uint64_t>(kRmCaptureBlockCount); ++i) {
        uint64_t payload = i;
        if (!rm_free_blocks->try_push(payload)) return false;
    }
    // One block is taken out in advance, so capture has somewhere to write from its first frame.
    uint64_t first = 0;
    if (!rm_free_blocks->try_pop(first)) return false;
    const uint32_t index = static_cast<uint32_t>(first & 0xFFFFFFFFu);
    if (index >= rm_capture_blocks.size()) return false;
    rm_current_block.store(static_cast<int>(index));
    rm_current_block_frames.store(0);
    return true;
}

std::string Track::rm_take_path() const {
    // Takes live in a private folder of the per-user folder, so a reboot or another user cannot take
    // them away; no take is started when that folder cannot be had.
    const std::filesystem::path folder = GetPrivatePerUserSubfolder("RmTakes");
    if (folder.empty()) return {};
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return (folder / RmTakeFileName(id, ms)).string();
}

// Starts the writer and waits until it reports running or failed. The flags are reset before the
// thread exists, because a later reset could erase what the thread has already reported.
bool Track::start_rm_capture_writer_nonrt(const std::string& path, int sample_rate) {
    rm_writer_stop.store(false);
    rm_writer_running.store(false);
    rm_writer_failed.store(false);
    try {
        rm_writer_thread = std::thread(&Track::rm_capture_writer_main, this, path, sample_rate);
    } catch (const std::exception& e) {
        QV_LOG_AS(3, 1) << "[RM] Failed to start capture writer thread for track " << id << ": " << e.what()
                        << std::endl;
        rm_capture_issue_mask.fetch_or(2);
        rm_writer_failed.store(true);
        return false;
    } catch (...) {
        QV_LOG_AS(3, 1) << "[RM] Failed to start capture writer thread for track " << id << ": " << std::endl;
        rm_capture_issue_mask.fetch_or(2);
        rm_writer_failed.store(true);
        return false;
    }
    // Up to 500 polls of at least 1 ms each, so a stalled open holds the caller for half a second
    // or more.
    for (int i = 0; i < 500; ++i) {
        if (rm_writer_running.load(std::memory_order_acquire)) return true;
        if (rm_writer_failed.load(std::memory_order_acquire)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The thread is joined even on a timeout, so no writer outlives a failed start and touches
    // queues that the next preparation replaces.
    rm_capture_issue_mask.fetch_or(2);
    rm_writer_stop.store(true);
    if (rm_writer_thread.joinable()) rm_writer_thread.join();
    return rm_writer_running.load();
}

// Drains filled blocks into the file and hands each one back to the free queue, until a stop is
// requested and the queue is empty. The path is taken by value, so the thread does not depend on
// the caller's string.
void Track::rm_capture_writer_main(Track* track, std::string path, int sample_rate) {
    Track& t = *track;
    try {
        const std::filesystem::path file(path);
        if (file.has_parent_path()) {
            std::error_code ec;
            std::filesystem::create_directories(file.parent_path(), ec);
        }
        RmTakeWavFile wav;
        if (!wav.open(path, sample_rate)) {
            MarkWriterError(t);
            t.rm_writer_running.store(false);
            return;
        }
        // Set only after the header is on disk, so a successful start means that the file exists.
        t.rm_writer_running.store(true, std::memory_order_release);
        for (;;) {
            // Read before draining: every block pushed before the stop request is then seen below.
            const bool stop_seen = t.rm_writer_stop.load(std::memory_order_acquire);
            bool popped_any = false;
            uint64_t payload = 0;
            while (t.rm_filled_blocks && t.rm_filled_blocks->try_pop(payload)) {
                popped_any = true;
                // The low half is the block index, the high half its frame count: 512 frames in
                // block 3 arrive as 0x20000000003.
                const uint32_t index = static_cast<uint32_t>(payload & 0xFFFFFFFFu);
                const uint32_t frames = static_cast<uint32_t>(payload >> 32);
                if (index >= t.rm_capture_blocks.size()) continue;
                const std::vector<float>& block = t.rm_capture_blocks[index];
                if (frames > 0 && block.size() >= static_cast<size_t>(frames) * 2) {
                    const uint64_t written = wav.write_frames(block.data(), frames);
                    t.rm_capture_written_frames.fetch_add(written, std::memory_order_acq_rel);
                    // The writer carries on after a short write so that blocks keep circulating.
                    // If 300 of 512 frames are stored, 212 are added to the dropped count.
                    if (written < frames) {
                        t.rm_capture_dropped_frames.fetch_add(static_cast<int>(frames - written));
                        MarkWriterError(t);
                    }
                }
                // The block goes back only after its samples are written; returned earlier, it
                // could be refilled while still being read.
                uint64_t free_payload = index;
                if (!t.rm_free_blocks || !t.rm_free_blocks->try_push(free_payload)) {
                    t.rm_capture_dropped_frames.fetch_add(static_cast<int>(frames));
                    MarkWriterError(t);
                }
            }
            // Nothing is pushed once the stop is requested (capture was cleared and the tail flushed
            // before), so an empty pass after seeing the stop means everything is written.
            if (stop_seen && !popped_any) break;
            if (!popped_any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!wav.close()) MarkWriterError(t);
    } catch (const std::exception& e) {
        // By now unwinding has destroyed `wav`, whose destructor patches the header for the frames
        // stored so far and closes the descriptor.
        QV_LOG_AS(3, 1) << "[RM] capture writer failed for track " << t.id << ": " << e.what() << std::endl;
        MarkWriterError(t);
    }
    t.rm_writer_running.store(false);
}

// Does not flush the block being filled; end_rm_take does that itself before stopping. The file is
// removed only after the join, when the writer has closed it.
void Track::stop_rm_capture_writer(bool delete_file) {
    rm_writer_stop.store(true);
    if (rm_writer_thread.joinable()) {
        if (rm_writer_thread.get_id() == std::this_thread::get_id()) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
        rm_writer_thread.join();
    }
    rm_writer_running.store(false);
    if (delete_file && !rm_take_file.empty()) {
        std::error_code ec;
        std::filesystem::remove(rm_take_file, ec);
    }
}

// Hands the partly filled last block to the writer. The exchanges take the block out of use, so a
// second call finds nothing and returns true. It can sleep while the queue is full, so it must not
// run inside a block.
bool Track::flush_rm_capture_block() {
    const int index = rm_current_block.exchange(-1);
    const int frames = rm_current_block_frames.exchange(0);
    if (index < 0 || static_cast<size_t>(index) >= rm_capture_blocks.size() || frames <= 0) return true;
    if (!rm_filled_blocks) {
        rm_capture_dropped_frames.fetch_add(frames);
        rm_capture_issue_mask.fetch_or(2);
        return false;
    }
    // Packs the pair the way rm_capture_writer_main unpacks it. Going through uint32_t keeps a
    // sign from spreading into the other half.
    const uint64_t payload = static_cast<uint64_t>(static_cast<uint32_t>(index)) |
                             (static_cast<uint64_t>(static_cast<uint32_t>(frames)) << 32);
    for (int i = 0; i < 500; ++i) {
        uint64_t cell = payload;
        if (rm_filled_blocks->try_push(cell)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    rm_capture_dropped_frames.fetch_add(frames);
    rm_capture_issue_mask.fetch_or(2);
    uint64_t back = static_cast<uint64_t>(static_cast<uint32_t>(index));
    if (rm_free_blocks) rm_free_blocks->try_push(back);
    return false;
}

// Stops any earlier writer, settles the rate, prepares the pool and starts the writer, in that
// order. A failure at any step leaves the track neither capturing nor recording, with that state
// published.
void Track::start_rm_take() {
    // A path still set here belongs to a take that never reached its end, so its file is deleted.
    stop_rm_capture_writer(true);
    int rate = song != nullptr ? TruncatedRate(song->engine().audio_server()->getSampleRate()) : 0;
    if (rate <= 0 && song != nullptr && song->audio_config != nullptr)
        rate = TruncatedRate(song->audio_config->getSampleRate());
    if (rate <= 0 && audio_config != nullptr) rate = TruncatedRate(audio_config->getSampleRate());
    if (rate <= 0) rate = 44100;
    if (!prepare_rm_capture(rate)) {
        QV_LOG_AS(3, 1) << "[RM] Failed to prepare capture state for track " << id << std::endl;
        rm_take_file.clear();
        rm_capturing = false;
        set_recording_state(false);
        publish_state();
        return;
    }
    rm_take_file = rm_take_path();
    if (!rm_take_file.empty() && start_rm_capture_writer_nonrt(rm_take_file, rate)) {
        // Capture is switched on only once the writer runs, so filled blocks have a consumer from
        // the start.
        rm_capturing = true;
        set_recording_state(true);
        publish_state();
        return;
    }
    QV_LOG_AS(3, 1) << "[RM] Failed to start capture writer for track " << id << std::endl;
    // The writer never created a file it was refused; only a file this start made may be removed.
    const bool file_made = rm_writer_running.load();
    stop_rm_capture_writer(file_made);
    rm_take_file.clear();
    rm_capturing = false;
    set_recording_state(false);
    publish_state();
}

// Finishes the take if one is active, then stops the track and zeroes its meters whether or not
// there was a take.
void Track::end_rm_take() {
    if (playing || recording) bump_state_epoch();
    TrackSession* s = song;
    if (rm_capturing || recording) {
        // The order is fixed: stop capturing, flush the tail, then request the stop. A block
        // pushed after the request could be missed by the writer's last pass.
        rm_capturing = false;
        set_recording_state(false);
        flush_rm_capture_block();
        rm_writer_stop.store(true);
        // After the join the frame count is final and the header sizes are patched, which the
        // import below relies on.
        if (rm_writer_thread.joinable()) rm_writer_thread.join();
        rm_writer_running.store(false);
        const uint64_t written = rm_capture_written_frames.load();
        // Capped rather than cast, because a count of exactly 4294967296 would become 0 and the
        // take would be deleted as empty.
        const uint32_t n = written > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(written);
        if (n == 0) {
            if (!rm_take_file.empty()) {
                std::error_code ec;
                std::filesystem::remove(rm_take_file, ec);
            }
        } else if (s != nullptr && !rm_take_file.empty()) {
            AudioClip* clip = s->import_AudioClip(rm_take_file, -1);
            // The counter advances only for imported takes: the third on track 2 is named
            // "RM_Take_T2_3". When the import fails the file stays on disk and its path is logged.
            if (clip != nullptr) {
                ++rm_take_counter;
                clip->name = "RM_Take_T" + std::to_string(id) + "_" + std::to_string(rm_take_counter);
                bool listed = false;
                for (int clip_id : rm_take_clip_ids) listed = listed || clip_id == clip->id;
                if (!listed) rm_take_clip_ids.push_back(clip->id);
            } else {
                QV_LOG_AS(3, 1) << "[RM] Failed to import captured take for track " << id << " from '"
                                << rm_take_file << "'" << std::endl;
            }
        }
        // Without this, the next start_rm_take would delete the finished take's file through
        // stop_rm_capture_writer(true).
        rm_take_file.clear();
    }
    if (playing) set_playing(false);
    set_stopped(true);
    for (size_t i = 0; i < 4; ++i) std::atomic_ref<float>(meters[i]).store(0.0f);
    publish_state();
}

void Track::clear_rm_capture_status() {
    rm_capture_dropped_frames.store(0);
    rm_capture_issue_mask.store(0);
}

// Overwrites both values, whereas the capture code adds to the count and ORs into the mask.
void Track::set_rm_capture_status(int dropped_frames, int issue_mask) {
    rm_capture_dropped_frames.store(dropped_frames);
    rm_capture_issue_mask.store(issue_mask);
}
