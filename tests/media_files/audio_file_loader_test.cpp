// Audio file loading: every supported encoding comes back as interleaved float with its facts;
// damaged, mislabelled and implausible files fail cleanly or yield only the frames really present.
#include "media_files/audio_file_loader.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "media_files/test_audio_files.h"
#include "media_files/wav_writer.h"

namespace {

using media_test::ReadBytes;
using media_test::ScratchFolder;
using media_test::TestSignal;
using media_test::WriteBytes;
using media_test::WriteWithSndfile;
using Bytes = std::vector<unsigned char>;

struct Loaded {
    std::vector<float> samples;
    int frames = -1;
    int channels = -1;
    int rate = -1;
    AudioFileInfo info;
};

Loaded Load(const std::string& path) {
    Loaded r;
    r.samples = LoadAudioFile(path, r.frames, r.channels, r.rate, &r.info);
    return r;
}

Loaded LoadMemory(const Bytes& bytes, const std::string& name) {
    Loaded r;
    r.samples =
        LoadAudioFileFromMemory(bytes.data(), bytes.size(), name, r.frames, r.channels, r.rate, &r.info);
    return r;
}

void ExpectFailed(const Loaded& r, const std::string& why_contains = "") {
    EXPECT_TRUE(r.samples.empty());
    EXPECT_EQ(r.frames, 0);
    EXPECT_EQ(r.channels, 0);
    EXPECT_EQ(r.rate, 0);
    EXPECT_FALSE(r.info.error.empty());
    if (!why_contains.empty()) {
        EXPECT_NE(r.info.error.find(why_contains), std::string::npos) << r.info.error;
    }
}

void ExpectSamplesNear(const std::vector<float>& got, const std::vector<float>& want, float tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], tolerance) << "sample " << i;
    }
}

void PutU16(Bytes& b, size_t at, uint32_t v) {
    b[at] = v & 0xff;
    b[at + 1] = (v >> 8) & 0xff;
}

void PutU32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xff;
}

// A 16-bit PCM WAV made by our own writer, as raw bytes.
Bytes Pcm16Wav(const ScratchFolder& dir, int frames, int channels, int rate = 44100) {
    const std::string path = dir.file("base16.wav");
    const std::vector<float> s = TestSignal(frames, channels);
    EXPECT_TRUE(WriteWavFile(path.c_str(), rate, s.data(), static_cast<uint32_t>(s.size()), channels, 0));
    return ReadBytes(path);
}

TEST(AudioFileLoader, DecodesEveryWavAndFlacEncoding) {
    ScratchFolder dir;
    struct Case {
        const char* name;
        int format;  // libsndfile format; 0 = our own writer with `writer_format`
        int writer_format;
        int channels;
        int bits;
        const char* format_name;
        float tolerance;
    };
    const Case cases[] = {
        {"ours_float.wav", 0, kWavSampleFormatFloat32, 2, 32, "WAV", 0.0f},
        {"ours_pcm16.wav", 0, kWavSampleFormatPcm16, 1, 16, "WAV", 1.0f / 16384},
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0, 2, 16, "WAV", 1.0f / 16384},
        {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0, 2, 24, "WAV", 1.0f / 4000000},
        {"pcm32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 0, 2, 32, "WAV", 1.0f / 1000000},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0, 1, 32, "WAV", 0.0f},
        {"extensible.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 0, 2, 16, "WAV", 1.0f / 16384},
        {"six.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0, 6, 16, "WAV", 1.0f / 16384},
        {"pcm16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0, 2, 16, "FLAC", 1.0f / 16384},
        {"pcm24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 0, 1, 24, "FLAC", 1.0f / 4000000},
        {"six.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0, 6, 16, "FLAC", 1.0f / 16384},
    };
    const int frames = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        const std::vector<float> signal = TestSignal(frames, c.channels);
        if (c.format == 0) {
            ASSERT_TRUE(WriteWavFile(path.c_str(), 48000, signal.data(), static_cast<uint32_t>(signal.size()),
                                     c.channels, c.writer_format));
        } else {
            ASSERT_TRUE(WriteWithSndfile(path, c.format, c.channels, 48000, signal));
        }
        const Loaded r = Load(path);
        EXPECT_EQ(r.frames, frames);
        EXPECT_EQ(r.channels, c.channels);
        EXPECT_EQ(r.rate, 48000);
        EXPECT_EQ(r.info.formatName, c.format_name);
        EXPECT_EQ(r.info.bitsPerSample, c.bits);
        EXPECT_EQ(r.info.bitrateKbps, 0);
        EXPECT_TRUE(r.info.error.empty());
        ExpectSamplesNear(r.samples, signal, c.tolerance);

        // The same bytes from memory decode identically.
        const Loaded m = LoadMemory(ReadBytes(path), c.name);
        EXPECT_EQ(m.frames, r.frames);
        EXPECT_EQ(m.info.formatName, r.info.formatName);
        EXPECT_EQ(m.samples, r.samples);
    }
}

TEST(AudioFileLoader, DecodesMp3AndTrustsTheFramesActuallyRead) {
    ScratchFolder dir;
    const std::string path = dir.file("tone.mp3");
    const int frames = 44100;
    const std::vector<float> signal = TestSignal(frames, 2);
    if (!WriteWithSndfile(path, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100, signal)) {
        GTEST_SKIP()
            << "this libsndfile cannot encode MP3 (built without LAME), so no MP3 fixture can be made";
    }
    for (const Loaded& r : {Load(path), LoadMemory(ReadBytes(path), "tone.MP3")}) {
        EXPECT_EQ(r.channels, 2);
        EXPECT_EQ(r.rate, 44100);
        EXPECT_EQ(r.info.formatName, "MP3");
        EXPECT_EQ(r.info.bitsPerSample, 0);
        EXPECT_GT(r.info.bitrateKbps, 16);
        EXPECT_LT(r.info.bitrateKbps, 400);
        // Encoder delay and padding move the length a little; the result holds exactly what was read.
        EXPECT_NEAR(r.frames, frames, 4096);
        ASSERT_EQ(r.samples.size(), static_cast<size_t>(r.frames) * 2);
        double energy = 0.0;
        for (float s : r.samples) {
            ASSERT_TRUE(std::isfinite(s));
            energy += static_cast<double>(s) * s;
        }
        EXPECT_GT(energy / r.samples.size(), 0.05) << "the decoded tone has lost its level";
    }
}

TEST(AudioFileLoader, ChoosesTheDecoderByExtension) {
    struct Case {
        const char* path;
        const char* extension;
    };
    const Case cases[] = {
        {"Loop.WAV", "wav"}, {"loop.Wav", "wav"},    {"x.FLAC", "flac"},     {"song.Mp3", "mp3"},
        {"wav", "wav"},      {"dir/wav", "dir/wav"}, {"a.b/loop", "b/loop"}, {"loop.wave", "wave"},
        {"loop.aif", "aif"}, {"take.1.wav", "wav"},  {"ÄB.WAV", "wav"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AudioFileExtension(c.path), c.extension) << c.path;
    }

    ScratchFolder dir;
    const Bytes wav = Pcm16Wav(dir, 100, 1);
    for (const char* name : {"Loop.WAV", "loop.Wav", "loop.wav"}) {
        WriteBytes(dir.file(name), wav);
        EXPECT_EQ(Load(dir.file(name)).frames, 100) << name;
    }
    for (const char* name : {"loop.wave", "loop.aif"}) {
        WriteBytes(dir.file(name), wav);
        testing::internal::CaptureStdout();
        const Loaded r = Load(dir.file(name));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "File error: formato no soportado.\n") << name;
        ExpectFailed(r, "unsupported");
    }
}

TEST(AudioFileLoader, RefusesContentOfAnotherKindThanItsName) {
    ScratchFolder dir;
    const std::string flac = dir.file("real.flac");
    ASSERT_TRUE(WriteWithSndfile(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 44100, TestSignal(500, 1)));
    const Bytes bytes = ReadBytes(flac);
    WriteBytes(dir.file("fake.wav"), bytes);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const Loaded r = Load(dir.file("fake.wav"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: No se pudo abrir el archivo WAV.\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "File error: no se pudo cargar el archivo.\n");
    ExpectFailed(r, "not a WAV");
    ExpectFailed(LoadMemory(bytes, "fake.mp3"));
}

TEST(AudioFileLoader, TruncatedWavYieldsTheFramesActuallyPresent) {
    ScratchFolder dir;
    const int channels = 2;
    const Bytes full = Pcm16Wav(dir, 1000, channels);
    const Loaded whole = LoadMemory(full, "x.wav");
    ASSERT_EQ(whole.frames, 1000);

    // Cut inside frame 400: the header still claims 1000 frames.
    Bytes cut(full.begin(), full.begin() + 44 + 400 * 4 + 2);
    WriteBytes(dir.file("cut.wav"), cut);
    for (const Loaded& r : {Load(dir.file("cut.wav")), LoadMemory(cut, "cut.wav")}) {
        EXPECT_EQ(r.frames, 400);
        EXPECT_EQ(r.channels, channels);
        ASSERT_EQ(r.samples.size(), 800u);
        EXPECT_TRUE(std::equal(r.samples.begin(), r.samples.end(), whole.samples.begin()));
    }

    // Nothing of the data chunk left: a clear failure, not a block of silence or garbage.
    Bytes header_only(full.begin(), full.begin() + 44);
    ExpectFailed(LoadMemory(header_only, "x.wav"), "no audio frame");
}

TEST(AudioFileLoader, TruncatedFlacYieldsTheBlocksBeforeTheCut) {
    ScratchFolder dir;
    const std::string path = dir.file("long.flac");
    const std::vector<float> signal = TestSignal(40000, 2);
    ASSERT_TRUE(WriteWithSndfile(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, signal));
    const Bytes full = ReadBytes(path);
    const Loaded whole = LoadMemory(full, "x.flac");
    ASSERT_EQ(whole.frames, 40000);

    // Cuts inside the stream keep the whole blocks before the cut; a cut inside the stream header
    // leaves nothing to decode.
    const struct {
        size_t keep;
        int min_frames;
    } cases[] = {
        {full.size() / 2, 12000}, {full.size() / 2 + 2500, 16000}, {full.size() - 7, 32000}, {60, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        const Bytes cut(full.begin(), full.begin() + static_cast<long>(c.keep));
        const Loaded r = LoadMemory(cut, "x.flac");
        if (c.min_frames == 0) {
            ExpectFailed(r);
            continue;
        }
        // Lossless: whatever came back is exactly the start of the original.
        EXPECT_GE(r.frames, c.min_frames);
        EXPECT_LT(r.frames, 40000);
        ASSERT_EQ(r.samples.size(), static_cast<size_t>(r.frames) * 2);
        EXPECT_TRUE(std::equal(r.samples.begin(), r.samples.end(), whole.samples.begin()));
    }
}

TEST(AudioFileLoader, RefusesCorruptAndImplausibleHeaders) {
    ScratchFolder dir;
    const Bytes base = Pcm16Wav(dir, 64, 2);

    struct Case {
        const char* what;
        Bytes bytes;
        const char* why;  // expected part of the error text; empty when any refusal will do
    };
    std::vector<Case> cases;
    {
        Bytes b = base;
        std::memcpy(b.data(), "RIFX", 4);
        std::memcpy(b.data() + 8, "WAVX", 4);
        cases.push_back({"not RIFF", b, ""});
    }
    {
        Bytes b(200);
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 37 + 11);
        cases.push_back({"noise", b, ""});
    }
    {
        Bytes b = base;
        PutU16(b, 20, 0x1234);  // unknown format tag
        cases.push_back({"unknown encoding", b, ""});
    }
    {
        Bytes b = base;
        PutU16(b, 22, 0);  // no channels
        PutU16(b, 32, 0);
        cases.push_back({"zero channels", b, ""});
    }
    {
        // A consistent header for 200 channels: libsndfile would accept it, our limit does not.
        Bytes b = base;
        PutU16(b, 22, 200);
        PutU16(b, 32, 400);
        PutU32(b, 28, 44100 * 400);
        cases.push_back({"200 channels", b, "200 channels"});
    }
    {
        Bytes b = base;
        PutU32(b, 24, 50000000);
        PutU32(b, 28, 50000000u * 4);
        cases.push_back({"absurd sample rate", b, "sample rate"});
    }
    {
        Bytes b = base;
        PutU32(b, 24, 0);
        PutU32(b, 28, 0);
        cases.push_back({"zero sample rate", b, ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectFailed(LoadMemory(c.bytes, "bad.wav"), c.why);
        WriteBytes(dir.file("bad.wav"), c.bytes);
        ExpectFailed(Load(dir.file("bad.wav")), c.why);
    }
}

TEST(AudioFileLoader, RefusesAFlacThatClaimsMoreSamplesThanTheLimit) {
    ScratchFolder dir;
    const std::string path = dir.file("claim.flac");
    ASSERT_TRUE(WriteWithSndfile(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, TestSignal(1000, 2)));
    Bytes b = ReadBytes(path);
    // STREAMINFO follows "fLaC" and a 4-byte block header; its total-samples field is the low 36 bits
    // of bytes 13..17 of the block. Claim 2^35 frames.
    ASSERT_EQ(std::memcmp(b.data(), "fLaC", 4), 0);
    const size_t si = 8;
    b[si + 13] = static_cast<unsigned char>((b[si + 13] & 0xF0) | 0x08);
    b[si + 14] = b[si + 15] = b[si + 16] = b[si + 17] = 0;
    // Also wipe the MD5 so nothing checks the signature against the claim.
    std::memset(b.data() + si + 18, 0, 16);
    ExpectFailed(LoadMemory(b, "claim.flac"), "claims");
}

// A caller's bound on the length: a header that states more is refused before anything is decoded
// (a small FLAC claiming hours once took a minute and gigabytes); a stream whose length is unknown
// stops as soon as decoding passes the bound.
TEST(AudioFileLoader, RefusesAFileLongerThanTheCallersBound) {
    ScratchFolder dir;
    const std::string path = dir.file("two_seconds.flac");
    ASSERT_TRUE(WriteWithSndfile(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 8000, TestSignal(16000, 1)));
    const Bytes plain = ReadBytes(path);
    // STREAMINFO's total-samples field: the low 4 bits of byte 13 and bytes 14..17 of the block.
    auto claiming = [&](uint64_t frames) {
        Bytes b = plain;
        const size_t si = 8;
        b[si + 13] = static_cast<unsigned char>((b[si + 13] & 0xF0) | ((frames >> 32) & 0x0F));
        for (int i = 0; i < 4; ++i) b[si + 14 + i] = static_cast<unsigned char>(frames >> (24 - 8 * i));
        std::memset(b.data() + si + 18, 0, 16);
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        double max_seconds;
        bool loads;
    };
    const Case cases[] = {
        {"within the bound", plain, 3.0, true},
        {"no bound", plain, 0.0, true},
        {"stated length beyond the bound", plain, 1.5, false},
        {"claims hours", claiming(8000ull * 3600 * 5), 600.0, false},
        {"unknown length, decoded beyond the bound", claiming(0), 1.5, false},
        {"unknown length within the bound", claiming(0), 3.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded r;
        r.info.maxSeconds = c.max_seconds;
        r.samples = LoadAudioFileFromMemory(c.bytes.data(), c.bytes.size(), "x.flac", r.frames, r.channels,
                                            r.rate, &r.info);
        if (c.loads) {
            EXPECT_EQ(r.frames, 16000) << r.info.error;
        } else {
            ExpectFailed(r, "lasts more than");
        }
    }
}

// A caller's bound on the memory the samples take: a stated length whose buffer would pass it is
// refused before anything is decoded, a stream of unknown length as soon as its samples pass it; both
// say so (the caller answers "not enough memory", not "cannot decode") with the bytes needed.
TEST(AudioFileLoader, RefusesAFileWhoseSamplesPassTheCallersMemoryBound) {
    ScratchFolder dir;
    const std::string path = dir.file("two_seconds.flac");
    ASSERT_TRUE(WriteWithSndfile(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 8000, TestSignal(16000, 1)));
    Bytes unknown_length = ReadBytes(path);
    const Bytes plain = unknown_length;
    // STREAMINFO's total-samples field (see above) set to 0: the length is unknown.
    unknown_length[8 + 13] &= 0xF0;
    std::memset(unknown_length.data() + 8 + 14, 0, 4 + 16);
    // The stated length's buffer: its frames and one read block of 16384 frames, as floats.
    const int64_t stated = (16000 + 16384) * 4;
    struct Case {
        const char* name;
        const Bytes* bytes;
        int64_t bound;
        int64_t needed;  // -1: loads
    };
    const Case cases[] = {
        {"no bound", &plain, 0, -1},
        {"stated length within the bound", &plain, stated, -1},
        {"stated length beyond the bound", &plain, stated - 1, stated},
        {"unknown length within the bound", &unknown_length, 80000, -1},
        {"unknown length, decoded beyond the bound", &unknown_length, 40000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded r;
        r.info.maxDecodedBytes = c.bound;
        r.samples = LoadAudioFileFromMemory(c.bytes->data(), c.bytes->size(), "x.flac", r.frames, r.channels,
                                            r.rate, &r.info);
        if (c.needed < 0) {
            EXPECT_EQ(r.frames, 16000) << r.info.error;
            EXPECT_FALSE(r.info.insufficientMemory);
            continue;
        }
        ExpectFailed(r, "MiB of memory");
        EXPECT_TRUE(r.info.insufficientMemory);
        if (c.needed > 0) {
            EXPECT_EQ(r.info.neededBytes, c.needed);
        } else {
            EXPECT_GT(r.info.neededBytes, c.bound);
        }
    }
}

TEST(AudioFileLoader, NonFiniteSamplesBecomeSilence) {
    ScratchFolder dir;
    const std::string path = dir.file("nan.wav");
    const float s[] = {0.25f,
                       std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(),
                       -0.5f,
                       0.75f};
    ASSERT_TRUE(WriteWavFile(path.c_str(), 44100, s, 6, 2, kWavSampleFormatFloat32));
    const Loaded r = Load(path);
    EXPECT_EQ(r.samples, (std::vector<float>{0.25f, 0.0f, 0.0f, 0.0f, -0.5f, 0.75f}));
}

TEST(AudioFileLoader, MissingFilesAndEmptyInputFailCleanly) {
    ScratchFolder dir;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const Loaded missing = Load(dir.file("nowhere.wav"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: No se pudo abrir el archivo WAV.\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "File error: no se pudo cargar el archivo.\n");
    ExpectFailed(missing, "could not be opened");

    ExpectFailed(Load(dir.file("nowhere.flac")));
    ExpectFailed(Load(dir.file("nowhere.mp3")));
    ExpectFailed(LoadMemory({}, "empty.wav"));
    Loaded null_data;
    null_data.samples = LoadAudioFileFromMemory(nullptr, 10, "x.wav", null_data.frames, null_data.channels,
                                                null_data.rate, &null_data.info);
    ExpectFailed(null_data);
    // A folder or a pipe named like a WAV file: refused, and the pipe does not block the caller.
    std::filesystem::create_directories(dir.file("folder.wav"));
    ExpectFailed(Load(dir.file("folder.wav")), "regular file");
    ASSERT_EQ(::mkfifo(dir.file("pipe.wav").c_str(), 0600), 0);
    ExpectFailed(Load(dir.file("pipe.wav")), "regular file");
}

}  // namespace
