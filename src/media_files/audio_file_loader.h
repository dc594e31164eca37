// Audio file loading: decodes a WAV, FLAC or MP3 file (from disk or from memory) into one block of
// interleaved 32-bit float samples at the file's own rate and channel layout. libsndfile does the
// decoding; this file owns the choice of decoder, the limits and the failure messages.
// Runs on the caller's thread; keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the caller may learn about the source.
struct AudioFileInfo {
    int bitsPerSample = 0;   // WAV and FLAC; 0 for MP3
    int bitrateKbps = 0;     // average, MP3 only; 0 for WAV and FLAC
    std::string formatName;  // "WAV", "FLAC" or "MP3"
    std::string error;       // why the load failed, in plain words; empty on success
    // The stream ends before the length its header states (a file cut short by a crash or a full
    // disk): the samples are the frames before the end, and the caller can say that audio is missing.
    bool truncated = false;
    // Set by the caller: a file that lasts longer than this many seconds is refused, from its header
    // when it states its length, else as soon as decoding passes the bound. 0: only the limits below.
    double maxSeconds = 0.0;
    // Set by the caller: the most memory the decoded samples may take, in bytes. A file that needs
    // more is refused before anything is decoded when its header states its length, else as soon as
    // decoding passes the bound. 0: no bound beyond the limits below.
    int64_t maxDecodedBytes = 0;
    // Set when the refusal was for want of memory (that bound, or an allocation that failed), with
    // the bytes the samples needed as far as they are known.
    bool insufficientMemory = false;
    int64_t neededBytes = 0;
};

// Limits a file must respect to be loaded at all. A header may claim anything, so these keep a
// damaged or hostile file from making the loader allocate without bound:
// - channels 1..64 (more than any interface or mixer here handles);
// - sample rate 1..768000 Hz;
// - at most 2^29 samples over all channels (2 GiB of floats: about 93 minutes of 48 kHz stereo),
//   which also keeps frames x channels inside the 32-bit counts the clip pool uses.
inline constexpr int kMaxAudioFileChannels = 64;
inline constexpr int kMaxAudioFileSampleRate = 768000;
inline constexpr int64_t kMaxAudioFileSamples = int64_t{1} << 29;

// Decodes the file chosen by its extension (the text after the last ".", or the whole path when it
// has none, compared without regard to A-Z case): "wav", "flac" or "mp3". Returns the interleaved
// samples (frames x channels values); an empty vector means failure, after which frames, channels
// and sampleRate are 0. Samples are never left undefined: a truncated or damaged stream yields the
// frames that could actually be decoded, and a file from which no frame can be decoded fails.
// Samples that are not finite (NaN, infinities in a float file) come back as 0.
std::vector<float> LoadAudioFile(const std::string& path, int& frames, int& channels, int& sampleRate,
                                 AudioFileInfo* info = nullptr);

// One per file kind; LoadAudioFile only picks one. Each refuses a file whose content is of
// another kind.
std::vector<float> LoadWavFile(const std::string& path, int& frames, int& channels, int& sampleRate,
                               AudioFileInfo* info = nullptr);
std::vector<float> LoadFlacFile(const std::string& path, int& frames, int& channels, int& sampleRate,
                                AudioFileInfo* info = nullptr);
std::vector<float> LoadMp3File(const std::string& path, int& frames, int& channels, int& sampleRate,
                               AudioFileInfo* info = nullptr);

// The same decoding from bytes in memory (a dropped or uploaded file). `file_name` picks the decoder
// by its extension exactly as LoadAudioFile does with a path; it is not opened. The bytes are only
// read, and need to stay valid only for the call.
std::vector<float> LoadAudioFileFromMemory(const void* data, size_t size, const std::string& file_name,
                                           int& frames, int& channels, int& sampleRate,
                                           AudioFileInfo* info = nullptr);

// The lower-cased (A-Z only) text after the last "." of the path, or the whole path without a ".".
std::string AudioFileExtension(const std::string& path);
