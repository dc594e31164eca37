// The live stream's external encoder. Runs on the recorder's capture thread; the target check also
// runs on the user-interface thread inside startLive.
#include "video/live_encoder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/folders.h"

// Vets the ingest target, finds and starts an ffmpeg child, and feeds it uncompressed pictures and
// sound as one open-ended AVI stream through a pipe. The constructor does the whole start and
// sends the stream header; after that the audio and video writers each emit a chunk header and
// then its data through WriteLivePipeChunk. Chunks must follow one another whole, so the calls
// belong on one thread, and a failed write leaves a stream that cannot be continued.
// finishAfterStop ends the child by end of input, close by force if it must.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// A cancelled write and a broken pipe both carry this text, so the message alone does not tell a
// stop from a lost encoder.
constexpr const char* kPipeClosed = "YouTube LIVE encoder pipe closed (connection/codec error)";

// Uppercase, ':', '@', '%' and '[' are left out, so a host with user details, escapes, another
// port or an IPv6 literal fails.
bool IsHostChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A missing path means "not here" and lets the search go on. Any other stat failure, such as a
// folder that may not be entered, throws and ends the search in FindFfmpegExecutable. The
// regular-file test refuses a folder named ffmpeg, which would often carry the execute bit.
bool IsExecutableFile(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        throw std::runtime_error(std::string("Cannot look for ffmpeg: ") + std::strerror(errno));
    }
    return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Lowest byte first, as RIFF wants it on any host: 40 becomes 28 00 00 00 in hex.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
// Copies exactly four characters, so id must have at least four; no terminator is written.
void PutId(std::vector<uint8_t>& out, const char* id) { out.insert(out.end(), id, id + 4); }

// A chunk or list assembled from its contents, so its size follows from them.
std::vector<uint8_t> Chunk(const char* id, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    PutId(out, id);
    Put32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    // RIFF chunks start at even offsets. The pad byte is not counted in the size field: 5 data
    // bytes give size 5 and 14 bytes of output.
    if (data.size() % 2 != 0) out.push_back(0);
    return out;
}
// The type counts as content, so the size field is 4 plus the length of the parts.
std::vector<uint8_t> List(const char* type, std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> body;
    PutId(body, type);
    for (const auto& p : parts) body.insert(body.end(), p.begin(), p.end());
    return Chunk("LIST", body);
}

// rate divided by scale is the number of units per second: 30/1 for video at 30 fps, 192000/4 =
// 48000 for audio at 48 kHz. A sampleSize of 0 makes each chunk one unit, a picture; with 4, units
// are counted from the bytes.
std::vector<uint8_t> StreamHeader(const char* type, const char* handler, uint32_t scale, uint32_t rate,
                                  uint32_t suggested, uint32_t sampleSize, int16_t right, int16_t bottom) {
    std::vector<uint8_t> h;
    PutId(h, type);
    if (handler != nullptr) {
        PutId(h, handler);
    } else {
        Put32(h, 0);
    }
    Put32(h, 0);  // flags
    Put16(h, 0);  // priority
    Put16(h, 0);  // language
    Put32(h, 0);  // initial frames
    Put32(h, scale);
    Put32(h, rate);
    Put32(h, 0);  // start
    Put32(h, 0);  // length
    Put32(h, suggested);
    Put32(h, 0xFFFFFFFFu);  // quality
    Put32(h, sampleSize);
    Put16(h, 0);
    Put16(h, 0);
    Put16(h, static_cast<uint16_t>(right));
    Put16(h, static_cast<uint16_t>(bottom));
    return h;
}

}  // namespace

// After a stop the waits can add up: 5000 ms in finishAfterStop, then 250 + 1000 ms in close,
// about 6250 ms in all.
int LiveEncoderProcess::graceMs = 250;
int LiveEncoderProcess::killWaitMs = 1000;
int LiveEncoderProcess::stopWaitMs = 5000;

// The path is compared whole, so a query, a further segment or a key after it fails.
bool LiveIngestUrl(std::string_view url, std::string_view hostSuffix) {
    constexpr std::string_view kScheme = "rtmps://";
    if (hostSuffix.empty()) return false;
    if (url.substr(0, kScheme.size()) != kScheme || url.size() <= kScheme.size()) return false;
    const std::string_view rest = url.substr(kScheme.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view host = rest.substr(0, slash);
    const std::string_view path = rest.substr(slash);
    // Cut before the suffix test, which would otherwise compare against the port digits.
    if (host.size() >= 5 && host.substr(host.size() - 4) == ":443") host.remove_suffix(4);
    if (host.size() <= hostSuffix.size() || host.substr(host.size() - hostSuffix.size()) != hostSuffix)
        return false;
    if (!std::all_of(host.begin(), host.end(), IsHostChar)) return false;
    return path == "/live2" || path == "/live2/";
}

// The set has no '/', '?', '&', '%' or space, so a key cannot change the structure of a URL it is
// placed in.
bool IsValidLiveStreamKey(std::string_view key) {
    if (key.empty() || key.size() > 200) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

fs::path FindFfmpegExecutable() {
    const fs::path own = GetExecutablePath();
    if (!own.empty()) {
        const fs::path beside = own.parent_path() / "ffmpeg";
        if (IsExecutableFile(beside)) return beside;
    }
    const char* search = std::getenv("PATH");
    if (search == nullptr) return {};
    std::string_view rest(search);
    // Takes one entry per round; when no colon is left, the rest is the last entry. With "/a:b:/c"
    // it tries /a/ffmpeg, skips the relative b and tries /c/ffmpeg.
    while (true) {
        const size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // An empty entry would mean the current folder: never taken, so no file there can pose as the
        // encoder.
        if (!dir.empty() && dir.front() == '/') {
            const fs::path candidate = fs::path(std::string(dir)) / "ffmpeg";
            if (IsExecutableFile(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

std::vector<std::string> LiveEncoderArguments(const std::string& encoderPath, int32_t sampleRate,
                                              const VideoCaptureSettings& settings,
                                              const std::string& targetUrl) {
    // The live bitrate is capped at 8 Mbps: a setting of 12 gives 8000k for -b:v and -maxrate and
    // 16000k for -bufsize, two seconds' worth. The key frame interval is two seconds as well, 60
    // frames at 30 fps.
    const uint32_t v = std::min(static_cast<uint32_t>(settings.bitrateMbps), 8u) * 1000u;
    const std::string fps = std::to_string(settings.fps);
    return {encoderPath, "-hide_banner", "-loglevel", "error", "-nostdin", "-thread_queue_size", "128", "-f",
            "avi", "-i", "pipe:0", "-map", "0:v:0", "-map", "0:a:0", "-c:v", "libx264", "-preset", "veryfast",
            "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-b:v", std::to_string(v) + "k", "-maxrate",
            std::to_string(v) + "k", "-bufsize", std::to_string(2 * v) + "k", "-g",
            std::to_string(2 * settings.fps), "-r", fps, "-c:a", "aac", "-ar", std::to_string(sampleRate),
            "-ac", "2", "-b:a", std::to_string(settings.audioKbps) + "k", "-f", "flv",
            // The stream key travels in this connection: the ingest server must prove who it is.
            "-tls_verify", "1", "-ca_file", kSystemCaFile, targetUrl};
}

// The chunk writers must send just what is declared here: uncompressed 32-bit pictures and 16-bit
// stereo sound. fps is a divisor below, so it must not be 0.
std::vector<uint8_t> BuildLiveAviHeader(int32_t sampleRate, int32_t width, int32_t height, int32_t fps) {
    const uint32_t w = static_cast<uint32_t>(width);
    const uint32_t h = static_cast<uint32_t>(height);
    const uint32_t rate = static_cast<uint32_t>(sampleRate);
    const uint32_t f = static_cast<uint32_t>(fps);
    const uint32_t frameBytes = w * h * 4;

    std::vector<uint8_t> avih;
    // At 30 fps the first value is 33333 microseconds per frame. The total frame count stays 0
    // because the length is not known yet; the 2 is the number of streams.
    for (uint32_t v : {1000000u / f, f * frameBytes, 0u, 0u, 0u, 0u, 2u, frameBytes, w, h, 0u, 0u, 0u, 0u}) {
        Put32(avih, v);
    }
    std::vector<uint8_t> bitmap;
    Put32(bitmap, 40);
    Put32(bitmap, w);
    // A positive height marks the rows as stored bottom first.
    Put32(bitmap, h);
    Put16(bitmap, 1);
    Put16(bitmap, 32);
    for (uint32_t v : {0u, frameBytes, 0u, 0u, 0u, 0u}) Put32(bitmap, v);
    std::vector<uint8_t> wave;
    // Format 1 is PCM, here with 2 channels. A stereo frame takes 2 x 2 = 4 bytes, so 48000 Hz
    // gives 192000 bytes a second.
    Put16(wave, 1);
    Put16(wave, 2);
    Put32(wave, rate);
    Put32(wave, rate * 4);
    Put16(wave, 4);
    Put16(wave, 16);

    const std::vector<uint8_t> hdrl = List(
        "hdrl",
        {Chunk("avih", avih),
         List("strl", {Chunk("strh", StreamHeader("vids", "DIB ", 1, f, frameBytes, 0,
                                                  static_cast<int16_t>(width), static_cast<int16_t>(height))),
                       Chunk("strf", bitmap)}),
         List("strl", {Chunk("strh", StreamHeader("auds", nullptr, 4, rate * 4, rate * 4, 4, 0, 0)),
                       Chunk("strf", wave)})});
    std::vector<uint8_t> out;
    PutId(out, "RIFF");
    // A pipe cannot be rewound to fill in the real length, so the RIFF and movi sizes hold the
    // largest value instead.
    Put32(out, 0xFFFFFFFFu);
    PutId(out, "AVI ");
    out.insert(out.end(), hdrl.begin(), hdrl.end());
    PutId(out, "LIST");
    Put32(out, 0xFFFFFFFFu);
    PutId(out, "movi");
    return out;
}

int16_t ConvertSampleToInt16(float value) {
    // A NaN would pass both bounds and its conversion to an integer is undefined: it becomes silence.
    if (std::isnan(value)) return 0;
    const float held = value >= 1.0f ? 1.0f : (value < -1.0f ? -1.0f : value);
    // The scale is symmetric: 1 gives 32767 and -1 gives -32767, so -32768 does not occur.
    return static_cast<int16_t>(std::lrint(held * 32767.0f));
}

LiveEncoderProcess::LiveEncoderProcess(int32_t sampleRate, int32_t width, int32_t height,
                                       const VideoCaptureSettings& settings, const std::string& targetUrl,
                                       int cancelFd)
    : cancelFd_(cancelFd), sampleRate_(sampleRate), width_(width), height_(height), fps_(settings.fps) {
    try {
        const fs::path encoder = FindFfmpegExecutable();
        if (encoder.empty())
            throw std::runtime_error("YouTube LIVE requires ffmpeg next to Quillvar or in PATH");
        // Close-on-exec keeps both ends out of other programs this process starts. A stray copy of
        // the write end would hold the encoder's input open after close, and the encoder would not
        // see the end of the stream.
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("Cannot create LIVE media pipe");
        // Stored at once so that close finds it after a later failure. Non-blocking mode keeps a
        // write from stalling on a full pipe; the waiting happens in poll, which also watches
        // cancelFd_.
        pipeWrite_ = fds[1];
        const int pipeRead = fds[0];
        ::fcntl(pipeWrite_, F_SETFL, ::fcntl(pipeWrite_, F_GETFL) | O_NONBLOCK);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeRead, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // A started program inherits the signal mask and the ignored signals. The child gets an
        // empty mask and default handling of these four, whatever the capture thread has set.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<std::string> args =
            LiveEncoderArguments(encoder.string(), sampleRate, settings, targetUrl);
        // argv points into the strings of args, so args may not change or go away before
        // posix_spawn returns.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, encoder.c_str(), &actions, &attributes, argv.data(), environ);
        // This cleanup runs whether or not the start worked. The parent's read end goes too: were
        // it kept, a dead encoder would not break the pipe and writes would wait on a full one.
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(pipeRead);
        // The arguments hold the stream key.
        for (std::string& a : args) std::fill(a.begin(), a.end(), '\0');
        // posix_spawn returns its error instead of setting errno. process_ stays 0 on failure, so
        // close has no child to wait for.
        if (spawned != 0) throw std::runtime_error("Cannot start FFmpeg LIVE encoder");
        process_ = pid;

        const std::vector<uint8_t> header = BuildLiveAviHeader(sampleRate, width, height, fps_);
        WriteLivePipeChunk(header.data(), header.size());
    } catch (...) {
        // A constructor that throws does not run the destructor, so the pipe and the child are
        // ended here.
        close();
        throw;
    }
}

LiveEncoderProcess::~LiveEncoderProcess() { close(); }

void LiveEncoderProcess::WriteLivePipeChunk(const void* bytes, size_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        if (pipeWrite_ < 0) throw std::runtime_error(kPipeClosed);
        // Without a cancel descriptor only the first entry is polled. The wait has no time limit,
        // so a stalled encoder holds the caller until it reads, exits or the write is cancelled.
        pollfd fds[2] = {{pipeWrite_, POLLOUT, 0}, {cancelFd_, POLLIN, 0}};
        const int ready = ::poll(fds, cancelFd_ >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(kPipeClosed);
        }
        // A stop cancels the write in progress; the capture thread turns the failure into a normal end.
        if (cancelFd_ >= 0 && (fds[1].revents & POLLIN) != 0) throw std::runtime_error(kPipeClosed);
        // With POLLOUT also set the write is tried, and its own result decides.
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLOUT) == 0) {
            throw std::runtime_error(kPipeClosed);
        }
        // May take only part of the data; the loop goes on from there. EAGAIN means the pipe had
        // no room after all and leads back to the wait.
        const ssize_t n = ::write(pipeWrite_, p, std::min<size_t>(count, 65536));
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) throw std::runtime_error(kPipeClosed);
        p += n;
        count -= static_cast<size_t>(n);
    }
}

void LiveEncoderProcess::WriteLiveChunkHeader(const char id[4], uint32_t size) {
    uint8_t header[8];
    std::memcpy(header, id, 4);
    for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    WriteLivePipeChunk(header, sizeof header);
}

// samples holds two interleaved channels, 2 x frames values. 512 frames become 1024 samples and
// 2048 bytes; the size is a multiple of 4, so no pad byte is due.
void LiveEncoderProcess::WriteLiveAudioChunk(const float* samples, uint32_t frames) {
    if (frames == 0) return;
    convert_.resize(static_cast<size_t>(frames) * 2);
    for (size_t i = 0; i < convert_.size(); ++i) convert_[i] = ConvertSampleToInt16(samples[i]);
    WriteLiveChunkHeader("01wb", frames * 4);
    WriteLivePipeChunk(convert_.data(), convert_.size() * sizeof(int16_t));
    audioFramesWritten += frames;
}

// In AVI a picture's time is its position in the stream, so each index needs a chunk. With 3
// written and frameIndex 5, empty chunks fill 3 and 4, then picture 5 follows and the count is 6.
// An index already written is dropped.
void LiveEncoderProcess::WriteLiveVideoFrame(const uint8_t* frame, uint64_t frameIndex) {
    if (frameIndex < videoFramesWritten) return;
    while (videoFramesWritten < frameIndex) {
        WriteLiveChunkHeader("00db", 0);
        ++videoFramesWritten;
    }
    const uint32_t size = static_cast<uint32_t>(width_) * static_cast<uint32_t>(height_) * 4;
    WriteLiveChunkHeader("00db", size);
    WriteLivePipeChunk(frame, size);
    ++videoFramesWritten;
}

// Polls every 5 ms, and at least once even when ms is 0. On success process_ becomes 0, so a
// process number the system may hand out again is not waited for or killed later. ECHILD means
// there is no such child left to collect; it counts as ended, with status -1.
bool LiveEncoderProcess::waitForExit(int ms, int* status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        int st = 0;
        const pid_t r = ::waitpid(process_, &st, WNOHANG);
        if (r == process_ || (r < 0 && errno == ECHILD)) {
            if (status != nullptr) *status = r == process_ ? st : -1;
            process_ = 0;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Closing the pipe is the end of input that lets the encoder flush and leave by itself. The result
// is the raw waitpid value: 0 for exit code 0, but 256 for exit code 1. After a timeout process_
// stays set, so close can still end the child.
int LiveEncoderProcess::finishAfterStop() {
    if (pipeWrite_ >= 0) {
        ::close(pipeWrite_);
        pipeWrite_ = -1;
    }
    if (process_ <= 0) return -1;
    int status = 0;
    if (!waitForExit(stopWaitMs, &status)) return -1;
    return status;
}

// Once the child is collected, a further call does nothing. If even the kill is not confirmed in
// time, process_ stays set and the next call tries again.
void LiveEncoderProcess::close() {
    if (pipeWrite_ >= 0) {
        ::close(pipeWrite_);
        pipeWrite_ = -1;
    }
    if (process_ > 0 && !waitForExit(graceMs, nullptr)) {
        ::kill(process_, SIGKILL);
        waitForExit(killWaitMs, nullptr);
    }
}
