// Audio file loading through libsndfile, from a path or from bytes in memory. libsndfile (with the
// codec libraries it brings) is loaded by the first decode, not at start-up: a session that imports
// nothing never maps it. Runs on the caller's thread; keeps no state beyond the loaded library. Nothing a
// file claims is trusted for an allocation: the header's counts are checked against the limits, the samples
// are read in blocks and the result holds exactly the frames that were decoded.
#include "media_files/audio_file_loader.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

#include "foundation/regular_file.h"
#include "platform/shared_library.h"

namespace {

enum class FileKind { kWav, kFlac, kMp3 };

constexpr sf_count_t kReadBlockFrames = 16384;

struct SndfileLibrary {
    decltype(&::sf_open_fd) open_fd = nullptr;
    decltype(&::sf_open_virtual) open_virtual = nullptr;
    decltype(&::sf_readf_float) readf_float = nullptr;
    decltype(&::sf_strerror) strerror = nullptr;
    decltype(&::sf_close) close = nullptr;
};

// The loaded library, or null with `error` saying why it cannot be used; a failed load is tried
// again by the next decode.
const SndfileLibrary* Sndfile(std::string& error) {
    static std::mutex mutex;
    // Never destroyed: a decode may still run on another thread while static destruction runs.
    static SharedLibrary* const library = new SharedLibrary();
    static SndfileLibrary entries;
    static bool complete = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (!complete) {
        std::string why;
        complete = library->open({"libsndfile.so.1"}, why) &&
                   library->resolve(entries.open_fd, "sf_open_fd", why) &&
                   library->resolve(entries.open_virtual, "sf_open_virtual", why) &&
                   library->resolve(entries.readf_float, "sf_readf_float", why) &&
                   library->resolve(entries.strerror, "sf_strerror", why) &&
                   library->resolve(entries.close, "sf_close", why);
        if (!complete) error = "audio decoding is unavailable (" + why + ")";
    }
    return complete ? &entries : nullptr;
}

const char* FormatNameOf(FileKind kind) {
    switch (kind) {
        case FileKind::kWav:
            return "WAV";
        case FileKind::kFlac:
            return "FLAC";
        case FileKind::kMp3:
            return "MP3";
    }
    return "";
}

// The message the loader of each kind writes when the file cannot be opened or decoded at all.
// FLAC has none of its own.
void ReportOpenFailure(FileKind kind) {
    if (kind == FileKind::kWav) {
        std::fputs("Error: No se pudo abrir el archivo WAV.\n", stderr);
    } else if (kind == FileKind::kMp3) {
        std::fputs("Error: No se pudo cargar el archivo MP3.\n", stderr);
    }
}

bool ContainerMatches(FileKind kind, int sf_format) {
    const int major = sf_format & SF_FORMAT_TYPEMASK;
    switch (kind) {
        case FileKind::kWav:
            return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
        case FileKind::kFlac:
            return major == SF_FORMAT_FLAC;
        case FileKind::kMp3:
            return major == SF_FORMAT_MPEG;
    }
    return false;
}

int BitsPerSampleOf(int sf_format) {
    switch (sf_format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
            return 8;
        case SF_FORMAT_PCM_16:
            return 16;
        case SF_FORMAT_PCM_24:
            return 24;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
            return 32;
        case SF_FORMAT_DOUBLE:
            return 64;
        case SF_FORMAT_IMA_ADPCM:
        case SF_FORMAT_MS_ADPCM:
            return 4;
        default:
            return 0;
    }
}

// Only ever holds a file opened through the loaded library.
struct SndfileCloser {
    void operator()(SNDFILE* f) const {
        std::string unused;
        if (f != nullptr) {
            if (const SndfileLibrary* sndfile = Sndfile(unused)) sndfile->close(f);
        }
    }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// Read-only virtual file over a caller's bytes.
struct MemorySource {
    const unsigned char* data = nullptr;
    sf_count_t size = 0;
    sf_count_t pos = 0;
};

sf_count_t MemGetLength(void* user) { return static_cast<MemorySource*>(user)->size; }

sf_count_t MemSeek(sf_count_t offset, int whence, void* user) {
    auto* src = static_cast<MemorySource*>(user);
    sf_count_t base = 0;
    switch (whence) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = src->pos;
            break;
        case SEEK_END:
            base = src->size;
            break;
        default:
            return -1;
    }
    // Offsets come from file headers; guard the sum before forming it.
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
        return -1;
    }
    src->pos = base + offset;  // past the end is allowed; reads there return nothing
    return src->pos;
}

sf_count_t MemRead(void* dst, sf_count_t count, void* user) {
    auto* src = static_cast<MemorySource*>(user);
    if (count <= 0 || src->pos >= src->size) {
        return 0;
    }
    const sf_count_t n = std::min(count, src->size - src->pos);
    std::memcpy(dst, src->data + src->pos, static_cast<size_t>(n));
    src->pos += n;
    return n;
}

sf_count_t MemWrite(const void*, sf_count_t, void*) { return 0; }

sf_count_t MemTell(void* user) { return static_cast<MemorySource*>(user)->pos; }

// Whether a WAV file's "data" chunk states more bytes than the file holds after it. libsndfile
// quietly shortens such a chunk to the bytes present, so the cut is only seen in the header itself.
// `read_at` reads `n` bytes at an offset, false when it cannot. A size of 0 or 0xFFFFFFFF is what
// streaming writers leave when the length is unknown, not a claim.
bool WavDataChunkCutShort(const std::function<bool(int64_t, unsigned char*, size_t)>& read_at,
                          int64_t byte_size) {
    unsigned char head[12];
    if (byte_size < 12 || !read_at(0, head, sizeof head)) return false;
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return false;
    int64_t offset = 12;
    // A damaged file may chain chunks for ever; the data chunk follows a handful of others.
    for (int chunks = 0; chunks < 64 && offset + 8 <= byte_size; ++chunks) {
        unsigned char chunk[8];
        if (!read_at(offset, chunk, sizeof chunk)) return false;
        const uint32_t size = uint32_t{chunk[4]} | uint32_t{chunk[5]} << 8 | uint32_t{chunk[6]} << 16 |
                              uint32_t{chunk[7]} << 24;
        if (std::memcmp(chunk, "data", 4) == 0) {
            return size != 0 && size != 0xFFFFFFFFu && offset + 8 + int64_t{size} > byte_size;
        }
        offset += 8 + int64_t{size} + (size & 1u);
    }
    return false;
}

struct DecodeResult {
    std::vector<float> samples;
    int frames = 0;
    int channels = 0;
    int sample_rate = 0;
};

// Refusals for reasons of our own limits get a line that says which limit, so a user who drops a
// strange file learns more than "could not load".
void Refuse(std::string& error, const std::string& why) {
    error = why;
    std::fprintf(stderr, "Error: audio file refused: %s\n", why.c_str());
}

// Decodes an opened stream. `byte_size` (0 when unknown) bounds the first reservation and gives the
// MP3 bit rate.
bool DecodeOpened(const SndfileLibrary& sndfile, SNDFILE* sf, const SF_INFO& sfinfo, FileKind kind,
                  int64_t byte_size, DecodeResult& out, AudioFileInfo* info, std::string& error) {
    if (!ContainerMatches(kind, sfinfo.format)) {
        ReportOpenFailure(kind);
        error = std::string("the content is not a ") + FormatNameOf(kind) + " stream";
        return false;
    }
    if (sfinfo.channels < 1 || sfinfo.channels > kMaxAudioFileChannels) {
        Refuse(error, "it claims " + std::to_string(sfinfo.channels) + " channels (1.." +
                          std::to_string(kMaxAudioFileChannels) + " are accepted)");
        return false;
    }
    if (sfinfo.samplerate < 1 || sfinfo.samplerate > kMaxAudioFileSampleRate) {
        Refuse(error, "it claims a sample rate of " + std::to_string(sfinfo.samplerate) + " Hz (1.." +
                          std::to_string(kMaxAudioFileSampleRate) + " are accepted)");
        return false;
    }
    const int64_t ch = sfinfo.channels;
    int64_t max_frames = kMaxAudioFileSamples / ch;
    // The caller's bound on the length, in the file's own frames.
    int64_t max_duration_frames = max_frames;
    if (info != nullptr && info->maxSeconds > 0.0) {
        const double bound = std::ceil(info->maxSeconds * sfinfo.samplerate);
        if (bound < static_cast<double>(max_frames)) max_duration_frames = static_cast<int64_t>(bound);
    }
    // A count of SF_COUNT_MAX (or a negative one) means the decoder does not know the length yet.
    const bool length_known = sfinfo.frames >= 0 && sfinfo.frames < SF_COUNT_MAX;
    if (length_known && sfinfo.frames > max_frames) {
        Refuse(error, "it claims " + std::to_string(sfinfo.frames) + " frames of " + std::to_string(ch) +
                          " channels (at most " + std::to_string(kMaxAudioFileSamples) +
                          " samples are accepted)");
        return false;
    }
    const auto refuse_duration = [&] {
        Refuse(error, "it lasts more than " + std::to_string(static_cast<int64_t>(info->maxSeconds)) +
                          " seconds, the longest accepted here");
        return false;
    };
    if (length_known && sfinfo.frames > max_duration_frames) return refuse_duration();
    const int64_t memory_bound = info != nullptr ? info->maxDecodedBytes : 0;
    const auto refuse_memory = [&](int64_t needed) {
        info->insufficientMemory = true;
        info->neededBytes = needed;
        Refuse(error, "its samples need " + std::to_string(needed >> 20) + " MiB, more than the " +
                          std::to_string(memory_bound >> 20) + " MiB of memory that can be spared");
        return false;
    };
    // The whole buffer the decode below reserves, read block included.
    const int64_t stated_bytes =
        length_known ? (sfinfo.frames + kReadBlockFrames) * ch * static_cast<int64_t>(sizeof(float)) : 0;
    if (memory_bound > 0 && stated_bytes > memory_bound) return refuse_memory(stated_bytes);

    if (info != nullptr) {
        info->formatName = FormatNameOf(kind);
        info->bitsPerSample = kind == FileKind::kMp3 ? 0 : BitsPerSampleOf(sfinfo.format);
        info->bitrateKbps = 0;
        info->truncated = false;
    }

    // A stated length (already held to the limits and the caller's bound above) is reserved whole:
    // reserving only takes address space, and pages are touched only as frames are decoded, so a
    // header that over-claims costs no memory, while a guess below the real length would grow the
    // buffer by doubling, copying it each time and holding two copies at the end. A FLAC of near
    // silence decodes to a thousand times its size, far past any multiple of the input one could
    // guess. Without a stated length: a generous multiple of the input's size, then grow.
    std::vector<float> samples;
    try {
        int64_t reserve = length_known ? sfinfo.frames * ch : int64_t{1} << 20;
        reserve = std::min(reserve, kMaxAudioFileSamples);
        if (!length_known && byte_size > 0) {
            reserve = std::min(reserve, byte_size * 32 + 65536);
        }
        if (!length_known && memory_bound > 0) {
            reserve = std::min<int64_t>(reserve, memory_bound / static_cast<int64_t>(sizeof(float)));
        }
        // One read block of headroom: the read that finds the end still needs room for a full block,
        // and without it a file of exactly the claimed length would double its buffer at the end.
        samples.reserve(static_cast<size_t>(reserve + kReadBlockFrames * ch));

        int64_t frames_read = 0;
        for (;;) {
            const size_t old_size = samples.size();
            samples.resize(old_size + static_cast<size_t>(kReadBlockFrames * ch));
            const sf_count_t got = sndfile.readf_float(sf, samples.data() + old_size, kReadBlockFrames);
            const sf_count_t kept = std::clamp<sf_count_t>(got, 0, kReadBlockFrames);
            samples.resize(old_size + static_cast<size_t>(kept * ch));
            if (kept == 0) {
                break;
            }
            frames_read += kept;
            // A length that was only estimated (or a header that under-claimed) stops here.
            if (frames_read > max_duration_frames && max_duration_frames < max_frames)
                return refuse_duration();
            const int64_t held_bytes = static_cast<int64_t>(samples.size() * sizeof(float));
            if (memory_bound > 0 && held_bytes > memory_bound) return refuse_memory(held_bytes);
            if (frames_read > max_frames) {
                Refuse(error, "it decodes to more than " + std::to_string(kMaxAudioFileSamples) + " samples");
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        if (kind == FileKind::kWav) {
            std::fputs("Error: No se pudo asignar memoria.\n", stderr);
        }
        error = "not enough memory for the decoded samples";
        if (info != nullptr) info->insufficientMemory = true;
        return false;
    } catch (const std::length_error&) {
        error = "not enough memory for the decoded samples";
        if (info != nullptr) info->insufficientMemory = true;
        return false;
    }

    const int64_t frames = static_cast<int64_t>(samples.size()) / ch;
    // An MP3's stated length is an estimate; a WAV's cut is found in its header by the caller.
    if (info != nullptr && kind == FileKind::kFlac && length_known && frames < sfinfo.frames) {
        info->truncated = true;
    }
    if (frames == 0) {
        ReportOpenFailure(kind);
        error = "no audio frame could be decoded";
        return false;
    }
    // A float file may hold NaN or infinities; one such sample would poison every filter and reverb
    // state it reaches, so it becomes silence here.
    for (float& s : samples) {
        if (!std::isfinite(s)) {
            s = 0.0f;
        }
    }
    if (info != nullptr && kind == FileKind::kMp3 && byte_size > 0) {
        const double seconds = static_cast<double>(frames) / sfinfo.samplerate;
        info->bitrateKbps =
            static_cast<int>(std::lround(static_cast<double>(byte_size) * 8.0 / seconds / 1000.0));
    }
    // Give back a large overshoot (a header that over-claimed, growth past a low estimate); a small
    // one is not worth copying the whole block for. The copy holds the samples twice for a moment,
    // so under a memory bound it is made only when both fit.
    const bool copy_fits =
        memory_bound <= 0 || static_cast<int64_t>(samples.size() * sizeof(float)) * 2 <= memory_bound;
    if (samples.capacity() - samples.size() > samples.size() / 4 && copy_fits) {
        samples.shrink_to_fit();
    }
    out.samples = std::move(samples);
    out.frames = static_cast<int>(frames);
    out.channels = sfinfo.channels;
    out.sample_rate = sfinfo.samplerate;
    return true;
}

std::vector<float> Finish(bool ok, DecodeResult& result, int& frames, int& channels, int& sampleRate,
                          AudioFileInfo* info, const std::string& error) {
    if (!ok) {
        frames = 0;
        channels = 0;
        sampleRate = 0;
        if (info != nullptr) {
            info->error = error.empty() ? std::string("the file could not be decoded") : error;
            info->truncated = false;
        }
        return {};
    }
    frames = result.frames;
    channels = result.channels;
    sampleRate = result.sample_rate;
    if (info != nullptr) {
        info->error.clear();
    }
    return std::move(result.samples);
}

std::vector<float> LoadFromPath(FileKind kind, const std::string& path, int& frames, int& channels,
                                int& sampleRate, AudioFileInfo* info) {
    DecodeResult result;
    std::string error;
    bool ok = false;
    // Not blocking on the open: a pipe or device that happens to carry an audio name must not hang
    // the caller (the user-interface thread, for imports). Only regular files are read.
    const SndfileLibrary* sndfile = Sndfile(error);
    std::string why;
    const int fd = sndfile != nullptr ? OpenRegularFileForReading(path, &why) : -1;
    struct stat st {};
    if (sndfile == nullptr) {
        ReportOpenFailure(kind);
    } else if (fd < 0) {
        ReportOpenFailure(kind);
        error = why == "not a regular file" ? why : "the file could not be opened: " + why;
    } else {
        const int64_t byte_size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
        // Read before libsndfile takes the descriptor; pread leaves the offset it starts from alone.
        const bool cut_short =
            kind == FileKind::kWav &&
            WavDataChunkCutShort(
                [fd](int64_t at, unsigned char* into, size_t n) {
                    return ::pread(fd, into, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
                },
                byte_size);
        SF_INFO sfinfo{};
        // The descriptor is handed over: libsndfile closes it, also when the open fails.
        SndfilePtr sf(sndfile->open_fd(fd, SFM_READ, &sfinfo, SF_TRUE));
        if (!sf) {
            ReportOpenFailure(kind);
            error =
                std::string("not a readable ") + FormatNameOf(kind) + " file: " + sndfile->strerror(nullptr);
        } else {
            ok = DecodeOpened(*sndfile, sf.get(), sfinfo, kind, byte_size, result, info, error);
            if (ok && cut_short && info != nullptr) info->truncated = true;
        }
    }
    return Finish(ok, result, frames, channels, sampleRate, info, error);
}

bool KindFromExtension(const std::string& ext, FileKind& kind) {
    if (ext == "flac") {
        kind = FileKind::kFlac;
    } else if (ext == "mp3") {
        kind = FileKind::kMp3;
    } else if (ext == "wav") {
        kind = FileKind::kWav;
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::string AudioFileExtension(const std::string& path) {
    const size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return ext;
}

std::vector<float> LoadWavFile(const std::string& path, int& frames, int& channels, int& sampleRate,
                               AudioFileInfo* info) {
    return LoadFromPath(FileKind::kWav, path, frames, channels, sampleRate, info);
}

std::vector<float> LoadFlacFile(const std::string& path, int& frames, int& channels, int& sampleRate,
                                AudioFileInfo* info) {
    return LoadFromPath(FileKind::kFlac, path, frames, channels, sampleRate, info);
}

std::vector<float> LoadMp3File(const std::string& path, int& frames, int& channels, int& sampleRate,
                               AudioFileInfo* info) {
    return LoadFromPath(FileKind::kMp3, path, frames, channels, sampleRate, info);
}

std::vector<float> LoadAudioFile(const std::string& path, int& frames, int& channels, int& sampleRate,
                                 AudioFileInfo* info) {
    FileKind kind{};
    if (!KindFromExtension(AudioFileExtension(path), kind)) {
        std::fputs("File error: formato no soportado.\n", stdout);
        frames = channels = sampleRate = 0;
        if (info != nullptr) {
            info->error = "unsupported file type (wav, flac and mp3 are read)";
        }
        return {};
    }
    std::vector<float> samples = LoadFromPath(kind, path, frames, channels, sampleRate, info);
    if (samples.empty()) {
        std::fputs("File error: no se pudo cargar el archivo.\n", stdout);
    }
    return samples;
}

std::vector<float> LoadAudioFileFromMemory(const void* data, size_t size, const std::string& file_name,
                                           int& frames, int& channels, int& sampleRate, AudioFileInfo* info) {
    FileKind kind{};
    if (!KindFromExtension(AudioFileExtension(file_name), kind)) {
        std::fputs("File error: formato no soportado.\n", stdout);
        frames = channels = sampleRate = 0;
        if (info != nullptr) {
            info->error = "unsupported file type (wav, flac and mp3 are read)";
        }
        return {};
    }
    DecodeResult result;
    std::string error;
    bool ok = false;
    const SndfileLibrary* sndfile = Sndfile(error);
    if (sndfile == nullptr) {
        ReportOpenFailure(kind);
    } else if (data == nullptr || size == 0) {
        ReportOpenFailure(kind);
        error = "no bytes to decode";
    } else {
        MemorySource src{static_cast<const unsigned char*>(data), static_cast<sf_count_t>(size), 0};
        SF_VIRTUAL_IO io{MemGetLength, MemSeek, MemRead, MemWrite, MemTell};
        SF_INFO sfinfo{};
        SndfilePtr sf(sndfile->open_virtual(&io, SFM_READ, &sfinfo, &src));
        if (!sf) {
            ReportOpenFailure(kind);
            error = std::string("not a readable ") + FormatNameOf(kind) +
                    " stream: " + sndfile->strerror(nullptr);
        } else {
            ok = DecodeOpened(*sndfile, sf.get(), sfinfo, kind, static_cast<int64_t>(size), result, info,
                              error);
            const auto read_at = [&src](int64_t at, unsigned char* into, size_t n) {
                if (at < 0 || at + static_cast<int64_t>(n) > src.size) return false;
                std::memcpy(into, src.data + at, n);
                return true;
            };
            if (ok && kind == FileKind::kWav && info != nullptr &&
                WavDataChunkCutShort(read_at, static_cast<int64_t>(size))) {
                info->truncated = true;
            }
        }
    }
    std::vector<float> samples = Finish(ok, result, frames, channels, sampleRate, info, error);
    if (samples.empty()) {
        std::fputs("File error: no se pudo cargar el archivo.\n", stdout);
    }
    return samples;
}
